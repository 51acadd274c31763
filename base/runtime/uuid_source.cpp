/*
 * Supplies UUID bytes either from one random source shared by the whole process or from a counter
 * with predictable output.
 */
#include "base/runtime/uuid_source.h"

#include "base/uuid/uuid.h"

namespace tolvar::base::runtime {

namespace {

class RandomUuidSource final : public UuidSource {
 public:
  UuidBytes next() override { return uuid::Uuid::random_v4().bytes; }
};

}  // namespace

UuidSource& random_uuid_source() {
  static RandomUuidSource source;
  return source;
}

UuidBytes CountingUuidSource::next() {
  // fetch_add returns the old count, so the first n is 1.
  std::uint64_t n = m_count.fetch_add(1, std::memory_order_relaxed) + 1;
  UuidBytes bytes{};
  // Lowest byte goes last: 0x1234 puts 0x34 in byte 15 and 0x12 in byte 14.
  for (int i = 15; i >= 8; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  return uuid::Uuid::v4_from_random(bytes).bytes;
}

}  // namespace tolvar::base::runtime
