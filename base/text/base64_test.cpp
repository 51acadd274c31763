#include "base/text/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tolvar::base::text::base64_decode;
using tolvar::base::text::base64_encode;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {{}, ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},  // the two characters beyond the letters and digits
      {{0x00}, "AA=="},
      {{0xFF, 0xD8, 0xFF, 0xE0}, "/9j/4A=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, EveryByteAndLengthComesBack) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(i * 97 + 13));
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << "length " << bytes.size();
  }
}

// Only one spelling of a value is read: anything a second writer could use to pass a byte-wise check
// of the text is refused.
TEST(Base64, RefusesWhatIsNotCanonical) {
  for (std::string_view text : {
           "Zg",         // padding missing
           "Zg=",        // padding short
           "Zh==",       // stray bits in the last character
           "Zm9=",       // the same with one padding character
           "Z===",       // one letter cannot hold a byte
           "====",       //
           "Zg==Zm8=",   // padding before the end
           "Zm9v Zm9v",  // white space
           "Zm9v\n",     //
           "Zm-_",       // the URL alphabet
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64_decode(text), std::nullopt);
  }
  // A NUL is not a letter, and ends nothing.
  EXPECT_EQ(base64_decode(std::string_view("Zm9v\0\0\0\0", 8)), std::nullopt);
}

}  // namespace
