#pragma once
// Message: one turn of a chat (system, user, assistant or tool) made of parts, with the model, the
// provider, the fallback reason and the usage of the call that produced it. Stored as JSON, sent to
// the front end as it is, and carried by the message_done event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.h"
#include "records/part.h"
#include "records/provider_id.h"
#include "records/usage.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// The author of a message.
enum class Role : std::uint8_t { System, User, Assistant, Tool };

constexpr auto json_enum(json::Tag<Role>) {
  return json::enumeration<Role>("system", "user", "assistant", "tool");
}

/// The five optional fields are left out of the JSON form when absent (never written as null).
struct Message {
  /// A random version 4 UUID, hyphenated and lower-case, for messages the system makes.
  std::string id{};
  Role role = Role::User;
  std::vector<Part> parts{};
  /// The model id that was asked for.
  std::optional<std::string> model_requested{};
  /// The model id the provider reported as the one that answered.
  std::optional<std::string> model_actual{};
  /// The provider that served the turn.
  std::optional<ProviderId> provider{};
  /// Why another chain entry than the first served the turn, as the user sees it.
  std::optional<std::string> fallback_reason{};
  /// Usage and cost of the model call that produced the message.
  std::optional<NormalizedUsage> usage{};

  bool operator==(const Message&) const = default;
};

constexpr auto json_record(json::Tag<Message>) {
  using R = Message;
  return json::record<R>("struct Message", json::required("id", &R::id), json::required("role", &R::role),
                         json::required("parts", &R::parts),
                         json::optional("model_requested", &R::model_requested).omitted_when_absent(),
                         json::optional("model_actual", &R::model_actual).omitted_when_absent(),
                         json::optional("provider", &R::provider).omitted_when_absent(),
                         json::optional("fallback_reason", &R::fallback_reason).omitted_when_absent(),
                         json::optional("usage", &R::usage).omitted_when_absent());
}

/// A message made by the system: a fresh random id, the given role and parts, the optional fields
/// absent.
[[nodiscard]] Message new_message(Role role, std::vector<Part> parts);

}  // namespace tolvar::records

// The codecs are instantiated once, in records/message.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::Role>;
extern template struct RecordCodec<records::Message>;
}  // namespace tolvar::base::json
