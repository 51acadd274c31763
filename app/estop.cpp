#include "app/estop.h"

#include <string>

#include "base/json/json.h"
#include "base/log.h"
#include "base/time/rfc3339.h"
#include "records/estop_event.h"

namespace tolvar::app {

namespace {

// The current time in the form the store writes its own time stamps in.
std::string now_text(const AppState& state) {
  return base::time::to_rfc3339_utc(state.clocks().utc->now());
}

}  // namespace

void engage_estop(AppState& state, std::string_view source, StopSender sender) {
  if (sender == StopSender::Unnamed && state.estop_latch->latched()) return;
  state.estop_latch->latch_estop();
  state.runs.stop_all();
  state.broker->deny_all_pending("emergency stop");
  if (auto released = state.desktop->backend->release_all(); !released)
    base::logger("app")->debug("release_all: {}", released.error());
  const std::string at = now_text(state);
  state.app().emit("estop",
                   base::json::to_json(records::EstopEvent{.latched = true, .source = std::string(source)}));
  // The stop is complete without its record, which is written once the pages know, off this thread: a
  // database another process holds locked must not hold up the stop, nor the loop that answers every
  // page.
  state.estop_audit->record("estop", base::json::Value{{"at", at}, {"source", std::string(source)}});
}

void resume_estop(AppState& state) {
  (void)state.estop_latch->reset_estop_latch();
  const std::string at = now_text(state);
  state.app().emit("estop", base::json::to_json(records::EstopEvent{.latched = false}));
  state.estop_audit->record("estop_resume", base::json::Value{{"at", at}});
}

}  // namespace tolvar::app
