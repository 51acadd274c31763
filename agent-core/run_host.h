#pragma once
// RunHost: what the run task needs of the application around a run: the run-status reports, the
// saving of the learned model capabilities, the run registry, the last-activity stamp and the request for
// a refresh of the OpenRouter key information. The shell implements it; tests record it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::agent_core {

class RunHost {
 public:
  virtual ~RunHost() = default;

  /// Emits "run-status" with this status and, when `computer_enabled`, updates the HUD.
  virtual void emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                               std::optional<std::string> pause_reason, bool computer_enabled) = 0;

  /// Saves `caps_json` (a compact JSON object) under the settings key "learned_caps". Called while the
  /// caller holds the fallback state's lock, so it may take the store's lock (always in that order).
  /// A failure is ignored.
  virtual void save_learned_caps(std::string_view caps_json) = 0;

  /// Removes the run from the token map, then from the pause map; afterwards stop, pause and resume no
  /// longer find it.
  virtual void remove_run(std::string_view run_id) = 0;

  /// Stamps the application's last-activity instant.
  virtual void touch_activity() = 0;

  /// Asks for a refresh of the OpenRouter key information and returns at once: the end of a run never
  /// waits for a key service, whichever provider the run used.
  virtual void refresh_key_info() = 0;
};

}  // namespace tolvar::agent_core
