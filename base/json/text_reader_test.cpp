#include "base/json/text_reader.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace json = tolvar::base::json;

namespace {

// A reader of secrets reserves the text's size once and relies on the string never moving, so that
// the one buffer it wipes afterwards is the only place the secret was ever written.
TEST(TextReaderReadStringInto, FillsAReservedBufferWithoutMovingIt) {
  struct Case {
    std::string_view text;
    std::string_view content;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\ud83d\ude00 and a longer tail after the escapes")",
       "\u00e9\U0001F600 and a longer tail after the escapes"},
      {R"(  "\u0041\u0042\u0043\u0044\u0045\u0046\u0047\u0048\u0049\u004a\u004b\u004c"  )", "ABCDEFGHIJKL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::TextReader reader(c.text);
    std::string out = "kept:";
    out.reserve(out.size() + c.text.size());
    const char* const buffer = out.data();
    const std::size_t capacity = out.capacity();
    ASSERT_TRUE(reader.read_string_into("a string", out));
    EXPECT_TRUE(reader.end());
    EXPECT_EQ(out, "kept:" + std::string(c.content));
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.capacity(), capacity);
  }
}

}  // namespace
