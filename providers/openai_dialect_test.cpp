// The decoding edges of the dialect run through stream_probe (openai_stream_test.py); these tests hold
// what needs the C++ side: the arguments depth against the stored-message reader, the operations
// after the end, and the usage arithmetic at its limits.

#include "providers/openai_dialect.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/message.h"

namespace {

namespace json = tolvar::base::json;
using tolvar::providers::OpenAICompatDialect;
using tolvar::providers::StreamItem;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;

std::string nested_arguments(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A message as the store keeps it, holding one tool call with `args`, read back by the record reader.
bool stored_message_reads_back(const json::Value& args) {
  tolvar::records::Message message{.id = "m", .role = tolvar::records::Role::Assistant};
  message.parts.emplace_back(tolvar::records::ToolCall{.id = "c", .name = "t", .args = args});
  return json::from_stored<tolvar::records::Message>(json::to_json(message)).has_value();
}

TEST(ParseToolArguments, EveryKeptValueFitsAStoredMessage) {
  using tolvar::providers::kMaxToolArgumentsDepth;
  for (std::size_t depth : {std::size_t{1}, kMaxToolArgumentsDepth - 1, kMaxToolArgumentsDepth,
                            kMaxToolArgumentsDepth + 1, std::size_t{127}, std::size_t{200}}) {
    SCOPED_TRACE(depth);
    std::string text = nested_arguments(depth);
    json::Value args = tolvar::providers::parse_tool_arguments(text);
    bool kept = !args.contains("__invalid_json");
    EXPECT_EQ(kept, depth <= kMaxToolArgumentsDepth);
    if (!kept) {
      EXPECT_EQ(args["__invalid_json"], text);
    }
    // Whatever is kept, the session stays loadable.
    EXPECT_TRUE(stored_message_reads_back(args));
  }
  // The margin is exact: one level more than kept would make the message unreadable.
  auto deeper = json::parse(nested_arguments(kMaxToolArgumentsDepth + 1));
  ASSERT_TRUE(deeper.has_value());
  EXPECT_FALSE(stored_message_reads_back(*deeper));
}

TEST(ParseToolArguments, InvalidTextIsKeptAsAssembled) {
  json::Value args = tolvar::providers::parse_tool_arguments(" {\"a\": ");
  EXPECT_EQ(json::to_json(args), R"({"__invalid_json":" {\"a\": "})");
}

TEST(OpenAIUsage, CountsNearTheLimitDoNotWrap) {
  const std::uint64_t max = UINT64_MAX;
  json::Value usage = {{"prompt_tokens", max},
                       {"prompt_tokens_details", {{"cached_tokens", max}, {"cache_write_tokens", max}}}};
  auto normalized = tolvar::providers::openai_usage(ProviderId::OpenAI, usage, 0);
  EXPECT_EQ(normalized.input_tokens, 0u);
  EXPECT_EQ(normalized.cached_input_tokens, max);
  EXPECT_EQ(normalized.cache_write_5m_tokens, max);
}

TEST(OpenAICompatDialect, FinalOperationsActOnce) {
  struct Case {
    const char* name;
    void (*end)(OpenAICompatDialect&, std::vector<StreamItem>&);
    ProviderErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"transport error",
       [](OpenAICompatDialect& d, std::vector<StreamItem>& out) { d.transport_error("connection reset", out); },
       ProviderErrorKind::Interrupted, "transport error: connection reset"},
      {"decode error",
       [](OpenAICompatDialect& d, std::vector<StreamItem>& out) { d.decode_error("cap crossed", out); },
       ProviderErrorKind::Decode, "cap crossed"},
      {"finish", [](OpenAICompatDialect& d, std::vector<StreamItem>& out) { d.finish(out); },
       ProviderErrorKind::Interrupted, "stream ended before completion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAICompatDialect dialect("m", ProviderId::OpenRouter, 0);
    std::vector<StreamItem> out;
    dialect.on_event({.data = R"({"id":"gen-7","choices":[]})", .event = std::nullopt}, out);
    c.end(dialect, out);
    ASSERT_TRUE(dialect.is_done());
    ASSERT_EQ(out.size(), 1u);
    const auto* error = std::get_if<ProviderErrorInfo>(&out[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->generation_id, "gen-7");
    // Nothing follows a final item.
    dialect.on_event({.data = "[DONE]", .event = std::nullopt}, out);
    dialect.finish(out);
    dialect.transport_error("again", out);
    dialect.decode_error("again", out);
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(OpenAICompatDialect, TransportErrorTextIsCut) {
  OpenAICompatDialect dialect("m", ProviderId::OpenAI, 0);
  std::vector<StreamItem> out;
  dialect.transport_error(std::string(600, 'e'), out);
  ASSERT_EQ(out.size(), 1u);
  const auto& error = std::get<ProviderErrorInfo>(out[0]);
  // 500 bytes of "transport error: eee…" and the ellipsis.
  EXPECT_EQ(error.message, "transport error: " + std::string(500 - 17, 'e') + "\u2026");
}

}  // namespace
