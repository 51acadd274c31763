#pragma once
// Random (version 4) UUIDs and their lower-case texts.
//
//   auto id = Uuid::random_v4();
//   id.hyphenated()  "1b4e28ba-2fa1-41d2-883f-0016d3cca427"  (36 characters)
//   id.hex()         "1b4e28ba2fa141d2883f0016d3cca427"      (32 characters)

#include <array>
#include <cstdint>
#include <string>

namespace tolvar::base::uuid {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// A version 4 UUID from the kernel's random source (getrandom). Thread-safe; cannot fail.
  static Uuid random_v4();
  /// A version 4 UUID made from 16 random bytes: the version and variant bits are set, the other 122
  /// bits are kept. For tests and for callers that bring their own random source.
  static Uuid v4_from_random(std::array<std::uint8_t, 16> random);

  /// 8-4-4-4-12 lower-case hexadecimal digits joined by "-", 36 characters.
  std::string hyphenated() const;
  /// 32 lower-case hexadecimal digits without hyphens.
  std::string hex() const;

  bool operator==(const Uuid&) const = default;
};

/// A fresh random version 4 UUID in its 36-character hyphenated lower-case form.
[[nodiscard]] std::string new_v4_text();

}  // namespace tolvar::base::uuid
