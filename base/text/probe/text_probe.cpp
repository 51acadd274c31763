// Answers batches of text requests for compare_with_python.py, which checks the answers against
// Python's own UTF-8 decoder and string methods.
//
// Input (stdin), repeated to the end: one request byte, a 32-bit little-endian length, that many bytes.
// Output (stdout), one answer per request: a 32-bit little-endian item count, then each item as a 32-bit
// little-endian length and its bytes.
//   'd' (any bytes): lossy decoding at once, "1"/"0" for validity, decoding fed byte by byte, then
//       decoding fed in two pieces cut at every offset 0..n.
//   'l' (UTF-8 text): Unicode lower case.
//   'u' (UTF-8 text): Unicode upper case.
//   'c' (UTF-8 text): the scalar count; floor_char_boundary and ceil_char_boundary of every index
//       0..n+1 as comma-separated numbers; then first_scalars and last_scalars of every count
//       0..count+1.

#include "base/text/case.h"
#include "base/text/char_boundary.h"
#include "base/text/utf8.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace text = tolvar::base::text;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t get_u32(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

std::vector<std::string> decode_answers(std::string_view bytes) {
  std::vector<std::string> items;
  items.push_back(text::decode_utf8_lossy(bytes));
  items.push_back(text::is_valid_utf8(bytes) ? "1" : "0");
  text::Utf8StreamDecoder by_byte;
  std::string out;
  for (char b : bytes)
    by_byte.decode(std::string_view(&b, 1), out);
  by_byte.finish(out);
  items.push_back(out);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    text::Utf8StreamDecoder decoder;
    std::string pieces;
    decoder.decode(bytes.substr(0, cut), pieces);
    decoder.decode(bytes.substr(cut), pieces);
    decoder.finish(pieces);
    items.push_back(pieces);
  }
  return items;
}

std::vector<std::string> cut_answers(std::string_view s) {
  std::vector<std::string> items;
  const std::size_t count = text::count_scalars(s);
  items.push_back(std::to_string(count));
  std::string floors;
  std::string ceils;
  for (std::size_t k = 0; k <= s.size() + 1; ++k) {
    if (k > 0) {
      floors += ',';
      ceils += ',';
    }
    floors += std::to_string(text::floor_char_boundary(s, k));
    ceils += std::to_string(text::ceil_char_boundary(s, k));
  }
  items.push_back(floors);
  items.push_back(ceils);
  for (std::size_t m = 0; m <= count + 1; ++m) {
    items.emplace_back(text::first_scalars(s, m));
    items.emplace_back(text::last_scalars(s, m));
  }
  return items;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view rest = input;
  std::string output;
  while (rest.size() >= 5) {
    const char op = rest[0];
    const std::uint32_t length = get_u32(rest.substr(1));
    if (rest.size() < 5 + std::size_t{length}) {
      std::fprintf(stderr, "text_probe: truncated request\n");
      return 2;
    }
    const std::string_view payload = rest.substr(5, length);
    rest.remove_prefix(5 + std::size_t{length});
    std::vector<std::string> items;
    if (op == 'd') {
      items = decode_answers(payload);
    } else if (op == 'l') {
      items.push_back(text::to_lower_unicode(payload));
    } else if (op == 'u') {
      items.push_back(text::to_upper_unicode(payload));
    } else if (op == 'c') {
      items = cut_answers(payload);
    } else {
      std::fprintf(stderr, "text_probe: unknown request %c\n", op);
      return 2;
    }
    put_u32(output, static_cast<std::uint32_t>(items.size()));
    for (const std::string& item : items) {
      put_u32(output, static_cast<std::uint32_t>(item.size()));
      output += item;
    }
  }
  if (!rest.empty()) {
    std::fprintf(stderr, "text_probe: truncated request\n");
    return 2;
  }
  std::cout.write(output.data(), static_cast<std::streamsize>(output.size()));
  return std::cout.good() ? 0 : 1;
}
