#include "agent-core/model_turn.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent-core/budget_checks.h"
#include "agent-core/retry.h"
#include "agent-core/usage_recording.h"
#include "fallback/fallback_reason.h"
#include "providers/error_classification.h"
#include "providers/estimates.h"
#include "records/provider_id.h"

namespace tolvar::agent_core {
namespace {

using records::ProviderErrorKind;
using records::RunOutcome;
namespace ev = providers::event;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::uint32_t request_image_count(const providers::ChatRequest& request) {
  std::uint32_t images = 0;
  for (const records::Message& message : request.messages)
    for (const records::Part& part : message.parts)
      images += providers::count_images(part);
  return images;
}

RunOutcome stopped_outcome(const AgentConfig& config) {
  if (config.estop_latch->latched()) return records::run_outcome::EStopped{};
  return records::run_outcome::Cancelled{};
}

// What one attempt's stream gave.
struct StreamReading {
  std::string text;
  std::vector<records::ToolCall> tool_calls;
  std::optional<ev::Done> done;
  std::optional<records::ProviderErrorInfo> error;
  bool streamed = false;
};

StreamReading read_stream(providers::ChatStream& stream, std::stop_token token, RunEventSink& sink) {
  StreamReading reading;
  // Reading with the run's token as well: a provider that is slow to notice the stop cannot hold the
  // run, and the attempt then counts as cancelled all the same.
  while (std::optional<providers::StreamItem> item = stream.next(token)) {
    if (auto* error = std::get_if<records::ProviderErrorInfo>(&*item)) {
      reading.error = std::move(*error);
      continue;
    }
    auto& event = std::get<providers::StreamEvent>(*item);
    std::visit(Overloaded{
                   [&](ev::TextDelta& delta) {
                     reading.streamed = true;
                     reading.text += delta.text;
                     sink.send_event(records::agent_event::TextDelta{std::move(delta.text)});
                   },
                   [&](ev::ReasoningDelta& delta) {
                     reading.streamed = true;
                     sink.send_event(records::agent_event::ReasoningDelta{std::move(delta.text)});
                   },
                   [&](ev::ToolCallDelta&) { reading.streamed = true; },
                   [&](ev::ToolCall& call) { reading.tool_calls.push_back(std::move(call.call)); },
                   [&](ev::Done& done) { reading.done = std::move(done); },
               },
               static_cast<providers::StreamEvent::variant&>(event));
  }
  return reading;
}

std::string no_model_detail(const fallback::FallbackError& error, const std::vector<std::string>& errors) {
  std::string text = fallback::fallback_error_debug(error);
  if (errors.empty()) return text;
  return fmt::format("{}; errors: {}", text, fmt::join(errors, " | "));
}

std::string budget_reached_detail(const AgentConfig& config, const BudgetView& budgets,
                                  const CallRecord& call) {
  auto statuses = budgets.check_budgets(*config.usage_store, call, records::ProviderId::OpenRouter, 0.0);
  if (!statuses) return "";
  return fmt::format("{}", fmt::join(format_budget_limits(*statuses), ", "));
}

bool any_budget_near(const std::vector<records::BudgetStatus>& statuses) {
  return std::ranges::any_of(
      statuses, [](const records::BudgetStatus& s) { return s.level != records::BudgetLevel::Ok; });
}

}  // namespace

CallRecord new_call_record(const AgentConfig& config, const RunIdentity& identity) {
  return CallRecord{.session_id = identity.session_id,
                    .run_id = identity.run_id,
                    .at = config.runtime.utc_clock->now(),
                    .utc_offset = config.utc_offset};
}

fallback::SelectionNeeds selection_needs(std::uint64_t prompt_estimate, bool has_tools,
                                         std::uint32_t image_count) {
  double product = static_cast<double>(prompt_estimate) * 1.15;
  std::uint64_t min_ctx = 0;
  if (product >= 18446744073709551616.0)  // 2^64
    min_ctx = std::numeric_limits<std::uint64_t>::max();
  else if (product > 0)
    min_ctx = static_cast<std::uint64_t>(product);
  return {.min_ctx = min_ctx, .needs_tools = has_tools, .needs_vision = image_count > 0};
}

TurnOutcome stream_model_turn(const AgentConfig& config, const RunIdentity& identity,
                              const providers::ChatRequest& request, std::stop_token token,
                              RunTurnMemory& memory, std::uint32_t step, RunEventSink& sink) {
  std::optional<std::string>& last_model_key = memory.last_model_key;
  const std::uint64_t prompt_estimate = providers::estimate_prompt_tokens(request);
  const std::uint32_t image_count = request_image_count(request);
  const fallback::SelectionNeeds needs =
      selection_needs(prompt_estimate, !request.tools.empty(), image_count);
  const std::uint64_t output_estimate =
      config.pricing->estimate_output_tokens(*config.usage_store, config.max_tokens);

  AttemptCounts counts;
  std::vector<std::string> errors;
  std::uint32_t attempts = 0;
  while (true) {
    if (attempts >= config.max_attempts)
      return records::run_outcome::Paused{
          fmt::format("{} attempts failed: {}", config.max_attempts, fmt::join(errors, " | "))};
    ++attempts;
    if (config.estop_latch->latched()) return records::run_outcome::EStopped{};
    if (token.stop_requested()) return records::run_outcome::Cancelled{};

    const CallRecord call = new_call_record(config, identity);
    const std::shared_ptr<const PriceTableView> prices = config.pricing->prices();
    const std::shared_ptr<const BudgetView> budgets = config.pricing->budget_context();

    auto selection = [&] {
      PriceOracle oracle(*prices);
      TurnBudgetProbe probe(*prices, *budgets, *config.usage_store, call, prompt_estimate, output_estimate);
      std::lock_guard lock(config.fallback->mutex);
      return fallback::select_chain_entry(config.fallback->value, needs, oracle, probe,
                                          config.runtime.monotonic_clock->now(),
                                          memory.providers_without_client);
    }();
    if (!selection) {
      if (selection.error().kind == fallback::FallbackError::Kind::BudgetReached)
        return records::run_outcome::BudgetReached{budget_reached_detail(config, *budgets, call)};
      return records::run_outcome::NoModel{no_model_detail(selection.error(), errors)};
    }
    const records::ChainEntry entry{.provider = selection->provider, .model = selection->model};

    double cost =
        projected_cost(*prices, entry.provider, entry.model, prompt_estimate, output_estimate, call.at);
    if (auto statuses = budgets->check_budgets(*config.usage_store, call, entry.provider, cost);
        statuses && any_budget_near(*statuses))
      sink.send_event(records::agent_event::BudgetWarning{std::move(*statuses)});

    std::optional<std::string> reason_text;
    if (selection->reason) reason_text = std::string(fallback::fallback_reason_text(*selection->reason));

    std::string key = fallback::entry_key(entry);
    if (last_model_key != key) {
      sink.send_event(
          records::agent_event::ModelSwitched{.from = last_model_key, .to = key, .reason = reason_text});
      last_model_key = std::move(key);
    }

    auto client = config.providers.find(entry.provider);
    if (client == config.providers.end() || !client->second) {
      auto error = providers::make_provider_error(ProviderErrorKind::Auth,
                                                  fmt::format("provider {} is not configured (no API key)",
                                                              records::provider_id_text(entry.provider)));
      memory.providers_without_client.insert(entry.provider);
      RetryAnswer answer = retry_wait(std::move(error), config, entry, counts, errors, sink, token,
                                      ErrorOrigin::MissingClient);
      if (auto* outcome = std::get_if<RunOutcome>(&answer)) return std::move(*outcome);
      continue;
    }

    sink.send_event(records::agent_event::StepStarted{
        .step = step, .provider = entry.provider, .model = entry.model, .fallback_reason = reason_text});
    providers::ChatRequest attempt_request = request;
    attempt_request.model = entry.model;
    attempt_request.openrouter = std::move(selection->openrouter);
    StreamReading reading;
    {
      providers::ChatStream stream = client->second->stream_chat(std::move(attempt_request), token);
      reading = read_stream(stream, token, sink);
    }

    if (reading.done && !reading.error) {
      return TurnResult{.usage = reading.done->usage,
                        .model_requested = entry.model,
                        .provider = entry.provider,
                        .text = std::move(reading.text),
                        .tool_calls = std::move(reading.tool_calls),
                        .model_actual = std::move(reading.done->model),
                        .fallback_reason = std::move(reason_text),
                        .usage_reported = reading.done->usage_reported};
    }
    records::ProviderErrorInfo error =
        reading.error ? std::move(*reading.error)
                      : providers::make_provider_error_str(ProviderErrorKind::Interrupted,
                                                           "stream ended without completion");
    const bool cancelled = error.kind == ProviderErrorKind::Cancelled || token.stop_requested();
    if (reading.streamed) {
      records::NormalizedUsage partial{.input_tokens = prompt_estimate,
                                       .output_tokens = (reading.text.size() + 3) / 4,
                                       .image_count = image_count,
                                       .cost_source = records::CostSource::Estimated};
      partial = prices->compute_cost(entry.provider, entry.model, entry.model, std::move(partial),
                                     config.runtime.utc_clock->now());
      std::string note = cancelled ? std::string("cancelled")
                                   : fmt::format("interrupted: {}", records::debug_name(error.kind));
      std::string event_id = record_usage(config, identity, std::nullopt, entry.model, entry.provider,
                                          entry.model, partial, std::move(note));
      spawn_usage_reconcile(config, client->second, error.generation_id, std::move(event_id));
      if (!cancelled) sink.send_event(records::agent_event::StreamReset{error.message});
    }
    if (cancelled) return stopped_outcome(config);

    RetryAnswer answer = retry_wait(std::move(error), config, entry, counts, errors, sink, token);
    if (auto* outcome = std::get_if<RunOutcome>(&answer)) return std::move(*outcome);
  }
}

}  // namespace tolvar::agent_core
