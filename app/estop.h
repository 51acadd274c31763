#pragma once
// The emergency stop as the shell engages and releases it, from each of its sources: the hotkey
// ("hotkey"), the stop buttons of both windows ("button"), the tray item "estop" ("tray") and the tray
// item "quit" just before the exit ("quit").

#include <string_view>

#include "app/app_state.h"

namespace tolvar::app {

/// Who engages the stop: the program's user, or a sender that could not be named (a request whose
/// sender hung up before its owner was known, perhaps another user's who holds a leaked token).
enum class StopSender { Named, Unnamed };

/// Halts everything, in this order: latches the flag and cancels the stop token every run is linked to;
/// cancels every registered run's own token (the run tasks remove their entries themselves); answers
/// every pending approval with a denial whose feedback is "emergency stop"; releases the held keys and
/// mouse buttons (a failure is logged at debug level as "release_all: {}"); emits "estop" with
/// "latched" true and `source`; then queues the audit row "estop" with "at" (the time of the stop) and
/// `source`, which EStopAudit writes off the caller's thread. Never fails, never waits for the runs or the
/// database; engaging again repeats every step. But a sender that could not be named changes nothing while
/// the stop is engaged: what it would repeat is in force already, and a flood of such stops would otherwise
/// grow the audit log and the pages' streams without bound.
void engage_estop(AppState& state, std::string_view source, StopSender sender = StopSender::Named);

/// Installs a fresh stop token and clears the flag (runs already cancelled stay so), emits "estop" with
/// "latched" false, then queues the audit row "estop_resume" with "at", whether or not the stop was
/// engaged.
void resume_estop(AppState& state);

}  // namespace tolvar::app
