#pragma once
// The launch of a run: send_message turns the typed text and the attached images into a stored user
// message and starts an agent run over the session's history, answering its run id at once. The run
// then reports only through its event channel and the application events.

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/run_task.h"
#include "app/app_state.h"
#include "app/event_channel.h"
#include "app/session_messages.h"
#include "records/computer_info.h"
#include "records/fallback_config.h"
#include "records/image_input.h"

namespace tolvar::app {

/// The image types a message may carry, compared exactly.
inline constexpr std::string_view kAcceptedImageTypes[] = {"image/png", "image/gif", "image/jpeg",
                                                           "image/webp"};
/// The most bytes one image of a message may have, decoded.
inline constexpr std::size_t kMaxImageBytes = std::size_t{20} << 20;

/// What the system prompt says about the desktop when the run has the computer tool: the backend, the
/// screens ("{index} \"{name}\" {w}×{h}", " (primary)" after the primary one; "unknown" without any),
/// and the limits noted when input is not fully supported.
[[nodiscard]] std::string computer_use_addition(const records::ComputerInfo& info,
                                                const std::vector<records::MonitorInfo>& monitors);

/// A launched run that has not started yet: its task, registered in the run registry, the source of its
/// own token (the one stop_run stops) and its place in its chat, which it leaves when it is let go unrun.
struct PreparedRun {
  agent_core::RunTask task{};
  std::stop_source stop{};
  SessionMessages::LiveRun chat;
};

/// send_message up to the start of the run task (see there); the run is registered and the activity
/// stamped. Start it with run_launched.
[[nodiscard]] std::expected<PreparedRun, std::string> prepare_launch(
    AppState& state, std::string_view session_id, std::string text, std::vector<records::ImageInput> images,
    std::optional<records::ChainEntry> model, std::stop_token token = {});

/// Runs a prepared run to its end on the calling thread, as its task does: its events go through the
/// run-event sink to `channel`, and at the end it leaves the run registry.
void run_launched(AppState& state, PreparedRun run, std::shared_ptr<EventChannel> channel);

/// Starts `run` as a detached task of the state that runs it with run_launched.
void start_run(AppState& state, PreparedRun run, std::shared_ptr<EventChannel> channel);

/// The body of send_message, in order: refuses while the emergency stop is latched ("Emergency stop is
/// active. Click Resume first."), for an image of another type ("unsupported image type {}") and for a
/// message without text or image ("empty message"); stores the user message and reads the session's
/// history (SessionMessages::begin_run: the other live runs of the session are left out of it, and
/// every tool call found there without its result is answered in its place); puts `model` (when given)
/// at the front of the settings' chain and hands that chain to the fallback state; builds the run's
/// tools, workspace roots, pause gate, system prompt and providers; registers the run in the run
/// registry (failing with SessionMessages::kChatDeleted when the session was deleted meanwhile), stamps
/// the activity and starts the run task, which sends every event on `channel`. Answers the new run id.
/// Fails with the first failure's text; nothing after it happens (a message stored before a later
/// failure stays).
[[nodiscard]] std::expected<std::string, std::string> send_message(
    AppState& state, std::string_view session_id, std::string text, std::vector<records::ImageInput> images,
    std::optional<records::ChainEntry> model, std::shared_ptr<EventChannel> channel,
    std::stop_token token = {});

}  // namespace tolvar::app
