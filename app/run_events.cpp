#include "app/run_events.h"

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

namespace tolvar::app {

namespace ae = records::agent_event;

namespace {

std::shared_ptr<spdlog::logger> run_log() {
  return base::logger("app");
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
  } else if (auto* done = std::get_if<ae::MessageDone>(&event)) {
    store_message(done->message);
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
  std::string event_json = base::json::to_json(event);
  // Written for the pages and stored; past here only its role counts (RunView), and a long answer is
  // not held once more while the pages' frames are made of it.
  if (auto* done = std::get_if<ae::MessageDone>(&event))
    std::vector<records::Part>().swap(done->message.parts);
  m_state.runs.forward(m_session_id, m_run_id, event, std::move(event_json), m_channel.get());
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

void RunEventForwarder::store_message(records::Message& message) {
  // Stored before the window sees it, so a reload finds what was shown. Once one message of the run is
  // missing from the session, none after it is stored: the stored chat stays the conversation as it
  // went up to the gap (a tool call without its results is answered when the session goes on), never
  // one with a hole in the middle.
  bool first_missing = false;
  if (!m_not_stored) {
    auto stored = m_chat.store(message);
    if (message.role == records::Role::Assistant) {
      m_asking_id = message.id;
      m_step_calls.clear();
    }
    if (stored) return;
    m_not_stored = std::move(stored.error());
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
