/*
 * Checks the size estimates against byte sums counted by hand. Small builders make the parts and
 * wrap them in a request with one message, so each expected number can be added up from the
 * literals in the test. The per-part counts are tested first, then the whole estimate with its
 * rounding and its charge per image.
 */
#include "providers/estimates.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "testing/conversation_parts.h"

namespace {

namespace json = tolvar::base::json;
using tolvar::providers::ChatRequest;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::Role;
using tolvar::records::ToolCall;
using tolvar::records::ToolSpec;
namespace part = tolvar::records::part;

using tolvar::testing::text;

Part image() {
  return Part(part::Image{.mime = "image/png", .data_b64 = "AAAA"});
}
Part tool_result(std::vector<Part> parts) {
  return Part(part::ToolResult{.call_id = "c1", .name = "computer", .parts = std::move(parts)});
}
// The arguments must be valid JSON, because the parse result is dereferenced directly. The id and
// the provider data are filled in so that counting them by mistake would change the sizes.
Part tool_call(std::string name, std::string_view args) {
  return Part(ToolCall{.id = "call-1",
                       .name = std::move(name),
                       .args = *json::parse(args),
                       .provider_meta = json::Value{{"thoughtSignature", "abc"}}});
}

ChatRequest request_of(std::vector<Part> parts) {
  ChatRequest request;
  request.messages.push_back(Message{.id = "m1", .role = Role::User, .parts = std::move(parts)});
  return request;
}

TEST(CountImages, ImagesAndNestedToolResults) {
  using tolvar::providers::count_images;
  EXPECT_EQ(count_images(image()), 1u);
  EXPECT_EQ(count_images(text("hi")), 0u);
  EXPECT_EQ(count_images(tool_call("fs_read", "{}")), 0u);
  EXPECT_EQ(count_images(tool_result({image(), text("x"), image()})), 2u);
  // One image lies two levels deep and one lies one level deep, so a count that looked only at
  // direct children would give 1.
  EXPECT_EQ(count_images(tool_result({tool_result({image()}), image()})), 2u);
}

TEST(PartTextSize, CountsTextAndToolCallsNotImages) {
  using tolvar::providers::part_text_size;
  EXPECT_EQ(part_text_size(text("0123456789")), 10u);
  EXPECT_EQ(part_text_size(text("\u00e9")), 2u);  // bytes, not characters
  // The four base64 characters of the image data are not text and add nothing.
  EXPECT_EQ(part_text_size(image()), 0u);
  // The name (7) plus the compact arguments {"path":"a"} (12); id and provider data are not counted.
  EXPECT_EQ(part_text_size(tool_call("fs_read", R"({ "path" : "a" })")), 7u + 12u);
  // A null argument is written out as the four letters null.
  EXPECT_EQ(part_text_size(tool_call("x", "null")), 1u + 4u);
  EXPECT_EQ(part_text_size(tool_result({text("abc"), image(), tool_call("fs_read", R"({"path":"a"})")})),
            3u + 19u);
}

TEST(EstimatePromptTokens, BytesOverFourRoundedUpPlusImages) {
  using tolvar::providers::estimate_prompt_tokens;
  // 10 bytes give 2 with a remainder, so 3; the image adds 1300.
  EXPECT_EQ(estimate_prompt_tokens(request_of({text("0123456789"), image()})), 1303u);
  // An empty request costs nothing; there is no minimum.
  EXPECT_EQ(estimate_prompt_tokens(ChatRequest{}), 0u);
  EXPECT_EQ(estimate_prompt_tokens(request_of({text("abcd")})), 1u);
  EXPECT_EQ(estimate_prompt_tokens(request_of({text("abcde")})), 2u);
  // An image nested in a tool result counts too.
  EXPECT_EQ(estimate_prompt_tokens(request_of({tool_result({image(), image()})})), 2600u);

  // System text and tools: "sys" (3) + "fs_read" (7) + "reads" (5) + {"type":"object"} (17) = 32 bytes.
  ChatRequest request = request_of({text("abcd")});
  request.system = "sys";
  request.tools.push_back(
      ToolSpec{.name = "fs_read", .description = "reads", .parameters = {{"type", "object"}}});
  EXPECT_EQ(estimate_prompt_tokens(request), (4u + 32u) / 4u);
  // Every message counts.
  request.messages.push_back(Message{.id = "m2", .role = Role::Assistant, .parts = {text("x"), image()}});
  // The new text makes 37 bytes, and adding 3 before the division rounds up to 10 tokens, so the
  // total is 1310.
  EXPECT_EQ(estimate_prompt_tokens(request), (4u + 32u + 1u + 3u) / 4u + 1300u);
}

}  // namespace
