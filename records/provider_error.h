#pragma once
// ProviderErrorInfo: every failure of a model provider, classified by its kind, with the provider's
// message, the HTTP status, the delay asked for before a retry and the failed generation's id.
// Written inside the provider_error run event; the kind's debug name ("RateLimited",
// "Unsupported { capability: Vision }") is part of texts users see.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "base/json/describe.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// A capability a model may lack.
enum class Capability : std::uint8_t { Tools, Vision };

constexpr auto json_enum(json::Tag<Capability>) {
  return json::enumeration<Capability>("tools", "vision");
}

/// "Tools" or "Vision".
[[nodiscard]] std::string_view debug_name(Capability capability);

/// The class of a provider failure. Only Unsupported carries data, the missing capability:
///
///   ProviderErrorKind kind = ProviderErrorKind::RateLimited;
///   ProviderErrorKind missing = ProviderErrorKind::unsupported(Capability::Vision);
///   if (kind == ProviderErrorKind::RateLimited) ...   // compares the code alone
///   switch (kind.code()) { ... }
class ProviderErrorKind {
 public:
  enum Code : std::uint8_t {
    RateLimited,          // too many requests
    Overloaded,           // the provider is overloaded
    InsufficientCredits,  // the account has no credit left
    SpendLimit,           // a spending limit at the provider is reached
    ContextTooLong,       // the request exceeds the model's context
    Unsupported,          // the model lacks a capability the request needs
    Auth,                 // the key is missing or refused
    Server,               // the provider's server failed
    Network,              // the connection failed
    Timeout,              // the call timed out
    Interrupted,          // the reply stream broke off
    Moderation,           // moderation refused the content
    BadRequest,           // the request was refused as invalid
    Cancelled,            // the run cancelled the call
    Decode,               // the reply could not be decoded
  };

  /// Any kind but Unsupported, which needs its capability (see unsupported()).
  constexpr ProviderErrorKind(Code code) : m_code(code) {  // NOLINT: implicit on purpose
    assert(code != Unsupported && "Unsupported carries a capability: use ProviderErrorKind::unsupported()");
  }
  static constexpr ProviderErrorKind unsupported(Capability capability) {
    ProviderErrorKind kind(RateLimited);
    kind.m_code = Unsupported;
    kind.m_capability = capability;
    return kind;
  }

  constexpr Code code() const { return m_code; }
  /// The missing capability of Unsupported; nullopt for every other kind.
  constexpr std::optional<Capability> capability() const {
    if (m_code != Unsupported) return std::nullopt;
    return m_capability;
  }

  /// Compares the kind and, for Unsupported, the capability.
  bool operator==(const ProviderErrorKind&) const = default;
  /// Compares the code alone: unsupported(Vision) == ProviderErrorKind::Unsupported.
  friend constexpr bool operator==(ProviderErrorKind kind, Code code) { return kind.m_code == code; }

 private:
  Code m_code;
  Capability m_capability = Capability::Tools;  // meaningful for Unsupported only
};

constexpr auto json_enum(json::Tag<ProviderErrorKind::Code>) {
  return json::enumeration<ProviderErrorKind::Code>("rate_limited", "overloaded", "insufficient_credits",
                                                    "spend_limit", "context_too_long", "unsupported", "auth",
                                                    "server", "network", "timeout", "interrupted",
                                                    "moderation", "bad_request", "cancelled", "decode");
}

/// The kind's JSON text: "rate_limited", "unsupported", ...
constexpr std::string_view provider_error_kind_text(ProviderErrorKind kind) {
  return json::enum_name(kind.code());
}

/// The kind's debug name as texts for users show it: "RateLimited", "BadRequest",
/// "Unsupported { capability: Tools }".
[[nodiscard]] std::string debug_name(ProviderErrorKind kind);

struct ProviderErrorInfo {
  ProviderErrorKind kind = ProviderErrorKind::Network;
  /// The provider's or the transport's message.
  std::string message{};
  /// The HTTP status of the reply, when there was one.
  std::optional<std::uint16_t> status{};
  /// The delay the provider asked for before a retry.
  std::optional<std::uint64_t> retry_after_ms{};
  /// The provider's id of the failed generation, when known (its cost is asked for later).
  std::optional<std::string> generation_id{};

  bool operator==(const ProviderErrorInfo&) const = default;
};

namespace detail {

/// The flat JSON form of ProviderErrorInfo: the kind's code, then "capability" for Unsupported only,
/// then the other fields, absent ones as null.
struct ProviderErrorWire {
  ProviderErrorKind::Code kind = ProviderErrorKind::Network;
  std::optional<Capability> capability{};
  std::string message{};
  std::optional<std::uint16_t> status{};
  std::optional<std::uint64_t> retry_after_ms{};
  std::optional<std::string> generation_id{};
};

constexpr auto json_record(json::Tag<ProviderErrorWire>) {
  using R = ProviderErrorWire;
  return json::record<R>("struct ProviderErrorInfo", json::required("kind", &R::kind),
                         json::optional("capability", &R::capability).omitted_when_absent(),
                         json::required("message", &R::message), json::optional("status", &R::status),
                         json::optional("retry_after_ms", &R::retry_after_ms),
                         json::optional("generation_id", &R::generation_id));
}

}  // namespace detail

}  // namespace tolvar::records

namespace tolvar::base::json {

/// Written through its flat form. The system never reads the record; the readers serve test probes
/// and accept what the writer produces (Unsupported without "capability" fails as a missing field).
template <>
struct Codec<records::ProviderErrorInfo> {
  using Wire = records::detail::ProviderErrorWire;
  static constexpr std::string_view expected = "struct ProviderErrorInfo";
  static void write(Writer& w, const records::ProviderErrorInfo& info);
  static std::expected<records::ProviderErrorInfo, Error> read(TextReader& r);
  static std::expected<records::ProviderErrorInfo, Error> read(const Value& v);
};

// The codecs are instantiated once, in records/provider_error.cpp (see base/json/describe.h).
extern template struct EnumCodec<records::Capability>;
extern template struct EnumCodec<records::ProviderErrorKind::Code>;
extern template struct RecordCodec<records::detail::ProviderErrorWire>;
}  // namespace tolvar::base::json
