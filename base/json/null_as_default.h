#pragma once
// Fields where null means the same as a missing key: null reads as the type's empty value (an empty
// list, say) instead of failing; anything else reads as usual. Written as the inner codec writes it.
//
//   json::defaulted("tiers", &R::tiers).as<json::NullAsDefault<std::vector<PriceTier>>>()

#include <expected>
#include <utility>

#include "base/json/codec.h"

namespace tolvar::base::json {

template <typename Inner>
struct NullAsDefaultCodec {
  using T = std::remove_cvref_t<decltype(*Inner::read(std::declval<const Value&>()))>;
  static constexpr std::string_view expected = Inner::expected;
  static void write(Writer& w, const T& v) { Inner::write(w, v); }
  static std::expected<T, Error> read(TextReader& r) {
    auto is_null = r.read_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return T{};
    return Inner::read(r);
  }
  static std::expected<T, Error> read(const Value& v) {
    if (v.is_null()) return T{};
    return Inner::read(v);
  }
};

template <typename T>
using NullAsDefault = NullAsDefaultCodec<Codec<T>>;

}  // namespace tolvar::base::json
