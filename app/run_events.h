#pragma once
// What the shell does around a running run: the "run-status" event with the HUD that follows it, the
// run's event sink (finished messages stored, a changed policy saved, every event forwarded to the
// window that started the run) and the run task's host (learned capabilities saved, the run registry,
// the activity stamp, the key information's refresh asked for). None of them fails toward the run:
// storage or window trouble never stops it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/run_event_sink.h"
#include "agent-core/run_host.h"
#include "app/app_state.h"
#include "app/event_channel.h"
#include "records/agent_event.h"
#include "records/message.h"
#include "records/part.h"
#include "records/run_outcome.h"

namespace tolvar::app {

/// Sends "run-status" to every window; with `update_hud` (runs that have the computer tool) also shows
/// the HUD window while the run is running and hides it once it is not.
void emit_run_status(AppHandle& app, std::string_view run_id, bool running, std::uint32_t step,
                     std::optional<std::string> paused, bool update_hud);

/// From this size on an event's text is long: a run that sent one gives the memory it held back to the
/// system at its end.
inline constexpr std::size_t kLongEventSize = std::size_t{1} << 20;

/// What the chat shows at the end of a finished message that could not be stored, filled with the
/// storage error's text.
inline constexpr std::string_view kNotSavedNotice =
    "\u26a0 **Not saved:** {}. This message will be missing when the chat is opened again.";
/// The same for a message that was not stored because an earlier message of its run could not be.
inline constexpr std::string_view kNotSavedAfterGapNotice =
    "\u26a0 **Not saved:** an earlier message of this run could not be saved ({}), so the messages after "
    "it are not saved either. This message will be missing when the chat is opened again.";

/// The run-event sink of one run: step_started, paused and resumed update the run status; message_done
/// is stored in the session, right after the run's previous message (the first right after its user
/// message: SessionMessages keeps each run's messages in one piece); policy_changed saves the permission
/// the answer added; then every event goes to `channel` as its JSON text. Storage failures do not reach
/// the run as errors: each is logged, and a message that could not be stored reaches the window with
/// kNotSavedNotice added as its last part. After one such message no later message of the run is stored
/// (each gets kNotSavedAfterGapNotice), so the stored session never skips a message of the conversation;
/// not_kept() tells the run, which then runs no call of an answer that was not stored.
///
/// When that first lost message is a tool message, its calls stay stored without results. At
/// run_finished, before the event goes on, the sink leaves in the state's lost_tool_results what the
/// next launch answers them with, by what the run's events told of each call, and ends the run's place
/// in the chat (SessionMessages::LiveRun::end), so the next launch sends what it stored and answers
/// those calls (nothing is kept once the chat is deleted):
///   - a call that was not allowed to run (no tool_decision "allow": refused, denied, stopped before it
///     was examined) gets the result it had, which says why it did not run;
///   - an allowed call gets agent_core::kLostResultText with the storage error, unless the run ended
///     stopped (cancelled, e_stopped) and the call's tool_result took 0 ms: the stop may have come
///     between the approval and the start, so it gets agent_core::kUnansweredCallText.
class RunEventForwarder final : public agent_core::RunEventSink {
 public:
  /// `state` must outlive the forwarder. `chat` is the run's place in its chat, from its launch.
  RunEventForwarder(AppState& state, SessionMessages::LiveRun chat, std::string run_id,
                    std::shared_ptr<EventChannel> channel, bool computer)
      : m_state(state),
        m_chat(std::move(chat)),
        m_session_id(m_chat.chat_id()),
        m_run_id(std::move(run_id)),
        m_channel(std::move(channel)),
        m_computer(computer) {}
  /// A run that never sent run_finished ends its place in the chat as it goes; a run that sent a long
  /// event gives the memory it left behind back to the system.
  ~RunEventForwarder() override;
  RunEventForwarder(const RunEventForwarder&) = delete;
  RunEventForwarder& operator=(const RunEventForwarder&) = delete;

  void send_event(records::AgentEvent event) override;
  [[nodiscard]] std::optional<std::string> not_kept() const override { return m_not_stored; }

 private:
  // What the events of the current step told of one of its calls.
  struct CallSeen {
    std::string call_id;
    bool allowed = false;
    std::uint64_t duration_ms = 0;
  };
  // A result of the lost tool message, and what is known of its call.
  struct LostCall {
    records::part::ToolResult result;
    enum class Known { OwnResult, Ran, RanUnlessStopped } known;
  };

  // Notes what the tool events tell of the step's calls.
  void see_call(const records::AgentEvent& event);
  // Stores the finished message of `event` (its message_done) and answers the event's JSON text: written
  // once, the row being its message part, with the message's parts let go of; or, with the notice of
  // why the message was not stored added, written again.
  std::string store_message(records::AgentEvent& event, records::Message& message);
  // Notes what is known of each call of a tool message that could not be stored.
  void note_lost_calls(const records::Message& tool_message);
  // Keeps, for the next launch, the answers to the calls of the lost tool message.
  void keep_lost_results(const records::RunOutcome& outcome);

  AppState& m_state;
  SessionMessages::LiveRun m_chat;
  std::string m_session_id;
  std::string m_run_id;
  std::shared_ptr<EventChannel> m_channel;
  bool m_computer;
  std::uint32_t m_step = 0;
  /// Why the first message of the run that could not be stored was not.
  std::optional<std::string> m_not_stored;
  /// The calls of the current step in call order, from tool_call_requested on.
  std::vector<CallSeen> m_step_calls;
  /// The id of the latest assistant message of the run: the one whose calls the step's tool message answers.
  std::string m_asking_id;
  /// The results of the first lost message, when it was a tool message.
  std::vector<LostCall> m_lost_calls;
  /// The longest event text of the run so far.
  std::size_t m_largest_event = 0;
};

/// The stored text of the message inside the JSON text of its message_done event (the event's text is
/// its tag and the message written as the store writes it); empty when the text is not of that form.
[[nodiscard]] std::string_view stored_text_in(std::string_view message_done_json);

/// The run task's host over the state.
class AppRunHost final : public agent_core::RunHost {
 public:
  /// `state` must outlive the host.
  explicit AppRunHost(AppState& state) : m_state(state) {}

  void emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                       std::optional<std::string> pause_reason, bool computer_enabled) override;
  void save_learned_caps(std::string_view caps_json) override;
  void remove_run(std::string_view run_id) override;
  void touch_activity() override;
  /// Asks for the refresh and returns at once (request_key_info_refresh).
  void refresh_key_info() override;

 private:
  AppState& m_state;
};

}  // namespace tolvar::app
