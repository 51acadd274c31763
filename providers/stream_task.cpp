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

// Sends the pending items in order and empties the list; false when the receiving side is gone.
bool send_all(base::runtime::Sender<StreamItem>& sender, std::vector<StreamItem>& items) {
  for (StreamItem& item : items) {
    // Not raced with the token: a slow reader holds the task back, which is the point of the bound.
    if (!sender.send(std::move(item))) {
      items.clear();
      return false;
    }
  }
  items.clear();
  return true;
}

void send_one(base::runtime::Sender<StreamItem>& sender, records::ProviderErrorInfo error) {
  // The task ends after this either way; a reader that is gone needs nothing more.
  (void)sender.send(StreamItem(std::move(error)));
}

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

void stream_chat_loop(const base::http::Client& client, base::http::Request request, StreamDialect& dialect,
                      std::stop_token token, base::runtime::Sender<StreamItem>& sender,
                      const StreamTiming& timing) {
  base::runtime::IdleTimer idle(timing.clock ? *timing.clock : base::runtime::steady_monotonic_clock(),
                                timing.idle_limit);
  base::runtime::LinkedStopSource waits(token, idle.token());
  // The caller's stop wins over the idle limit when both happened.
  auto went_idle = [&] { return idle.expired() && !token.stop_requested(); };

  auto opened = client.open(std::move(request), waits.token());
  if (!opened) {
    if (opened.error().kind == base::http::HttpError::Kind::Cancelled && went_idle()) {
      send_one(sender, make_provider_error(ProviderErrorKind::Network,
                                           fmt::format("no reply from the provider within {} s",
                                                       whole_seconds(idle.limit()))));
      return;
    }
    send_one(sender, provider_error_from_http(opened.error()));
    return;
  }
  idle.touch();
  base::http::ResponseStream& reply = *opened;
  int status = reply.head().status;
  if (status < 200 || status > 299) {
    send_one(sender, classify_failed_reply(reply, idle));
    return;
  }

  StreamBody body;
  std::vector<StreamItem> out;
  for (;;) {
    auto chunk = reply.next_chunk();
    if (!chunk) {
      if (chunk.error().kind != base::http::HttpError::Kind::Cancelled) {
        dialect.transport_error(chunk.error().message, out);
      } else if (went_idle()) {
        // Only stream items count as news: a provider that keeps the connection alive with comments
        // or empty chunks but never says anything is as stuck as one that sends nothing.
        dialect.fail_stream(ProviderErrorKind::Network,
                            fmt::format("the stream sent nothing new for {} s", whole_seconds(idle.limit())),
                            out);
      } else {
        // Items already sent stay sent; nothing of a half-read chunk is pending here.
        send_one(sender, make_provider_error_str(ProviderErrorKind::Cancelled, "cancelled"));
        return;
      }
    } else if (*chunk) {
      body.feed(**chunk, dialect, out);
    } else {
      body.end(dialect, out);
    }
    if (!out.empty()) {
      // Items are news, and a reader slow to take them is no stall of the provider's.
      idle.suspend();
      bool sent = send_all(sender, out);
      idle.touch();
      if (!sent) return;
    }
    if (dialect.is_done()) return;
  }
}

ChatStream spawn_chat_stream(base::http::Client client, base::http::Request request,
                             std::unique_ptr<StreamDialect> dialect, std::stop_token token,
                             StreamTiming timing) {
  return ChatStream::spawn([client = std::move(client), request = std::move(request),
                            dialect = std::move(dialect), run_token = std::move(token), timing](
                               base::runtime::Sender<StreamItem> sender, std::stop_token dropped) mutable {
    // Either the run's cancellation or the reader dropping the stream ends the exchange.
    base::runtime::LinkedStopSource stop(run_token, dropped);
    stream_chat_loop(client, std::move(request), *dialect, stop.token(), sender, timing);
  });
}

}  // namespace tolvar::providers
