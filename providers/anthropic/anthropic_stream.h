#pragma once
// AnthropicStreamState: the stream dialect of the Anthropic Messages API for one turn. The reply is a
// stream of typed events (message_start, content_block_start/delta/stop, message_delta, message_stop,
// error); text and thinking deltas pass straight through, tool_use blocks stream their argument JSON
// in fragments and come out as complete calls when the block stops, and message_stop ends the turn with
// Done and the usage merged from message_start and message_delta.
//
// Data that is not JSON, and events of types this client does not know, are skipped without a word:
// the service adds event types (ping, and others in future) that carry nothing for the turn.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/value.h"
#include "providers/turn_dialect.h"
#include "providers/turn_limits.h"
#include "records/usage.h"

namespace tolvar::providers::anthropic {

namespace json = tolvar::base::json;

/// The most content blocks that may be open at once; past it the turn ends with a `decode` error.
inline constexpr std::size_t kMaxOpenBlocks = kMaxToolCalls;

/// A content block between its start and its stop.
namespace block {
struct Text {};
struct Thinking {};
struct Other {};
struct ToolUse {
  std::string id{};
  std::string name{};
  /// The argument fragments so far, joined.
  std::string arguments{};
};
}  // namespace block
using ContentBlockState = std::variant<block::Text, block::Thinking, block::Other, block::ToolUse>;

class AnthropicStreamState final : public TurnDialect {
 public:
  /// One turn for `requested_model`, whose request held `image_count` images.
  AnthropicStreamState(std::string requested_model, std::uint32_t image_count)
      : m_model(std::move(requested_model)), m_image_count(image_count) {}

  /// Handles one event. Its type is the data's "type" text, else the event's name.
  void on_event(SseEvent event, std::vector<StreamItem>& out) override;
  /// The body ended before message_stop: `interrupted` "stream ended before message_stop".
  void finish(std::vector<StreamItem>& out) override;

 private:
  std::optional<std::string> generation_id() const override { return m_message_id; }
  void message_start(const json::Value& event);
  void content_block_start(const json::Value& event, std::vector<StreamItem>& out);
  void content_block_delta(const json::Value& event, std::vector<StreamItem>& out);
  void message_delta(const json::Value& event);
  void message_stop(std::vector<StreamItem>& out);
  // A stopped block: a tool_use block becomes its ToolCall item.
  void finish_content_block(std::uint64_t index, std::vector<StreamItem>& out);
  // Copies the usage members that the mapping reads, null ones excepted.
  void merge_usage(const json::Value& usage);
  // A text or thinking fragment, when it fits the turn's caps (else the turn fails).
  void emit_text(TurnLimits::Text kind, const std::string& text, std::vector<StreamItem>& out);

  std::string m_model;
  std::optional<std::string> m_reported_model;
  std::optional<std::string> m_message_id;
  json::Value m_usage = json::Value::object();
  std::map<std::uint64_t, ContentBlockState> m_blocks;
  std::uint32_t m_image_count;
  bool m_usage_reported = false;
  std::optional<StopReason> m_stop_reason;
  TurnLimits m_limits;
};

/// The stop reason of a "stop_reason" text: end_turn, stop_sequence and pause_turn end the turn;
/// tool_use; max_tokens and model_context_window_exceeded; refusal is a content filter; anything else
/// is other.
[[nodiscard]] StopReason anthropic_stop_reason(std::string_view stop_reason);

/// The usage of a turn from the merged usage members. Cache reads and the two kinds of cache writes
/// are reported apart from `input_tokens`, which is taken as it is; the five-minute writes are the
/// service's own figure when it gives one, else the total writes less the one-hour ones.
[[nodiscard]] records::NormalizedUsage anthropic_usage(const json::Value& usage, std::uint32_t image_count);

}  // namespace tolvar::providers::anthropic
