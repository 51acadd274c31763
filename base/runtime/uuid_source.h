#pragma once
// Where new UUIDs come from. Code that mints ids holds a UuidSource, so that tests can hand it a
// predictable one. A source yields the 16 raw bytes; base/uuid writes them as text.

#include <array>
#include <atomic>
#include <cstdint>

namespace tolvar::base::runtime {

/// The 16 bytes of a UUID in network order (byte 0 is the first pair of hex digits).
using UuidBytes = std::array<std::uint8_t, 16>;

class UuidSource {
 public:
  virtual ~UuidSource() = default;
  /// A new UUID. Safe to call from any thread.
  virtual UuidBytes next() = 0;
};

/// Random version-4 UUIDs from the kernel's random source (base/uuid).
UuidSource& random_uuid_source();

/// Version-4-shaped UUIDs numbered 1, 2, 3, ...: the counter fills the last eight bytes (big-endian), the
/// version and variant bits are set and everything else is zero, so the first one reads
/// 00000000-0000-4000-8000-000000000001. For tests; safe to share between threads.
class CountingUuidSource final : public UuidSource {
 public:
  UuidBytes next() override;

 private:
  std::atomic<std::uint64_t> m_count{0};
};

}  // namespace tolvar::base::runtime
