// The decoding edges of the dialect run through stream_probe (openai_stream_test.py); these tests hold
// what needs the C++ side: the arguments depth against the stored-message reader, the operations
// after the end, and the usage arithmetic at its limits.

#include "providers/openai_compat/openai_dialect.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A chunk of generation gen-9 whose one choice's delta holds `text` under `key`.
std::string delta_chunk(std::string_view key, std::string text) {
  json::Value delta = json::Value::object();
  delta[std::string(key)] = std::move(text);
  json::Value choice = json::Value::object();
  choice["delta"] = std::move(delta);
  json::Value chunk = json::Value::object();
  chunk["id"] = "gen-9";
  chunk["choices"] = json::Value::array({std::move(choice)});
  return json::to_json(chunk);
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
       [](OpenAICompatDialect& d, std::vector<StreamItem>& out) {
         d.transport_error("connection reset", out);
       },
       ProviderErrorKind::Interrupted, "transport error: connection reset"},
      {"decode error",
       [](OpenAICompatDialect& d, std::vector<StreamItem>& out) {
         d.fail_stream(ProviderErrorKind::Decode, "cap crossed", out);
       },
       ProviderErrorKind::Decode, "cap crossed"},
      {"stalled stream",
       [](OpenAICompatDialect& d, std::vector<StreamItem>& out) {
         d.fail_stream(ProviderErrorKind::Network, "the stream sent nothing new for 600 s", out);
       },
       ProviderErrorKind::Network, "the stream sent nothing new for 600 s"},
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
    dialect.fail_stream(ProviderErrorKind::Decode, "again", out);
    EXPECT_EQ(out.size(), 1u);
  }
}

// An endless answer or reasoning ends the turn at its cap with a `decode` error that names it, after
// the pieces that fit; a piece that would cross the cap is not passed on.
TEST(OpenAICompatDialect, TextAndReasoningAreCappedPerTurn) {
  using tolvar::providers::kMaxAnswerTextBytes;
  using tolvar::providers::kMaxReasoningTextBytes;
  static_assert(kMaxAnswerTextBytes % (1 << 20) == 0 && kMaxReasoningTextBytes % (1 << 20) == 0);
  struct Case {
    const char* name;
    const char* key;
    std::size_t pieces;  // of 1 MiB each
    std::size_t extra;   // bytes of one more piece
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"answer up to its cap", "content", kMaxAnswerTextBytes >> 20, 0, std::nullopt},
      {"answer past its cap", "content", kMaxAnswerTextBytes >> 20, 1,
       "answer text larger than 16777216 bytes"},
      {"reasoning up to its cap", "reasoning", kMaxReasoningTextBytes >> 20, 0, std::nullopt},
      {"reasoning past its cap", "reasoning_content", kMaxReasoningTextBytes >> 20, 1,
       "reasoning text larger than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAICompatDialect dialect("m", ProviderId::OpenRouter, 0);
    std::vector<StreamItem> out;
    auto piece = [&](std::size_t bytes) {
      dialect.on_event({.data = delta_chunk(c.key, std::string(bytes, 'a')), .event = std::nullopt}, out);
    };
    std::size_t passed = 0;
    for (std::size_t i = 0; i < c.pieces; ++i) {
      piece(std::size_t{1} << 20);
      passed += out.size();
      out.clear();
    }
    if (c.extra > 0) piece(c.extra);
    EXPECT_EQ(passed, c.pieces);
    if (!c.error) {
      EXPECT_TRUE(out.empty());
      EXPECT_FALSE(dialect.is_done());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    const auto* error = std::get_if<ProviderErrorInfo>(&out[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, ProviderErrorKind::Decode);
    EXPECT_EQ(error->message, *c.error);
    EXPECT_EQ(error->generation_id, "gen-9");
    EXPECT_TRUE(dialect.is_done());
  }
  // The caps are separate: a full answer leaves the reasoning its own.
  OpenAICompatDialect dialect("m", ProviderId::OpenAI, 0);
  std::vector<StreamItem> out;
  for (const char* key : {"content", "reasoning"})
    dialect.on_event({.data = delta_chunk(key, std::string(kMaxAnswerTextBytes, 'b')), .event = std::nullopt},
                     out);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(dialect.is_done());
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
