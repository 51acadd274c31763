/*
 * Turns provider failures into display names and into flat JSON and back. The debug_name for a
 * kind calls the one for a capability when the kind carries one. JSON goes through the wire
 * record: write splits a kind into code and capability, and both readers decode the wire record
 * first, then let from_wire join the two again or refuse an unsupported kind that names no
 * capability.
 */
#include "records/provider_error.h"

#include <fmt/format.h>

#include "base/json/json.h"

namespace tolvar::records {

std::string_view debug_name(Capability capability) {
  switch (capability) {
    case Capability::Tools:
      return "Tools";
    case Capability::Vision:
      return "Vision";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "Tools";
}

std::string debug_name(ProviderErrorKind kind) {
  switch (kind.code()) {
    case ProviderErrorKind::RateLimited:
      return "RateLimited";
    case ProviderErrorKind::Overloaded:
      return "Overloaded";
    case ProviderErrorKind::InsufficientCredits:
      return "InsufficientCredits";
    case ProviderErrorKind::SpendLimit:
      return "SpendLimit";
    case ProviderErrorKind::ContextTooLong:
      return "ContextTooLong";
    case ProviderErrorKind::Unsupported:
      // The doubled braces print as single ones. The dereference is valid because capability()
      // returns a value whenever the code is Unsupported.
      return fmt::format("Unsupported {{ capability: {} }}", debug_name(*kind.capability()));
    case ProviderErrorKind::Auth:
      return "Auth";
    case ProviderErrorKind::Server:
      return "Server";
    case ProviderErrorKind::Network:
      return "Network";
    case ProviderErrorKind::Timeout:
      return "Timeout";
    case ProviderErrorKind::Interrupted:
      return "Interrupted";
    case ProviderErrorKind::Moderation:
      return "Moderation";
    case ProviderErrorKind::BadRequest:
      return "BadRequest";
    case ProviderErrorKind::Cancelled:
      return "Cancelled";
    case ProviderErrorKind::Decode:
      return "Decode";
  }
  return "Decode";
}

}  // namespace tolvar::records

namespace tolvar::base::json {
namespace {

using records::ProviderErrorInfo;
using records::ProviderErrorKind;
using Wire = records::detail::ProviderErrorWire;

std::expected<ProviderErrorInfo, Error> from_wire(Wire wire) {
  ProviderErrorInfo info;
  // Unsupported needs its own branch: the implicit constructor used for the other codes asserts
  // that it is never given this one.
  if (wire.kind == ProviderErrorKind::Unsupported) {
    if (!wire.capability) return std::unexpected(missing_field("capability"));
    info.kind = ProviderErrorKind::unsupported(*wire.capability);
  } else {
    // A capability beside another kind is an unknown member and ignored.
    info.kind = wire.kind;
  }
  info.message = std::move(wire.message);
  info.status = wire.status;
  info.retry_after_ms = wire.retry_after_ms;
  info.generation_id = std::move(wire.generation_id);
  return info;
}

}  // namespace

void Codec<ProviderErrorInfo>::write(Writer& w, const ProviderErrorInfo& info) {
  // capability() is empty for every kind but Unsupported, so the wire record leaves the key out:
  // RateLimited gets no "capability", whereas its missing status would be null.
  Codec<Wire>::write(w, Wire{.kind = info.kind.code(),
                             .capability = info.kind.capability(),
                             .message = info.message,
                             .status = info.status,
                             .retry_after_ms = info.retry_after_ms,
                             .generation_id = info.generation_id});
}

std::expected<ProviderErrorInfo, Error> Codec<ProviderErrorInfo>::read(TextReader& r) {
  auto wire = Codec<Wire>::read(r);
  if (!wire) return std::unexpected(wire.error());
  auto info = from_wire(std::move(*wire));
  // from_wire has no access to the text, so the reader supplies the position. The Value overload
  // has no text to point into and returns the error as it is.
  if (!info) return std::unexpected(r.fix_position(info.error()));
  return info;
}

std::expected<ProviderErrorInfo, Error> Codec<ProviderErrorInfo>::read(const Value& v) {
  auto wire = Codec<Wire>::read(v);
  if (!wire) return std::unexpected(wire.error());
  return from_wire(std::move(*wire));
}

template struct EnumCodec<records::Capability>;
template struct EnumCodec<records::ProviderErrorKind::Code>;
template struct RecordCodec<records::detail::ProviderErrorWire>;

}  // namespace tolvar::base::json
