#pragma once
// What a streaming model turn yields: StreamEvent (text and reasoning fragments, tool-call fragments,
// finished tool calls and the final Done) and StreamItem, an event or the classified error that ends
// the stream.
//
// Stream contract: zero or more deltas and tool calls, then exactly one final item (Done or an error),
// then nothing. A stream whose reader stopped early may end without a final item.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "records/provider_error.h"
#include "records/tool_call.h"
#include "records/usage.h"

namespace tolvar::providers {

/// Why the model stopped, mapped from each provider's own finish reasons.
enum class StopReason : std::uint8_t {
  EndTurn,        // the model finished its answer
  ToolUse,        // the model stopped to call tools
  MaxTokens,      // the output-token limit was reached
  ContentFilter,  // the provider's content filter stopped the answer
  Other,
};

namespace event {

/// The next fragment of the answer text.
struct TextDelta {
  std::string text{};
  bool operator==(const TextDelta&) const = default;
};

/// The next fragment of the model's reasoning text.
struct ReasoningDelta {
  std::string text{};
  bool operator==(const ReasoningDelta&) const = default;
};

/// A fragment of a tool call still being streamed; informational (the turn acts on ToolCall only).
struct ToolCallDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  /// The next piece of the arguments' JSON text.
  std::string arguments{};
  bool operator==(const ToolCallDelta&) const = default;
};

/// One finished tool call; calls come out in the order the model gave them.
struct ToolCall {
  records::ToolCall call{};
  bool operator==(const ToolCall&) const = default;
};

/// The successful end of the turn.
struct Done {
  records::NormalizedUsage usage{};
  /// The model that answered as the provider reports it, else the requested model.
  std::string model{};
  /// The provider's id of this generation.
  std::optional<std::string> generation_id{};
  /// Whether the provider sent usage figures; false means `usage` holds the dialect's own estimate.
  bool usage_reported = false;
  StopReason stop_reason = StopReason::EndTurn;
  bool operator==(const Done&) const = default;
};

}  // namespace event

struct StreamEvent : std::variant<event::TextDelta, event::ReasoningDelta, event::ToolCallDelta,
                                  event::ToolCall, event::Done> {
  using variant::variant;
};

/// One element of a stream: an event, or the provider error that ends it.
struct StreamItem : std::variant<StreamEvent, records::ProviderErrorInfo> {
  using variant::variant;
};

}  // namespace tolvar::providers
