#include "tools/tool_output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace {

namespace part = tolvar::records::part;
using tolvar::records::Part;
using tolvar::tools::ToolOutput;

Part text(std::string t) {
  return part::Text{std::move(t)};
}
Part image() {
  return part::Image{"image/png", "iVBORw0KGgo=", 1, 1};
}

TEST(ToolResultSummary, JoinsTextPartsAndKeepsTheFirstLine) {
  std::string accented;
  for (int i = 0; i < 170; ++i)
    accented += "ä";
  struct Case {
    std::string name;
    std::vector<Part> parts;
    bool is_error;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"CRLF ends the first line before the second part", {text("a\r\nb"), text("c")}, false, "a"},
      {"parts joined with one space", {text("a"), text("b")}, false, "a b"},
      {"error output with only an image", {image()}, true, "error: "},
      {"images are skipped", {text("a"), image(), text("b")}, false, "a b"},
      {"no parts", {}, false, ""},
      {"empty text", {text("")}, false, ""},
      {"empty parts still get their space", {text(""), text("")}, false, " "},
      {"line feed in a later part", {text("one"), text("two\nthree")}, false, "one two"},
      {"lone carriage return is kept", {text("a\rb\nc")}, false, "a\rb"},
      {"carriage return not before the line feed", {text("a\r \nb")}, false, "a\r "},
      {"starts with a line feed", {text("\nrest")}, true, "error: "},
      {"200 characters cut to 160", {text(std::string(200, 'z'))}, false, std::string(160, 'z')},
      {"cut counts characters, not bytes", {text(accented)}, false, accented.substr(0, 320)},
      {"the cut is not counted against the prefix",
       {text(std::string(161, 'e'))},
       true,
       "error: " + std::string(160, 'e')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tolvar::tools::tool_result_summary(ToolOutput{c.parts, c.is_error}), c.summary);
  }
}

TEST(ToolOutputs, OneTextPartEach) {
  EXPECT_EQ(tolvar::tools::tool_text("done"), (ToolOutput{{text("done")}, false}));
  EXPECT_EQ(tolvar::tools::tool_error("`command` must not be empty"),
            (ToolOutput{{text("`command` must not be empty")}, true}));
  EXPECT_EQ(tolvar::tools::tool_error_text("boom"), (ToolOutput{{text("boom")}, true}));
}

TEST(ToolOutputs, JsonForm) {
  EXPECT_EQ(tolvar::base::json::to_json(tolvar::tools::tool_error_text("x")),
            R"({"parts":[{"type":"text","text":"x"}],"is_error":true})");
}

}  // namespace
