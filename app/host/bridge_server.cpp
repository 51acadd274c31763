#include "app/host/bridge_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "app/host/admission/request_admission.h"
#include "app/host/admission/request_head.h"
#include "app/host/admission/routes.h"
#include "app/host/streams/event_streams.h"
#include "base/glib/main_loop.h"
#include "base/glib/owned.h"
#include "base/glib/signal.h"
#include "base/json/members.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/try.h"

namespace tolvar::app::host {

namespace {

constexpr const char* kReplyChannelHeader = "X-Reply-Channel";

// Headers of every response, refusals included. Every connection carries one request (Connections);
// pages, files and replies may all hold what no disk cache may keep (a page's address is stored with
// its fragment, replies hold settings).
constexpr std::array<std::pair<const char*, const char*>, 3> kCommonHeaders = {{
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
    {"Connection", "close"},
}};

std::shared_ptr<spdlog::logger> log() {
  return base::logger("app.host");
}

std::string_view or_empty(const char* text) {
  return text == nullptr ? std::string_view() : std::string_view(text);
}

/// The value of the request header `name`; nullopt when there is none.
std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
  const char* value = soup_message_headers_get_one(headers, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

namespace detail {

/// Runs work on the bridge's loop thread from any thread. The work sees the server while it lives and
/// is skipped after, so answers and events that come late go nowhere instead of into freed memory.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  explicit Loop(base::glib::Owned<GMainContext> context) : m_context(std::move(context)) {}

  /// Queues `work` on the loop; it never runs inside the caller, even on the loop thread.
  void post(std::function<void(BridgeServer::Impl&)> work) {
    base::glib::post(m_context.get(), [loop = shared_from_this(), work = std::move(work)] {
      if (loop->bridge != nullptr) work(*loop->bridge);
    });
  }

  GMainContext* context() const { return m_context.get(); }

  /// The server while it lives; read and written on the loop thread only.
  BridgeServer::Impl* bridge = nullptr;
  /// How many writers of replies in pieces wait for their pages to read; any thread.
  std::atomic<std::size_t> waiting_writers{0};

 private:
  base::glib::Owned<GMainContext> m_context;
};

/// One call waiting for its answer.
class PendingCall : public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(std::shared_ptr<Loop> loop, std::uint64_t id, std::string command, std::size_t unread_limit)
      : m_loop(std::move(loop)), m_id(id), m_command(std::move(command)), m_unread_limit(unread_limit) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    answer(SOUP_STATUS_INTERNAL_SERVER_ERROR, fmt::format("command {} ended without a reply", m_command),
           Body::ErrorText);
  }

  enum class Body { Json, ErrorText };

  /// The answer goes on `channel` instead of the request's response; on the loop thread, before the
  /// call is handed to the handler.
  void reply_on(ChannelSender channel) { m_channel = std::move(channel); }
  void answer(guint status, std::string body, Body kind);
  const std::string& command() const { return m_command; }
  std::uint64_t id() const { return m_id; }

  // The answer in pieces (ReplyInPieces), from any thread: queued here and handed to the response on
  // the loop, in order, by write_pieces.
  /// How pieces end: nullopt when the result is whole, else the failure's text.
  using PiecesEnd = std::optional<std::string>;
  /// Queues `piece` once the page has read enough of those before (see ReplyInPieces); false when the
  /// page has gone, the pieces have ended or `stop` stopped.
  bool add_piece(std::string piece, const std::stop_token& stop);
  void end_pieces(PiecesEnd end);
  /// The page has taken `bytes` more of the pieces; on the loop thread.
  void pieces_written(std::size_t bytes);
  /// Whether pieces wait for the page to take them; on the loop thread.
  bool pieces_unread() const;

  /// What the loop takes of the pieces at a turn.
  struct Taken {
    std::vector<std::string> pieces;
    /// Set once the pieces have ended; nullopt while more may come.
    std::optional<PiecesEnd> end;
  };
  Taken take_pieces();
  /// The page has gone: what is still made goes nowhere.
  void reader_gone();
  /// Whether the response to the pieces has started (its head went out); on the loop thread only.
  bool response_started() const { return m_response_started; }
  void start_response() { m_response_started = true; }

  struct Answer {
    guint status;
    std::string json;
  };
  /// Around the handler's run on the loop thread: an answer given before it returns (an inline command,
  /// the emergency stop among them) is kept and goes out with the request at once. Handed on to a later
  /// turn of the loop, it would wait behind all the work of that turn, which under a flood of
  /// connections is long.
  void begin_handling() { m_handling = true; }
  std::optional<Answer> end_handling() {
    m_handling = false;
    return std::exchange(m_inline, std::nullopt);
  }

 private:
  std::shared_ptr<Loop> m_loop;
  std::optional<ChannelSender> m_channel;
  std::uint64_t m_id;
  std::string m_command;
  const std::size_t m_unread_limit;
  std::atomic<bool> m_answered{false};
  std::atomic<bool> m_handling{false};
  /// Written and read on the loop thread only.
  std::optional<Answer> m_inline;

  // The answer in pieces; guarded by m_pieces_mutex.
  bool begin_pieces();
  void take_turn(std::unique_lock<std::mutex>& lock);
  mutable std::mutex m_pieces_mutex;
  /// Notified when the page has taken pieces or gone.
  std::condition_variable_any m_room;
  bool m_in_pieces = false;
  std::vector<std::string> m_pieces;
  std::size_t m_gathered_size = 0;
  /// The bytes of the pieces queued or handed to the response that the page has not taken yet.
  std::size_t m_unread = 0;
  std::optional<PiecesEnd> m_pieces_end;
  /// A turn of the loop that takes the pieces is queued.
  bool m_pieces_posted = false;
  bool m_reader_gone = false;
  /// On the loop thread only.
  bool m_response_started = false;
};

}  // namespace detail

struct BridgeServer::Impl {
  Impl(WindowTokens tokens, StaticFiles files, CommandHandler& handler, BridgeOptions options)
      : tokens(std::move(tokens)),
        files(std::move(files)),
        handler(handler),
        options(options),
        hub(EventHub::create(options.backlog_limit)) {}
  ~Impl();

  [[nodiscard]] std::expected<void, std::string> listen();
  /// What the request `message` may do, judged from its head.
  std::expected<Admission, Refusal> admit(SoupServerMessage* message, std::string_view path) const;
  void watch(SoupServerMessage* message);
  void headers_in(SoupServerMessage* message);
  void handle(SoupServerMessage* message, std::string_view path);
  void refuse(SoupServerMessage* message, const Refusal& refusal);
  void set_busy(SoupServerMessage* message, bool busy);
  void open_stream(SoupServerMessage* message, const Admission& admission, const base::json::Value& args);
  void answer_check(SoupServerMessage* message, WindowLabel window, const base::json::Value& args);
  void dispatch(SoupServerMessage* message, Admission admission, base::json::Value args);
  void finish_call(std::uint64_t id, guint status, std::string json);
  /// Hands the pieces `call` has queued to its response.
  void write_pieces(detail::PendingCall& call);
  /// Tells `call` what of its pieces the page takes, and marks the connection idle while the page has
  /// pieces it does not take.
  void watch_pieces_written(SoupServerMessage* message, detail::PendingCall& call);

  base::glib::ObjectPtr<SoupServer> server;
  std::unique_ptr<Connections> connections;
  std::unique_ptr<EventStreams> streams;
  std::shared_ptr<detail::Loop> loop;
  WindowTokens tokens;
  FileServer files;
  CommandHandler& handler;
  BridgeOptions options;
  std::shared_ptr<EventHub> hub;
  std::uint16_t port = 0;
  /// Set once the port is known.
  std::optional<RequestAdmission> admission;
  /// The calls whose requests wait for their answers, by id.
  struct WaitingCall {
    SoupServerMessage* message;
    std::weak_ptr<detail::PendingCall> pending;
  };
  std::map<std::uint64_t, WaitingCall> calls;
  std::uint64_t last_call = 0;
  base::glib::Owned<GSource> keep_alive;
};

namespace {

void set_common_headers(SoupServerMessage* message) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : kCommonHeaders)
    soup_message_headers_replace(headers, name, value);
}

/// `body` as the reply's JSON: itself, or as a JSON string.
std::string reply_json(std::string body, detail::PendingCall::Body kind) {
  if (kind == detail::PendingCall::Body::Json) return body;
  std::string json;
  json.reserve(body.size() + 2);
  base::json::append_quoted(json, body);
  return json;
}

/// Answers with `status` and the JSON text `json`, which libsoup takes over as it is: a reply (a whole
/// session's history) may be many megabytes, and is not copied on its way out.
void respond_json(SoupServerMessage* message, guint status, std::string json) {
  set_common_headers(message);
  soup_server_message_set_status(message, status, nullptr);
  soup_message_headers_set_content_type(soup_server_message_get_response_headers(message), "application/json",
                                        nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(message),
                                 base::glib::bytes_taking(std::move(json)).get());
}

/// The whole HTTP response of a refusal of a `method` request for `path`, written by the bridge itself
/// onto a connection libsoup reads no more of (Connections): libsoup would otherwise read the body before
/// answering, or keep what it read.
std::string refusal_response(std::string_view method, std::string_view path, const Refusal& refusal) {
  std::string body;
  base::json::append_quoted(body, refusal.text);
  std::string response =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                  refusal.status, soup_status_get_phrase(refusal.status), body.size());
  for (const auto& [name, value] : kCommonHeaders)
    response += fmt::format("{}: {}\r\n", name, value);
  if (refusal.status == SOUP_STATUS_METHOD_NOT_ALLOWED)
    response += fmt::format("Allow: {}\r\n", path.starts_with(kIpcPrefix) ? "POST" : "GET, HEAD");
  response += "\r\n";
  if (method != "HEAD") response += body;
  return response;
}

/// The refusal of a request libsoup would answer itself from the framing of its head (framing_refusal),
/// made before libsoup reads the head, which it would keep part of.
std::optional<std::string> answer_of_head(std::string_view head) {
  const std::optional<Refusal> refusal = framing_refusal(head);
  if (!refusal) return std::nullopt;
  // The status only: the head is as the sender wrote it, unread by libsoup.
  log()->debug("refused a request from its head: {}", refusal->status);
  return refusal_response(request_method(head), {}, *refusal);
}

}  // namespace

void detail::PendingCall::answer(guint status, std::string body, Body kind) {
  if (m_answered.exchange(true)) return;
  std::string json = reply_json(std::move(body), kind);
  if (m_channel) {
    // Only a result is JSON already; every failure is an error text. A page that has gone meanwhile
    // gets nothing, as a request whose page went away.
    const bool ok = kind == Body::Json;
    m_channel->send(fmt::format(R"({{"ok":{},"{}":{}}})", ok, ok ? "value" : "error", json));
    return;
  }
  if (m_handling && g_main_context_is_owner(m_loop->context())) {
    m_inline = Answer{status, std::move(json)};
    return;
  }
  m_loop->post([id = m_id, status, json = std::move(json)](BridgeServer::Impl& server) mutable {
    server.finish_call(id, status, std::move(json));
  });
}

void Reply::succeed(std::string result_json) const {
  m_pending->answer(SOUP_STATUS_OK, std::move(result_json), detail::PendingCall::Body::Json);
}

void Reply::fail(std::string_view error_text) const {
  m_pending->answer(SOUP_STATUS_BAD_REQUEST, std::string(error_text), detail::PendingCall::Body::ErrorText);
}

void Reply::not_found() const {
  m_pending->answer(SOUP_STATUS_NOT_FOUND, fmt::format("Command {} not found", m_pending->command()),
                    detail::PendingCall::Body::ErrorText);
}

ReplyInPieces Reply::in_pieces(std::stop_token stop) const {
  return ReplyInPieces(m_pending, std::move(stop));
}

ReplyInPieces::ReplyInPieces(std::shared_ptr<detail::PendingCall> pending, std::stop_token stop)
    : m_pending(std::move(pending)), m_stop(std::move(stop)) {}

ReplyInPieces::~ReplyInPieces() {
  if (m_pending) m_pending->end_pieces(fmt::format("command {} ended without a reply", m_pending->command()));
}

bool ReplyInPieces::write(std::string piece) {
  return m_pending && m_pending->add_piece(std::move(piece), m_stop);
}

void ReplyInPieces::finish() {
  if (m_pending) std::exchange(m_pending, nullptr)->end_pieces(std::nullopt);
}

void ReplyInPieces::fail(std::string_view error_text) {
  if (m_pending) std::exchange(m_pending, nullptr)->end_pieces(std::string(error_text));
}

bool detail::PendingCall::add_piece(std::string piece, const std::stop_token& stop) {
  std::unique_lock lock(m_pieces_mutex);
  if (!begin_pieces() || m_reader_gone || m_pieces_end) return false;
  if (m_channel) {
    // On a reply channel the answer is one message, the pieces joined at the end.
    m_gathered_size += piece.size();
    m_pieces.push_back(std::move(piece));
    return true;
  }
  if (m_unread >= m_unread_limit) {
    ++m_loop->waiting_writers;
    m_room.wait(lock, stop, [&] { return m_unread < m_unread_limit || m_reader_gone; });
    --m_loop->waiting_writers;
  }
  if (m_reader_gone || stop.stop_requested()) return false;
  m_unread += piece.size();
  m_pieces.push_back(std::move(piece));
  take_turn(lock);
  return true;
}

void detail::PendingCall::pieces_written(std::size_t bytes) {
  {
    const std::scoped_lock lock(m_pieces_mutex);
    m_unread -= std::min(bytes, m_unread);
  }
  m_room.notify_all();
}

bool detail::PendingCall::pieces_unread() const {
  const std::scoped_lock lock(m_pieces_mutex);
  return m_unread > 0;
}

void detail::PendingCall::end_pieces(PiecesEnd end) {
  std::unique_lock lock(m_pieces_mutex);
  if (!begin_pieces() || m_pieces_end) return;
  m_pieces_end = std::move(end);
  if (!m_channel) return take_turn(lock);
  // On a reply channel the answer is one message: the pieces joined, or the failure.
  std::string message;
  if (*m_pieces_end) {
    message =
        fmt::format(R"({{"ok":false,"error":{}}})", reply_json(std::move(**m_pieces_end), Body::ErrorText));
  } else {
    message = R"({"ok":true,"value":)";
    message.reserve(message.size() + m_gathered_size + 1);
    for (const std::string& piece : m_pieces)
      message += piece;
    message += '}';
  }
  m_pieces.clear();
  lock.unlock();
  m_channel->send(std::move(message));
}

bool detail::PendingCall::begin_pieces() {
  if (m_in_pieces) return true;
  // The first piece makes the pieces the call's answer; an answer given before it wins.
  if (m_answered.exchange(true)) return false;
  m_in_pieces = true;
  return true;
}

void detail::PendingCall::take_turn(std::unique_lock<std::mutex>& lock) {
  if (std::exchange(m_pieces_posted, true)) return;
  lock.unlock();
  m_loop->post([call = shared_from_this()](BridgeServer::Impl& server) { server.write_pieces(*call); });
}

detail::PendingCall::Taken detail::PendingCall::take_pieces() {
  const std::scoped_lock lock(m_pieces_mutex);
  m_pieces_posted = false;
  return Taken{.pieces = std::exchange(m_pieces, {}), .end = m_pieces_end};
}

void detail::PendingCall::reader_gone() {
  {
    const std::scoped_lock lock(m_pieces_mutex);
    m_reader_gone = true;
    m_pieces.clear();
    m_unread = 0;
  }
  m_room.notify_all();
}

std::expected<void, std::string> BridgeServer::Impl::listen() {
  server.reset(soup_server_new("server-header", nullptr, nullptr));
  if (server == nullptr) return std::unexpected(std::string("the HTTP server cannot be created"));

  // Every message is watched from its start: its headers are judged as soon as they are in, and its
  // connection's end is told to `connections`.
  g_signal_connect(server.get(), "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
                     static_cast<Impl*>(data)->watch(message);
                   }),
                   this);
  soup_server_add_handler(
      server.get(), nullptr,
      [](SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
        static_cast<Impl*>(data)->handle(message, or_empty(path));
      },
      this, nullptr);

  // Read on the accepting thread; the tokens never change and outlive the connections.
  connections = TRY(Connections::listen(
      server.get(), loop->context(), options.connections,
      [this](std::string_view received) { return tokens.in_request(received).has_value(); },
      &answer_of_head));
  port = connections->port();

  // A request held while the pages were asked, and refused after all: its body is read, and libsoup
  // answers it.
  streams =
      std::make_unique<EventStreams>(hub, *connections, loop->context(), options.alive_within,
                                     [](SoupServerMessage* held, std::string text) {
                                       std::string json;
                                       base::json::append_quoted(json, text);
                                       respond_json(held, SOUP_STATUS_SERVICE_UNAVAILABLE, std::move(json));
                                       soup_server_message_unpause(held);
                                     });
  admission.emplace(AdmissionRules{
      .port = port,
      .tokens = tokens,
      .limits = {.command = options.body_limit, .send_message = options.send_message_body_limit},
      .find_stream = [this](WindowLabel window,
                            std::string_view name) { return streams->find(window, name); },
      .takes_long = [this](std::string_view command) { return handler.takes_long(command); }});
  hub->set_waker([loop = loop] { loop->post([](Impl& server) { server.streams->drain(); }); });
  keep_alive = base::glib::run_every(loop->context(), options.keep_alive, [this] { hub->keep_alive(); });
  return {};
}

BridgeServer::Impl::~Impl() {
  if (loop) loop->bridge = nullptr;
  // A command still making its reply in pieces waits for a page that will never read now.
  for (auto& [id, call] : calls)
    if (auto pending = call.pending.lock()) pending->reader_gone();
  hub->close();
  keep_alive.reset();
  streams.reset();
  if (server != nullptr) soup_server_disconnect(server.get());
  connections.reset();
  server.reset();
}

std::expected<Admission, Refusal> BridgeServer::Impl::admit(SoupServerMessage* message,
                                                            std::string_view path) const {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const std::optional<ConnectionId> connection = connections->of(message);
  const char* media_type = soup_message_headers_get_content_type(headers, nullptr);
  return admission->admit(RequestHead{
      .method = or_empty(soup_server_message_get_method(message)),
      .path = path,
      .host = header(headers, "Host"),
      .origin = header(headers, "Origin"),
      .authorization = header(headers, "Authorization"),
      .media_type = media_type == nullptr ? std::nullopt : std::optional<std::string_view>(media_type),
      .reply_channel = header(headers, kReplyChannelHeader),
      .event_stream = header(headers, kEventStreamHeader),
      .content_length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)),
      .chunked = soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CHUNKED,
      .sender_unnamed = connection && connections->hung_up(*connection),
      .unclear = unclear_head(connection ? connections->head(*connection) : nullptr),
      .target = request_target(message)});
}

void BridgeServer::Impl::watch(SoupServerMessage* message) {
  struct Tag {
    std::shared_ptr<detail::Loop> loop;
  };
  auto on_headers = [](SoupServerMessage* message, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    if (tag->loop->bridge != nullptr) tag->loop->bridge->headers_in(message);
  };
  auto on_disconnected = [](SoupServerMessage* message, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    if (tag->loop->bridge == nullptr) return;
    Connections& connections = *tag->loop->bridge->connections;
    if (auto id = connections.of(message)) connections.closed(*id);
  };
  base::glib::connect_owned(message, "got-headers", +on_headers, std::make_unique<Tag>(loop));
  base::glib::connect_owned(message, "disconnected", +on_disconnected, std::make_unique<Tag>(loop));
}

void BridgeServer::Impl::headers_in(SoupServerMessage* message) {
  // libsoup refuses some requests itself before any handler sees them (a path that climbs with ".."),
  // and would read their bodies before answering: they are answered here like every other refusal. One
  // whose body's framing it cannot read never comes here: answer_of_head has answered it.
  if (const guint status = soup_server_message_get_status(message); status != SOUP_STATUS_NONE)
    return refuse(message,
                  Refusal{status, fmt::format("request refused: {}", soup_status_get_phrase(status))});
  GUri* uri = soup_server_message_get_uri(message);
  auto admission = admit(message, or_empty(g_uri_get_path(uri)));
  if (!admission) return refuse(message, admission.error());
  if (admission->body_limit == 0) return;

  // The declared length bounds what libsoup reads; the bytes that actually arrive are counted as well,
  // so no reading of the headers can let more than the limit into memory.
  struct Counter {
    std::shared_ptr<detail::Loop> loop;
    std::size_t limit;
    std::size_t received = 0;
  };
  auto on_chunk = [](SoupServerMessage* message, GBytes* chunk, gpointer data) {
    auto* counter = static_cast<Counter*>(data);
    counter->received += g_bytes_get_size(chunk);
    if (counter->received <= counter->limit || counter->loop->bridge == nullptr) return;
    counter->loop->bridge->refuse(
        message, Refusal{SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                         fmt::format("request refused: the body exceeds {} bytes", counter->limit)});
  };
  base::glib::connect_owned(message, "got-chunk", +on_chunk,
                            std::make_unique<Counter>(Counter{loop, admission->body_limit}));
}

void BridgeServer::Impl::refuse(SoupServerMessage* message, const Refusal& refusal) {
  // The method and status only: paths and headers may carry what a log must not hold.
  const std::string_view method = or_empty(soup_server_message_get_method(message));
  log()->debug("refused a {} request: {}", method, refusal.status);
  GUri* uri = soup_server_message_get_uri(message);
  connections->answer_and_close(
      message,
      refusal_response(method, uri == nullptr ? std::string_view() : or_empty(g_uri_get_path(uri)), refusal));
}

void BridgeServer::Impl::set_busy(SoupServerMessage* message, bool busy) {
  auto id = connections->of(message);
  if (!id) return;
  if (busy)
    connections->set_busy(*id);
  else
    connections->set_idle(*id);
}

void BridgeServer::Impl::handle(SoupServerMessage* message, std::string_view path) {
  auto admission = admit(message, path);
  if (!admission) return refuse(message, admission.error());
  if (admission->route == Route::File) {
    set_common_headers(message);
    return files.serve(message, path);
  }

  const base::glib::Owned<GBytes> bytes(
      soup_message_body_flatten(soup_server_message_get_request_body(message)));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  auto args = this->admission->arguments(*admission, std::string_view(data == nullptr ? "" : data, size));
  if (!args) return refuse(message, args.error());

  if (admission->route == Route::Events) return open_stream(message, *admission, *args);
  if (admission->route == Route::Alive) return answer_check(message, admission->window, *args);
  // Busy from here until its answer goes out: a command may take long, and that is no idleness.
  set_busy(message, true);
  dispatch(message, std::move(*admission), std::move(*args));
}

namespace {

struct CallTag {
  std::shared_ptr<detail::Loop> loop;
  std::uint64_t id;
};

}  // namespace

void BridgeServer::Impl::open_stream(SoupServerMessage* message, const Admission& admission,
                                     const base::json::Value& args) {
  set_common_headers(message);
  // The page's earlier stream, when it comes back after losing it.
  const std::string* replaces = base::json::string_member(args, "replaces");
  if (auto opened = streams->open(message, admission.window,
                                  replaces == nullptr ? std::string_view() : *replaces, admission.own_window);
      !opened)
    refuse(message, Refusal{SOUP_STATUS_SERVICE_UNAVAILABLE, std::move(opened).error()});
}

void BridgeServer::Impl::answer_check(SoupServerMessage* message, WindowLabel window,
                                      const base::json::Value& args) {
  const std::string* check = base::json::string_member(args, "check");
  const char* stream =
      soup_message_headers_get_one(soup_server_message_get_request_headers(message), kEventStreamHeader);
  switch (streams->answer(window, or_empty(stream), check == nullptr ? std::string_view() : *check)) {
    case EventStreams::Answer::Taken:
      return respond_json(message, SOUP_STATUS_OK, "null");
    case EventStreams::Answer::Ended:
      return refuse(message, stream_ended_refusal());
    case EventStreams::Answer::Wrong:
      return refuse(message, Refusal{SOUP_STATUS_BAD_REQUEST,
                                     "request refused: that is not the check the stream carried"});
  }
}

void BridgeServer::Impl::dispatch(SoupServerMessage* message, Admission admission, base::json::Value args) {
  std::uint64_t id = ++last_call;
  auto pending =
      std::make_shared<detail::PendingCall>(loop, id, admission.command, options.unread_reply_limit);
  const bool on_channel = admission.reply_channel && handler.takes_long(admission.command);
  if (on_channel) {
    // The request is let go of now; the answer follows on the page's channel.
    pending->reply_on(hub->open_channel(admission.stream, *admission.reply_channel));
    set_busy(message, false);
    respond_json(message, SOUP_STATUS_ACCEPTED, "null");
  }

  pending->begin_handling();
  try {
    handler.handle(CommandCall{.command = std::move(admission.command),
                               .window = admission.window,
                               .stream = admission.stream,
                               .args = std::move(args),
                               .events = hub,
                               .sender_named = admission.sender_named},
                   Reply(pending));
  } catch (const std::exception& e) {
    // The handler's copy of the reply is gone with the exception; the call is answered below.
    log()->error("command handler failed: {}", e.what());
  } catch (...) {
    log()->error("command handler failed");
  }
  std::optional<detail::PendingCall::Answer> answered = pending->end_handling();
  if (on_channel) return;
  if (answered) {
    set_busy(message, false);
    respond_json(message, answered->status, std::move(answered->json));
    return;
  }
  // Answered later, from a task or a later turn of the loop: the request waits, and nothing of it is
  // read or written meanwhile. A reply that no one holds any more answers now, through the loop.
  calls[id] = WaitingCall{.message = message, .pending = pending};
  auto on_finished = [](SoupServerMessage*, gpointer data) {
    auto* tag = static_cast<CallTag*>(data);
    if (tag->loop->bridge == nullptr) return;
    auto& calls = tag->loop->bridge->calls;
    auto found = calls.find(tag->id);
    if (found == calls.end()) return;
    // A command still making its reply in pieces stops: nobody takes them now.
    if (auto pending = found->second.pending.lock()) pending->reader_gone();
    calls.erase(found);
  };
  base::glib::connect_owned(message, "finished", +on_finished, std::make_unique<CallTag>(CallTag{loop, id}));
  soup_server_message_pause(message);
}

void BridgeServer::Impl::finish_call(std::uint64_t id, guint status, std::string json) {
  auto found = calls.find(id);
  if (found == calls.end()) return;  // the page went away meanwhile
  SoupServerMessage* message = found->second.message;
  calls.erase(found);
  set_busy(message, false);
  respond_json(message, status, std::move(json));
  soup_server_message_unpause(message);
}

void BridgeServer::Impl::write_pieces(detail::PendingCall& call) {
  detail::PendingCall::Taken taken = call.take_pieces();
  auto found = calls.find(call.id());
  if (found == calls.end()) {
    // The page went away meanwhile.
    call.reader_gone();
    return;
  }
  SoupServerMessage* message = found->second.message;
  const bool failed = taken.end && *taken.end;
  if (!call.response_started()) {
    // Nothing has gone out yet: a failure is answered as any other.
    if (failed)
      return finish_call(call.id(), SOUP_STATUS_BAD_REQUEST,
                         reply_json(std::move(**taken.end), detail::PendingCall::Body::ErrorText));
    call.start_response();
    set_common_headers(message);
    soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_set_content_type(headers, "application/json", nullptr);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    // Each piece is let go of once it is written, not kept until the whole reply has gone.
    soup_message_body_set_accumulate(soup_server_message_get_response_body(message), FALSE);
    watch_pieces_written(message, call);
  }
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  for (std::string& piece : taken.pieces)
    if (!piece.empty())
      soup_message_body_append_bytes(body, base::glib::bytes_taking(std::move(piece)).get());
  if (taken.end) {
    calls.erase(found);
    if (failed) {
      // The head said 200: only a reply without its last chunk tells the page that the rest is missing.
      if (const std::optional<ConnectionId> connection = connections->of(message))
        connections->cut(*connection);
    } else {
      soup_message_body_complete(body);
      set_busy(message, false);
    }
  } else if (call.pieces_unread()) {
    // The answer waits to be taken: a page that takes none of it for the idle limit is cut.
    set_busy(message, false);
  }
  soup_server_message_unpause(message);
}

void BridgeServer::Impl::watch_pieces_written(SoupServerMessage* message, detail::PendingCall& call) {
  struct Tag {
    std::shared_ptr<detail::Loop> loop;
    std::weak_ptr<detail::PendingCall> call;
  };
  auto on_written = [](SoupServerMessage* message, guint bytes, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    auto call = tag->call.lock();
    if (call == nullptr) return;
    call->pieces_written(bytes);
    if (tag->loop->bridge == nullptr) return;
    // The page reads: while pieces wait for it its idleness counts from now; without any, it waits for
    // the command's next pieces, which is no idleness.
    tag->loop->bridge->set_busy(message, !call->pieces_unread());
  };
  base::glib::connect_owned(message, "wrote-body-data", +on_written,
                            std::make_unique<Tag>(Tag{loop, call.shared_from_this()}));
}

std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::start(StaticFiles files,
                                                                              CommandHandler& handler,
                                                                              BridgeOptions options) {
  auto tokens = TRY(WindowTokens::generate());
  auto impl = std::make_unique<Impl>(std::move(tokens), std::move(files), handler, options);
  impl->loop =
      std::make_shared<detail::Loop>(base::glib::Owned<GMainContext>(g_main_context_ref_thread_default()));
  impl->loop->bridge = impl.get();
  TRY(impl->listen());
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

BridgeServer::~BridgeServer() = default;

std::uint16_t BridgeServer::port() const {
  return m_impl->port;
}

std::string BridgeServer::origin() const {
  return m_impl->admission->origin();
}

std::string BridgeServer::page_address(WindowLabel window) const {
  return fmt::format("{}#token={}", page_url(window), m_impl->tokens.token(window));
}

std::string BridgeServer::page_url(WindowLabel window) const {
  std::string_view page = window == WindowLabel::Hud ? "/index.html?hud=1" : "/";
  return origin() + std::string(page);
}

const WindowTokens& BridgeServer::tokens() const {
  return m_impl->tokens;
}

std::shared_ptr<EventHub> BridgeServer::events() const {
  return m_impl->hub;
}

std::size_t BridgeServer::open_streams() const {
  return m_impl->streams->size();
}

std::size_t BridgeServer::replies_waiting_on_pages() const {
  return m_impl->loop->waiting_writers.load();
}

}  // namespace tolvar::app::host
