/*
 * Sends presses to the desktop through DesktopJobs and remembers the successful ones, so that
 * release() can undo them from the newest to the oldest. The list of held entries is the only link
 * between the two sides.
 */
#include "computer-use/held_input.h"

#include <algorithm>
#include <utility>

#include "base/overloaded.h"
#include "base/try.h"

namespace tolvar::computer_use {

std::expected<void, std::string> HeldInput::press(std::vector<Key> keys) {
  if (keys.empty()) return {};
  TRY(m_jobs.keys_job(keys, Press::Down));
  // Recorded only after the job succeeded, so a failed press leaves no entry to release.
  m_held.emplace_back(std::move(keys));
  return {};
}

std::expected<void, std::string> HeldInput::press(MouseButton button) {
  TRY(m_jobs.run_input(
      [button](DesktopBackend& backend) { return backend.mouse_button(button, Press::Down); }));
  m_held.emplace_back(button);
  return {};
}

std::expected<void, std::string> HeldInput::release() {
  std::expected<void, std::string> first_failure;
  for (auto held = m_held.rbegin(); held != m_held.rend(); ++held) {
    auto released = std::visit(base::Overloaded{
                                   [&](std::vector<Key>& keys) {
                                     // Reversing in place is fine, since the entry is discarded
                                     // below.
                                     std::reverse(keys.begin(), keys.end());
                                     return m_jobs.keys_job(std::move(keys), Press::Up);
                                   },
                                   [&](MouseButton button) {
                                     return m_jobs.run_input([button](DesktopBackend& backend) {
                                       return backend.mouse_button(button, Press::Up);
                                     });
                                   },
                               },
                               *held);
    // `first_failure` starts as a success and is overwritten once at most; later failures are
    // dropped.
    if (!released && first_failure) first_failure = std::move(released);
  }
  m_held.clear();
  return first_failure;
}

}  // namespace tolvar::computer_use
