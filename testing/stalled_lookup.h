#pragma once
// Drives a lookup against a loopback server that stalls until the lookup's idle limit, measured on a
// manual clock, gives up on it:
//
//   server->enqueue(Reply(200).no_answer());
//   auto models = run_until_given_up(*server, clock, 90s, [&] { return client->fetch_models({}); });
//   EXPECT_EQ(models.error().kind, ProviderErrorKind::Timeout);

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/runtime/manual_clock.h"
#include "testing/loopback_server.h"

namespace tolvar::testing {

/// Runs `lookup` on a thread of its own and, once `server` has its request, advances `clock` by `step`
/// until the client closes the connection (at most 100 rounds of 100 ms of real time): the lookup may
/// still be taking in what did come when the clock moves, which only starts a new stretch. Returns
/// what `lookup` returned.
template <typename Lookup>
auto run_until_given_up(LoopbackServer& server, base::runtime::ManualClock& clock,
                        std::chrono::nanoseconds step, Lookup lookup) {
  using Result = decltype(lookup());
  std::optional<Result> result;
  std::jthread looking([&] { result.emplace(lookup()); });
  if (server.wait_for_requests(1, std::chrono::seconds(10))) {
    for (int round = 0; round < 100 && !server.wait_for_peer_closes(1, std::chrono::milliseconds(100));
         ++round)
      clock.advance(step);
  }
  looking.join();
  return std::move(*result);
}

}  // namespace tolvar::testing
