#pragma once
// What one streamed turn may hold, whatever its wire format: the caps on its answer and reasoning text
// (stream_dialect.h), on its tool calls and on their assembled bytes, the counter every dialect keeps
// against them, and the reading of a tool call's assembled arguments.
//
//   if (auto fits = m_limits.add_text(TurnLimits::Text::Answer, text.size()); !fits) {
//     fail(std::move(fits).error(), out);   // `decode` "answer text larger than 16777216 bytes"
//     return;
//   }

#include <cstddef>
#include <expected>
#include <string>

#include "base/json/value.h"
#include "providers/stream_dialect.h"
#include "records/provider_error.h"

namespace tolvar::providers {

namespace json = tolvar::base::json;

/// The most bytes of tool-call ids, names and arguments one turn may assemble; past it the turn ends
/// with a `decode` error. Generous: the biggest arguments are whole files written by a tool.
inline constexpr std::size_t kMaxToolCallBytes = std::size_t{32} << 20;  // 32 MiB
/// The most tool calls one turn may assemble.
inline constexpr std::size_t kMaxToolCalls = 4096;
/// The deepest nesting of tool-call arguments that is kept as sent. The store reads messages back with
/// a limit of 127 nested levels, and a stored message puts the arguments three levels down (the
/// message, its parts, the part), so deeper arguments would make the whole session unreadable.
inline constexpr std::size_t kMaxToolArgumentsDepth = 124;

/// The running totals of one turn. Each add either counts and succeeds, or counts nothing and gives
/// the `decode` error that names the cap, after which the dialect ends the turn.
class TurnLimits {
 public:
  enum class Text { Answer, Reasoning };

  /// `bytes` more of answer or reasoning text (kMaxAnswerTextBytes, kMaxReasoningTextBytes).
  [[nodiscard]] std::expected<void, records::ProviderErrorInfo> add_text(Text kind, std::size_t bytes);
  /// One more tool call (kMaxToolCalls).
  [[nodiscard]] std::expected<void, records::ProviderErrorInfo> add_tool_call();
  /// `bytes` more of tool-call ids, names and arguments (kMaxToolCallBytes).
  [[nodiscard]] std::expected<void, records::ProviderErrorInfo> add_tool_call_bytes(std::size_t bytes);

 private:
  std::size_t m_answer_bytes = 0;
  std::size_t m_reasoning_bytes = 0;
  std::size_t m_tool_calls = 0;
  std::size_t m_tool_call_bytes = 0;
};

/// The assembled arguments as a JSON value: white space only gives an empty object; text that is not
/// JSON, or nests deeper than kMaxToolArgumentsDepth, gives {"__invalid_json": text as assembled}.
[[nodiscard]] json::Value parse_tool_arguments(const std::string& arguments);

}  // namespace tolvar::providers
