// Many threads on one store: the one mutex keeps every operation whole, so concurrent appends to one
// session get disjoint, increasing sequence numbers and nothing is lost. Runs under ThreadSanitizer.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/local_store.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
namespace part = tolvar::records::part;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::Role;
using tolvar::testing::StoreFixture;

namespace {

class ConcurrentStoreTest : public StoreFixture {};

// Six writers make 25 calls of two messages each, so 6 * 25 * 2 = 300 rows must end up in one
// session while reads, usage events and tool calls compete for the store.
TEST_F(ConcurrentStoreTest, ConcurrentAppendsInterleaveWholeCalls) {
  constexpr int kWriters = 6;
  constexpr int kCallsEach = 25;  // two messages per call
  auto session = store->insert_session("busy");
  ASSERT_TRUE(session);
  // The threads only count failures and the check comes once after the joins; an ASSERT inside a
  // thread's lambda would leave that lambda, not the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop goes on changing it while the
    // thread runs; everything else is shared by reference and outlives the threads, which are
    // joined below.
    threads.emplace_back([&, w] {
      for (int k = 0; k < kCallsEach; ++k) {
        std::string base = "w" + std::to_string(w) + "-" + std::to_string(k);
        std::vector<Message> pair = {
            Message{.id = base + "a", .role = Role::User, .parts = {Part(part::Text{base})}},
            Message{.id = base + "b", .role = Role::Assistant, .parts = {Part(part::Text{base})}}};
        if (!store->append_message(session->id, pair)) ++failures;
      }
    });
  }
  // Readers and other writers meanwhile.
  threads.emplace_back([&] {
    for (int k = 0; k < 50; ++k) {
      if (!store->load_messages(session->id)) ++failures;
      if (!store->query_sessions()) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int k = 0; k < 50; ++k) {
      // The ids u0 to u49 are distinct, so each insert is a row of its own and the total of calls
      // must be 50.
      storage::UsageEvent event{.id = "u" + std::to_string(k), .session_id = session->id, .run_id = "r"};
      if (!store->insert_usage_event(event)) ++failures;
      if (!store->query_usage_totals(storage::UsageFilter{.run_id = "r"})) ++failures;
      // This call returns no result, so a lost row shows only in the counts below. The id "c" is
      // reused on purpose: the rows become "c", "c#1" and so on to "c#49".
      store->record(
          storage::ToolCallRecord{.id = "c", .session_id = session->id, .run_id = "r", .tool = "t"});
    }
  });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);

  auto loaded = store->load_messages(session->id);
  ASSERT_TRUE(loaded);
  // Stops the test on a wrong size: the pair loop reads k + 1, which an odd count would take past
  // the end.
  ASSERT_EQ(loaded->size(), static_cast<std::size_t>(kWriters * kCallsEach * 2));
  // The two messages of one call stand next to each other, in order.
  for (std::size_t k = 0; k < loaded->size(); k += 2) {
    const std::string& first = (*loaded)[k].id;
    EXPECT_EQ(first.back(), 'a');
    // Swaps the suffix to get the partner's id: after "w2-7a" must come "w2-7b".
    EXPECT_EQ((*loaded)[k + 1].id, first.substr(0, first.size() - 1) + "b");
  }
  // 300 distinct numbers between 1 and 300 leave no room for a gap or a duplicate.
  EXPECT_EQ(raw->value("SELECT COUNT(DISTINCT seq) || ' ' || MIN(seq) || ' ' || MAX(seq) FROM messages"),
            "300 1 300");
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM tool_calls"), "50");
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM audit_log"), "50");
  auto totals = store->query_usage_totals({});
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->calls, 50u);
}

}  // namespace
