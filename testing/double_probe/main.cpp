// double_probe: reads one double per line as 16 hexadecimal digits of its bit pattern and prints its
// JSON text, one per line. Used by the differential test of the double formatter.

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/json/number_format.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    std::uint64_t bits = 0;
    std::from_chars(line.data(), line.data() + line.size(), bits, 16);
    out.clear();
    tolvar::base::json::append_double(out, std::bit_cast<double>(bits));
    out.push_back('\n');
    std::cout << out;
  }
  return 0;
}
