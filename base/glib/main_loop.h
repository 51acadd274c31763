#pragma once
// Running code on a GLib main loop: the loop itself, work queued onto it from any thread (once, after a
// delay, or again and again) and work run there while the caller waits. Every GLib user of the program
// goes through these instead of attaching sources by hand.
//
// A context argument of nullptr names the global default context, the one GTK's main loop runs.

#include <glib.h>

#include <chrono>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include "base/glib/owned.h"

namespace tolvar::base::glib {

/// A GLib main loop over one context.
class MainLoop {
 public:
  /// A loop over `context` (nullptr: the default context), not running yet.
  explicit MainLoop(GMainContext* context = nullptr);

  /// Runs the loop on the calling thread until quit(); the thread must be able to own the context.
  void run();
  /// Makes run() return. From any thread; wakes the loop. A quit before run() has no effect.
  void quit();
  GMainContext* context() const;

 private:
  Owned<GMainLoop> m_loop;
};

/// Queues `work` on `context` at `priority`; it runs once on the loop's thread and never inside the
/// caller, even when the caller is that thread. From any thread. Work that never runs (the context is
/// dropped) is destroyed unrun.
void post(GMainContext* context, std::function<void()> work, int priority = G_PRIORITY_DEFAULT);

/// post() with a handle: letting go of the returned source before the work ran means it never runs.
[[nodiscard]] Owned<GSource> post_cancellable(GMainContext* context, std::function<void()> work,
                                              int priority = G_PRIORITY_DEFAULT);

/// Runs `work` once on `context` when `delay` has passed, until the returned source is let go.
[[nodiscard]] Owned<GSource> run_after(GMainContext* context, std::chrono::milliseconds delay,
                                       std::function<void()> work);

/// Runs `work` on `context` every `period`, until the returned source is let go.
[[nodiscard]] Owned<GSource> run_every(GMainContext* context, std::chrono::milliseconds period,
                                       std::function<void()> work);

/// Runs `work` on `context` whenever the descriptor `fd` is readable (or hung up), until the returned
/// source is let go. The descriptor stays the caller's.
[[nodiscard]] Owned<GSource> run_when_readable(GMainContext* context, int fd, std::function<void()> work);

namespace detail {
/// g_main_context_invoke of `work`: at once when the caller owns `context` or can take it, else queued.
void invoke(GMainContext* context, std::function<void()> work);
}  // namespace detail

/// Runs `work` on `context`'s thread and returns its result: directly when the caller owns the context
/// (or can take it, when no loop runs it), else queued there while the caller waits. The loop must turn
/// for a queued call to return, so the loop's thread never waits on a caller of this.
template <typename Work>
std::invoke_result_t<Work&> invoke_and_wait(GMainContext* context, Work work) {
  using Result = std::invoke_result_t<Work&>;
  std::promise<Result> result;
  std::future<Result> done = result.get_future();
  detail::invoke(context, [&work, &result] {
    if constexpr (std::is_void_v<Result>) {
      work();
      result.set_value();
    } else {
      result.set_value(work());
    }
  });
  return done.get();
}

}  // namespace tolvar::base::glib
