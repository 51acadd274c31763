#pragma once
// The streaming engine shared by every wire format: the task that sends the prepared request, turns a
// failed reply into a classified error and feeds a successful reply body through the event-stream
// decoder into the wire format's dialect, run piece by piece as the reader asks for items.
//
//   return spawn_chat_stream(m_client, std::move(request), std::make_unique<OpenAICompatDialect>(...),
//                            std::move(token));

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/http/client.h"
#include "base/http/request.h"
#include "base/runtime/channel.h"
#include "base/runtime/clock.h"
#include "providers/chat_provider.h"
#include "providers/sse_decoder.h"
#include "providers/stream_dialect.h"

namespace tolvar::providers {

/// How long a stream may go without anything new before it is given up with a `network` error (so the
/// usual retry and fallback follow): no reply head, no piece of an error body, or no stream item from
/// the body (keep-alive comments and empty chunks do not count). Minutes, since a model may think a
/// long time before it says anything while its provider keeps the connection alive.
inline constexpr std::chrono::minutes kStreamIdleLimit{10};

/// How long a lookup of a provider client (a model list, a generation record) may go without receiving
/// a byte before it fails with `timeout`. There is no overall limit: a slow but moving reply is fine.
inline constexpr std::chrono::minutes kLookupIdleLimit{1};

/// The clock and idle limits of a provider client's streams and lookups; the program uses the
/// defaults, tests a manual clock.
struct StreamTiming {
  /// Null: the system's monotonic clock.
  base::runtime::MonotonicClock* clock = nullptr;
  std::chrono::nanoseconds idle_limit = kStreamIdleLimit;
  std::chrono::nanoseconds lookup_idle_limit = kLookupIdleLimit;
};

/// A reply body on its way into a dialect: the decoder and its reusable list of decoded events. The
/// stream task and the stream probe feed bodies through it the same way.
class StreamBody {
 public:
  StreamBody() = default;
  explicit StreamBody(SseLimits limits) : m_decoder(limits) {}

  /// Decodes one chunk and hands each complete event, in order, to the dialect, dropping the rest of
  /// the chunk's events once the dialect is done. A decoder cap ends the turn with a `decode` error
  /// naming the cap (after the events completed before it).
  void feed(std::string_view chunk, StreamDialect& dialect, std::vector<StreamItem>& out);
  /// The body ended: an event left without its blank line is dispatched, then, when the dialect is
  /// still not done, it finishes.
  void end(StreamDialect& dialect, std::vector<StreamItem>& out);

 private:
  void hand_over(StreamDialect& dialect, std::vector<StreamItem>& out);

  SseDecoder m_decoder;
  std::vector<SseEvent> m_events;
};

/// The stream of one request, made on the reader's thread as it reads (ChatStream::pulled): the
/// request is sent at the first read, and each later read takes the next piece of the body through the
/// decoder and the dialect. Every stream ends with exactly one final item. The waits for the reply,
/// for an error body and for the next piece observe `token` (the run's) and the reader's token, ending
/// with a `cancelled` error; a wait that sees nothing new for the idle limit of `timing` ends like a
/// failed exchange: a `network` error before the reply head or while streaming, the status's
/// classification (with an empty body) while reading an error body. Once the dialect is done, the rest
/// of the reply is read and dropped (briefly, boundedly) so that its connection is kept for the next
/// request. Dropping the stream closes a connection still in use.
[[nodiscard]] ChatStream spawn_chat_stream(base::http::Client client, base::http::Request request,
                                           std::unique_ptr<StreamDialect> dialect, std::stop_token token,
                                           StreamTiming timing = {});

}  // namespace tolvar::providers
