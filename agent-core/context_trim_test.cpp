/*
 * Checks the trimming from outside, through conversations built with small helpers and read back
 * by message, result and part index. One test pins the byte arithmetic of the cut, one the choice
 * of the newest images, and one that whatever lies outside tool results stays untouched. Expected
 * texts are written out in full, so a change to the marker or the limits shows up here.
 */
#include "agent-core/context_trim.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvar::agent_core {
namespace {

using records::Message;
using records::Part;
using records::Role;
namespace part = records::part;

Part image(std::string data) {
  return part::Image{.mime = "image/png", .data_b64 = std::move(data)};
}
Part text(std::string t) {
  return part::Text{std::move(t)};
}
Part result(std::vector<Part> parts) {
  return part::ToolResult{.call_id = "c", .name = "t", .parts = std::move(parts)};
}
Message tool_message(std::vector<Part> results) {
  return Message{.id = "m", .role = Role::Tool, .parts = std::move(results)};
}

// Gives a marker text instead of failing when the part is another kind, so a wrongly kept image
// shows as a readable mismatch. A message part that is no tool result, or an index out of range,
// throws.
std::string nested_text(const Message& message, std::size_t result_index, std::size_t part_index) {
  const auto& r = std::get<part::ToolResult>(message.parts.at(result_index));
  const auto* t = std::get_if<part::Text>(&r.parts.at(part_index));
  return t ? t->text : "<not text>";
}

bool nested_is_image(const Message& message, std::size_t result_index, std::size_t part_index) {
  const auto& r = std::get<part::ToolResult>(message.parts.at(result_index));
  return std::holds_alternative<part::Image>(r.parts.at(part_index));
}

TEST(TrimContext, LongToolTextsKeepHeadAndTail) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  std::string exactly(12'288, 'x');
  // 12,289 bytes: the tail starts at 12,289 - 4,096 = 8,193, one byte after the head ends, so just
  // the M is left out.
  std::string one_more = std::string(8'192, 'h') + "M" + std::string(4'096, 't');
  // "é" (2 bytes) straddles byte 8,192: the head ends before it; the tail starts at a boundary too.
  std::string straddling =
      std::string(8'191, 'h') + "\xC3\xA9" + std::string(4'200, 'm') + std::string(4'096, 't');
  // 13,098 bytes in all, so the tail would start at byte 9,002, the last byte of the euro sign. It
  // moves forward to 9,003: 4,095 bytes are kept and 9,003 - 8,192 = 811 are omitted.
  std::string tail_straddling =
      std::string(9'000, 'h') + "\xE2\x82\xAC" + std::string(4'095, 't');  // "€" 3 bytes
  const Case cases[] = {
      {"at the threshold", exactly, exactly},
      {"one byte over", one_more,
       std::string(8'192, 'h') + "\n[\u2026 1 bytes omitted \u2026]\n" + std::string(4'096, 't')},
      {"head inside a character", straddling,
       std::string(8'191, 'h') + "\n[\u2026 4202 bytes omitted \u2026]\n" + std::string(4'096, 't')},
      {"tail inside a character", tail_straddling,
       std::string(8'192, 'h') + "\n[\u2026 811 bytes omitted \u2026]\n" + std::string(4'095, 't')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> trimmed = trim_context({tool_message({result({text(c.input)})})}, 3);
    EXPECT_EQ(nested_text(trimmed[0], 0, 0), c.expected);
  }
}

// Five results with one screenshot each: the three newest stay. Counting runs over the whole
// conversation, last part first, and a result with two images counts both.
TEST(TrimContext, KeepsTheNewestToolImagesOnly) {
  std::vector<Message> conversation = {
      tool_message({result({image("1")})}),
      tool_message({result({image("2")}), result({text("a"), image("3")})}),
      tool_message({result({image("4"), image("5")})}),
  };
  // Counting backwards meets 5, 4 and 3, which stay, then 2 and 1, which become text. Image 3
  // stays although 2 is in the same message, because the count goes by part and not by message.
  std::vector<Message> trimmed = trim_context(conversation, 3);
  EXPECT_EQ(nested_text(trimmed[0], 0, 0), "[screenshot omitted]");
  EXPECT_EQ(nested_text(trimmed[1], 0, 0), "[screenshot omitted]");
  EXPECT_TRUE(nested_is_image(trimmed[1], 1, 1));
  EXPECT_EQ(nested_text(trimmed[1], 1, 0), "a");
  EXPECT_TRUE(nested_is_image(trimmed[2], 0, 0));
  EXPECT_TRUE(nested_is_image(trimmed[2], 0, 1));

  // Reuses the same conversation, which the first call left unchanged, and shows that an allowance
  // of 0 removes even the newest image.
  std::vector<Message> none_kept = trim_context(conversation, 0);
  EXPECT_EQ(nested_text(none_kept[2], 0, 0), "[screenshot omitted]");
  EXPECT_EQ(nested_text(none_kept[2], 0, 1), "[screenshot omitted]");
}

TEST(TrimContext, LeavesTopLevelPartsAndTheInputAlone) {
  // Well over the cut threshold, so it would be shortened if the limit applied outside tool
  // results.
  std::string long_text(20'000, 'u');
  std::vector<Message> conversation = {
      Message{.id = "u", .role = Role::User, .parts = {text(long_text), image("user-1"), image("user-2")}},
      tool_message({result({image("tool-1")})}),
  };
  const std::vector<Message> before = conversation;
  std::vector<Message> trimmed = trim_context(conversation, 0);

  EXPECT_EQ(conversation, before);
  EXPECT_EQ(trimmed[0], before[0]);  // the user's own text and images are never touched or counted
  EXPECT_EQ(nested_text(trimmed[1], 0, 0), "[screenshot omitted]");
  EXPECT_EQ(trimmed.size(), before.size());
}

}  // namespace
}  // namespace tolvar::agent_core
