#pragma once
// HTTP requests over libcurl: a streamed reply whose status and headers come first and whose body is
// then pulled chunk by chunk, and a whole-body request on top of it.
//
//   Client client({.user_agent = "TolvarAgent/0.1.0", .connect_timeout = 15s});
//   auto stream = TRY(client.open(std::move(request), token));     // status and headers are in
//   if (stream.head().status != 200) ...stream.head().header("retry-after")...
//   for (;;) {
//     std::optional<std::string> chunk = TRY(stream.next_chunk());  // nullopt: the body ended
//     if (!chunk) break;
//     feed(*chunk);
//   }
//
// Each request runs its own libcurl multi handle on the calling thread, so nothing moves while the
// caller does not pull: a consumer that stops reading stops the socket from being read, and the peer's
// writes block once the buffers between them are full. The request's stop token wakes any wait at once
// (resolving, connecting, waiting for the reply, reading the body).
//
// A request that ran to its end leaves its connection open for the next request to the same origin,
// from this client or any other: a run's steps, and the next run, reach their provider over the
// connection of the first step. A connection serves one request at a time; requests that run at once
// each have their own. Dropping a stream before its body ended, a failure and a stop close the
// connection, and a request with a pinned address has a connection of its own that it closes.
//
// Only http and https are spoken, also on redirects. Proxies come from the environment, each variable
// in lower or upper case (http_proxy, https_proxy, all_proxy, no_proxy; see proxy_env.h for HTTP_PROXY),
// an empty one counting as unset; a request to this machine (localhost, a loopback address) goes past
// every proxy.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http/error.h"
#include "base/http/request.h"
#include "base/runtime/clock.h"

namespace tolvar::base::http {

namespace detail {
class Transfer;
}

enum class Redirects {
  /// A 3xx reply is handed to the caller like any other.
  None,
  /// Up to 10 redirects to http or https URLs are followed; the caller sees the last reply.
  Follow,
};

enum class HttpVersion {
  /// HTTP/2 where the server offers it over TLS, else HTTP/1.1 (libcurl's choice).
  Negotiate,
  /// HTTP/1.1 only.
  Http11,
};

/// A host name and port whose connections go to one fixed address, whatever DNS says.
struct PinnedAddress {
  /// The URL's host as written in it (an IPv6 literal without brackets).
  std::string host{};
  std::uint16_t port = 0;
  /// A bare IPv4 or IPv6 address ("192.0.2.1", "2001:db8::1").
  std::string address{};
};

/// Settings shared by every request of one client.
struct ClientOptions {
  /// The User-Agent header; empty sends none. Must hold no line break.
  std::string user_agent{};
  /// Limit on resolving, connecting and the TLS handshake; absent leaves libcurl's default (300 s).
  std::optional<std::chrono::milliseconds> connect_timeout{};
  /// Limit on the whole exchange, body included; absent sets none.
  std::optional<std::chrono::milliseconds> total_timeout{};
  Redirects redirects = Redirects::None;
  HttpVersion http_version = HttpVersion::Negotiate;
  /// Connections to this host and port go to this address: the name is not looked up, so a second DNS
  /// answer cannot send the request elsewhere. Host header, request target and TLS server name stay the
  /// URL's. A request whose URL names another host or port is refused (BadRequest) before anything is
  /// sent. Through a proxy the proxy connects, and this has no effect.
  std::optional<PinnedAddress> pinned_address{};
  /// A PEM file of the certificate authorities that https servers are checked against, in place of the
  /// system's store; absent uses the system's store.
  std::optional<std::string> ca_file{};
};

/// A limit on how long one request may wait without receiving anything: no byte of the reply head or
/// body while the caller waits for the head or for the next piece of the body. Time the caller spends
/// between its reads does not count. A peer that stalls thus fails the request with Timeout, while a
/// slow but moving reply may take as long as it likes (unlike ClientOptions::total_timeout).
struct IdleLimit {
  std::chrono::nanoseconds limit;
  /// Null: the system's monotonic clock. Tests hand in a ManualClock's.
  runtime::MonotonicClock* clock = nullptr;
};

/// The status and headers of the (last, when redirects are followed) reply.
struct ResponseHead {
  int status = 0;
  /// In arrival order, names as the peer wrote them.
  std::vector<Header> headers{};
  /// The address the connection went to (the proxy's when a proxy was used); empty when unknown.
  std::string remote_ip{};

  /// The value of the first header called `name`, compared ASCII case-insensitively.
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

/// A reply whose head has arrived and whose body is read on demand. Move-only; a moved-from stream
/// must not be used. One thread at a time may use it (it need not be the one that opened it).
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  /// Aborts a transfer still running and closes its connection.
  ~ResponseStream();

  /// Lives as long as the stream; later reads do not change it.
  const ResponseHead& head() const;

  /// The next piece of the body as it came off the wire (never empty), or nullopt once the body ended.
  /// Fails with Cancelled as soon as the token given to `open` stops, with Timeout when the total
  /// time-out or the idle limit passes, and with Transfer when the connection breaks or the body is cut
  /// short. Bytes that
  /// arrived before a failure are handed out first; after the failure every call returns it again.
  [[nodiscard]] std::expected<std::optional<std::string>, HttpError> next_chunk();

  /// Reads the rest of the body. Fails like next_chunk, and with TooLarge as soon as the body holds
  /// more than `max_bytes` bytes (exactly `max_bytes` is accepted), leaving the rest unread.
  [[nodiscard]] std::expected<std::string, HttpError> read_to_end(std::size_t max_bytes);

  /// Reads and drops the rest of the body while it keeps coming, at most `max_bytes` bytes and for at
  /// most `wait`, so that a caller who has all it needs (a stream's final event) lets the reply end and
  /// its connection stay open for the next request. True when the body ended; false when it did not
  /// in time, failed, or the token given to `open` stopped. Bytes not yet handed out are dropped too.
  bool discard_rest(std::size_t max_bytes, std::chrono::milliseconds wait);

 private:
  friend class Client;
  explicit ResponseStream(std::unique_ptr<detail::Transfer> transfer);

  std::unique_ptr<detail::Transfer> m_transfer;
};

/// A whole reply.
struct Response {
  ResponseHead head;
  std::string body;
};

/// Immutable and cheap to copy; one client may serve any number of requests on any threads at once.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  const ClientOptions& options() const { return m_options; }

  /// Sends the request and waits for the head of the reply. Fails before anything is sent with
  /// BadRequest (a scheme other than http or https, a header or user agent that cannot travel, a URL
  /// other than the pinned address's host and port) or
  /// InvalidUrl; with Cancelled when `token` stops first (also when it already has); with Connect,
  /// Timeout or Transfer when the exchange fails, Timeout also when `idle` passes without a byte.
  /// The stream keeps `token` and `idle` and observes them on every later read.
  [[nodiscard]] std::expected<ResponseStream, HttpError> open(
      Request request, std::stop_token token, std::optional<IdleLimit> idle = std::nullopt) const;

  /// open() followed by read_to_end(max_body_bytes), whatever the status.
  [[nodiscard]] std::expected<Response, HttpError> fetch(Request request, std::stop_token token,
                                                         std::size_t max_body_bytes,
                                                         std::optional<IdleLimit> idle = std::nullopt) const;

 private:
  ClientOptions m_options;
};

}  // namespace tolvar::base::http
