#include "approvals/approval_broker.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "approvals/estop_latch.h"
#include "base/json/json.h"
#include "base/runtime/cancel.h"

namespace tolvar::records {
// Lets failures show the answer as its JSON form.
void PrintTo(const ApprovalResponse& response, std::ostream* out) {
  *out << base::json::to_json(response);
}
}  // namespace tolvar::records

namespace {

namespace ar = tolvar::records::approval_response;
using tolvar::approvals::ApprovalBroker;
using tolvar::approvals::new_approval_broker;
using tolvar::records::ApprovalRequest;
using tolvar::records::ApprovalResponse;

constexpr auto kHangLimit = std::chrono::seconds(10);

ApprovalRequest request(std::string id, bool session = true, bool always = true, bool run = true) {
  ApprovalRequest r;
  r.id = std::move(id);
  r.run_id = "run-1";
  r.tool = "shell_exec";
  r.risk = tolvar::records::PermissionClass::Execute;
  r.summary = "ls";
  r.reason = "execute action";
  r.detail = tolvar::records::approval_detail::Command{"ls"};
  r.session_grant_allowed = session;
  r.always_allow_allowed = always;
  r.run_grant_allowed = run;
  return r;
}

ApprovalResponse deny_response(std::optional<std::string> feedback = std::nullopt) {
  return ar::Deny{std::move(feedback)};
}

// Counts the announcements and lets a test wait for the n-th one.
class Announcements {
 public:
  tolvar::approvals::ApprovalNotifier notifier() {
    return [this](const ApprovalRequest& r) {
      {
        std::lock_guard lock(m_mutex);
        m_ids.push_back(r.id);
      }
      m_changed.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kHangLimit, [&] { return m_ids.size() >= count; });
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(m_mutex);
    return m_ids;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_ids;
};

std::future<ApprovalResponse> ask_async(ApprovalBroker& broker, ApprovalRequest r,
                                        std::stop_token token = {}) {
  return std::async(std::launch::async,
                    [&broker, r = std::move(r), token] { return broker.request_approval(r, token); });
}

ApprovalResponse get(std::future<ApprovalResponse>& answer) {
  if (answer.wait_for(kHangLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the wait did not end";
    return deny_response("hung");
  }
  return answer.get();
}

// Answers from inside the notifier: the request is stored before the front end hears of it, so an
// answer that comes at once always finds it. The table shows the narrowing to the request's flags.
TEST(ApprovalBroker, AnswersReachTheRunNarrowedToWhatTheRequestAllows) {
  struct Case {
    std::string name;
    ApprovalRequest request;
    ApprovalResponse answer;
    ApprovalResponse received;
  };
  const Case cases[] = {
      {"approve_once", request("a"), ar::ApproveOnce{}, ar::ApproveOnce{}},
      {"approve_session allowed", request("a"), ar::ApproveSession{}, ar::ApproveSession{}},
      {"approve_session refused", request("a", false, true, true), ar::ApproveSession{}, ar::ApproveOnce{}},
      {"approve_run allowed", request("a"), ar::ApproveRun{}, ar::ApproveRun{}},
      {"approve_run refused", request("a", true, true, false), ar::ApproveRun{}, ar::ApproveOnce{}},
      {"approve_always allowed", request("a"), ar::ApproveAlways{}, ar::ApproveAlways{}},
      {"approve_always refused", request("a", true, false, true), ar::ApproveAlways{}, ar::ApproveOnce{}},
      {"other flags do not matter", request("a", false, false, true), ar::ApproveRun{}, ar::ApproveRun{}},
      {"deny with feedback", request("a", false, false, false), deny_response("not that folder"),
       deny_response("not that folder")},
      {"deny without feedback", request("a"), deny_response(), deny_response()},
      {"deny with empty feedback", request("a"), deny_response(""), deny_response("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int notified = 0;
    std::optional<bool> resolved;
    std::shared_ptr<ApprovalBroker> broker;
    broker = new_approval_broker([&](const ApprovalRequest& r) {
      ++notified;
      EXPECT_EQ(r, c.request);
      EXPECT_EQ(broker->pending_count(), 1u);
      resolved = broker->resolve_approval(r.id, c.answer);
    });
    EXPECT_EQ(broker->request_approval(c.request, {}), c.received);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(resolved, true);
    EXPECT_EQ(broker->pending_count(), 0u);
    EXPECT_FALSE(broker->resolve_approval(c.request.id, ar::ApproveOnce{}));  // answered already
  }
}

TEST(ApprovalBroker, UnknownIdIsRefused) {
  auto broker = new_approval_broker({});
  EXPECT_FALSE(broker->resolve_approval("nope", ar::ApproveOnce{}));
  broker->deny_all_pending("emergency stop");  // nothing open: nothing happens
  EXPECT_EQ(broker->pending_count(), 0u);
}

TEST(ApprovalBroker, OnlyTheFirstOfTwoAnswersCounts) {
  Announcements announced;
  auto broker = new_approval_broker(announced.notifier());
  auto answer = ask_async(*broker, request("x"));
  ASSERT_TRUE(announced.wait_for(1));
  EXPECT_TRUE(broker->resolve_approval("x", deny_response("first")));
  EXPECT_FALSE(broker->resolve_approval("x", ar::ApproveOnce{}));
  EXPECT_EQ(get(answer), deny_response("first"));
}

TEST(ApprovalBroker, CancellingTheRunDeniesWithRunStopped) {
  Announcements announced;
  auto broker = new_approval_broker(announced.notifier());
  std::stop_source run;
  auto answer = ask_async(*broker, request("x"), run.get_token());
  ASSERT_TRUE(announced.wait_for(1));
  EXPECT_EQ(broker->pending_count(), 1u);
  run.request_stop();
  EXPECT_EQ(get(answer), deny_response("run stopped"));
  EXPECT_EQ(broker->pending_count(), 0u);
  EXPECT_FALSE(broker->resolve_approval("x", ar::ApproveOnce{}));
}

TEST(ApprovalBroker, AStoppedRunIsStillAnnouncedAndDeniedAtOnce) {
  Announcements announced;
  auto broker = new_approval_broker(announced.notifier());
  std::stop_source run;
  run.request_stop();
  EXPECT_EQ(broker->request_approval(request("x"), run.get_token()), deny_response("run stopped"));
  EXPECT_THAT(announced.ids(), testing::ElementsAre("x"));
  EXPECT_EQ(broker->pending_count(), 0u);
}

TEST(ApprovalBroker, DenyAllPendingAnswersEveryOpenQuestion) {
  Announcements announced;
  auto broker = new_approval_broker(announced.notifier());
  auto first = ask_async(*broker, request("a"));
  auto second = ask_async(*broker, request("b"));
  ASSERT_TRUE(announced.wait_for(2));
  EXPECT_EQ(broker->pending_count(), 2u);
  broker->deny_all_pending("emergency stop");
  EXPECT_EQ(broker->pending_count(), 0u);
  EXPECT_EQ(get(first), deny_response("emergency stop"));
  EXPECT_EQ(get(second), deny_response("emergency stop"));
  EXPECT_FALSE(broker->resolve_approval("a", ar::ApproveOnce{}));
}

// The emergency stop as the shell engages it: latch (which cancels the runs linked to its token), then
// drain. Either denial may reach the run; either way it is a denial and nothing stays pending.
TEST(ApprovalBroker, EmergencyStopEndsAWaitWithADenial) {
  Announcements announced;
  auto broker = new_approval_broker(announced.notifier());
  auto latch = tolvar::approvals::new_estop_latch();
  std::stop_source run_own;
  tolvar::base::runtime::LinkedStopSource run(run_own.get_token(), latch->current_run_token());
  auto answer = ask_async(*broker, request("x"), run.token());
  ASSERT_TRUE(announced.wait_for(1));
  latch->latch_estop();
  broker->deny_all_pending("emergency stop");
  EXPECT_THAT(get(answer), testing::AnyOf(deny_response("run stopped"), deny_response("emergency stop")));
  EXPECT_EQ(broker->pending_count(), 0u);
}

// Ids are unique in practice; should one come twice, the newer request takes the entry, the older wait
// ends with a plain denial, and its end leaves the newer entry in place so that it can still be answered.
TEST(ApprovalBroker, ARepeatedIdReplacesTheOlderRequest) {
  Announcements announced;
  auto broker = new_approval_broker(announced.notifier());
  auto older = ask_async(*broker, request("x"));
  ASSERT_TRUE(announced.wait_for(1));
  auto newer = ask_async(*broker, request("x"));
  ASSERT_TRUE(announced.wait_for(2));
  EXPECT_EQ(get(older), deny_response());
  EXPECT_EQ(broker->pending_count(), 1u);
  EXPECT_TRUE(broker->resolve_approval("x", ar::ApproveRun{}));
  EXPECT_EQ(get(newer), ApprovalResponse(ar::ApproveRun{}));
  EXPECT_EQ(broker->pending_count(), 0u);
}

TEST(ApprovalBroker, AFailingNotifierLeavesTheRequestWaiting) {
  std::atomic<bool> called{false};
  auto broker = new_approval_broker([&](const ApprovalRequest&) {
    called = true;
    throw std::runtime_error("no window");
  });
  auto answer = ask_async(*broker, request("x"));
  // The entry is stored before the notifier runs; wait until the notifier has failed, then answer.
  for (int i = 0; i < 10000 && !called; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(broker->resolve_approval("x", ar::ApproveOnce{}));
  EXPECT_EQ(get(answer), ApprovalResponse(ar::ApproveOnce{}));
}

// A thousand rounds in which one run asks and any mix of an answer, a cancellation of the run and an
// emergency-stop drain race each other once the question is announced. Every round ends with the run
// holding one of the answers that acted, and with no entry left behind.
TEST(ApprovalBrokerConcurrency, RequestAnswerDrainAndCancelRace) {
  constexpr int kRounds = 1000;
  enum Helper { kAnswer, kCancel, kDrain };
  // Which helpers act in a round: every non-empty combination, in turn.
  auto acts = [](int round, Helper helper) { return (((round % 7) + 1) >> helper) & 1; };
  auto answer_of = [](int round) -> ApprovalResponse {
    switch (round % 5) {
      case 0:
        return ar::ApproveOnce{};
      case 1:
        return ar::ApproveSession{};
      case 2:
        return ar::ApproveRun{};
      case 3:
        return ar::ApproveAlways{};
      default:
        return deny_response("no " + std::to_string(round));
    }
  };
  auto request_of = [](int round) {
    const int flags = round / 35;  // independent of the two cycles above
    ApprovalRequest r = request("req-" + std::to_string(round), flags & 1, flags & 2, flags & 4);
    r.step = static_cast<std::uint32_t>(round);
    return r;
  };

  std::atomic<int> announced{-1};
  auto broker = new_approval_broker([&](const ApprovalRequest& r) {
    announced.store(static_cast<int>(r.step));
    announced.notify_all();
  });
  auto wait_announced = [&](int round) {
    for (int seen = announced.load(); seen < round; seen = announced.load())
      announced.wait(seen);
  };

  std::vector<std::stop_source> runs(kRounds);
  std::vector<std::optional<ApprovalResponse>> received(kRounds);
  std::vector<std::size_t> pending_after(kRounds);
  std::vector<char> resolved(kRounds, 0);
  std::barrier sync(4);

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      sync.arrive_and_wait();
      received[r] = broker->request_approval(request_of(r), runs[r].get_token());
      pending_after[r] = broker->pending_count();
      sync.arrive_and_wait();
    }
  });
  auto helper = [&](Helper kind) {
    return std::thread([&, kind] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        if (acts(r, kind)) {
          wait_announced(r);
          if (kind == kAnswer) resolved[r] = broker->resolve_approval(request_of(r).id, answer_of(r));
          if (kind == kCancel) runs[r].request_stop();
          if (kind == kDrain) broker->deny_all_pending("emergency stop");
        }
        sync.arrive_and_wait();
      }
    });
  };
  threads.push_back(helper(kAnswer));
  threads.push_back(helper(kCancel));
  threads.push_back(helper(kDrain));
  for (std::thread& thread : threads)
    thread.join();

  EXPECT_EQ(broker->pending_count(), 0u);
  int wrong = 0;
  for (int r = 0; r < kRounds && wrong < 5; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const ApprovalRequest asked = request_of(r);
    const ApprovalResponse answered = tolvar::approvals::narrow_response(asked, answer_of(r));
    std::vector<ApprovalResponse> possible;
    if (acts(r, kAnswer)) possible.push_back(answered);
    if (acts(r, kCancel)) possible.push_back(deny_response("run stopped"));
    if (acts(r, kDrain)) possible.push_back(deny_response("emergency stop"));
    ASSERT_TRUE(received[r].has_value());
    const ApprovalResponse& got = *received[r];
    bool ok = std::find(possible.begin(), possible.end(), got) != possible.end();
    ok = ok && pending_after[r] == 0;
    // An answer that was taken reaches the run, unless a cancellation won at the same moment.
    if (resolved[r])
      ok = ok && (got == answered || (acts(r, kCancel) && got == deny_response("run stopped")));
    // Alone, each helper decides the round.
    if (possible.size() == 1) ok = ok && got == possible[0] && (!acts(r, kAnswer) || resolved[r]);
    EXPECT_TRUE(ok) << "got " << tolvar::base::json::to_json(got) << ", resolved " << int(resolved[r])
                    << ", pending after " << pending_after[r];
    if (!ok) ++wrong;
  }
}

// Several runs ask at once while one front end answers each announcement and now and then an emergency
// stop drains everything; some runs are already stopped when they ask. Every wait ends, with an answer
// that can have come from one of those, and nothing stays pending.
TEST(ApprovalBrokerConcurrency, ManyRunsAskAtOnce) {
  constexpr int kRuns = 6;
  constexpr int kRequestsPerRun = 60;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool done = false;
  auto broker = new_approval_broker([&](const ApprovalRequest& r) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(r.id);
    }
    changed.notify_one();
  });

  std::thread front_end([&] {
    for (int handled = 0;; ++handled) {
      std::string id;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        id = std::move(queue.front());
        queue.pop_front();
      }
      if (handled % 9 == 8)
        broker->deny_all_pending("emergency stop");
      else
        (void)broker->resolve_approval(id, ar::ApproveOnce{});
    }
  });

  std::atomic<int> wrong{0};
  std::vector<std::thread> runs;
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([&, run] {
      for (int i = 0; i < kRequestsPerRun; ++i) {
        std::stop_source token;
        const bool stopped = i % 5 == 0;
        if (stopped) token.request_stop();
        const ApprovalResponse got = broker->request_approval(
            request("run" + std::to_string(run) + "-" + std::to_string(i)), token.get_token());
        const bool expected = got == ApprovalResponse(ar::ApproveOnce{}) ||
                              got == deny_response("emergency stop") ||
                              (stopped && got == deny_response("run stopped"));
        if (!expected) ++wrong;
      }
    });
  }
  for (std::thread& thread : runs)
    thread.join();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_one();
  front_end.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(broker->pending_count(), 0u);
}

}  // namespace

namespace {

// The run announces its question from `on_stored`; a front end that answers the moment the
// announcement reaches it must find the request already waiting for that answer.
TEST(ApprovalBrokerAnnouncement, AnAnswerGivenAsTheQuestionIsAnnouncedIsTaken) {
  auto broker = new_approval_broker({});
  bool taken = false;
  const ApprovalResponse answer = broker->request_approval(
      request("a-1"), std::stop_token{}, [&] { taken = broker->resolve_approval("a-1", ar::ApproveOnce{}); });
  EXPECT_TRUE(taken);
  EXPECT_EQ(answer, ApprovalResponse(ar::ApproveOnce{}));
  EXPECT_EQ(broker->pending_count(), 0u);
}

}  // namespace
