#include "app/session_messages.h"

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-core/unanswered_calls.h"
#include "records/message.h"
#include "testing/conversation_parts.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace {

namespace app = tolvar::app;
namespace records = tolvar::records;
namespace wire = tolvar::testing;
using records::Message;
using records::Role;
using ::testing::ElementsAre;
using tolvar::testing::IsOk;

Message message(std::string id, Role role, std::vector<records::Part> parts) {
  return Message{.id = std::move(id), .role = role, .parts = std::move(parts)};
}
Message user(std::string id) {
  return message(id, Role::User, {wire::text("from " + id)});
}
Message asking(std::string id, std::string call) {
  return message(std::move(id), Role::Assistant, {wire::tool_call(std::move(call), "fs_read", "{}")});
}
Message result(std::string id, std::string call) {
  return message(std::move(id), Role::Tool,
                 {wire::tool_result(std::move(call), "fs_read", {wire::text("x")})});
}
Message answer(std::string id) {
  return message(std::move(id), Role::Assistant, {wire::text("done")});
}

std::vector<std::string> ids_of(const std::vector<Message>& messages) {
  std::vector<std::string> ids;
  for (const Message& each : messages)
    ids.push_back(each.id);
  return ids;
}

class SessionMessages : public tolvar::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    messages = std::make_unique<app::SessionMessages>(store);
    for (std::string* chat : {&first, &second}) {
      auto made = store->insert_session("chat");
      ASSERT_THAT(made, IsOk());
      *chat = made->id;
    }
  }

  std::expected<app::SessionMessages::Launched, std::string> begin(const std::string& chat,
                                                                   Message user_message) {
    return messages->begin_run(
        chat, user_message, [&] { return "new-" + std::to_string(++made); }, lost);
  }
  std::vector<std::string> stored_ids(const std::string& chat) {
    return ids_of(store->load_messages(chat).value());
  }

  std::unique_ptr<app::SessionMessages> messages;
  app::LostToolResults lost;
  std::string first;
  std::string second;
  int made = 0;
};

// A launch sends none of the other live runs of the chat, their user messages with them: their requests
// are being done. Each run's messages stay in one piece, and a run that has ended (or was let go before
// it ran) is sent whole.
TEST_F(SessionMessages, ALaunchLeavesTheOtherLiveRunsOut) {
  auto a = begin(first, user("uA"));
  ASSERT_THAT(a, IsOk());
  EXPECT_THAT(ids_of(a->history), ElementsAre("uA"));
  ASSERT_THAT(a->run.store(asking("aA", "cA")), IsOk());

  auto b = begin(first, user("uB"));
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(ids_of(b->history), ElementsAre("uB"));
  ASSERT_THAT(a->run.store(result("tA", "cA")), IsOk());
  ASSERT_THAT(b->run.store(answer("xB")), IsOk());
  ASSERT_THAT(a->run.store(answer("xA")), IsOk());
  EXPECT_THAT(stored_ids(first), ElementsAre("uA", "aA", "tA", "xA", "uB", "xB"));

  a->run.end();
  auto c = begin(first, user("uC"));
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(ids_of(c->history), ElementsAre("uA", "aA", "tA", "xA", "uC"));
  EXPECT_EQ(messages->live_runs_in(first), 2u);

  // Let go without running: what it stored is sent from now on.
  { const app::SessionMessages::LiveRun let_go = std::move(b->run); }
  c->run.end();
  EXPECT_EQ(messages->live_runs_in(first), 0u);
  auto d = begin(first, user("uD"));
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(ids_of(d->history), ElementsAre("uA", "aA", "tA", "xA", "uB", "xB", "uC", "uD"));
}

// A user message whose run ended before the model answered (a refused request, a killed program) goes
// with the next launch, and becomes its run's: a launch beside that run leaves it out, so no two models
// are handed its request.
TEST_F(SessionMessages, AMessageLeftWithoutAnAnswerGoesToOneRunOnly) {
  auto a = begin(first, user("uA"));
  ASSERT_THAT(a, IsOk());
  a->run.end();
  auto b = begin(first, user("uB"));
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(ids_of(b->history), ElementsAre("uA", "uB"));
  auto c = begin(first, user("uC"));
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(ids_of(c->history), ElementsAre("uC"));
  ASSERT_THAT(b->run.store(answer("xB")), IsOk());
  EXPECT_THAT(stored_ids(first), ElementsAre("uA", "uB", "xB", "uC"));
  b->run.end();
  auto d = begin(first, user("uD"));
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(ids_of(d->history), ElementsAre("uA", "uB", "xB", "uD"));
  ASSERT_THAT(c->run.store(answer("xC")), IsOk());
  EXPECT_THAT(stored_ids(first), ElementsAre("uA", "uB", "xB", "uC", "xC", "uD"));
}

// A live run's unanswered call is its own to answer; once the run has ended without storing the result,
// the next launch answers it in its place.
TEST_F(SessionMessages, OnlyAnEndedRunsUnansweredCallsAreAnswered) {
  auto a = begin(first, user("uA"));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(a->run.store(asking("aA", "cA")), IsOk());
  auto b = begin(first, user("uB"));
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(stored_ids(first), ElementsAre("uA", "aA", "uB"));
  a->run.end();
  b->run.end();
  auto c = begin(first, user("uC"));
  ASSERT_THAT(c, IsOk());
  EXPECT_THAT(ids_of(c->history), ElementsAre("uA", "aA", "new-1", "uB", "uC"));
  EXPECT_THAT(stored_ids(first), ElementsAre("uA", "aA", "new-1", "uB", "uC"));
}

// Each chat has its own lock. A launch that holds its chat's (here while it answers a call left without
// its result) keeps the other chats' launches and runs from waiting, and the launches of its own chat
// after it, which then leave its run out.
TEST_F(SessionMessages, AChatsLaunchHoldsUpOnlyItsOwnChat) {
  ASSERT_THAT(store->append_message(first, std::vector{user("u0"), asking("a0", "c0")}), IsOk());
  auto other = begin(second, user("uY"));
  ASSERT_THAT(other, IsOk());

  std::promise<void> answering;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Live until the end of the test.
  std::expected<app::SessionMessages::Launched, std::string> held = std::unexpected("not launched");
  std::thread holding([&] {
    held = messages->begin_run(
        first, user("uX1"),
        [&] {
          answering.set_value();
          released.wait();
          return std::string("answer-0");
        },
        lost);
  });
  answering.get_future().wait();

  std::promise<std::vector<std::string>> behind;
  std::thread behind_it([&] {
    auto launched = begin(first, user("uX2"));
    behind.set_value(launched ? ids_of(launched->history) : std::vector<std::string>{launched.error()});
  });
  std::promise<void> elsewhere;
  std::thread other_chat([&] {
    auto launched = begin(second, user("uZ"));
    EXPECT_THAT(launched, IsOk());
    EXPECT_THAT(other->run.store(answer("xY")), IsOk());
    elsewhere.set_value();
  });
  const bool other_went_on =
      elsewhere.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holding.join();
  behind_it.join();
  other_chat.join();
  EXPECT_THAT(held, IsOk());
  EXPECT_TRUE(other_went_on) << "the other chat waited for this chat's launch";
  EXPECT_THAT(behind.get_future().get(), ElementsAre("u0", "a0", "answer-0", "uX2"));
  EXPECT_THAT(stored_ids(first), ElementsAre("u0", "a0", "answer-0", "uX1", "uX2"));
  EXPECT_THAT(stored_ids(second), ElementsAre("uY", "xY", "uZ"));
}

// A deleted chat's live runs store nothing more, and nothing is launched in it.
TEST_F(SessionMessages, ADeletedChatStoresNothingMore) {
  auto a = begin(first, user("uA"));
  ASSERT_THAT(a, IsOk());
  EXPECT_FALSE(a->run.chat_deleted());
  ASSERT_THAT(messages->delete_chat(first), IsOk());
  EXPECT_TRUE(a->run.chat_deleted());
  EXPECT_EQ(a->run.store(answer("xA")), std::unexpected(std::string(app::SessionMessages::kChatDeleted)));
  EXPECT_EQ(begin(first, user("uB")).error(), app::SessionMessages::kChatDeleted);
  EXPECT_THAT(store->load_messages(first).value(), ::testing::IsEmpty());
  EXPECT_THAT(messages->delete_chat("no-such-chat"), IsOk());
}

}  // namespace
