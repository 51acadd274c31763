#pragma once
// Kept connections: the libcurl multi handles whose connection caches hold the connections that the
// last requests left open, parked by the origin they spoke to, so that the next request to that origin
// (the next step of a run, the next run, a model list) goes out on the same connection instead of
// paying for a new TCP and TLS handshake. Internal to base/http.
//
// A parked multi handle belongs to nobody; taking it makes it the taker's alone, so no handle and no
// connection is ever used by two transfers at once, whatever the number of threads. (libcurl's share
// interface would let handles share one connection cache, but its documentation says sharing
// connections between threads that run at the same time is not safe.)

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/runtime/clock.h"

namespace tolvar::base::http::detail {

/// What a connection must match to be used again: the origin and what is fixed when a connection is
/// made (the protocol version asked for, the certificate authorities checked against).
struct ConnectionKey {
  std::string origin{};  // "https://host:443", as libcurl parsed the URL
  long http_version = 0;
  std::string ca_file{};

  bool operator==(const ConnectionKey&) const = default;
};

/// How many multi handles stay parked for one origin (one per request that ran at the same time) and in
/// all, and how long one may wait: a server closes an idle connection after a minute or two anyway.
inline constexpr std::size_t kParkedPerOrigin = 4;
inline constexpr std::size_t kParkedInAll = 32;
inline constexpr std::chrono::seconds kParkedFor{110};

/// A multi handle for a request to `key`'s origin: the most recently parked one for it (whose cached
/// connection libcurl then reuses when it is still open), else a new one. Null only when libcurl cannot
/// make one. Handles parked longer than kParkedFor before `now` are closed on the way.
[[nodiscard]] CURLM* take_multi(const ConnectionKey& key, runtime::MonoTime now);

/// Parks `multi` (no easy handle left in it) at `now` for the next request to `key`'s origin, or closes
/// it and its connections when enough are parked.
void park_multi(const ConnectionKey& key, CURLM* multi, runtime::MonoTime now);

/// Handles parked now, for tests.
[[nodiscard]] std::size_t parked_multis();

}  // namespace tolvar::base::http::detail
