#pragma once
// The stream dialect of the OpenAI-compatible providers (OpenRouter, OpenAI, Ollama): JSON chunks in
// server-sent events, ended by "[DONE]". Text and reasoning fragments pass straight through; tool-call
// fragments are assembled per index and come out as complete calls, followed by Done with the
// normalized usage, when the turn ends.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "providers/stream_dialect.h"
#include "providers/turn_limits.h"
#include "records/provider_id.h"
#include "records/usage.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// A tool call still being streamed.
struct PartialToolCall {
  /// Replaced by each fragment that carries an id.
  std::string id{};
  /// Each fragment's name is appended.
  std::string name{};
  /// Each fragment's arguments text is appended.
  std::string arguments{};
};

class OpenAICompatDialect final : public StreamDialect {
 public:
  /// One turn of `provider` for `requested_model`, whose request held `image_count` images.
  OpenAICompatDialect(std::string requested_model, records::ProviderId provider, std::uint32_t image_count)
      : m_requested_model(std::move(requested_model)), m_image_count(image_count), m_provider(provider) {}

  void on_event(SseEvent event, std::vector<StreamItem>& out) override;
  void finish(std::vector<StreamItem>& out) override;
  void transport_error(std::string text, std::vector<StreamItem>& out) override;
  void fail_stream(records::ProviderErrorKind kind, std::string message,
                   std::vector<StreamItem>& out) override;
  bool is_done() const override { return m_done; }

 private:
  // Ends the turn successfully: the assembled tool calls in ascending index, then Done.
  void flush_openai_turn(std::vector<StreamItem>& out);
  void on_chunk(const json::Value& chunk, std::vector<StreamItem>& out);
  // Appends a text or reasoning fragment; false when it would take the turn past its cap (the turn is
  // then over).
  bool on_text(std::string_view key, const std::string& text, std::vector<StreamItem>& out);
  // Handles one element of a delta's "tool_calls"; false when a cap was crossed (the turn is over).
  bool on_tool_call_fragment(const json::Value& fragment, std::size_t position, std::vector<StreamItem>& out);
  void fail(records::ProviderErrorInfo error, std::vector<StreamItem>& out);

  std::string m_requested_model;
  std::optional<std::string> m_model;
  std::optional<std::string> m_generation_id;
  std::optional<json::Value> m_usage;
  std::map<std::uint64_t, PartialToolCall> m_tool_calls;
  TurnLimits m_limits;
  std::uint32_t m_image_count;
  bool m_done = false;
  records::ProviderId m_provider;
  std::optional<StopReason> m_finish;
};

/// The stop reason of a "finish_reason" text other than "error" (which fails the turn instead).
[[nodiscard]] StopReason openai_stop_reason(std::string_view finish_reason);

/// The usage a provider reported, normalized: cached and cache-written prompt tokens are taken out of
/// the input count; OpenRouter's "cost" is the provider-reported cost, a free provider's call
/// (pricing::is_free_provider: Ollama) costs 0 and OpenAI's cost is unknown here.
[[nodiscard]] records::NormalizedUsage openai_usage(records::ProviderId provider, const json::Value& usage,
                                                    std::uint32_t image_count);

}  // namespace tolvar::providers
