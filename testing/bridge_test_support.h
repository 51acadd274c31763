#pragma once
// Test support for the bridge: a GLib main loop on a thread of its own, a handler whose behaviour a test
// scripts, a reader of event streams, and a raw TCP connection that sends what a test gives it.

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/host/command_handler.h"
#include "base/glib/main_loop.h"
#include "base/http/client.h"

namespace tolvar::testing {

/// Runs a GLib main context on its own thread, as the program's window loop runs the bridge.
class LoopThread {
 public:
  LoopThread() {
    m_thread = std::thread([this] {
      g_main_context_push_thread_default(m_context.get());
      m_loop.run();
      g_main_context_pop_thread_default(m_context.get());
    });
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() {
    run([this] { m_loop.quit(); });
    m_thread.join();
  }

  /// Runs `work` on the loop's thread and waits for it.
  void run(std::function<void()> work) {
    std::promise<void> done;
    // Posted, not invoked (base::glib::invoke_and_wait), which would run `work` on this thread when the
    // loop has not taken the context yet.
    base::glib::post(
        m_context.get(),
        [&] {
          work();
          done.set_value();
        },
        G_PRIORITY_DEFAULT_IDLE);
    done.get_future().wait();
  }

 private:
  base::glib::Owned<GMainContext> m_context{g_main_context_new()};
  base::glib::MainLoop m_loop{m_context.get()};
  std::thread m_thread;
};

/// A command handler that records every call and answers as the test scripts it; by default it
/// answers {"command":…,"window":…,"args":…}.
class FakeHandler : public app::host::CommandHandler {
 public:
  struct Seen {
    std::string command;
    app::host::WindowLabel window;
    std::string args;
    /// The event stream the call named (0: none).
    app::host::StreamId stream = 0;
  };

  ~FakeHandler() override {
    for (std::thread& thread : m_threads)
      thread.join();
  }

  /// Set before the server starts.
  std::function<void(app::host::CommandCall, app::host::Reply)> on_call;
  /// The commands whose answers take long (CommandHandler::takes_long); set before the server starts.
  std::set<std::string, std::less<>> long_commands;

  bool takes_long(std::string_view command) const override { return long_commands.contains(command); }

  void handle(app::host::CommandCall call, app::host::Reply reply) override {
    {
      std::lock_guard lock(m_mutex);
      m_seen.push_back(Seen{call.command, call.window, call.args.dump(), call.stream});
    }
    if (on_call) return on_call(std::move(call), std::move(reply));
    reply.succeed(echo(call));
  }

  static std::string echo(const app::host::CommandCall& call) {
    base::json::Value reply = {{"command", call.command},
                               {"window", std::string(app::host::window_label_text(call.window))},
                               {"args", call.args}};
    return reply.dump();
  }

  /// Runs `work` on a thread of its own, joined when the handler goes: a command run as a task.
  void spawn(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    m_threads.emplace_back(std::move(work));
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Seen> m_seen;
  std::vector<std::thread> m_threads;
};

/// One frame of an event stream; a comment has the event ":" and its text as data.
struct Frame {
  std::string event;
  std::string data;
  bool operator==(const Frame&) const = default;
};

/// Reads an event stream frame by frame.
class EventStreamReader {
 public:
  explicit EventStreamReader(base::http::ResponseStream stream) : m_stream(std::move(stream)) {}

  int status() const { return m_stream.head().status; }
  /// The stream's name, which the page's commands carry in X-Event-Stream.
  std::string name() const { return std::string(m_stream.head().header("X-Event-Stream").value_or("")); }

  /// The next frame; nullopt once the stream ended or broke.
  std::optional<Frame> next() {
    for (;;) {
      if (auto end = m_buffer.find("\n\n"); end != std::string::npos) {
        std::string block = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        return parse(block);
      }
      auto chunk = m_stream.next_chunk();
      if (!chunk || !*chunk) return std::nullopt;
      m_buffer += **chunk;
    }
  }

  /// The next frame that is not a comment.
  std::optional<Frame> next_event() {
    for (;;) {
      auto frame = next();
      if (!frame || frame->event != ":") return frame;
    }
  }

 private:
  static Frame parse(std::string_view block) {
    Frame frame;
    std::vector<std::string> data;
    while (!block.empty()) {
      std::size_t end = block.find('\n');
      std::string_view line = block.substr(0, end);
      block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
      if (line.starts_with(":")) {
        frame.event = ":";
        data.emplace_back(line.substr(line.starts_with(": ") ? 2 : 1));
      } else if (line.starts_with("event: ")) {
        frame.event = line.substr(7);
      } else if (line.starts_with("data: ")) {
        data.emplace_back(line.substr(6));
      }
    }
    for (std::size_t i = 0; i < data.size(); ++i)
      frame.data += (i == 0 ? "" : "\n") + data[i];
    return frame;
  }

  base::http::ResponseStream m_stream;
  std::string m_buffer;
};

/// A TCP connection to 127.0.0.1 that sends exactly the bytes a test gives it, as a program other than a
/// browser may: headers without their end, a declared body that never comes.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected =
        m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (m_fd >= 0) ::close(m_fd);
  }

  bool connected() const { return m_connected; }

  /// False when the bridge has closed or reset the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  /// Everything the bridge sends until it closes the connection (a reset ends it too). Gives up after
  /// 60 s without a byte, only so that a broken bridge cannot hang the test; nullopt then.
  std::optional<std::string> read_to_end() {
    std::string received;
    char buffer[4096];
    for (;;) {
      pollfd ready{.fd = m_fd, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
      const ssize_t read = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (read <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(read));
    }
  }

 private:
  int m_fd;
  bool m_connected = false;
};

}  // namespace tolvar::testing
