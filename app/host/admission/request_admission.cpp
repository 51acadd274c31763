#include "app/host/admission/request_admission.h"

#include <libsoup/soup.h>

#include <utility>

#include <fmt/format.h>

#include "app/host/admission/hung_up_requests.h"
#include "app/host/admission/permissions.h"
#include "app/host/admission/routes.h"
#include "base/json/json.h"
#include "records/channel_argument.h"

namespace tolvar::app::host {

namespace {

constexpr std::string_view kSendMessage = "send_message";
// The address the server listens on.
constexpr std::string_view kServerHost = "127.0.0.1";

Refusal refused(unsigned status, std::string text) {
  return Refusal{.status = status, .text = std::move(text)};
}

/// `admission`, or the refusal of a body larger than it may carry. The size must be known before the
/// body is read, so a chunked body of unknown size is not taken.
std::expected<Admission, Refusal> checked_body(const RequestHead& head, Admission admission) {
  if (head.chunked)
    return std::unexpected(
        refused(SOUP_STATUS_LENGTH_REQUIRED, "request refused: the body needs a Content-Length"));
  if (head.content_length > admission.body_limit)
    return std::unexpected(
        refused(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                fmt::format("request refused: the body exceeds {} bytes", admission.body_limit)));
  return admission;
}

}  // namespace

Refusal stream_ended_refusal() {
  return refused(SOUP_STATUS_CONFLICT,
                 "request refused: the event stream that X-Event-Stream names has ended");
}

RequestAdmission::RequestAdmission(AdmissionRules rules)
    : m_rules(std::move(rules)),
      m_host(fmt::format("{}:{}", kServerHost, m_rules.port)),
      m_origin(fmt::format("http://{}", m_host)) {}

std::expected<Admission, Refusal> RequestAdmission::admit(const RequestHead& head) const {
  // A head that another reader of the same bytes could read otherwise: which of two Hosts, Origins or
  // tokens counts is defined nowhere (libsoup hands on the last, another reader may take the first), nor
  // where a body ends that two lengths are given for. HTTP/1.1 requires the refusal of most of them.
  if (!head.unclear.empty())
    return std::unexpected(
        refused(SOUP_STATUS_BAD_REQUEST, fmt::format("request refused: {}", head.unclear)));
  // Its sender may be another user's, who holds a window's token that leaked: only what is harmless
  // whoever asks is served. Such requests are refused before they reach the loop as a rule, and counted
  // there; what gets this far is the rare one that looked like the stop to the accepting thread.
  if (head.sender_unnamed && !is_stop_request(head.method, head.path))
    return std::unexpected(refused(SOUP_STATUS_FORBIDDEN, std::string(kHungUpRefusal)));
  if (head.host != m_host)
    return std::unexpected(refused(SOUP_STATUS_FORBIDDEN, "request refused: unexpected Host"));
  // The absolute form names the host itself, and a reader of the target would take it over the Host.
  if (head.target && (head.target->host != kServerHost || head.target->port != m_rules.port))
    return std::unexpected(
        refused(SOUP_STATUS_BAD_REQUEST, "request refused: the target names another host"));

  if (!head.path.starts_with(kIpcPrefix)) {
    if (head.method != "GET" && head.method != "HEAD")
      return std::unexpected(refused(SOUP_STATUS_METHOD_NOT_ALLOWED, "request refused: method not allowed"));
    // A file is asked for without a body; one declared anyway is not read.
    return checked_body(head, Admission{.route = Route::File, .body_limit = 0});
  }

  if (head.method != "POST")
    return std::unexpected(refused(SOUP_STATUS_METHOD_NOT_ALLOWED, "request refused: method not allowed"));
  if (head.origin != m_origin)
    return std::unexpected(refused(SOUP_STATUS_FORBIDDEN, "request refused: unexpected Origin"));

  const std::optional<Bearer> bearer = m_rules.tokens.bearer(head.authorization.value_or(""));
  if (!bearer)
    return std::unexpected(refused(SOUP_STATUS_UNAUTHORIZED, "request refused: missing or unknown token"));
  const WindowLabel window = bearer->window;

  if (!head.media_type || g_ascii_strcasecmp(std::string(*head.media_type).c_str(), "application/json") != 0)
    return std::unexpected(refused(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
                                   "request refused: Content-Type must be application/json"));

  Admission admission{.route = Route::Command,
                      .window = window,
                      .command = std::string(head.path.substr(kIpcPrefix.size())),
                      .body_limit = m_rules.limits.command,
                      .own_window = bearer->own_window,
                      .sender_named = !head.sender_unnamed};
  if (head.reply_channel) {
    admission.reply_channel = records::channel_number(*head.reply_channel);
    if (!admission.reply_channel)
      return std::unexpected(
          refused(SOUP_STATUS_BAD_REQUEST, "request refused: X-Reply-Channel must be a channel number"));
  }
  // A page's stream is named by the page's commands and by its answer to a check; the request that
  // opens a stream names its page's earlier one in its body instead.
  const bool opens_stream = admission.command == kEventsRoute;
  const bool answers_check = admission.command == kAliveRoute;
  if (head.event_stream && !opens_stream) {
    const std::optional<std::uint64_t> found = m_rules.find_stream(window, *head.event_stream);
    admission.stream = found.value_or(0);
    admission.stream_ended = !found;
  }
  if (answers_check && !head.event_stream)
    return std::unexpected(refused(SOUP_STATUS_BAD_REQUEST,
                                   "request refused: an answer to a check needs the page's X-Event-Stream"));
  if (admission.reply_channel && admission.stream == 0 && !opens_stream) {
    if (!admission.stream_ended)
      return std::unexpected(refused(SOUP_STATUS_BAD_REQUEST,
                                     "request refused: X-Reply-Channel needs the page's X-Event-Stream"));
    // Refused before anything of the call runs, so the page may send it again once it has a stream. Only
    // a call whose answer would come on the stream needs it: one answered inline (the emergency stop
    // above all, from a page that closes as it goes out) answers in its reply.
    if (m_rules.takes_long(admission.command)) return std::unexpected(stream_ended_refusal());
  }
  if (opens_stream) {
    admission.route = Route::Events;
  } else if (answers_check) {
    admission.route = Route::Alive;
  } else if (!command_allowed(window, admission.command)) {
    return std::unexpected(refused(SOUP_STATUS_FORBIDDEN, acl_refusal(admission.command)));
  } else if (admission.command == kSendMessage) {
    admission.body_limit = m_rules.limits.send_message;
  }
  return checked_body(head, std::move(admission));
}

std::expected<base::json::Value, Refusal> RequestAdmission::arguments(const Admission& admission,
                                                                      std::string_view body) const {
  auto args = base::json::parse(body);
  if (!args)
    return std::unexpected(
        refused(SOUP_STATUS_BAD_REQUEST,
                fmt::format("request refused: the body is not JSON: {}", args.error().text())));
  if (!args->is_object())
    return std::unexpected(
        refused(SOUP_STATUS_BAD_REQUEST, "request refused: the arguments must be a JSON object"));
  if (admission.route != Route::Command || admission.stream != 0) return std::move(*args);
  // A channel of the call reaches the page through the page's stream: without one, what the call sends
  // on it would go nowhere (a run would go on unseen). Refused before anything of the call runs.
  for (const auto& [key, value] : args->items()) {
    if (!value.is_string() || !records::channel_argument(value.get_ref<const std::string&>())) continue;
    if (admission.stream_ended) return std::unexpected(stream_ended_refusal());
    return std::unexpected(refused(
        SOUP_STATUS_BAD_REQUEST,
        fmt::format("request refused: `{}` names a channel, which needs the page's X-Event-Stream", key)));
  }
  return std::move(*args);
}

}  // namespace tolvar::app::host
