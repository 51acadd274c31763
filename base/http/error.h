#pragma once
// The failure of an HTTP exchange: a kind that code branches on and libcurl's or our own text.

#include <iosfwd>
#include <string>
#include <string_view>

namespace tolvar::base::http {

struct HttpError {
  enum class Kind {
    /// The stop token stopped first; the message is "cancelled".
    Cancelled,
    /// Refused before anything was sent: a URL scheme other than http or https, a header name that is
    /// not a token, or a header value (the user agent included) holding a line break or a NUL byte.
    BadRequest,
    /// The URL could not be parsed; nothing was sent.
    InvalidUrl,
    /// No connection came about: resolving the host, connecting to it or to the proxy, or the TLS
    /// handshake failed.
    Connect,
    /// The connect time-out or the total time-out passed.
    Timeout,
    /// The exchange broke off after connecting: sending or receiving failed, the peer closed early or
    /// sent something that is not HTTP.
    Transfer,
    /// A reply body is larger than the caller's cap.
    TooLarge,
    /// libcurl could not be set up for the transfer (out of memory, an option it refused).
    Internal,
  };

  Kind kind;
  /// libcurl's error text for the transfer, or our own text for the kinds libcurl does not produce.
  std::string message;

  bool operator==(const HttpError&) const = default;
};

/// A short lower-case name of the kind ("cancelled", "bad request", ...), for logs and test output.
std::string_view describe(HttpError::Kind kind);

std::ostream& operator<<(std::ostream& out, HttpError::Kind kind);
/// Writes "{kind}: {message}"; lets test failures show the whole error.
std::ostream& operator<<(std::ostream& out, const HttpError& error);

}  // namespace tolvar::base::http
