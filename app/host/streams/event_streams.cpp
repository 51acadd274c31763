#include "app/host/streams/event_streams.h"

#include <malloc.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "app/host/streams/event_frames.h"
#include "base/glib/main_loop.h"
#include "base/glib/signal.h"
#include "base/log.h"

namespace tolvar::app::host {

struct EventStreams::Anchor {
  EventStreams* streams = nullptr;
};

namespace {

/// Frees a piece the connection has written. A long answer's frame leaves a hole of its size in the
/// allocator's arena, which it would keep resident after the run; it goes back to the system at once.
void release_piece(gpointer data) {
  auto* piece = static_cast<std::string*>(data);
  const bool long_piece = piece->size() >= (std::size_t{1} << 20);
  delete piece;
  if (long_piece) ::malloc_trim(0);
}

std::shared_ptr<spdlog::logger> stream_log() {
  return base::logger("app.host");
}

// 128 random bits as hexadecimal: no page can guess another page's stream.
std::string random_name() {
  std::array<unsigned char, 16> bits{};
  randombytes_buf(bits.data(), bits.size());
  std::array<char, bits.size() * 2 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), bits.data(), bits.size());
  return std::string(hex.data(), bits.size() * 2);
}

struct StreamTag {
  std::shared_ptr<void> anchor;
  StreamId id;
};

struct WaitingTag {
  std::shared_ptr<void> anchor;
};

}  // namespace

EventStreams::EventStreams(std::shared_ptr<EventHub> hub, Connections& connections, GMainContext* context,
                           std::chrono::milliseconds alive_within, Refuse refuse)
    : m_hub(std::move(hub)),
      m_connections(connections),
      m_context(context),
      m_alive_within(alive_within),
      m_refuse(std::move(refuse)),
      m_anchor(std::make_shared<Anchor>(Anchor{this})) {}

EventStreams::~EventStreams() {
  m_anchor->streams = nullptr;
  // The requests still held are closed with the server's connections.
  m_checks.clear();
  for (auto& [id, stream] : m_streams)
    m_hub->detach_stream(id);
}

std::size_t EventStreams::count(WindowLabel window, bool own_window) const {
  std::size_t open = 0;
  for (const auto& [id, stream] : m_streams)
    open += stream.window == window && stream.own_window == own_window ? 1 : 0;
  return open;
}

std::string EventStreams::full_text(WindowLabel window) const {
  return fmt::format(
      "request refused: {} pages of the {} window are open already, as many as Tolvar Agent serves at "
      "once; close one of them and reload this page",
      kPagesPerWindow, window_label_text(window));
}

std::optional<StreamId> EventStreams::find(WindowLabel window, std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (const auto& [id, stream] : m_streams)
    if (stream.window == window && stream.name == name) return id;
  return std::nullopt;
}

std::expected<void, std::string> EventStreams::open(SoupServerMessage* message, WindowLabel window,
                                                    std::string_view replaces, bool own_window) {
  // A page that lost its stream names it when it comes back: the bridge may not have noticed yet that
  // the earlier one is gone, and it must not count against the page.
  if (std::optional<StreamId> earlier = find(window, replaces)) end(*earlier);
  if (own_window) {
    // The program's window shows one page at a time: its older streams are pages it no longer shows.
    while (count(window, true) >= kPagesPerWindow) {
      for (const auto& [id, stream] : m_streams)
        if (stream.window == window && stream.own_window) {
          end(id);
          break;
        }
    }
  } else if (count(window, false) >= kPagesPerWindow) {
    auto [found, fresh] = m_checks.try_emplace(window);
    Check& check = found->second;
    if (check.waiting.size() >= kPagesPerWindow) return std::unexpected(full_text(window));
    // Held until the window's pages have answered or their time is up.
    soup_server_message_pause(message);
    if (auto connection = m_connections.of(message)) m_connections.set_busy(*connection);
    check.waiting.push_back(message);
    base::glib::connect_owned(
        message, "finished",
        +[](SoupServerMessage* finished, gpointer data) {
          if (auto* self = static_cast<Anchor*>(static_cast<WaitingTag*>(data)->anchor.get())->streams)
            self->forget_waiting(finished);
        },
        std::make_unique<WaitingTag>(WaitingTag{m_anchor}));
    if (fresh) ask(window, check);
    return {};
  }
  return start(message, window, own_window);
}

std::expected<void, std::string> EventStreams::start(SoupServerMessage* message, WindowLabel window,
                                                     bool own_window) {
  const StreamId id = m_hub->attach_stream(window);
  if (id == 0) return std::unexpected(std::string("request refused: the bridge is stopping"));
  Stream& stream = m_streams[id];
  stream = Stream{.message = message,
                  .window = window,
                  .own_window = own_window,
                  .name = random_name(),
                  .hang_up = {},
                  .check = {}};
  // A stream is never idle: a page that stops reading it is caught by the backlog limit instead.
  if (auto connection = m_connections.of(message)) m_connections.set_busy(*connection);

  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_set_content_type(headers, "text/event-stream", nullptr);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  soup_message_headers_replace(headers, kEventStreamHeader, stream.name.c_str());
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  // Written chunks are let go at once instead of kept as the whole body.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);

  auto on_written = [](SoupServerMessage*, guint size, gpointer data) {
    auto* tag = static_cast<StreamTag*>(data);
    if (auto* self = static_cast<Anchor*>(tag->anchor.get())->streams) self->m_hub->written(tag->id, size);
  };
  auto on_ended = [](SoupServerMessage*, gpointer data) {
    auto* tag = static_cast<StreamTag*>(data);
    if (auto* self = static_cast<Anchor*>(tag->anchor.get())->streams) self->finished(tag->id);
  };
  base::glib::connect_owned(message, "wrote-body-data", +on_written,
                            std::make_unique<StreamTag>(StreamTag{m_anchor, id}));
  base::glib::connect_owned(message, "finished", +on_ended,
                            std::make_unique<StreamTag>(StreamTag{m_anchor, id}));
  base::glib::connect_owned(message, "disconnected", +on_ended,
                            std::make_unique<StreamTag>(StreamTag{m_anchor, id}));
  watch_hang_up(id, stream);

  // The stream's first frame is waiting in the hub already.
  drain();
  return {};
}

void EventStreams::ask(WindowLabel window, Check& check) {
  for (auto& [id, stream] : m_streams) {
    if (stream.window != window || stream.own_window) continue;
    stream.check = random_name();
    m_hub->queue_frame(id, check_frame(stream.check));
    check.asked.insert(id);
  }
  check.conclusion = base::glib::run_after(m_context, m_alive_within, [this, window] { conclude(window); });
}

EventStreams::Answer EventStreams::answer(WindowLabel window, std::string_view name, std::string_view check) {
  const std::optional<StreamId> id = find(window, name);
  if (!id) return Answer::Ended;
  Stream& stream = m_streams.at(*id);
  if (stream.check.empty()) return Answer::Taken;
  if (stream.check != check) return Answer::Wrong;
  stream.check.clear();
  settled(window, *id);
  return Answer::Taken;
}

void EventStreams::settled(WindowLabel window, StreamId id) {
  auto found = m_checks.find(window);
  if (found == m_checks.end() || found->second.asked.erase(id) == 0 || !found->second.asked.empty()) return;
  // Every page asked has answered or gone: nothing is gained by waiting. Concluded on the loop's next
  // turn, not inside whatever ended the stream.
  found->second.conclusion = base::glib::post_cancellable(
      m_context, [this, window] { conclude(window); }, G_PRIORITY_DEFAULT);
}

void EventStreams::conclude(WindowLabel window) {
  auto found = m_checks.find(window);
  if (found == m_checks.end()) return;
  Check check = std::move(found->second);
  m_checks.erase(found);
  for (StreamId id : check.asked) {
    auto stream = m_streams.find(id);
    if (stream == m_streams.end() || stream->second.check.empty()) continue;
    stream_log()->warn(
        "a page of the {} window did not answer within {} ms while another page waited for a place; its "
        "event stream ends",
        window_label_text(window), m_alive_within.count());
    end_unanswered(id);
  }
  for (SoupServerMessage* message : check.waiting) {
    std::expected<void, std::string> started = std::unexpected(full_text(window));
    if (count(window, false) < kPagesPerWindow) started = start(message, window, false);
    if (started) continue;
    if (auto connection = m_connections.of(message)) m_connections.set_idle(*connection);
    m_refuse(message, std::move(started).error());
  }
}

void EventStreams::forget_waiting(SoupServerMessage* message) {
  for (auto& [window, check] : m_checks)
    std::erase(check.waiting, message);
}

void EventStreams::watch_hang_up(StreamId id, Stream& stream) {
  std::optional<ConnectionId> connection = m_connections.of(stream.message);
  const int fd = connection ? m_connections.descriptor(*connection) : -1;
  if (fd < 0) return;
  stream.hang_up = base::glib::run_when_readable(m_context, fd, [anchor = m_anchor, id, fd] {
    EventStreams* self = anchor->streams;
    if (self == nullptr) return;
    // The page closed its connection (a tab closed, a page reloaded) or reset it. Without this the
    // bridge would learn it only at the next keep-alive, and the page's slot would stay taken.
    char byte = 0;
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    self->end(id);
  });
}

void EventStreams::end(StreamId id) {
  auto found = m_streams.find(id);
  if (found == m_streams.end()) return;
  Stream stream = std::move(found->second);
  m_streams.erase(found);
  stream.hang_up.reset();
  m_hub->detach_stream(id);
  settled(stream.window, id);
  // The connection is cut, so that a page that no longer reads cannot hold what is still unwritten
  // for as long as it stays connected, and the body is completed, so that libsoup writes once more:
  // that write fails on the cut connection, and libsoup ends the message and closes the connection.
  // Cut alone, a stream with nothing left to write would wait for more for ever, holding its socket.
  if (auto connection = m_connections.of(stream.message)) m_connections.cut(*connection);
  soup_message_body_complete(soup_server_message_get_response_body(stream.message));
  soup_server_message_unpause(stream.message);
}

void EventStreams::end_unanswered(StreamId id) {
  auto found = m_streams.find(id);
  if (found == m_streams.end()) return;
  Stream stream = std::move(found->second);
  m_streams.erase(found);
  stream.hang_up.reset();
  // What waits for the page is dropped: it reads everything afresh when it comes back.
  m_hub->detach_stream(id);
  // Its response ends with the frame that tells the page why, which the system takes for a stopped
  // client as well; libsoup then closes the connection. A client that takes nothing more keeps it only
  // until the idle limit cuts it.
  SoupMessageBody* body = soup_server_message_get_response_body(stream.message);
  const std::string last = ended_frame(fmt::format(
      "This page did not answer Tolvar Agent in time while another page of the {} window needed its place, "
      "and was disconnected; it connects again now",
      window_label_text(stream.window)));
  soup_message_body_append(body, SOUP_MEMORY_COPY, last.data(), last.size());
  soup_message_body_complete(body);
  soup_server_message_unpause(stream.message);
  if (auto connection = m_connections.of(stream.message)) m_connections.set_idle(*connection);
}

void EventStreams::finished(StreamId id) {
  auto found = m_streams.find(id);
  if (found == m_streams.end()) return;
  const WindowLabel window = found->second.window;
  m_streams.erase(found);
  m_hub->detach_stream(id);
  settled(window, id);
}

void EventStreams::drain() {
  for (EventHub::Pending& pending : m_hub->take_all()) {
    auto found = m_streams.find(pending.stream);
    if (found == m_streams.end()) continue;
    if (pending.overflowed) {
      stream_log()->warn("a page of the {} window stopped reading its events; its event stream ends",
                         window_label_text(found->second.window));
      end(pending.stream);
      continue;
    }
    SoupServerMessage* message = found->second.message;
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    for (std::string& piece : pending.pieces) {
      if (piece.empty()) continue;
      // Handed over, not copied: a piece may hold a whole long answer.
      auto* owned = new std::string(std::move(piece));
      GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), release_piece, owned);
      soup_message_body_append_bytes(body, bytes);
      g_bytes_unref(bytes);
    }
    soup_server_message_unpause(message);
  }
}

}  // namespace tolvar::app::host
