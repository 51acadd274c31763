/*
 * Turns sixteen random bytes into a version 4 UUID and prints it as lower-case hex. Bytes from the
 * kernel pass through the same bit-setting step as bytes a caller supplies, so both sources give
 * the same layout. The two text forms share one byte-to-hex loop and differ only in their hyphens.
 */
#include "base/uuid/uuid.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace tolvar::base::uuid {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Covers the half-open byte range [from, to), high nibble first: 0x4F becomes "4f".
void append_hex(std::string& out, const Uuid& id, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    out += kHexDigits[id.bytes[i] >> 4];
    out += kHexDigits[id.bytes[i] & 0x0F];
  }
}

}  // namespace

Uuid Uuid::random_v4() {
  std::array<std::uint8_t, 16> random{};
  std::size_t filled = 0;
  while (filled < random.size()) {
    // getrandom may deliver fewer bytes than asked, so each call continues at the first unfilled
    // one.
    const ssize_t n = getrandom(random.data() + filled, random.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    // A signal interrupted the call before it delivered anything; filled is unchanged and the same
    // request is repeated.
    if (n < 0 && errno == EINTR) continue;
    // Only a kernel without getrandom (before Linux 3.17) gets here. Ids that could repeat would merge
    // unrelated records, so stop instead of making weak ones.
    std::fputs("getrandom failed: no random source for UUIDs\n", stderr);
    std::abort();
  }
  return v4_from_random(random);
}

Uuid Uuid::v4_from_random(std::array<std::uint8_t, 16> random) {
  Uuid id{random};
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are replaced: 0xFF becomes 0x3F, then 0xBF, so this byte's first digit
  // is 8, 9, a or b.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  return id;
}

std::string Uuid::hyphenated() const {
  std::string out;
  out.reserve(36);
  append_hex(out, *this, 0, 4);
  out += '-';
  append_hex(out, *this, 4, 6);
  out += '-';
  append_hex(out, *this, 6, 8);
  out += '-';
  append_hex(out, *this, 8, 10);
  out += '-';
  append_hex(out, *this, 10, 16);
  return out;
}

std::string Uuid::hex() const {
  std::string out;
  out.reserve(32);
  append_hex(out, *this, 0, 16);
  return out;
}

std::string new_v4_text() {
  return Uuid::random_v4().hyphenated();
}

}  // namespace tolvar::base::uuid
