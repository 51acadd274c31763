#include "app/host/admission/connection_table.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::app::host::ConnectionId;
using tolvar::app::host::ConnectionTable;

const ConnectionTable::Instant kStart{};

ConnectionTable::Instant at(int ms) {
  return kStart + milliseconds(ms);
}

/// One connection of a scenario: accepted at `accepted` ms, then busy, or idle again from `idle_again`.
struct Connection {
  int accepted;
  enum class Now { Idle, Busy, IdleAgain } now = Now::Idle;
  int idle_again = 0;
};

std::vector<ConnectionId> fill(ConnectionTable& table, const std::vector<Connection>& connections) {
  std::vector<ConnectionId> ids;
  for (const Connection& c : connections) {
    ids.push_back(table.add(at(c.accepted)));
    if (c.now != Connection::Now::Idle) table.set_busy(ids.back());
    if (c.now == Connection::Now::IdleAgain) table.set_idle(ids.back(), at(c.idle_again));
  }
  return ids;
}

TEST(ConnectionTable, AFullTableGivesUpItsLongestIdleConnectionAndNeverABusyOne) {
  using Now = Connection::Now;
  struct Case {
    std::string name;
    std::size_t capacity;
    std::vector<Connection> connections;
    bool full;
    /// Index into `connections` of the one to drop for room; -1 for none.
    int drop;
  };
  const Case cases[] = {
      {"room left", 3, {{0}, {1}}, false, 0},
      {"the oldest idle one", 3, {{0}, {1, Now::Busy}, {2}}, true, 0},
      {"busy ones are skipped however old", 3, {{0, Now::Busy}, {1, Now::Busy}, {2}}, true, 2},
      {"an answered call is idle from its answer", 3, {{0, Now::IdleAgain, 9}, {5}, {6}}, true, 1},
      {"all busy: the new one is refused", 2, {{0, Now::Busy}, {1, Now::Busy}}, true, -1},
      {"over capacity still names the longest idle", 2, {{4}, {3}, {5}}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(c.capacity, milliseconds(100), milliseconds(0));
    const std::vector<ConnectionId> ids = fill(table, c.connections);
    EXPECT_EQ(table.full(), c.full);
    if (c.drop < 0)
      EXPECT_EQ(table.longest_idle(at(50)), std::nullopt);
    else
      EXPECT_EQ(table.longest_idle(at(50)), ids[static_cast<std::size_t>(c.drop)]);
  }
}

// A flood of new connections must not push out one that was accepted a moment ago and whose request
// is still on its way, nor one whose answer just went out.
TEST(ConnectionTable, NoConnectionMakesRoomBeforeItHadItsChance) {
  using Now = Connection::Now;
  struct Case {
    std::string name;
    std::vector<Connection> connections;
    int now;
    /// Index into `connections` of the one to drop for room; -1 for none.
    int drop;
  };
  const Case cases[] = {
      {"all accepted within the grace", {{0}, {3}, {5}}, 9, -1},
      {"the one past its grace, though newer ones came", {{0}, {3}, {5}}, 10, 0},
      {"exactly at the grace", {{2}, {4}}, 12, 0},
      {"answered within the grace", {{0, Now::IdleAgain, 5}, {1, Now::Busy}}, 14, -1},
      {"answered past the grace", {{0, Now::IdleAgain, 5}, {1, Now::Busy}}, 15, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(2, milliseconds(100), milliseconds(10));
    const std::vector<ConnectionId> ids = fill(table, c.connections);
    if (c.drop < 0)
      EXPECT_EQ(table.longest_idle(at(c.now)), std::nullopt);
    else
      EXPECT_EQ(table.longest_idle(at(c.now)), ids[static_cast<std::size_t>(c.drop)]);
  }
}

TEST(ConnectionTable, IdleConnectionsExpireAtTheLimitOldestFirst) {
  using Now = Connection::Now;
  ConnectionTable table(8, milliseconds(10), milliseconds(0));
  const std::vector<ConnectionId> ids =
      fill(table, {{0}, {0, Now::Busy}, {5}, {1, Now::IdleAgain, 3}, {2, Now::IdleAgain, 12}});
  EXPECT_THAT(table.expired(at(9)), IsEmpty());
  EXPECT_THAT(table.expired(at(10)), ElementsAre(ids[0]));
  EXPECT_THAT(table.expired(at(15)), ElementsAre(ids[0], ids[3], ids[2]));
  EXPECT_THAT(table.expired(at(1000)), ElementsAre(ids[0], ids[3], ids[2], ids[4]));
}

// A reader taking a long answer slowly: the bridge wrote 3.6 MB into the socket at once and writes nothing
// more until a third of it has drained, which at 100 KB/s takes 12 s. The reader is not idle while what
// waits for it shrinks, and is cut the idle limit after it stopped taking; what the bridge writes meanwhile
// (the queue grows) is no taking, and a connection that waits for its answer stays busy whatever its queue.
TEST(ConnectionTable, IdlenessCountsFromWhatTheReaderTakes) {
  using Now = Connection::Now;
  ConnectionTable table(8, milliseconds(10'000), milliseconds(0));
  const std::vector<ConnectionId> ids = fill(table, {{0, Now::IdleAgain, 0}, {0, Now::Busy}, {0}});
  const ConnectionId reader = ids[0];
  const ConnectionId waiting = ids[1];
  const ConnectionId stalled = ids[2];
  table.queued(stalled, 3'600'000, at(0));
  // A look a second: the reader takes 100 KB between looks for 20 s, then nothing.
  std::size_t queued = 3'600'000;
  for (int second = 0; second <= 40; ++second) {
    SCOPED_TRACE(second);
    if (second > 0 && second <= 20) queued -= 100'000;
    table.queued(reader, queued, at(second * 1000));
    table.queued(waiting, 1000 - static_cast<std::size_t>(second), at(second * 1000));
    table.queued(stalled, 3'600'000, at(second * 1000));
    std::vector<ConnectionId> expired;
    if (second >= 10) expired.push_back(stalled);
    if (second >= 30) expired.push_back(reader);
    EXPECT_EQ(table.expired(at(second * 1000)), expired);
  }
  // More written and then taken.
  table.set_idle(reader, at(50'000));
  table.queued(reader, queued + 500'000, at(55'000));
  EXPECT_THAT(table.expired(at(60'000)), ElementsAre(stalled, reader));
  table.queued(reader, queued + 400'000, at(61'000));
  EXPECT_THAT(table.expired(at(70'000)), ElementsAre(stalled));
}

TEST(ConnectionTable, RemovingMakesRoomAndUnknownIdsChangeNothing) {
  ConnectionTable table(2, milliseconds(10), milliseconds(0));
  const ConnectionId first = table.add(at(0));
  const ConnectionId second = table.add(at(1));
  table.set_busy(second);
  table.remove(second + 100);
  table.set_busy(second + 100);
  table.set_idle(second + 100, at(0));
  table.queued(second + 100, 0, at(0));
  EXPECT_EQ(table.size(), 2U);
  EXPECT_TRUE(table.full());
  EXPECT_EQ(table.longest_idle(at(5)), first);
  table.remove(first);
  EXPECT_FALSE(table.full());
  EXPECT_EQ(table.longest_idle(at(5)), std::nullopt);
  EXPECT_THAT(table.expired(at(1000)), IsEmpty());

  // A lowered capacity keeps every connection; the table is full until the caller has cut the surplus.
  table.add(at(2));
  table.set_capacity(1);
  EXPECT_EQ(table.size(), 2U);
  EXPECT_TRUE(table.full());
}

}  // namespace
