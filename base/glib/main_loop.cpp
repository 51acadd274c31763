/*
 * Moves each piece of work to the heap, where GLib deletes it once done with it, and hands it to a
 * context whose loop calls it. One-shot and repeating work share attach(); descriptor sources and
 * direct invocation bring their own callbacks. A returned handle decides how long its source may
 * still fire.
 */
#include "base/glib/main_loop.h"

#include <glib-unix.h>

#include <memory>

namespace tolvar::base::glib {

namespace {

enum class Repeat { No, Yes };

struct Work {
  std::function<void()> run;
  Repeat repeat;
};

/// Attaches `source` to `context` with `work` as its callback, which the source owns.
Owned<GSource> attach(GSource* source, GMainContext* context, std::function<void()> work, Repeat repeat) {
  // Set before attaching, since a loop on another thread may dispatch the source as soon as it is
  // attached.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* work = static_cast<Work*>(data);
        work->run();
        // The data is still there even if the run let go of its own source: GLib holds it until
        // the dispatch ends.
        return work->repeat == Repeat::Yes ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new Work{std::move(work), repeat}, [](gpointer data) { delete static_cast<Work*>(data); });
  g_source_attach(source, context);
  return Owned<GSource>(source);
}

guint milliseconds(std::chrono::milliseconds duration) {
  return static_cast<guint>(duration.count());
}

}  // namespace

MainLoop::MainLoop(GMainContext* context) : m_loop(g_main_loop_new(context, FALSE)) {}

void MainLoop::run() {
  g_main_loop_run(m_loop.get());
}

void MainLoop::quit() {
  g_main_loop_quit(m_loop.get());
}

GMainContext* MainLoop::context() const {
  return g_main_loop_get_context(m_loop.get());
}

// release() takes the source out of its handle, whose own cleanup would cancel the work.
void post(GMainContext* context, std::function<void()> work, int priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  // Attached and then only unreferenced: the context keeps it until the work has run.
  g_source_unref(attach(source, context, std::move(work), Repeat::No).release());
}

Owned<GSource> post_cancellable(GMainContext* context, std::function<void()> work, int priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  return attach(source, context, std::move(work), Repeat::No);
}

Owned<GSource> run_after(GMainContext* context, std::chrono::milliseconds delay, std::function<void()> work) {
  return attach(g_timeout_source_new(milliseconds(delay)), context, std::move(work), Repeat::No);
}

// GLib counts the next period from the last dispatch, so a loop held up for several periods
// doesn't catch up on the missed runs.
Owned<GSource> run_every(GMainContext* context, std::chrono::milliseconds period,
                         std::function<void()> work) {
  return attach(g_timeout_source_new(milliseconds(period)), context, std::move(work), Repeat::Yes);
}

// The source stays ready while input remains, so work that leaves bytes unread is called again on
// the next turn.
Owned<GSource> run_when_readable(GMainContext* context, int fd, std::function<void()> work) {
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  // A descriptor source calls back with the descriptor and its condition first.
  g_source_set_callback(source, G_SOURCE_FUNC(+[](int, GIOCondition, gpointer data) -> gboolean {
                          (*static_cast<std::function<void()>*>(data))();
                          return G_SOURCE_CONTINUE;
                        }),
                        new std::function<void()>(std::move(work)),
                        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  return Owned<GSource>(source);
}

void detail::invoke(GMainContext* context, std::function<void()> work) {
  // Queued work may run after this returns, so whatever it captures by reference must last until
  // then; invoke_and_wait sees to that by blocking on its future.
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tolvar::base::glib
