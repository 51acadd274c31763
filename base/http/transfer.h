#pragma once
// The libcurl machinery behind ResponseStream: one easy handle on its own multi handle, driven on the
// caller's thread, woken by a stop callback. Internal to base/http.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/http/client.h"
#include "base/http/connection_pool.h"
#include "base/http/error.h"
#include "base/http/request.h"
#include "base/runtime/cancel.h"
#include "base/runtime/idle_timer.h"

namespace tolvar::base::http::detail {

class Transfer {
 public:
  /// Checks the request, sets the transfer up and adds it to its multi handle; nothing is sent until
  /// the first wait. Fails with BadRequest, InvalidUrl or Internal.
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, HttpError> create(
      const ClientOptions& options, Request request, std::stop_token token, std::optional<IdleLimit> idle);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  /// Drives the transfer until the head of the final reply is complete.
  [[nodiscard]] std::expected<void, HttpError> wait_for_head();
  const ResponseHead& head() const { return m_head; }
  /// Drives the transfer until body bytes are at hand or it ended; see ResponseStream::next_chunk.
  [[nodiscard]] std::expected<std::optional<std::string>, HttpError> next_chunk();
  /// See ResponseStream::discard_rest.
  bool discard_rest(std::size_t max_bytes, std::chrono::milliseconds wait);

 private:
  enum class Goal { Head, Body };
  struct Wakeup {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  Transfer(Request request, std::stop_token token, Redirects redirects, std::optional<IdleLimit> idle);

  [[nodiscard]] std::expected<void, HttpError> setup(const ClientOptions& options, CURLU* url);
  [[nodiscard]] std::expected<void, HttpError> pin(const PinnedAddress& pinned);
  // Waits for `goal` with the idle limit running (when there is one); it rests while the caller has
  // the reply in hand.
  [[nodiscard]] std::expected<void, HttpError> drive(Goal goal);
  [[nodiscard]] std::expected<void, HttpError> drive_until(Goal goal);
  // One round of driving: hands bytes libcurl holds back to on_body, or lets libcurl work and, when
  // that did not settle `goal`, waits up to `wait_ms` for the socket.
  void advance(Goal goal, int wait_ms);
  // The failure of a transfer whose token stopped: Timeout when the idle limit ended it, else Cancelled.
  HttpError stopped_failure() const;
  // Something arrived from the peer.
  void note_progress() {
    if (m_idle) m_idle->touch();
  }
  // The outcome of `drive` when it can stop now, nullopt when it must go on.
  std::optional<std::expected<void, HttpError>> settled(Goal goal);
  void collect_finished();
  void complete_head();

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  void header_line(std::string_view line);

  Request m_request;
  // The caller's token. When an idle limit is set, m_token is a child that also stops when the limit
  // passes; otherwise it is the caller's token itself.
  std::stop_token m_caller_token;
  std::unique_ptr<runtime::IdleTimer> m_idle;
  std::optional<runtime::LinkedStopSource> m_idle_or_caller;
  std::stop_token m_token;
  Redirects m_redirects;

  CURLM* m_multi = nullptr;
  // Where the multi handle, with the connection in its cache, is parked after a request that ran to
  // its end; absent for a request whose connection must not outlive it (a pinned address).
  std::optional<ConnectionKey> m_parking;
  CURL* m_easy = nullptr;
  CURLU* m_url = nullptr;
  curl_slist* m_headers = nullptr;
  curl_slist* m_resolve = nullptr;  // the pinned address, as libcurl's resolve list
  bool m_added = false;
  char m_error_text[CURL_ERROR_SIZE] = {};
  // Reset first in the destructor: a stop racing it has then either finished its wakeup or never
  // starts one, so no wakeup reaches a freed multi handle.
  std::optional<std::stop_callback<Wakeup>> m_wakeup;

  // The header block being received; a redirect or an interim (1xx) reply starts a new one.
  int m_block_status = 0;
  std::vector<Header> m_block_headers;
  bool m_head_complete = false;
  ResponseHead m_head;

  std::string m_pending;  // body bytes received and not yet handed out
  bool m_paused = false;  // on_body refused bytes; libcurl holds them until the transfer is resumed
  bool m_finished = false;
  bool m_stopped = false;  // m_token stopped and m_failure says why
  std::optional<HttpError> m_failure;
};

}  // namespace tolvar::base::http::detail
