#include "app/run_events.h"

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent-core/unanswered_calls.h"
#include "app/openrouter_key_info.h"
#include "base/json/json.h"
#include "base/log.h"
#include "records/model_caps.h"
#include "records/run_status.h"
#include "storage/stored_json.h"

namespace tolvar::app {

namespace ae = records::agent_event;

namespace {

std::shared_ptr<spdlog::logger> run_log() {
  return base::logger("app");
}

// About the size of the parts' JSON text, a little more when nothing needs escapes: a long answer's
// text is written into a buffer of its size at once, not grown by doubling, which would hold the old
// buffer and the new one beside the message at the moment it is copied.
std::size_t json_size_hint(const std::vector<records::Part>& parts) {
  std::size_t size = 64;
  for (const records::Part& part : parts) {
    if (const auto* text = std::get_if<records::part::Text>(&part))
      size += text->text.size() + text->text.size() / 16 + 32;
    else if (const auto* image = std::get_if<records::part::Image>(&part))
      size += image->data_b64.size() + image->mime.size() + 96;
    else if (const auto* result = std::get_if<records::part::ToolResult>(&part))
      size += json_size_hint(result->parts) + result->call_id.size() + result->name.size();
    else
      size += 256;
  }
  return size;
}

}  // namespace

void emit_run_status(AppHandle& app, std::string_view run_id, bool running, std::uint32_t step,
                     std::optional<std::string> paused, bool update_hud) {
  app.emit(
      "run-status",
      base::json::to_json(records::RunStatus{
          .run_id = std::string(run_id), .running = running, .step = step, .paused = std::move(paused)}));
  if (!update_hud) return;
  if (running)
    app.show_window(kHudWindow);
  else
    app.hide_window(kHudWindow);
}

void RunEventForwarder::send_event(records::AgentEvent event) {
  AppHandle& app = m_state.app();
  if (const auto* started = std::get_if<ae::StepStarted>(&event)) {
    m_step = started->step;
    emit_run_status(app, m_run_id, true, m_step, std::nullopt, m_computer);
  } else if (const auto* paused = std::get_if<ae::Paused>(&event)) {
    emit_run_status(app, m_run_id, true, m_step, paused->reason, m_computer);
  } else if (std::holds_alternative<ae::Resumed>(event)) {
    emit_run_status(app, m_run_id, true, m_step, std::nullopt, m_computer);
  } else if (std::holds_alternative<ae::MessageDone>(event)) {
    // Stored below, from the event's text.
  } else if (const auto* changed = std::get_if<ae::PolicyChanged>(&event)) {
    if (auto saved = m_state.settings->persist_policy_change(changed->policy); !saved)
      run_log()->warn("run {}: the changed approval policy was not saved: {}", m_run_id, saved.error());
  } else if (const auto* finished = std::get_if<ae::RunFinished>(&event)) {
    // Before run_finished is forwarded, and kept before the run leaves its chat: the page may send the
    // next message at once, and its launch answers the run's unanswered calls with what is kept of them.
    keep_lost_results(finished->outcome);
    m_chat.end();
  } else {
    see_call(event);
  }
  // To the starting page's channel, then to every other page that watches the runs.
  auto* done = std::get_if<ae::MessageDone>(&event);
  std::string event_json = done != nullptr ? store_message(event, done->message) : base::json::to_json(event);
  const bool long_text = event_json.size() >= kLongEventSize;
  m_largest_event = std::max(m_largest_event, event_json.size());
  m_state.runs.forward(m_session_id, m_run_id, event, std::move(event_json), m_channel.get());
  // The long text and what the store made of it are let go of by now: their memory goes back to the
  // system at once, not at the run's end, so that it is not resident beside the pages' frames of it.
  if (long_text) ::malloc_trim(0);
}

std::string_view stored_text_in(std::string_view message_done_json) {
  // The event is its tag and its one member, the message, written as the store writes it.
  constexpr std::string_view kHead = R"({"type":"message_done","message":)";
  if (!message_done_json.starts_with(kHead) || !message_done_json.ends_with('}')) return {};
  return message_done_json.substr(kHead.size(), message_done_json.size() - kHead.size() - 1);
}

RunEventForwarder::~RunEventForwarder() {
  // A long answer's texts leave holes of their size in this thread's arena, which the allocator keeps
  // resident after the run; they go back to the system now. A run that held nothing long leaves the
  // allocator alone: trimming walks every arena, which a short run need not pay for.
  if (m_largest_event >= kLongEventSize) ::malloc_trim(0);
}

void RunEventForwarder::see_call(const records::AgentEvent& event) {
  // Only the step whose tool message is the first not stored is asked about.
  if (m_not_stored) return;
  if (const auto* requested = std::get_if<ae::ToolCallRequested>(&event)) {
    m_step_calls.push_back(CallSeen{.call_id = requested->call.id});
    return;
  }
  // The calls of a step run one after the other: a decision and a result are the latest call's.
  if (m_step_calls.empty()) return;
  CallSeen& call = m_step_calls.back();
  if (const auto* decision = std::get_if<ae::ToolDecision>(&event);
      decision && decision->call_id == call.call_id)
    call.allowed = decision->decision == "allow";
  else if (const auto* result = std::get_if<ae::ToolResult>(&event);
           result && result->call_id == call.call_id)
    call.duration_ms = result->duration_ms;
}

std::string RunEventForwarder::store_message(records::AgentEvent& event, records::Message& message) {
  // Stored before the window sees it, so a reload finds what was shown. Once one message of the run is
  // missing from the session, none after it is stored: the stored chat stays the conversation as it
  // went up to the gap (a tool call without its results is answered when the session goes on), never
  // one with a hole in the middle.
  bool first_missing = false;
  if (!m_not_stored) {
    if (message.role == records::Role::Assistant) {
      m_asking_id = message.id;
      m_step_calls.clear();
    }
    // The event's text is written once, for the pages and the store alike: the row is its message
    // part. Past here the message's parts are not needed (RunView looks at its role only), so a long
    // answer is held once, as that text, while it is stored and sent.
    const std::size_t size_hint = json_size_hint(message.parts) + 1024;
    // What the streaming of a long answer left behind in the allocator goes back to the system before
    // the answer's text is written beside it.
    if (size_hint >= kLongEventSize) ::malloc_trim(0);
    std::string event_json = base::json::to_json(event, size_hint);
    std::string written_apart;
    std::string_view text = stored_text_in(event_json);
    if (text.empty()) text = written_apart = storage::message_json(message);
    std::vector<records::Part>().swap(message.parts);
    auto stored = m_chat.store(storage::MessageText{.id = message.id, .role = message.role, .json = text});
    if (stored) return event_json;
    m_not_stored = std::move(stored.error());
    // Rare: the parts are read back from the text to tell what the lost message held and to add the
    // notice for the pages.
    if (auto whole = storage::read_message(text)) message.parts = std::move(whole->parts);
    if (message.role == records::Role::Tool) note_lost_calls(message);
    first_missing = true;
  }
  // A deleted chat's runs are being stopped: what they finish meanwhile has nowhere to go, and that is
  // no fault.
  run_log()->log(m_chat.chat_deleted() ? spdlog::level::info : spdlog::level::err,
                 "run {}: message {} of session {} not stored{}: {}", m_run_id, message.id, m_session_id,
                 first_missing ? "" : ", since an earlier one was not", *m_not_stored);
  message.parts.emplace_back(records::part::Text{first_missing
                                                     ? fmt::format(kNotSavedNotice, *m_not_stored)
                                                     : fmt::format(kNotSavedAfterGapNotice, *m_not_stored)});
  return base::json::to_json(event);
}

void RunEventForwarder::note_lost_calls(const records::Message& tool_message) {
  std::size_t index = 0;
  for (const records::Part& part : tool_message.parts) {
    const auto* result = std::get_if<records::part::ToolResult>(&part);
    if (result == nullptr) continue;
    // The step's results are in call order; one the events did not show is left unknown.
    const std::size_t at = index++;
    if (at >= m_step_calls.size() || m_step_calls[at].call_id != result->call_id) continue;
    const CallSeen& seen = m_step_calls[at];
    LostCall::Known known = LostCall::Known::OwnResult;
    if (seen.allowed) known = seen.duration_ms > 0 ? LostCall::Known::Ran : LostCall::Known::RanUnlessStopped;
    m_lost_calls.push_back(LostCall{.result = *result, .known = known});
  }
}

void RunEventForwarder::keep_lost_results(const records::RunOutcome& outcome) {
  if (m_lost_calls.empty() || !m_not_stored || m_chat.chat_deleted()) return;
  // An allowed call is started unless the run is stopped right then; a stopped run ends cancelled or
  // e_stopped, whatever else happens after.
  const bool stopped = std::holds_alternative<records::run_outcome::Cancelled>(outcome) ||
                       std::holds_alternative<records::run_outcome::EStopped>(outcome);
  std::vector<records::part::ToolResult> answers;
  for (LostCall& lost : m_lost_calls) {
    if (lost.known == LostCall::Known::OwnResult) {
      answers.push_back(std::move(lost.result));
      continue;
    }
    const bool ran = lost.known == LostCall::Known::Ran || !stopped;
    std::string text = ran ? fmt::format(agent_core::kLostResultText, *m_not_stored)
                           : std::string(agent_core::kUnansweredCallText);
    answers.push_back(agent_core::error_answer(std::move(lost.result.call_id), std::move(lost.result.name),
                                               std::move(text)));
  }
  m_lost_calls.clear();
  m_state.lost_tool_results.keep(m_session_id, m_asking_id, std::move(answers));
}

void AppRunHost::emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                                 std::optional<std::string> pause_reason, bool computer_enabled) {
  app::emit_run_status(m_state.app(), run_id, running, step, std::move(pause_reason), computer_enabled);
}

void AppRunHost::save_learned_caps(std::string_view caps_json) {
  // The map arrives as its JSON text and the store writes the record: read it back first. The run
  // wrote it, so it reads; a failure is dropped like a failed save.
  auto caps = records::parse_learned_caps(caps_json);
  if (!caps) return;
  if (auto saved = m_state.store->save_setting(kLearnedCapsKey, *caps); !saved)
    run_log()->warn("the learned model capabilities were not saved: {}", saved.error().text());
}

void AppRunHost::remove_run(std::string_view run_id) {
  m_state.runs.remove(run_id);
}

void AppRunHost::touch_activity() {
  m_state.touch_activity();
}

void AppRunHost::refresh_key_info() {
  request_key_info_refresh(m_state);
}

}  // namespace tolvar::app
