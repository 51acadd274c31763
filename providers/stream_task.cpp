#include "providers/stream_task.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/runtime/cancel.h"
#include "base/runtime/idle_timer.h"
#include "providers/error_classification.h"
#include "providers/http_failure.h"

namespace tolvar::providers {
namespace {

using records::ProviderErrorKind;

// What is read of a reply after the dialect is done (the end of the chunked framing, events after the
// final one), so that the reply ends and its connection is kept for the next step instead of being
// closed: a server ends the body right after its final event, so the bounds are only met by one that
// does not.
constexpr std::size_t kTailBytes = std::size_t{64} << 10;
constexpr std::chrono::milliseconds kTailWait{1000};

long long whole_seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// A reply outside 2xx: its body is read (the token winning, the idle limit passing or the read failing
// leaves it empty; a body past the cap is cut) and classified by the status.
records::ProviderErrorInfo classify_failed_reply(base::http::ResponseStream& reply,
                                                 base::runtime::IdleTimer& idle) {
  const auto& head = reply.head();
  auto status = static_cast<std::uint16_t>(head.status);
  // Copied before the body is read: the view points into the head, which the stream keeps.
  std::optional<std::string> retry_after;
  if (auto value = usable_retry_after(head)) retry_after.emplace(*value);
  std::string body = read_error_body(reply, [&idle] { idle.touch(); }).value_or(std::string());
  return classify_http_error(status, retry_after, body);
}

}  // namespace

void StreamBody::feed(std::string_view chunk, StreamDialect& dialect, std::vector<StreamItem>& out) {
  auto fed = sse_feed(m_decoder, chunk, m_events);
  hand_over(dialect, out);
  if (!fed) dialect.fail_stream(ProviderErrorKind::Decode, std::move(fed).error().message, out);
}

void StreamBody::end(StreamDialect& dialect, std::vector<StreamItem>& out) {
  auto last = sse_flush(m_decoder);
  if (!last) {
    dialect.fail_stream(ProviderErrorKind::Decode, std::move(last).error().message, out);
    return;
  }
  if (*last && !dialect.is_done()) dialect.on_event(std::move(**last), out);
  if (!dialect.is_done()) dialect.finish(out);
}

void StreamBody::hand_over(StreamDialect& dialect, std::vector<StreamItem>& out) {
  for (SseEvent& event : m_events) {
    if (dialect.is_done()) break;
    dialect.on_event(std::move(event), out);
  }
  m_events.clear();
}

namespace {

/// One request's stream task, run a piece at a time by the reader (ChatStream::pulled).
class StreamTask {
 public:
  StreamTask(base::http::Client client, base::http::Request request, std::unique_ptr<StreamDialect> dialect,
             std::stop_token run_token, StreamTiming timing)
      : m_client(std::move(client)),
        m_request(std::move(request)),
        m_dialect(std::move(dialect)),
        m_run_token(std::move(run_token)),
        m_timing(timing) {}

  /// Appends the next items; false once the stream is over.
  bool pull(std::vector<StreamItem>& out, std::stop_token reader) {
    if (m_stage == Stage::Over) return false;
    // The reader giving up stops the stream's waits like the run's cancellation.
    std::stop_callback forward(reader, [this] { m_reader_stop.request_stop(); });
    if (m_stage == Stage::Request) {
      send(out);
      if (m_stage == Stage::Over) return true;
    }
    read_body(out);
    return true;
  }

 private:
  enum class Stage { Request, Body, Over };

  bool went_idle() const { return m_idle->expired() && !m_caller->stop_requested(); }

  // Sends the request and waits for the reply head: a failure or an error reply is the final item; a
  // success starts the body.
  void send(std::vector<StreamItem>& out) {
    m_idle.emplace(m_timing.clock ? *m_timing.clock : base::runtime::steady_monotonic_clock(),
                   m_timing.idle_limit);
    m_caller.emplace(m_run_token, m_reader_stop.get_token());
    m_waits.emplace(m_caller->token(), m_idle->token());
    auto opened = m_client.open(std::move(m_request), m_waits->token());
    m_stage = Stage::Over;
    if (!opened) {
      if (opened.error().kind == base::http::HttpError::Kind::Cancelled && went_idle()) {
        out.push_back(make_provider_error(
            ProviderErrorKind::Network,
            fmt::format("no reply from the provider within {} s", whole_seconds(m_idle->limit()))));
        return;
      }
      out.push_back(provider_error_from_http(opened.error()));
      return;
    }
    m_idle->touch();
    const int status = opened->head().status;
    if (status < 200 || status > 299) {
      out.push_back(classify_failed_reply(*opened, *m_idle));
      return;
    }
    m_reply.emplace(std::move(*opened));
    m_stage = Stage::Body;
  }

  // Reads the body until it gave items: deltas, or the final item.
  void read_body(std::vector<StreamItem>& out) {
    // The reader has taken the last items: the provider's silence counts again.
    m_idle->touch();
    while (out.empty()) {
      auto chunk = m_reply->next_chunk();
      if (!chunk) {
        if (chunk.error().kind != base::http::HttpError::Kind::Cancelled) {
          m_dialect->transport_error(chunk.error().message, out);
        } else if (went_idle()) {
          // Only stream items count as news: a provider that keeps the connection alive with
          // comments or empty chunks but never says anything is as stuck as one that sends nothing.
          m_dialect->fail_stream(
              ProviderErrorKind::Network,
              fmt::format("the stream sent nothing new for {} s", whole_seconds(m_idle->limit())), out);
        } else {
          // Items already handed out stay so; nothing of a half-read chunk is pending here.
          out.push_back(make_provider_error_str(ProviderErrorKind::Cancelled, "cancelled"));
          finish(Closing::Abort);
          return;
        }
      } else if (*chunk) {
        m_body.feed(**chunk, *m_dialect, out);
      } else {
        m_body.end(*m_dialect, out);
      }
      if (m_dialect->is_done()) {
        finish(Closing::ReadTheRest);
        return;
      }
    }
    // A reader slow to take the items is no stall of the provider's.
    m_idle->suspend();
  }

  enum class Closing { ReadTheRest, Abort };
  void finish(Closing closing) {
    if (closing == Closing::ReadTheRest) (void)m_reply->discard_rest(kTailBytes, kTailWait);
    // Kept for the next request when the reply ended; closed otherwise.
    m_reply.reset();
    m_stage = Stage::Over;
  }

  base::http::Client m_client;
  base::http::Request m_request;
  std::unique_ptr<StreamDialect> m_dialect;
  std::stop_token m_run_token;
  StreamTiming m_timing;
  Stage m_stage = Stage::Request;

  // The waits observe the run's token, the reader's (forwarded to m_reader_stop while it reads) and
  // the idle limit. Made when the request is sent, and kept with the reply, which holds their token.
  std::stop_source m_reader_stop;
  std::optional<base::runtime::IdleTimer> m_idle;
  std::optional<base::runtime::LinkedStopSource> m_caller;
  std::optional<base::runtime::LinkedStopSource> m_waits;
  std::optional<base::http::ResponseStream> m_reply;
  StreamBody m_body;
};

}  // namespace

ChatStream spawn_chat_stream(base::http::Client client, base::http::Request request,
                             std::unique_ptr<StreamDialect> dialect, std::stop_token token,
                             StreamTiming timing) {
  auto task = std::make_unique<StreamTask>(std::move(client), std::move(request), std::move(dialect),
                                           std::move(token), timing);
  return ChatStream::pulled([task = std::move(task)](std::vector<StreamItem>& out, std::stop_token reader) {
    return task->pull(out, std::move(reader));
  });
}

}  // namespace tolvar::providers
