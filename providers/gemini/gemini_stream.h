#pragma once
// GeminiStreamState: the stream dialect of Gemini's streamGenerateContent for one turn. Every event's
// data is one generate-content chunk; text and thought parts of the first candidate pass straight
// through, function calls arrive whole and come out as ToolCall items at once (a call without an id
// gets a made-up "gemini_{n}_{uuid}" one), and the end of the body ends the turn with Done, provided a
// finish reason came.
//
// Data that is not JSON and chunks that are no object are skipped without a word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "providers/turn_dialect.h"
#include "providers/turn_limits.h"
#include "records/usage.h"

namespace tolvar::providers::gemini {

namespace json = tolvar::base::json;

class GeminiStreamState final : public TurnDialect {
 public:
  /// One turn for `requested_model`, whose request held `image_count` images.
  GeminiStreamState(std::string requested_model, std::uint32_t image_count)
      : m_model(std::move(requested_model)), m_image_count(image_count) {}

  /// Reads one chunk; the event's name is not looked at.
  void on_event(SseEvent event, std::vector<StreamItem>& out) override;
  /// The body ended: Done when a finish reason came, else `interrupted` "stream ended without
  /// finishReason".
  void finish(std::vector<StreamItem>& out) override;

 private:
  std::optional<std::string> generation_id() const override { return m_response_id; }
  void on_chunk(const json::Value& chunk, std::vector<StreamItem>& out);
  // The parts and the finish reason of the chunk's first candidate.
  void on_candidate(const json::Value& candidate, std::vector<StreamItem>& out);
  void on_function_call(const json::Value& part, std::vector<StreamItem>& out);

  std::string m_model;
  std::optional<std::string> m_model_version;
  std::optional<std::string> m_response_id;
  std::optional<json::Value> m_usage;
  std::uint64_t m_call_counter = 0;
  std::uint32_t m_image_count;
  bool m_saw_function_call = false;
  std::optional<StopReason> m_finish_reason;
  TurnLimits m_limits;
};

/// The stop reason of a "finishReason" text (compared exactly): STOP ends the turn, MAX_TOKENS, the
/// safety, recitation and blocking reasons are a content filter, anything else is other. A turn that
/// called functions turns end_turn into tool_use when it ends.
[[nodiscard]] StopReason gemini_finish_reason(std::string_view finish_reason);

/// The usage of a turn from a "usageMetadata" object: the input is the prompt and tool-use prompt
/// tokens less the cached ones (0 when more are cached), the output includes the thought tokens.
[[nodiscard]] records::NormalizedUsage gemini_usage(const json::Value& usage, std::uint32_t image_count);

}  // namespace tolvar::providers::gemini
