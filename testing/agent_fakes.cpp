/*
 * Scripted fakes of the things an agent run talks to: chat provider, tools, approvals, usage
 * store, event sink, call recorder and run host. A test queues answers first; calls then take them
 * from the front of the queue, with a fixed fallback once it is empty, and leave behind a record
 * of what was asked. That record and the queues are guarded by a mutex, and readers get copies, so
 * a test can look while a run goes on in other threads. The waiting methods block on a condition
 * variable up to a limit in real time and return false when it passes. Slow work, such as
 * streaming a turn or running a tool's function, happens outside the lock.
 */
#include "testing/agent_fakes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/runtime/cancel.h"
#include "providers/error_classification.h"
#include "tools/tool_output.h"

namespace tolvar::testing {

using records::ProviderErrorInfo;

// ---------------------------------------------------------------------------------------------------
// Provider

ScriptedChatProvider::ScriptedChatProvider(records::ProviderId id, bool is_openrouter)
    : m_id(id), m_is_openrouter(is_openrouter) {}

// Turns are served in the order added, one for each stream_chat call; `end` decides whether the
// stream closes after its items or stays open until it is stopped.
void ScriptedChatProvider::add_turn(std::vector<providers::StreamItem> items, StreamEnd end) {
  std::lock_guard lock(m_mutex);
  m_turns.push_back(Turn{std::move(items), end});
}

// Three outcomes can be scripted: a usage, nullopt for an answer without one, and an error.
void ScriptedChatProvider::add_generation_cost(
    std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo> answer) {
  std::lock_guard lock(m_mutex);
  m_costs.push_back(std::move(answer));
}

std::vector<providers::ChatRequest> ScriptedChatProvider::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<std::string> ScriptedChatProvider::generation_questions() const {
  std::lock_guard lock(m_mutex);
  return m_cost_questions;
}

// The count covers all questions since the provider was made, so those asked before the wait began
// are included.
bool ScriptedChatProvider::wait_for_generation_questions(std::size_t count,
                                                         std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_asked.wait_for(lock, real_limit, [&] { return m_cost_questions.size() >= count; });
}

std::size_t ScriptedChatProvider::turns_left() const {
  std::lock_guard lock(m_mutex);
  return m_turns.size();
}

std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo> ScriptedChatProvider::fetch_models(
    std::stop_token) const {
  return std::vector<records::ModelInfo>{};
}

providers::ChatStream ScriptedChatProvider::stream_chat(providers::ChatRequest request,
                                                        std::stop_token token) const {
  // The turn is taken out under the lock and streamed after it is released, so a stream that stays
  // open blocks neither other requests nor the test's readers.
  Turn turn;
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
    // The request is recorded before this check, so an unscripted call shows up in requests() too;
    // its stream carries a single error item.
    if (m_turns.empty()) {
      turn.items.push_back(error_item(records::ProviderErrorKind::BadRequest, "no scripted turn left"));
    } else {
      turn = std::move(m_turns.front());
      m_turns.pop_front();
    }
  }
  // The task owns its turn and token by move and refers to nothing in the provider. It is mutable
  // because the items are moved out one by one.
  return providers::ChatStream::spawn([turn = std::move(turn), run_token = std::move(token)](
                                          base::runtime::Sender<providers::StreamItem> sender,
                                          std::stop_token stream_token) mutable {
    // A failed send means that nobody reads any more, so the rest of the turn is dropped.
    for (providers::StreamItem& item : turn.items)
      if (!sender.send(std::move(item))) return;
    if (turn.end == StreamEnd::Close) return;
    // Like the real stream task: waiting for the provider until the run or the reader gives up.
    base::runtime::LinkedStopSource stop(std::move(run_token), std::move(stream_token));
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is never true and nothing notifies, so a stop request alone ends this wait,
    // also one made before it began. The mutex is local because the wait needs one, not because
    // anything is shared.
    never.wait(lock, stop.token(), [] { return false; });
    (void)sender.send(providers::make_provider_error_str(records::ProviderErrorKind::Cancelled, "cancelled"));
  });
}

std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo>
ScriptedChatProvider::generation_cost(std::string_view generation_id, std::stop_token) const {
  std::lock_guard lock(m_mutex);
  m_cost_questions.emplace_back(generation_id);
  // Notified with the lock held, so a waiting test goes on only after this call has taken its
  // answer and released the mutex.
  m_asked.notify_all();
  // Without a scripted answer the call succeeds with no usage, which is different from an error.
  if (m_costs.empty()) return std::optional<records::NormalizedUsage>{};
  auto answer = std::move(m_costs.front());
  m_costs.pop_front();
  return answer;
}

// ---------------------------------------------------------------------------------------------------
// Tools

ScriptedTool::ScriptedTool(std::string name)
    : m_name(std::move(name)), m_parameters(base::json::Value::object()) {
  // The smallest schema, {"type": "object"}, until with_parameters replaces it. The default
  // functions assess a call as read-only and answer "ok", so a tool with just a name can be run.
  m_parameters["type"] = "object";
  m_assess = [tool =
                  m_name](const base::json::Value& args) -> std::expected<tools::ToolPreview, std::string> {
    return tools::ToolPreview{.assessment = assessment_of(tool, records::PermissionClass::ReadOnly),
                              .summary = "scripted call",
                              .detail = records::approval_detail::Generic{args}};
  };
  m_invoke = [](const base::json::Value&, std::stop_token) { return tools::tool_text("ok"); };
}

ScriptedTool& ScriptedTool::with_parameters(base::json::Value parameters) {
  m_parameters = std::move(parameters);
  return *this;
}

// The assessment and summary are copied out at each call, so one setting serves any number of
// calls. Like the other with_ methods this takes no lock, so set the tool up before a run uses it.
ScriptedTool& ScriptedTool::with_assessment(tools::ToolAssessment assessment, std::string summary) {
  m_assess = [assessment = std::move(assessment), summary = std::move(summary)](
                 const base::json::Value& args) -> std::expected<tools::ToolPreview, std::string> {
    return tools::ToolPreview{
        .assessment = assessment, .summary = summary, .detail = records::approval_detail::Generic{args}};
  };
  return *this;
}

ScriptedTool& ScriptedTool::with_assess(AssessFn assess) {
  m_assess = std::move(assess);
  return *this;
}

ScriptedTool& ScriptedTool::with_output(tools::ToolOutput output) {
  m_invoke = [output = std::move(output)](const base::json::Value&, std::stop_token) { return output; };
  return *this;
}

ScriptedTool& ScriptedTool::with_invoke(InvokeFn invoke) {
  m_invoke = std::move(invoke);
  return *this;
}

ScriptedTool& ScriptedTool::with_timeout(tools::ToolTimeout timeout) {
  m_timeout = timeout;
  return *this;
}

// Counts calls that have begun, including those still running; finished_invocations() counts those
// whose function has returned.
std::size_t ScriptedTool::invocations() const {
  std::lock_guard lock(m_mutex);
  return m_started;
}

std::vector<tools::AssessedTarget> ScriptedTool::invoked_targets() const {
  std::lock_guard lock(m_mutex);
  return m_targets;
}

bool ScriptedTool::wait_for_invocations(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, real_limit, [&] { return m_started >= count; });
}

// Use this rather than wait_for_invocations when the tool's effects must be complete: a call
// blocked in its function counts as started but not as finished.
bool ScriptedTool::wait_for_finished(std::size_t count, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, real_limit, [&] { return m_finished >= count; });
}

std::size_t ScriptedTool::finished_invocations() const {
  std::lock_guard lock(m_mutex);
  return m_finished;
}

records::ToolSpec ScriptedTool::spec() const {
  return records::ToolSpec{
      .name = m_name, .description = "scripted tool " + m_name, .parameters = m_parameters};
}

std::expected<tools::ToolPreview, std::string> ScriptedTool::assess(const base::json::Value& args,
                                                                    const tools::ToolContext&) const {
  return m_assess(args);
}

tools::ToolOutput ScriptedTool::invoke(base::json::Value args, const tools::AssessedTarget& target,
                                       const tools::ToolContext&, std::stop_token token) const {
  {
    // The start is recorded and announced before the function runs, and the lock is released in
    // between. Otherwise a test could not see that a blocked tool has started, and parallel calls
    // would run one after another.
    std::lock_guard lock(m_mutex);
    ++m_started;
    m_targets.push_back(target);
  }
  m_changed.notify_all();
  tools::ToolOutput output = m_invoke(args, std::move(token));
  {
    // Counted once the output exists but before the caller has it, so wait_for_finished may return
    // slightly ahead of the caller's next step.
    std::lock_guard lock(m_mutex);
    ++m_finished;
  }
  m_changed.notify_all();
  return output;
}

// Nothing here closes a gate again, so one call releases the present waiters and lets later ones
// through at once.
void Gate::open() {
  {
    std::lock_guard lock(m_mutex);
    m_open = true;
  }
  m_opened.notify_all();
}

bool Gate::wait(std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(m_mutex);
  return m_opened.wait_for(lock, real_limit, [&] { return m_open; });
}

// Makes a tool function that runs until its token is stopped. With a gate it then lingers until
// the gate opens or the gate's default limit passes, like a tool that needs time to wind down;
// with a null pointer it returns right after the stop. The shared pointer keeps the gate alive as
// long as the function.
ScriptedTool::InvokeFn invoke_until_stopped(std::shared_ptr<Gate> wind_down) {
  return [wind_down](const base::json::Value&, std::stop_token token) {
    {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      never.wait(lock, token, [] { return false; });
    }
    if (wind_down) (void)wind_down->wait();
    return tools::tool_text("stopped");
  };
}

tools::ToolAssessment assessment_of(std::string tool, records::PermissionClass permission_class,
                                    std::optional<std::string> grant_key) {
  return tools::ToolAssessment{
      .tool = std::move(tool), .grant_key = std::move(grant_key), .permission_class = permission_class};
}

// ---------------------------------------------------------------------------------------------------
// Approvals

void ApprovalScript::add_answer(std::optional<records::ApprovalResponse> answer) {
  // An explicit nullopt leaves the request unanswered, so that a test can resolve or cancel it
  // itself. That is not the same as an empty queue, which denies.
  std::lock_guard lock(m_mutex);
  m_answers.push_back(std::move(answer));
}

std::vector<records::ApprovalRequest> ApprovalScript::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::optional<records::ApprovalResponse> ApprovalScript::next_answer(
    const records::ApprovalRequest& request) {
  std::lock_guard lock(m_mutex);
  m_requests.push_back(request);
  // A request nobody scripted is denied, so the run goes on instead of waiting for an answer that
  // won't come.
  if (m_answers.empty()) return records::approval_response::Deny{};
  std::optional<records::ApprovalResponse> answer = std::move(m_answers.front());
  m_answers.pop_front();
  return answer;
}

// The callback holds `this`, so the approver must stay at its address for as long as the broker
// can announce.
ScriptedApprover::ScriptedApprover()
    : m_broker(approvals::new_approval_broker([this](const records::ApprovalRequest& r) { announce(r); })) {}

// The broker announces the request through announce(), which looks up the scripted answer and
// hands it back with resolve_approval; the broker then returns it from here.
records::ApprovalResponse ScriptedApprover::request_approval(records::ApprovalRequest request,
                                                             std::stop_token token,
                                                             const OnStored& on_stored) {
  return m_broker->request_approval(std::move(request), std::move(token), on_stored);
}

void ScriptedApprover::announce(const records::ApprovalRequest& request) {
  // The broker announces with its lock released, so the answer can be handed over from here.
  if (auto answer = next_answer(request)) (void)m_broker->resolve_approval(request.id, std::move(*answer));
}

// ---------------------------------------------------------------------------------------------------
// Usage store

void FakeUsageStore::fail_inserts(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_insert_failure = std::move(message);
}

// With `after` = 2 the next two queries succeed and the third and later ones fail, until this is
// called again. Both kinds of query use up the same count.
void FakeUsageStore::fail_queries(std::optional<std::string> message, std::size_t after) {
  std::lock_guard lock(m_mutex);
  m_query_failure = std::move(message);
  m_queries_before_failure = after;
}

// Call it with m_mutex held: it takes no lock itself and changes the countdown. Each call counts
// as one query, so a query must ask just once.
std::optional<std::string> FakeUsageStore::query_failure() {
  if (!m_query_failure) return std::nullopt;
  if (m_queries_before_failure > 0) {
    --m_queries_before_failure;
    return std::nullopt;
  }
  return m_query_failure;
}

void FakeUsageStore::fail_updates(std::optional<std::string> message) {
  std::lock_guard lock(m_mutex);
  m_update_failure = std::move(message);
}

std::vector<storage::UsageEvent> FakeUsageStore::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::size_t FakeUsageStore::update_count() const {
  std::lock_guard lock(m_mutex);
  return m_updates;
}

std::expected<void, std::string> FakeUsageStore::insert_usage_event(const storage::UsageEvent& event) {
  std::lock_guard lock(m_mutex);
  if (m_insert_failure) return std::unexpected(*m_insert_failure);
  // An event with a known id replaces the old one and moves to the end, so recent_output_tokens
  // then treats it as the newest.
  std::erase_if(m_events, [&](const storage::UsageEvent& e) { return e.id == event.id; });
  m_events.push_back(event);
  return {};
}

std::expected<records::UsageTotals, std::string> FakeUsageStore::query_usage_totals(
    const storage::UsageFilter& filter) {
  std::lock_guard lock(m_mutex);
  if (auto failure = query_failure()) return std::unexpected(std::move(*failure));
  records::UsageTotals totals{};
  for (const storage::UsageEvent& e : m_events) {
    // The filter members that are set must all match. `since` is inclusive and `until` exclusive,
    // so an event exactly at `until` is left out.
    if (filter.session_id && e.session_id != *filter.session_id) continue;
    if (filter.run_id && e.run_id != *filter.run_id) continue;
    if (filter.message_id && e.message_id != filter.message_id) continue;
    if (filter.since && e.ts < *filter.since) continue;
    if (filter.until && e.ts >= *filter.until) continue;
    if (filter.provider && e.provider != *filter.provider) continue;
    // Calls, input and output tokens and cost are the totals summed here; the other fields keep
    // their defaults. An event without a cost counts as a call and adds 0.0.
    ++totals.calls;
    totals.input_tokens += e.usage.input_tokens;
    totals.output_tokens += e.usage.output_tokens;
    totals.cost_usd += e.usage.cost_usd.value_or(0.0);
  }
  return totals;
}

std::expected<std::vector<std::uint64_t>, std::string> FakeUsageStore::recent_output_tokens(
    std::uint64_t limit) {
  std::lock_guard lock(m_mutex);
  if (auto failure = query_failure()) return std::unexpected(std::move(*failure));
  std::vector<std::uint64_t> tokens;
  // Newest means last inserted, whatever the events' times say. A limit of 0 gives an empty list.
  for (auto it = m_events.rbegin(); it != m_events.rend() && tokens.size() < limit; ++it)
    tokens.push_back(it->usage.output_tokens);
  return tokens;
}

std::expected<bool, std::string> FakeUsageStore::update_usage_event(std::string_view id,
                                                                    const records::NormalizedUsage& usage) {
  std::lock_guard lock(m_mutex);
  // Counted before the outcome is known, so update_count() includes updates that fail or name an
  // unknown id.
  ++m_updates;
  if (m_update_failure) return std::unexpected(*m_update_failure);
  for (storage::UsageEvent& e : m_events) {
    if (e.id != id) continue;
    // An update replaces the whole usage except the image count, which is carried over from the
    // inserted event.
    std::uint32_t images = e.usage.image_count;
    e.usage = usage;
    e.usage.image_count = images;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Recorders

void RecordingEventSink::send_event(records::AgentEvent event) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
  }
  m_changed.notify_all();
}

std::optional<std::string> RecordingEventSink::not_kept() const {
  std::lock_guard lock(m_mutex);
  return m_not_kept;
}

// Changes just what not_kept() reports; events go on being recorded as before.
void RecordingEventSink::lose_messages(std::string error) {
  std::lock_guard lock(m_mutex);
  m_not_kept = std::move(error);
}

std::vector<records::AgentEvent> RecordingEventSink::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
}

std::vector<std::string> RecordingEventSink::json_lines() const {
  std::vector<std::string> lines;
  // events() returns a copy, so the conversion to JSON runs without holding up senders.
  for (const records::AgentEvent& event : events())
    lines.push_back(base::json::to_json(event));
  return lines;
}

bool RecordingEventSink::wait_for(const std::function<bool(const records::AgentEvent&)>& predicate,
                                  std::chrono::milliseconds real_limit) const {
  return wait_for_count(predicate, 1, real_limit);
}

bool RecordingEventSink::wait_for_count(const std::function<bool(const records::AgentEvent&)>& predicate,
                                        std::size_t count, std::chrono::milliseconds real_limit) const {
  // Counts over everything recorded since the start or the last clear(), so events that came
  // before the wait are included. The predicate runs with the mutex held and must not call the
  // sink's own methods, which take the same mutex.
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, real_limit, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(m_events, predicate)) >= count;
  });
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A UUID's 36 characters at `at`: 8-4-4-4-12 hexadecimal digits.
bool uuid_at(std::string_view text, std::size_t at) {
  // The subtraction is unsigned, so `at` must not be past the end of the text; the loop in
  // normalize_ids keeps it below the size.
  if (text.size() - at < 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[at + i] != '-' : !is_hex(text[at + i])) return false;
  }
  return true;
}

}  // namespace

// Replaces each UUID with a number given in order of first appearance, so two runs with different
// random ids can be compared: the ids A, B, A become <id-1>, <id-2>, <id-1>. Ids are compared as
// text, so the same UUID in another letter case gets its own number.
std::string normalize_ids(std::string_view text) {
  std::map<std::string, std::size_t, std::less<>> numbers;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (uuid_at(text, i)) {
      std::string id(text.substr(i, 36));
      // The new number is worked out before the insertion, so the first id gets 0 + 1 = 1; for an
      // id already in the map try_emplace changes nothing and the old number is used.
      auto [it, added] = numbers.try_emplace(id, numbers.size() + 1);
      out += fmt::format("<id-{}>", it->second);
      i += 36;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string normalized_transcript(const std::vector<records::AgentEvent>& events) {
  std::string text;
  for (const records::AgentEvent& event : events) {
    text += base::json::to_json(event);
    text += '\n';
  }
  // Normalized after joining, so an id that appears in several events has the same number in all
  // of them.
  return normalize_ids(text);
}

void RecordingToolCallRecorder::record(const storage::ToolCallRecord& record) {
  std::lock_guard lock(m_mutex);
  m_records.push_back(record);
}

std::vector<storage::ToolCallRecord> RecordingToolCallRecorder::records() const {
  std::lock_guard lock(m_mutex);
  return m_records;
}

void RecordingRunHost::emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                                       std::optional<std::string> pause_reason, bool computer_enabled) {
  // For run "r1", running at step 3 with reason "budget" and the computer enabled, the line is
  // "status r1 running step=3 reason=budget computer"; the last two parts are left out when they
  // don't apply.
  std::string line = fmt::format("status {} {} step={}", run_id, running ? "running" : "idle", step);
  if (pause_reason) line += fmt::format(" reason={}", *pause_reason);
  if (computer_enabled) line += " computer";
  add(std::move(line));
}

void RecordingRunHost::save_learned_caps(std::string_view caps_json) {
  add(fmt::format("save learned_caps {}", caps_json));
}

void RecordingRunHost::remove_run(std::string_view run_id) {
  add(fmt::format("remove {}", run_id));
}

void RecordingRunHost::touch_activity() {
  add("touch");
}

void RecordingRunHost::refresh_key_info() {
  add("refresh");
}

std::vector<std::string> RecordingRunHost::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

// The host's methods all write through here into one list, so a test can check the order between
// different kinds of call, such as a status before a remove.
void RecordingRunHost::add(std::string line) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(line));
}

}  // namespace tolvar::testing
