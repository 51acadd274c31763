#pragma once
// What a request may do, judged from its head as soon as that is in, so that a refused request is
// answered at once and not one byte of its body is read:
//   - a head whose body libsoup could not find the end of (a Transfer-Encoding or a Content-Length it
//     cannot read) is refused as it ends, before libsoup reads it, with the status libsoup would give it
//     (framing_refusal, request_head.h; Connections answers it);
//   - a head that could be read two ways is refused (400) whatever it asks: a line that another reader
//     could read otherwise than the server, a header it is judged by that comes more than once, a
//     length another reader could take otherwise, a target whose absolute form names another host than
//     the server (request_head.h);
//   - every request must name the server exactly (Host "127.0.0.1:<port>"): a page of another site
//     that got a name resolved to 127.0.0.1 reaches nothing;
//   - a file is asked for with GET or HEAD and no body;
//   - a command (POST /ipc/<command>) must come from the server's own pages (Origin
//     "http://127.0.0.1:<port>"), carry a window's token ("Authorization: Bearer <token>"), which decides
//     the window and so the commands it may call (permissions.h), and a JSON body of bounded size whose
//     length is declared;
//   - the channels of a call need the event stream of the page that makes it ("X-Event-Stream"): a call
//     whose arguments name a channel, or whose answer is due on its reply channel ("X-Reply-Channel"), is
//     refused when it names no stream (400), or one that has ended (409, so the page sends it again once
//     it has its new one); a call answered in its reply, the emergency stop above all, runs all the same;
//   - a request whose sender hung up before its owner could be named (Acceptor) is served only the
//     emergency stop (hung_up_requests.h).
//
//   RequestAdmission admission({.port = 8123, .tokens = tokens, .limits = {}, .find_stream = …,
//                               .takes_long = …});
//   std::expected<Admission, Refusal> admitted = admission.admit(head);   // once the head is in
//   auto args = admission.arguments(*admitted, body);                        // once the body is in

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/admission/window.h"
#include "app/host/admission/window_tokens.h"
#include "base/json/value.h"

namespace tolvar::app::host {

/// A request refused: the HTTP status and the reason, which the answer carries as a JSON string.
struct Refusal {
  unsigned status = 0;
  std::string text{};

  bool operator==(const Refusal&) const = default;
};

/// What an admitted request is.
enum class Route {
  /// One of the front end's files.
  File,
  /// A command of the program.
  Command,
  /// The page's event stream (POST /ipc/events).
  Events,
  /// The page's answer to the check its stream carried (POST /ipc/alive).
  Alive,
};

struct Admission {
  Route route = Route::File;
  WindowLabel window = WindowLabel::Main;
  std::string command{};
  /// The most body bytes the request may carry.
  std::size_t body_limit = 0;
  /// The channel the page wants a long answer on.
  std::optional<std::uint64_t> reply_channel{};
  /// The event stream of the page that makes the call (X-Event-Stream), where its channels go; 0: none.
  std::uint64_t stream = 0;
  /// The stream the call named has ended: what needs it is refused (409), what does not runs without.
  bool stream_ended = false;
  /// The caller is the program's own window (its own token), not a page in a browser.
  bool own_window = false;
  /// Its sender was named at accept as this user (RequestHead::sender_unnamed).
  bool sender_named = true;

  bool operator==(const Admission&) const = default;
};

/// The host and port that a request's target names.
struct RequestTarget {
  std::string_view host;
  /// -1 when it names none.
  int port = -1;
};

/// The head of one request as the server read it; a header that is absent is nullopt, one that came
/// more than once holds the last (and `unclear` says so).
struct RequestHead {
  std::string_view method;
  /// The path, as the server decoded it.
  std::string_view path;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> authorization;
  /// The media type of Content-Type, without its parameters.
  std::optional<std::string_view> media_type;
  std::optional<std::string_view> reply_channel;
  std::optional<std::string_view> event_stream;
  /// The body's declared length (0 without one).
  std::uint64_t content_length = 0;
  /// The body comes in chunks, its length unknown until it has all arrived.
  bool chunked = false;
  /// Its sender hung up before its owner could be named (Acceptor): it may be another user's.
  bool sender_unnamed = false;
  /// What of the head could be read two ways (unclear_head), as the reason of its refusal; empty when
  /// it reads one way only.
  std::string unclear{};
  /// What the target names (request_target); nullopt when the server made no target of it.
  std::optional<RequestTarget> target{};
};

struct BodyLimits {
  /// The largest body of a command other than send_message, in bytes.
  std::size_t command = std::size_t{1} << 20;
  /// The largest body of send_message, whose images travel inside it.
  std::size_t send_message = std::size_t{32} << 20;
};

struct AdmissionRules {
  /// The server's port: its Host is "127.0.0.1:<port>", its pages' Origin "http://127.0.0.1:<port>".
  std::uint16_t port = 0;
  /// Must outlive the admission.
  const WindowTokens& tokens;
  BodyLimits limits{};
  /// The open event stream of `window` that `name` names; nullopt when it has ended or never was.
  std::function<std::optional<std::uint64_t>(WindowLabel window, std::string_view name)> find_stream;
  /// Whether the answer of `command` may be long in coming (CommandHandler::takes_long): it then goes on
  /// the page's reply channel, when the page names one.
  std::function<bool(std::string_view command)> takes_long;
};

class RequestAdmission {
 public:
  explicit RequestAdmission(AdmissionRules rules);

  /// "127.0.0.1:<port>" and "http://127.0.0.1:<port>".
  const std::string& host() const { return m_host; }
  const std::string& origin() const { return m_origin; }

  /// What the request whose head is `head` may do, or why it is refused.
  [[nodiscard]] std::expected<Admission, Refusal> admit(const RequestHead& head) const;

  /// The argument object of an admitted call from its body, or why it is refused: the body must be a
  /// JSON object, and a channel among its values needs the page's stream.
  [[nodiscard]] std::expected<base::json::Value, Refusal> arguments(const Admission& admission,
                                                                    std::string_view body) const;

 private:
  AdmissionRules m_rules;
  std::string m_host;
  std::string m_origin;
};

/// The refusal of a call that needs the page's event stream, which has ended.
[[nodiscard]] Refusal stream_ended_refusal();

}  // namespace tolvar::app::host
