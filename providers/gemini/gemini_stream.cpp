/*
 * Turns the chunks of one streamed Gemini answer into stream items and gathers what they say about
 * the turn as a whole for one final item. on_event parses a chunk for on_chunk, which hands the
 * first candidate to on_candidate, and that hands function calls to on_function_call. Text and
 * calls go out as they arrive, while model version, response id, usage and finish reason are
 * stored until finish builds Done from them. An error, a blocked prompt or a crossed limit ends
 * the turn early, after which the is_done checks drop what follows.
 */
#include "providers/gemini/gemini_stream.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/members.h"
#include "base/uuid/uuid.h"
#include "providers/error_classification.h"

namespace tolvar::providers::gemini {
namespace {

using json::count_value;
using json::find_member;
using json::string_member;
using records::ProviderErrorKind;

// A missing key and a value that is no count, such as -1 or 10.5, both give 0, so a half-filled
// usage object still yields a usage.
std::uint64_t count_or_zero(const json::Value& object, std::string_view key) {
  return count_value(find_member(object, key)).value_or(0);
}

// The bytes a finished call holds, for the turn's cap on tool calls.
std::size_t call_bytes(const records::ToolCall& call) {
  // Arguments and metadata are measured as the JSON text they serialize to, so a long thought
  // signature uses up the cap just as long arguments do.
  std::size_t bytes = call.id.size() + call.name.size() + json::to_json(call.args).size();
  if (call.provider_meta) bytes += json::to_json(*call.provider_meta).size();
  return bytes;
}

// Compares b with the room left above a before adding, because a sum that has wrapped looks like a
// small valid count. With a at UINT64_MAX - 2, b = 2 gives exactly the maximum and b = 3 is held
// there.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

StopReason gemini_finish_reason(std::string_view finish_reason) {
  if (finish_reason == "STOP") return StopReason::EndTurn;
  if (finish_reason == "MAX_TOKENS") return StopReason::MaxTokens;
  for (std::string_view filtered :
       {"SAFETY", "RECITATION", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "IMAGE_SAFETY"})
    if (finish_reason == filtered) return StopReason::ContentFilter;
  return StopReason::Other;
}

records::NormalizedUsage gemini_usage(const json::Value& usage, std::uint32_t image_count) {
  const std::uint64_t prompt = count_or_zero(usage, "promptTokenCount");
  const std::uint64_t tool_prompt = count_or_zero(usage, "toolUsePromptTokenCount");
  const std::uint64_t cached = count_or_zero(usage, "cachedContentTokenCount");
  const std::uint64_t thoughts = count_or_zero(usage, "thoughtsTokenCount");
  const std::uint64_t candidates = count_or_zero(usage, "candidatesTokenCount");
  records::NormalizedUsage normalized;
  // Saturated, so counts near the u64 maximum cannot wrap.
  const std::uint64_t whole_prompt = saturating_add(prompt, tool_prompt);
  // The comparison comes first because the subtraction is unsigned: a whole prompt of 120 with 30
  // cached gives 90, but with 150 cached it would wrap to a huge number.
  normalized.input_tokens = cached > whole_prompt ? 0 : whole_prompt - cached;
  normalized.cached_input_tokens = cached;
  // Thought tokens are counted in here and also shown on their own below, so adding
  // reasoning_tokens to output_tokens would count them twice.
  normalized.output_tokens = saturating_add(candidates, thoughts);
  normalized.reasoning_tokens = thoughts;
  normalized.image_count = image_count;
  normalized.cost_usd = std::nullopt;
  normalized.cost_source = records::CostSource::Unknown;
  return normalized;
}

void GeminiStreamState::on_event(SseEvent event, std::vector<StreamItem>& out) {
  if (is_done()) return;
  auto chunk = json::parse(event.data);
  if (!chunk || !chunk->is_object()) return;
  on_chunk(*chunk, out);
}

void GeminiStreamState::on_chunk(const json::Value& chunk, std::vector<StreamItem>& out) {
  if (const json::Value* error = find_member(chunk, "error")) {
    // Classified as the service sent it: the error names no generation.
    return end_turn(classify_provider_error(*error), out);
  }
  if (const std::string* version = string_member(chunk, "modelVersion")) m_model_version = *version;
  // Unlike the model version above, which each later chunk may replace, the first response id
  // stays for the whole turn.
  if (const std::string* id = string_member(chunk, "responseId"); id != nullptr && !m_response_id)
    m_response_id = *id;
  // A later usage object replaces the earlier one whole; counts are not added up or merged key by
  // key.
  if (const json::Value* usage = find_member(chunk, "usageMetadata"); usage != nullptr && usage->is_object())
    m_usage = *usage;
  if (const json::Value* feedback = find_member(chunk, "promptFeedback")) {
    if (const std::string* reason = string_member(*feedback, "blockReason")) {
      // A refused prompt has no answer to carry a generation id.
      return end_turn(
          make_provider_error(ProviderErrorKind::Moderation, fmt::format("prompt blocked: {}", *reason)),
          out);
    }
  }
  const json::Value* candidates = find_member(chunk, "candidates");
  if (candidates != nullptr && candidates->is_array() && !candidates->empty())
    on_candidate(candidates->front(), out);
}

void GeminiStreamState::on_candidate(const json::Value& candidate, std::vector<StreamItem>& out) {
  const json::Value* content = find_member(candidate, "content");
  const json::Value* parts = content != nullptr ? find_member(*content, "parts") : nullptr;
  if (parts != nullptr && parts->is_array()) {
    for (const json::Value& part : *parts) {
      if (!part.is_object()) continue;
      if (find_member(part, "functionCall") != nullptr) {
        on_function_call(part, out);
      } else if (const std::string* text = string_member(part, "text"); text != nullptr && !text->empty()) {
        const json::Value* thought = find_member(part, "thought");
        const bool reasoning = thought != nullptr && thought->is_boolean() && thought->get<bool>();
        const auto kind = reasoning ? TurnLimits::Text::Reasoning : TurnLimits::Text::Answer;
        // Counted before the delta is emitted, so the piece that crosses the cap never goes out
        // and the error takes its place.
        if (auto fits = m_limits.add_text(kind, text->size()); !fits)
          return fail(std::move(fits).error(), out);
        if (reasoning)
          out.emplace_back(StreamEvent(event::ReasoningDelta{*text}));
        else
          out.emplace_back(StreamEvent(event::TextDelta{*text}));
      }
      // on_function_call may have ended the turn at a limit; going on would put items after the
      // final one.
      if (is_done()) return;
    }
  }
  // Only stored, since later chunks may still bring usage or another reason; finish uses the last
  // one.
  if (const std::string* reason = string_member(candidate, "finishReason"))
    m_finish_reason = gemini_finish_reason(*reason);
}

void GeminiStreamState::on_function_call(const json::Value& part, std::vector<StreamItem>& out) {
  // Dereferenced unchecked: on_candidate calls this only for a part in which it found
  // "functionCall".
  const json::Value& function = *find_member(part, "functionCall");
  records::ToolCall call;
  if (const std::string* id = string_member(function, "id")) {
    call.id = *id;
  } else {
    // Calls that come without an id get one of the turn's own, which never goes back to the service.
    ++m_call_counter;
    call.id = fmt::format("gemini_{}_{}", m_call_counter, base::uuid::Uuid::random_v4().hex());
  }
  if (const std::string* name = string_member(function, "name")) call.name = *name;
  const json::Value* args = find_member(function, "args");
  // Missing arguments become an empty object, while an explicit null is passed on as null.
  call.args = args != nullptr ? *args : json::Value::object();
  if (const json::Value* signature = find_member(part, "thoughtSignature")) {
    json::Value meta = json::Value::object();
    meta["thoughtSignature"] = *signature;
    call.provider_meta = std::move(meta);
  }
  // Both limits are checked before the call is emitted, and its size has to be taken before the
  // move below empties it.
  if (auto fits = m_limits.add_tool_call(); !fits) return fail(std::move(fits).error(), out);
  if (auto fits = m_limits.add_tool_call_bytes(call_bytes(call)); !fits)
    return fail(std::move(fits).error(), out);
  m_saw_function_call = true;
  out.emplace_back(StreamEvent(event::ToolCall{std::move(call)}));
}

void GeminiStreamState::finish(std::vector<StreamItem>& out) {
  if (is_done()) return;
  if (!m_finish_reason)
    return fail(make_provider_error_str(ProviderErrorKind::Interrupted, "stream ended without finishReason"),
                out);
  event::Done done;
  if (m_usage) {
    done.usage = gemini_usage(*m_usage, m_image_count);
  } else {
    // The image count comes from the request, so it is reported even when the service sent no
    // usage.
    done.usage.image_count = m_image_count;
    done.usage.cost_source = records::CostSource::Unknown;
  }
  done.model = m_model_version.value_or(m_model);
  done.generation_id = m_response_id;
  done.usage_reported = m_usage.has_value();
  done.stop_reason = *m_finish_reason;
  // Only a plain end becomes ToolUse; a turn cut at MAX_TOKENS after a call keeps that reason.
  if (done.stop_reason == StopReason::EndTurn && m_saw_function_call) done.stop_reason = StopReason::ToolUse;
  end_turn(StreamEvent(std::move(done)), out);
}

}  // namespace tolvar::providers::gemini
