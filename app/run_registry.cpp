#include "app/run_registry.h"

#include <utility>
#include <vector>

namespace tolvar::app {

void RunRegistry::add(std::string run_id, std::stop_source stop, tools::PauseGate pause) {
  m_runs.with_lock([&](Runs& runs) {
    runs.emplace(std::move(run_id), Run{.stop = std::move(stop), .pause = std::move(pause)});
  });
}

void RunRegistry::remove(std::string_view run_id) {
  m_runs.with_lock([&](Runs& runs) { runs.erase(std::string(run_id)); });
}

std::optional<RunRegistry::Run> RunRegistry::find(std::string_view run_id) const {
  return m_runs.with_lock([&](const Runs& runs) -> std::optional<Run> {
    auto found = runs.find(std::string(run_id));
    if (found == runs.end()) return std::nullopt;
    return found->second;
  });
}

bool RunRegistry::stop(std::string_view run_id) {
  std::optional<Run> run = find(run_id);
  if (!run) return false;
  run->stop.request_stop();
  return true;
}

void RunRegistry::stop_all() {
  std::vector<std::stop_source> stops = m_runs.with_lock([](const Runs& runs) {
    std::vector<std::stop_source> all;
    for (const auto& [id, run] : runs)
      all.push_back(run.stop);
    return all;
  });
  for (std::stop_source& stop : stops)
    stop.request_stop();
}

bool RunRegistry::pause(std::string_view run_id, std::string reason) {
  std::optional<Run> run = find(run_id);
  if (!run) return false;
  (void)run->pause.pause_if_running(std::move(reason));
  return true;
}

bool RunRegistry::resume(std::string_view run_id) {
  std::optional<Run> run = find(run_id);
  if (!run) return false;
  (void)run->pause.replace_pause_reason(std::nullopt);
  return true;
}

bool RunRegistry::contains(std::string_view run_id) const {
  return find(run_id).has_value();
}

std::size_t RunRegistry::size() const {
  return m_runs.with_lock([](const Runs& runs) { return runs.size(); });
}

}  // namespace tolvar::app
