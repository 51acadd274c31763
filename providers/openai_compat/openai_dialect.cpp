/*
 * Turns the events of one provider turn into stream items. on_event hands each decoded object to
 * on_chunk, which passes text and tool-call fragments on at once and stores the id, model, finish
 * reason and usage in members. The turn ends through flush_openai_turn on success or through fail
 * otherwise; both append one last item and set m_done, after which the public operations add
 * nothing. The caller must call finish when the stream closes, since a turn without "[DONE]" is
 * settled there.
 */
#include "providers/openai_compat/openai_dialect.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/members.h"
#include "base/log.h"
#include "base/text/white_space.h"
#include "base/uuid/uuid.h"
#include "pricing/cost.h"
#include "providers/error_classification.h"

namespace tolvar::providers {
namespace {

using records::CostSource;
using records::NormalizedUsage;
using records::ProviderErrorKind;
using records::ProviderId;

// The cost of a call whose provider stated none: nothing for a free provider, unknown otherwise.
void set_cost_not_reported(NormalizedUsage& usage, ProviderId provider) {
  if (pricing::is_free_provider(provider)) {
    usage.cost_usd = 0.0;
    usage.cost_source = CostSource::Free;
    return;
  }
  // cost_usd keeps its default here; the source is what tells an unknown cost from a free one.
  usage.cost_source = CostSource::Unknown;
}

// A missing member, or one that count_value gets no count from, reads as 0.
std::uint64_t count_or_zero(const json::Value& object, std::string_view key) {
  return json::count_value(json::find_member(object, key)).value_or(0);
}

}  // namespace

// The match is exact, and an unrecognised reason becomes Other instead of failing the turn.
StopReason openai_stop_reason(std::string_view finish_reason) {
  if (finish_reason == "stop" || finish_reason == "end_turn") return StopReason::EndTurn;
  if (finish_reason == "length") return StopReason::MaxTokens;
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return StopReason::ToolUse;
  if (finish_reason == "content_filter") return StopReason::ContentFilter;
  return StopReason::Other;
}

NormalizedUsage openai_usage(ProviderId provider, const json::Value& usage, std::uint32_t image_count) {
  const std::uint64_t prompt = count_or_zero(usage, "prompt_tokens");
  const std::uint64_t completion = count_or_zero(usage, "completion_tokens");
  const json::Value* prompt_details = json::find_member(usage, "prompt_tokens_details");
  const json::Value* completion_details = json::find_member(usage, "completion_tokens_details");
  const std::uint64_t cached = prompt_details ? count_or_zero(*prompt_details, "cached_tokens") : 0;
  const std::uint64_t writes = prompt_details ? count_or_zero(*prompt_details, "cache_write_tokens") : 0;
  const std::uint64_t reasoning =
      completion_details ? count_or_zero(*completion_details, "reasoning_tokens") : 0;

  // With prompt 100, cached 60 and writes 30 the input count is 10. With cached 80 and writes 30,
  // 30 exceeds the remaining 20, so the input count is 0 while both cache counts are kept as
  // reported.
  NormalizedUsage normalized;
  // Compared without adding, so counts near the u64 maximum cannot wrap.
  normalized.input_tokens = (cached > prompt || writes > prompt - cached) ? 0 : prompt - cached - writes;
  normalized.cached_input_tokens = cached;
  normalized.cache_write_5m_tokens = writes;
  normalized.cache_write_1h_tokens = 0;
  normalized.output_tokens = completion;
  normalized.reasoning_tokens = reasoning;
  normalized.image_count = image_count;
  const json::Value* cost = provider == ProviderId::OpenRouter ? json::find_member(usage, "cost") : nullptr;
  // A cost that is missing or not a number falls back to the same rule as for a provider that
  // states none.
  if (cost != nullptr && cost->is_number()) {
    normalized.cost_usd = cost->get<double>();
    normalized.cost_source = CostSource::ProviderReported;
  } else {
    set_cost_not_reported(normalized, provider);
  }
  return normalized;
}

void OpenAICompatDialect::on_event(SseEvent event, std::vector<StreamItem>& out) {
  if (m_done) return;
  // The event name is never looked at: these providers send data-only events.
  std::string_view data = base::text::trim_white_space(event.data);
  if (data.empty()) return;
  if (data == "[DONE]") {
    flush_openai_turn(out);
    return;
  }
  // A chunk that does not parse is dropped without ending the turn, and what was collected so far
  // stays.
  auto chunk = json::parse(data);
  if (!chunk) {
    base::logger("providers::openai_compat")->debug("skipping undecodable chunk: {}", chunk.error().text());
    return;
  }
  if (chunk->is_object()) on_chunk(*chunk, out);
}

void OpenAICompatDialect::on_chunk(const json::Value& chunk, std::vector<StreamItem>& out) {
  // The first id is kept for the whole turn. It is read before the error check so that an error in
  // the very first chunk still carries it.
  if (const std::string* id = json::string_member(chunk, "id"); id != nullptr && !m_generation_id)
    m_generation_id = *id;
  // Unlike the id, the model is replaced by each later non-empty one.
  if (const std::string* model = json::string_member(chunk, "model"); model != nullptr && !model->empty())
    m_model = *model;
  // An error ends the turn at once; choices and usage in the same chunk are not read.
  if (const json::Value* error = json::find_member(chunk, "error")) {
    fail(classify_provider_error(*error), out);
    return;
  }
  if (const json::Value* choices = json::find_member(chunk, "choices");
      choices != nullptr && choices->is_array()) {
    for (const json::Value& choice : *choices) {
      if (const json::Value* delta = json::find_member(choice, "delta");
          delta != nullptr && delta->is_object()) {
        // When on_text returns false, fail has already appended the final item, so the whole chunk
        // is abandoned to keep anything from following it.
        for (std::string_view key : {"content", "reasoning", "reasoning_content"})
          if (const std::string* text = json::string_member(*delta, key); text != nullptr && !text->empty())
            if (!on_text(key, *text, out)) return;
        if (const json::Value* calls = json::find_member(*delta, "tool_calls");
            calls != nullptr && calls->is_array()) {
          // Counts fragments within this delta only, as the fallback for one without a usable
          // "index".
          std::size_t position = 0;
          for (const json::Value& fragment : *calls)
            if (!on_tool_call_fragment(fragment, position++, out)) return;
        }
      }
      if (const std::string* reason = json::string_member(choice, "finish_reason")) {
        if (*reason == "error") {
          fail(make_provider_error_str(ProviderErrorKind::Server, "provider reported finish_reason=error"),
               out);
          return;
        }
        // Only remembered, not acted on: usage may still arrive in a later chunk, often one with
        // empty choices.
        m_finish = openai_stop_reason(*reason);
      }
    }
  }
  // A later usage object replaces the earlier one and is not added to it. The object check keeps a
  // null "usage" from erasing a stored one.
  if (const json::Value* usage = json::find_member(chunk, "usage"); usage != nullptr && usage->is_object())
    m_usage = *usage;
}

bool OpenAICompatDialect::on_text(std::string_view key, const std::string& text,
                                  std::vector<StreamItem>& out) {
  const bool answer = key == "content";
  // Checked before the fragment is emitted. "reasoning" and "reasoning_content" draw on one cap,
  // separate from the answer's: 16 pieces of 1 MiB fill the answer's 16777216 bytes, and one byte
  // more fails the turn.
  if (auto fits =
          m_limits.add_text(answer ? TurnLimits::Text::Answer : TurnLimits::Text::Reasoning, text.size());
      !fits) {
    fail(std::move(fits).error(), out);
    return false;
  }
  if (answer)
    out.emplace_back(StreamEvent(event::TextDelta{text}));
  else
    out.emplace_back(StreamEvent(event::ReasoningDelta{text}));
  return true;
}

bool OpenAICompatDialect::on_tool_call_fragment(const json::Value& fragment, std::size_t position,
                                                std::vector<StreamItem>& out) {
  std::uint64_t index = json::count_value(json::find_member(fragment, "index")).value_or(position);
  // Optional, so that the emitted delta can tell an absent id or name from an empty one.
  std::optional<std::string> id;
  if (const std::string* text = json::string_member(fragment, "id")) id = *text;
  std::optional<std::string> name;
  std::string arguments;
  if (const json::Value* function = json::find_member(fragment, "function")) {
    if (const std::string* text = json::string_member(*function, "name")) name = *text;
    if (const std::string* text = json::string_member(*function, "arguments")) arguments = *text;
  }

  auto entry = m_tool_calls.find(index);
  // Only an index not seen before counts as a new call, and it is counted before it is inserted.
  if (entry == m_tool_calls.end()) {
    if (auto fits = m_limits.add_tool_call(); !fits) {
      fail(std::move(fits).error(), out);
      return false;
    }
    entry = m_tool_calls.emplace(index, PartialToolCall{}).first;
  }
  // Counts the bytes received, not those stored: an id sent again counts again although it
  // replaces the old one. Id "c1", name "get" and arguments "{}" add 7.
  std::size_t added = (id ? id->size() : 0) + (name ? name->size() : 0) + arguments.size();
  if (auto fits = m_limits.add_tool_call_bytes(added); !fits) {
    fail(std::move(fits).error(), out);
    return false;
  }
  // The call must be updated before the strings are moved into the delta below. Arguments arriving
  // as {"a" and then :1} are joined to {"a":1}, and are parsed only when the turn ends.
  PartialToolCall& call = entry->second;
  if (id) call.id = *id;
  if (name) call.name += *name;
  call.arguments += arguments;
  out.emplace_back(
      StreamEvent(event::ToolCallDelta{index, std::move(id), std::move(name), std::move(arguments)}));
  return true;
}

void OpenAICompatDialect::flush_openai_turn(std::vector<StreamItem>& out) {
  auto calls = std::exchange(m_tool_calls, {});
  for (auto& [index, partial] : calls) {
    records::ToolCall call;
    // A call whose id is still empty gets a random one.
    call.id = partial.id.empty() ? "call_" + base::uuid::Uuid::random_v4().hex() : std::move(partial.id);
    call.name = std::move(partial.name);
    // Arguments that do not parse, or nest too deeply, come back as an object holding the text
    // under "__invalid_json", so they do not fail the turn.
    call.args = parse_tool_arguments(partial.arguments);
    out.emplace_back(StreamEvent(event::ToolCall{std::move(call)}));
  }
  event::Done done;
  if (m_usage) {
    done.usage = openai_usage(m_provider, *m_usage, m_image_count);
    done.usage_reported = true;
  } else {
    // Without reported usage the image count is still recorded, as it comes from the request.
    done.usage.image_count = m_image_count;
    set_cost_not_reported(done.usage, m_provider);
    done.usage_reported = false;
  }
  done.model = m_model.value_or(m_requested_model);
  done.generation_id = m_generation_id;
  // The EndTurn default applies when "[DONE]" arrives with no finish reason before it; finish
  // flushes only when one is set.
  done.stop_reason = m_finish.value_or(StopReason::EndTurn);
  out.emplace_back(StreamEvent(std::move(done)));
  m_done = true;
}

void OpenAICompatDialect::finish(std::vector<StreamItem>& out) {
  if (m_done) return;
  // A finish reason means the answer is complete even when the provider left out "[DONE]".
  if (m_finish) {
    flush_openai_turn(out);
    return;
  }
  // Tool calls assembled so far are not emitted as complete calls, since their arguments may be
  // cut off.
  fail(make_provider_error_str(ProviderErrorKind::Interrupted, "stream ended before completion"), out);
}

void OpenAICompatDialect::transport_error(std::string text, std::vector<StreamItem>& out) {
  if (m_done) return;
  fail(make_provider_error(ProviderErrorKind::Interrupted, fmt::format("transport error: {}", text)), out);
}

void OpenAICompatDialect::fail_stream(ProviderErrorKind kind, std::string message,
                                      std::vector<StreamItem>& out) {
  if (m_done) return;
  fail(make_provider_error(kind, std::move(message)), out);
}

// Does not test m_done itself, so callers must make sure the turn is still open; otherwise a
// second final item would be appended.
void OpenAICompatDialect::fail(records::ProviderErrorInfo error, std::vector<StreamItem>& out) {
  out.emplace_back(with_generation_id(std::move(error), m_generation_id));
  m_done = true;
}

}  // namespace tolvar::providers
