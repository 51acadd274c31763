/*
 * Turns the server-sent events of one model reply into stream items and ends the turn with a
 * single Done or error. on_event parses an event and hands it to the handler for its type; the
 * handlers share the map of open blocks, the merged usage, the stop reason and the turn's limits.
 * Text goes out as it arrives, while tool arguments also gather in their open block until
 * finish_content_block makes the complete call. Model, id, usage and stop reason are just stored
 * until message_stop reads them. Once the turn is done, further events and finish do nothing.
 */
#include "providers/anthropic/anthropic_stream.h"

#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/members.h"
#include "providers/error_classification.h"

namespace tolvar::providers::anthropic {
namespace {

using json::count_value;
using json::find_member;
using json::string_member;
using records::ProviderErrorKind;

// The usage members the mapping reads; merging keeps only these, so a stream that sends ever new
// members cannot grow the merged object.
constexpr std::string_view kUsageMembers[] = {"input_tokens", "cache_read_input_tokens",
                                              "cache_creation_input_tokens", "cache_creation",
                                              "output_tokens"};

std::uint64_t count_or_zero(const json::Value* value) {
  return count_value(value).value_or(0);
}

// The event's "index" when it is a non-negative integer, else 0.
std::uint64_t block_index(const json::Value& event) {
  return count_or_zero(find_member(event, "index"));
}

}  // namespace

// The match is exact and case-sensitive: "END_TURN" and the empty string both give Other. An
// unknown reason is thus kept apart from a missing one, for which message_stop falls back to
// EndTurn.
StopReason anthropic_stop_reason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence" || stop_reason == "pause_turn")
    return StopReason::EndTurn;
  if (stop_reason == "tool_use") return StopReason::ToolUse;
  if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded")
    return StopReason::MaxTokens;
  if (stop_reason == "refusal") return StopReason::ContentFilter;
  return StopReason::Other;
}

// Works on the merged object, so it belongs at the end of the turn, when message_start and
// message_delta have both contributed. Missing members count as 0.
records::NormalizedUsage anthropic_usage(const json::Value& usage, std::uint32_t image_count) {
  const json::Value* cache_creation = find_member(usage, "cache_creation");
  const std::uint64_t one_hour =
      cache_creation != nullptr ? count_or_zero(find_member(*cache_creation, "ephemeral_1h_input_tokens"))
                                : 0;
  // Kept optional so that a reported 0 differs from no figure at all: a reported 0 stands, while a
  // missing figure is worked out from the total below.
  std::optional<std::uint64_t> five_minutes =
      cache_creation != nullptr ? count_value(find_member(*cache_creation, "ephemeral_5m_input_tokens"))
                                : std::nullopt;
  if (!five_minutes) {
    // Older replies give only the total of both kinds of cache writes.
    const std::uint64_t writes = count_or_zero(find_member(usage, "cache_creation_input_tokens"));
    // With 300 writes in total and 100 of them one-hour, 200 remain for five minutes. The
    // comparison keeps the unsigned subtraction from wrapping to a huge count when the one-hour
    // figure exceeds the total.
    five_minutes = writes > one_hour ? writes - one_hour : 0;
  }
  records::NormalizedUsage normalized;
  normalized.input_tokens = count_or_zero(find_member(usage, "input_tokens"));
  normalized.cached_input_tokens = count_or_zero(find_member(usage, "cache_read_input_tokens"));
  normalized.cache_write_5m_tokens = *five_minutes;
  normalized.cache_write_1h_tokens = one_hour;
  normalized.output_tokens = count_or_zero(find_member(usage, "output_tokens"));
  normalized.reasoning_tokens = 0;
  normalized.image_count = image_count;
  normalized.cost_usd = std::nullopt;
  normalized.cost_source = records::CostSource::Unknown;
  return normalized;
}

void AnthropicStreamState::on_event(SseEvent event, std::vector<StreamItem>& out) {
  if (is_done()) return;
  auto parsed = json::parse(event.data);
  if (!parsed) return;
  const json::Value& data = *parsed;
  // A view into `parsed` or into `event`, both of which live until the handler returns. The type
  // inside the data wins over the event's name; an event with neither is dropped.
  std::string_view type;
  if (const std::string* typed = string_member(data, "type"))
    type = *typed;
  else if (event.event)
    type = *event.event;
  else
    return;

  if (type == "message_start") {
    message_start(data);
  } else if (type == "content_block_start") {
    content_block_start(data, out);
  } else if (type == "content_block_delta") {
    content_block_delta(data, out);
  } else if (type == "content_block_stop") {
    finish_content_block(block_index(data), out);
  } else if (type == "message_delta") {
    message_delta(data);
  } else if (type == "message_stop") {
    message_stop(out);
  } else if (type == "error") {
    // The classifier gets the nested error object when there is one, else the whole data, so an
    // error whose message and code sit at the top level is still recognized.
    const json::Value* error = find_member(data, "error");
    fail(classify_provider_error(error != nullptr ? *error : data), out);
  }
}

// Model and id are replaced, even by nothing, but usage is merged. After a first start with 5
// input and 1 output tokens, a second one giving just 2 output tokens leaves 5 and 2.
void AnthropicStreamState::message_start(const json::Value& event) {
  // An event without a message leaves no model and no id, like a message that names neither.
  static const json::Value kNothing;
  const json::Value* found = find_member(event, "message");
  const json::Value& message = found != nullptr ? *found : kNothing;
  const std::string* model = string_member(message, "model");
  m_reported_model = model != nullptr ? std::optional<std::string>(*model) : std::nullopt;
  const std::string* id = string_member(message, "id");
  m_message_id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt;
  if (const json::Value* usage = find_member(message, "usage")) merge_usage(*usage);
}

void AnthropicStreamState::content_block_start(const json::Value& event, std::vector<StreamItem>& out) {
  const std::uint64_t index = block_index(event);
  const json::Value* content = find_member(event, "content_block");
  const std::string* type = content != nullptr ? string_member(*content, "type") : nullptr;
  ContentBlockState state = block::Other{};
  if (type != nullptr && *type == "text") {
    state = block::Text{};
    if (const std::string* text = string_member(*content, "text"); text != nullptr && !text->empty()) {
      emit_text(TurnLimits::Text::Answer, *text, out);
      // emit_text may have ended the turn on a text cap; without this return a block would still
      // be opened in a finished turn.
      if (is_done()) return;
    }
  } else if (type != nullptr && *type == "thinking") {
    // A thinking block's opening text is not passed on; its deltas are.
    state = block::Thinking{};
  } else if (type != nullptr && *type == "tool_use") {
    const std::string* id = string_member(*content, "id");
    const std::string* name = string_member(*content, "name");
    block::ToolUse tool{.id = id != nullptr ? *id : std::string(),
                        .name = name != nullptr ? *name : std::string()};
    // Both limits are charged before the delta goes out, so a call over a cap leaves no trace but
    // the error. The count covers the whole turn, not the blocks open now: closing a block gives
    // nothing back.
    if (auto fits = m_limits.add_tool_call(); !fits) return fail(std::move(fits).error(), out);
    if (auto fits = m_limits.add_tool_call_bytes(tool.id.size() + tool.name.size()); !fits)
      return fail(std::move(fits).error(), out);
    out.emplace_back(StreamEvent(event::ToolCallDelta{index, tool.id, tool.name, std::string()}));
    state = std::move(tool);
  }
  // The lookup comes before the cap on open blocks because replacing an entry does not grow the
  // map. A tool_use block replaced this way never yields its ToolCall, though its first delta has
  // already been sent.
  auto existing = m_blocks.find(index);
  if (existing != m_blocks.end()) {
    // A block started again under an index still open replaces it without a word.
    existing->second = std::move(state);
    return;
  }
  if (m_blocks.size() >= kMaxOpenBlocks)
    return fail(make_provider_error(ProviderErrorKind::Decode,
                                    fmt::format("more than {} open content blocks", kMaxOpenBlocks)),
                out);
  m_blocks.emplace(index, std::move(state));
}

// Deltas are not checked against the kind of block they name: text for an index that was never
// opened is still passed on. Delta types not handled here, such as signature_delta, are ignored.
void AnthropicStreamState::content_block_delta(const json::Value& event, std::vector<StreamItem>& out) {
  const std::uint64_t index = block_index(event);
  const json::Value* delta = find_member(event, "delta");
  if (delta == nullptr || !delta->is_object()) return;
  const std::string* type = string_member(*delta, "type");
  if (type == nullptr) return;
  if (*type == "text_delta") {
    if (const std::string* text = string_member(*delta, "text"))
      emit_text(TurnLimits::Text::Answer, *text, out);
  } else if (*type == "thinking_delta") {
    if (const std::string* text = string_member(*delta, "thinking"))
      emit_text(TurnLimits::Text::Reasoning, *text, out);
  } else if (*type == "input_json_delta") {
    const std::string* partial = string_member(*delta, "partial_json");
    std::string fragment = partial != nullptr ? *partial : std::string();
    if (auto fits = m_limits.add_tool_call_bytes(fragment.size()); !fits)
      return fail(std::move(fits).error(), out);
    // Fragments gather only in an open tool_use block; for other indexes they are passed on but
    // make no call. The append has to precede the move of `fragment` into the item below.
    auto found = m_blocks.find(index);
    if (found != m_blocks.end())
      if (auto* tool = std::get_if<block::ToolUse>(&found->second)) tool->arguments += fragment;
    out.emplace_back(
        StreamEvent(event::ToolCallDelta{index, std::nullopt, std::nullopt, std::move(fragment)}));
  }
}

// The last stop reason wins, and a delta without one keeps the earlier. The usage sits beside
// `delta` in the event, not inside it.
void AnthropicStreamState::message_delta(const json::Value& event) {
  const json::Value* delta = find_member(event, "delta");
  if (delta != nullptr)
    if (const std::string* reason = string_member(*delta, "stop_reason"))
      m_stop_reason = anthropic_stop_reason(*reason);
  if (const json::Value* usage = find_member(event, "usage")) merge_usage(*usage);
}

void AnthropicStreamState::message_stop(std::vector<StreamItem>& out) {
  // Blocks the service never stopped are finished here, in index order, so no call is lost.
  while (!m_blocks.empty())
    finish_content_block(m_blocks.begin()->first, out);
  event::Done done;
  done.usage = anthropic_usage(m_usage, m_image_count);
  // The model the service reported, else the one that was requested.
  done.model = m_reported_model.value_or(m_model);
  done.generation_id = m_message_id;
  done.usage_reported = m_usage_reported;
  done.stop_reason = m_stop_reason.value_or(StopReason::EndTurn);
  end_turn(StreamEvent(std::move(done)), out);
}

// The block leaves the map before its call is built, so a repeated stop finds nothing, and the
// loop in message_stop shrinks the map on each pass until it ends. Blocks of other kinds close
// without an item.
void AnthropicStreamState::finish_content_block(std::uint64_t index, std::vector<StreamItem>& out) {
  auto found = m_blocks.find(index);
  if (found == m_blocks.end()) return;
  ContentBlockState state = std::move(found->second);
  m_blocks.erase(found);
  auto* tool = std::get_if<block::ToolUse>(&state);
  if (tool == nullptr) return;
  records::ToolCall call;
  call.id = std::move(tool->id);
  call.name = std::move(tool->name);
  // Parsed only now, since single fragments need not be valid JSON. No fragments at all give {},
  // and text that does not parse, such as "not json", is wrapped as {"__invalid_json":"not json"}.
  call.args = parse_tool_arguments(tool->arguments);
  out.emplace_back(StreamEvent(event::ToolCall{std::move(call)}));
}

void AnthropicStreamState::merge_usage(const json::Value& usage) {
  if (!usage.is_object()) return;
  for (std::string_view key : kUsageMembers) {
    const json::Value* value = find_member(usage, key);
    // A null in a later event never wipes a count an earlier one gave.
    if (value == nullptr || value->is_null()) continue;
    // The value is replaced whole: a later `cache_creation` object takes the place of the earlier
    // one, its inner counts are not merged.
    m_usage[std::string(key)] = *value;
  }
  m_usage_reported = true;
}

void AnthropicStreamState::emit_text(TurnLimits::Text kind, const std::string& text,
                                     std::vector<StreamItem>& out) {
  if (auto fits = m_limits.add_text(kind, text.size()); !fits) return fail(std::move(fits).error(), out);
  if (kind == TurnLimits::Text::Answer)
    out.emplace_back(StreamEvent(event::TextDelta{text}));
  else
    out.emplace_back(StreamEvent(event::ReasoningDelta{text}));
}

// Tool blocks still open at this point get no ToolCall, because their arguments may be cut short.
void AnthropicStreamState::finish(std::vector<StreamItem>& out) {
  if (is_done()) return;
  fail(make_provider_error_str(ProviderErrorKind::Interrupted, "stream ended before message_stop"), out);
}

}  // namespace tolvar::providers::anthropic
