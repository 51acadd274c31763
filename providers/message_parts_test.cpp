/*
 * Checks the readers of message parts on small messages built by hand. The cases mix text, image,
 * tool call and tool result parts, so a reader that takes a wrong kind or changes the order fails.
 * Some compare addresses, to show that the results refer to the caller's parts and are not copies.
 */
#include "providers/message_parts.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::ToolCall;
namespace part = tolvar::records::part;

// The role keeps its default, as the functions tested with these messages look at the parts alone.
Message message_of(std::vector<Part> parts) {
  return Message{.id = "m", .parts = std::move(parts)};
}

TEST(MessageText, ConcatenatesTextPartsOnly) {
  using tolvar::providers::message_text;
  EXPECT_EQ(message_text(message_of({})), "");
  EXPECT_EQ(message_text(message_of({Part(part::Image{.mime = "image/png", .data_b64 = ""})})), "");
  EXPECT_EQ(message_text(message_of(
                {Part(part::Text{"a"}), Part(ToolCall{.id = "1", .name = "t"}), Part(part::Text{"b"})})),
            "ab");
  // Text inside a tool result is not the message's own text.
  EXPECT_EQ(
      message_text(message_of({Part(part::ToolResult{.call_id = "1", .parts = {Part(part::Text{"x"})}})})),
      "");
}

TEST(TextParts, ReferencesInOrder) {
  std::vector<Part> parts = {Part(part::Text{"a"}), Part(ToolCall{.id = "1"}), Part(part::Text{""})};
  auto texts = tolvar::providers::text_parts(parts);
  // An empty text part still counts as a part, so two texts come back from three parts.
  EXPECT_THAT(texts, ElementsAre("a", ""));
  EXPECT_EQ(texts[0].data(), std::get<part::Text>(parts[0]).text.data());
}

TEST(ToolCallParts, ReferencesInOrder) {
  Message message = message_of({Part(ToolCall{.id = "1", .name = "a"}), Part(part::Text{"t"}),
                                Part(ToolCall{.id = "2", .name = "b"})});
  auto calls = tolvar::providers::tool_call_parts(message);
  ASSERT_EQ(calls.size(), 2u);
  // Equal addresses show that the pointer leads into `message` itself.
  EXPECT_EQ(calls[0], &std::get<ToolCall>(message.parts[0]));
  EXPECT_EQ(calls[1]->id, "2");
  EXPECT_THAT(tolvar::providers::tool_call_parts(message_of({Part(part::Text{"t"})})), IsEmpty());
}

}  // namespace
