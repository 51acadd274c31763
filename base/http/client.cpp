/*
 * Puts a pull interface over detail::Transfer, which does the exchange itself: open() returns a
 * stream once the reply head is in, and fetch() drains such a stream into one string. Errors pass
 * up unchanged through TRY; only the size cap is raised here.
 */
#include "base/http/client.h"

#include <utility>

#include <fmt/format.h>

#include "base/http/transfer.h"
#include "base/try.h"

namespace tolvar::base::http {

ResponseStream::ResponseStream(std::unique_ptr<detail::Transfer> transfer)
    : m_transfer(std::move(transfer)) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete
// Transfer, which the header only forward-declares.
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

const ResponseHead& ResponseStream::head() const {
  return m_transfer->head();
}

std::expected<std::optional<std::string>, HttpError> ResponseStream::next_chunk() {
  return m_transfer->next_chunk();
}

std::expected<std::string, HttpError> ResponseStream::read_to_end(std::size_t max_bytes) {
  std::string body;
  for (;;) {
    std::optional<std::string> chunk = TRY(m_transfer->next_chunk());
    if (!chunk) return body;
    // Subtracting cannot wrap, as body never exceeds max_bytes; adding the sizes could. With a cap
    // of 9, chunks of 5 and 5 fail on the second: 5 > 9 - 5.
    if (chunk->size() > max_bytes - body.size()) {
      return std::unexpected(
          HttpError{HttpError::Kind::TooLarge, fmt::format("reply body larger than {} bytes", max_bytes)});
    }
    body += *chunk;
  }
}

bool ResponseStream::discard_rest(std::size_t max_bytes, std::chrono::milliseconds wait) {
  return m_transfer->discard_rest(max_bytes, wait);
}

Client::Client(ClientOptions options) : m_options(std::move(options)) {}

std::expected<ResponseStream, HttpError> Client::open(Request request, std::stop_token token,
                                                      std::optional<IdleLimit> idle) const {
  auto transfer = TRY(detail::Transfer::create(m_options, std::move(request), std::move(token), idle));
  // A failure here destroys the transfer, so no caller holds a stream without a head.
  TRY(transfer->wait_for_head());
  return ResponseStream(std::move(transfer));
}

std::expected<Response, HttpError> Client::fetch(Request request, std::stop_token token,
                                                 std::size_t max_body_bytes,
                                                 std::optional<IdleLimit> idle) const {
  ResponseStream stream = TRY(open(std::move(request), std::move(token), idle));
  std::string body = TRY(stream.read_to_end(max_body_bytes));
  // The head is copied, since the stream owning it dies on return.
  return Response{stream.head(), std::move(body)};
}

}  // namespace tolvar::base::http
