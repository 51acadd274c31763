#pragma once
// HeldInput: the keys and buttons one control action holds down while it works (a click's modifiers, a
// drag's button, the combo of `key` and of `hold_key`), let go in reverse press order.
//
// release() lets go and reports how that went; whatever is still held when the guard ends (an early
// return, an exception) is let go then, its failure ignored. A press that fails holds nothing: keys of
// a combo that went down before the failing one are left to the release of all input that ends a
// failed call (computer_call.h).
//
//   HeldInput modifiers(jobs);
//   TRY(modifiers.press(click.modifiers));
//   auto clicked = jobs.click_job(click.button, click.count);
//   TRY(modifiers.release());  // a failed release is reported before the click's failure
//   TRY(clicked);

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "computer-use/desktop_jobs.h"
#include "computer-use/keys.h"
#include "computer-use/mouse.h"

namespace tolvar::computer_use {

class HeldInput {
 public:
  explicit HeldInput(DesktopJobs jobs) : m_jobs(std::move(jobs)) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;
  ~HeldInput() { (void)release(); }

  /// Presses `keys` in their order, in one job (none for no keys); fails with the first failure.
  [[nodiscard]] std::expected<void, std::string> press(std::vector<Key> keys);
  /// Presses `button`.
  [[nodiscard]] std::expected<void, std::string> press(MouseButton button);
  /// Lets go of everything held, latest press first: the keys of one press in reverse order in one job
  /// that stops at its first failure, a button in a job of its own. Every press is let go of even when
  /// another one fails; the first failure is given. Nothing is held afterwards.
  [[nodiscard]] std::expected<void, std::string> release();

 private:
  DesktopJobs m_jobs;
  // One entry per successful press, in press order.
  std::vector<std::variant<std::vector<Key>, MouseButton>> m_held;
};

}  // namespace tolvar::computer_use
