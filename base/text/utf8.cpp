#include "base/text/utf8.h"

#include <cstdint>
#include <cstring>

#include <cstddef>

namespace tolvar::base::text {
namespace {

// What a lead byte promises: the length of its sequence and the range of the second byte. The later
// bytes are always 80..BF. The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates
// (ED) and values above U+10FFFF (F4).
struct Lead {
  std::uint8_t length;  // 0: the byte cannot start a sequence
  unsigned char low;
  unsigned char high;
};

constexpr Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};  // continuation bytes and the overlong leads C0, C1
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

enum class Status { Complete, Invalid, Truncated };

struct Sequence {
  Status status;
  std::size_t length;  // Complete: the sequence; Invalid or Truncated: its maximal subpart
};

// Looks at the sequence that starts at p[0]; n >= 1 bytes are available.
Sequence scan(const unsigned char* p, std::size_t n) {
  const Lead lead = lead_of(p[0]);
  if (lead.length == 0) return {Status::Invalid, 1};
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (i >= n) return {Status::Truncated, i};
    const unsigned char low = i == 1 ? lead.low : 0x80;
    const unsigned char high = i == 1 ? lead.high : 0xBF;
    if (p[i] < low || p[i] > high) return {Status::Invalid, i};
  }
  return {Status::Complete, lead.length};
}

enum class AtEnd { Replace, HoldBack };

// Most text is ASCII: skips it eight bytes at a time from `i` and answers where a word holding a byte
// of 0x80 or above (or the last few bytes) begins.
std::size_t skip_ascii_words(const unsigned char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  return i;
}

// Appends the decoded `bytes` to `out`. With AtEnd::HoldBack an incomplete sequence at the very end is
// not decoded; the number of its bytes is returned (0 otherwise).
std::size_t decode_into(std::string& out, std::string_view bytes, AtEnd at_end) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  out.reserve(out.size() + n);
  std::size_t run_start = 0;  // well-formed bytes not yet copied start here
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii_words(p, i, n);
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = scan(p + i, n - i);
    if (seq.status == Status::Complete) {
      i += seq.length;
      continue;
    }
    out.append(bytes.data() + run_start, i - run_start);
    if (seq.status == Status::Truncated && at_end == AtEnd::HoldBack) return n - i;
    out.append(kReplacementCharacter);
    i += seq.length;
    run_start = i;
  }
  out.append(bytes.data() + run_start, n - run_start);
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii_words(p, i, n);
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = scan(p + i, n - i);
    if (seq.status != Status::Complete) return false;
    i += seq.length;
  }
  return true;
}

std::optional<char32_t> single_scalar(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[0] < 0x80) return bytes.size() == 1 ? std::optional<char32_t>(p[0]) : std::nullopt;
  const Sequence seq = scan(p, bytes.size());
  if (seq.status != Status::Complete || seq.length != bytes.size()) return std::nullopt;
  // scan() has checked the lead and continuation bytes; only the payload bits remain to be joined.
  char32_t c = p[0] & (0x7F >> seq.length);
  for (std::size_t i = 1; i < seq.length; ++i)
    c = (c << 6) | (p[i] & 0x3F);
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  decode_into(out, bytes, AtEnd::Replace);
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  decode_into(out, bytes, AtEnd::Replace);
  return out;
}

void Utf8StreamDecoder::decode(std::string_view chunk, std::string& out) {
  if (!m_pending.empty()) {
    // Complete the held-back sequence with as many bytes of the chunk as it still needs.
    const std::size_t held = m_pending.size();
    const Lead lead = lead_of(static_cast<unsigned char>(m_pending[0]));
    m_pending.append(chunk.substr(0, lead.length - held));
    const Sequence seq = scan(reinterpret_cast<const unsigned char*>(m_pending.data()), m_pending.size());
    if (seq.status == Status::Truncated) return;  // the chunk was too short; all of it is held now
    if (seq.status == Status::Complete)
      out.append(m_pending);
    else
      out.append(kReplacementCharacter);
    // The held-back bytes were a well-formed start, so the sequence reaches into the chunk; the byte that
    // broke an invalid one is not consumed and starts anew below.
    chunk.remove_prefix(seq.length - held);
    m_pending.clear();
  }
  const std::size_t held = decode_into(out, chunk, AtEnd::HoldBack);
  m_pending.assign(chunk.substr(chunk.size() - held));
}

void Utf8StreamDecoder::finish(std::string& out) {
  if (m_pending.empty()) return;
  out.append(kReplacementCharacter);
  m_pending.clear();
}

}  // namespace tolvar::base::text
