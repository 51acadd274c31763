#include "app/run_events.h"

#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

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
  }
  // To the starting page's channel, then to every other page that watches the runs.
  m_state.runs.forward(m_session_id, m_run_id, event, base::json::to_json(event), m_channel.get());
}

void RunEventForwarder::store_message(records::Message& message) {
  // Stored before the window sees it, so a reload finds what was shown. Once one message of the run is
  // missing from the session, none after it is stored: the stored chat stays the conversation as it
  // went up to the gap (a tool call without its results is answered when the session goes on), never
  // one with a hole in the middle.
  if (!m_not_stored) {
    auto stored = m_state.store->append_message(m_session_id, std::span(&message, 1));
    if (stored) return;
    m_not_stored = stored.error().text();
    run_log()->error("run {}: message {} of session {} not stored: {}", m_run_id, message.id, m_session_id,
                     *m_not_stored);
    message.parts.emplace_back(records::part::Text{fmt::format(kNotSavedNotice, *m_not_stored)});
    return;
  }
  run_log()->error("run {}: message {} of session {} not stored, since an earlier one was not: {}", m_run_id,
                   message.id, m_session_id, *m_not_stored);
  message.parts.emplace_back(records::part::Text{fmt::format(kNotSavedAfterGapNotice, *m_not_stored)});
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
  (void)fetch_openrouter_key_info(m_state, m_task);
}

}  // namespace tolvar::app
