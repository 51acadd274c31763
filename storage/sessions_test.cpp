// Sessions and messages.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/json.h"
#include "records/message.h"
#include "storage/local_store.h"
#include "storage/stored_json.h"
#include "testing/matchers.h"
#include "testing/test_database.h"

namespace storage = tolvar::storage;
namespace part = tolvar::records::part;
using ::testing::ElementsAre;
using tolvar::base::time::UtcInstant;
using tolvar::records::Message;
using tolvar::records::Part;
using tolvar::records::Role;
using tolvar::records::SessionSummary;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::Rows;
using tolvar::testing::StoreFixture;
using namespace std::chrono_literals;

namespace {

// Runs the session and message methods of LocalStore against a real SQLite database. The tests
// call `store` and then look at, damage or lock the same database with plain SQL through `raw`, so
// stored columns are checked apart from the code that wrote them. Time comes from the fixture's
// `clock`, which stands still until a test advances it, so timestamps can be compared as exact
// texts. Most tests use the helpers of SessionsTest; WriteAheadLogTest adds some that watch the
// size of SQLite's log file while a read is held open.
Message text_message(std::string id, std::string text) {
  return Message{.id = std::move(id), .role = Role::User, .parts = {Part(part::Text{std::move(text)})}};
}

// Keeps the order of the input, so a test can check the order of a history without comparing whole
// messages.
std::vector<std::string> ids_of(const std::vector<Message>& messages) {
  std::vector<std::string> ids;
  for (const Message& m : messages)
    ids.push_back(m.id);
  return ids;
}

class SessionsTest : public StoreFixture {
 protected:
  // A failed insert is recorded and gives an empty id, so the test goes on and its later checks
  // fail too.
  std::string new_session(std::string_view title = "chat") {
    auto session = store->insert_session(title);
    EXPECT_TRUE(session);
    return session ? session->id : std::string();
  }
  // ASSERT_TRUE returns from this helper only: after a failed append the calling test still runs
  // its next lines.
  void append(const std::string& session, std::vector<Message> messages) {
    auto appended = store->append_message(session, messages);
    ASSERT_TRUE(appended) << appended.error().text();
  }
  // The ids in the order query_sessions gives them; a failed query is recorded and gives an empty
  // list.
  std::vector<std::string> session_ids() {
    std::vector<std::string> ids;
    auto sessions = store->query_sessions();
    EXPECT_TRUE(sessions);
    if (sessions)
      for (const SessionSummary& s : *sessions)
        ids.push_back(s.id);
    return ids;
  }
  // `session` is pasted into the SQL unescaped, which works for the ids the store makes. Rows hold
  // each value as text, so a sequence number is compared as "1", not 1.
  Rows seqs(const std::string& session) {
    return raw->query("SELECT id, seq FROM messages WHERE session_id = '" + session + "' ORDER BY seq");
  }
};

TEST_F(SessionsTest, InsertSessionStoresOneTimeInBothColumns) {
  // The extra 100 ns need all nine fraction digits: a stored time cut to milli- or microseconds
  // would not read back equal.
  clock.advance(1500ms + 100ns);
  auto session = store->insert_session("  Title as given ");
  ASSERT_TRUE(session);
  const UtcInstant expected = tolvar::base::runtime::ManualClock::kDefaultUtcStart + 1500ms + 100ns;
  // The fixture's ids are predictable, and this is the first one taken. insert_session draws one
  // id per call, so drawing another before it would change the number here.
  EXPECT_EQ(*session, (SessionSummary{.id = "00000000-0000-4000-8000-000000000001",
                                      .title = "  Title as given ",
                                      .created_at = expected,
                                      .updated_at = expected}));
  EXPECT_EQ(raw->query("SELECT id, title, created_at, updated_at FROM sessions"),
            (Rows{{"00000000-0000-4000-8000-000000000001", "  Title as given ",
                   "2025-01-01T00:00:01.500000100+00:00", "2025-01-01T00:00:01.500000100+00:00"}}));
  // The listed session equals the created one: the stored text keeps every digit.
  EXPECT_THAT(store->query_sessions(), IsOkAndHolds(std::vector{*session}));
}

TEST_F(SessionsTest, ListsTheMostRecentlyUpdatedFirst) {
  EXPECT_THAT(store->query_sessions(), IsOkAndHolds(std::vector<SessionSummary>{}));
  std::string older = new_session("older");
  // The two update times must differ. The list is sorted by their text alone with a sort that is
  // not stable, so equal times would leave the order open.
  clock.advance(1s);
  std::string newer = new_session("newer");
  EXPECT_EQ(session_ids(), (std::vector{newer, older}));
  clock.advance(1s);
  // Appending sets the session's update time, here to two seconds after the start against one
  // second for `newer`, so the older session moves to the front.
  append(older, {text_message("m1", "hi")});
  EXPECT_EQ(session_ids(), (std::vector{older, newer}));
}

TEST_F(SessionsTest, ReadsSessionTimesStrictlyWithTheEpochAsFallback) {
  struct Case {
    std::string_view stored;
    UtcInstant read;
  };
  const UtcInstant jan1 = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  // An offset is subtracted: 10:00 at +02:00 is 08:00 UTC. Small `t` and `z` and a space between
  // date and time are accepted, and a tenth fraction digit is cut off, leaving 123456789 ns. A
  // time without an offset, with a zone name or with an offset of 24 hours is not accepted and
  // reads as the epoch.
  const Case cases[] = {
      {"2026-01-01T10:00:00+02:00", jan1 + 8h},
      {"2026-01-01t10:00:00.5z", jan1 + 10h + 500ms},
      {"2026-01-01 10:00:00.1234567891Z", jan1 + 10h + 123456789ns},
      {"not a time", UtcInstant{}},
      {"2026-01-01T10:00:00", UtcInstant{}},
      {"2026-01-01T10:00:00 UTC", UtcInstant{}},
      {"2026-01-01T10:00:00+24:00", UtcInstant{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Every case stores the same primary key 's', so the row of the case before must go first.
    raw->query("DELETE FROM sessions");
    raw->query("INSERT INTO sessions VALUES ('s', 't', '2026-01-01T00:00:00+00:00', '" +
               std::string(c.stored) + "')");
    auto sessions = store->query_sessions();
    ASSERT_TRUE(sessions) << sessions.error().text();
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ((*sessions)[0].updated_at, c.read);
    // The two times are read separately: an update time that falls back to the epoch leaves the
    // creation time as stored.
    EXPECT_EQ((*sessions)[0].created_at, jan1);
  }
}

TEST_F(SessionsTest, AnUnreadableTimeKeepsItsPlaceInTextOrder) {
  raw->query(
      "INSERT INTO sessions VALUES ('a', 't', 'x', '2026-01-01T00:00:00+00:00');"
      "INSERT INTO sessions VALUES ('b', 't', 'x', 'zzz');");
  auto sessions = store->query_sessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  // 'zzz' comes after '2026...' in byte order, so b is listed first although its time reads as the
  // epoch; sorting by the parsed times would put it last. Both its times are unreadable and equal
  // the default ones of a SessionSummary.
  EXPECT_EQ((*sessions)[0], (SessionSummary{.id = "b", .title = "t"}));
  EXPECT_EQ((*sessions)[1].id, "a");
}

TEST_F(SessionsTest, AColumnThatIsNotTextFailsTheList) {
  raw->query("INSERT INTO sessions VALUES ('a', 't', 'x', 'y')");
  // A blob is what it takes to get a value that is not text into this column: SQLite turns a
  // number stored in a TEXT column into text but keeps a blob as it is.
  raw->query("UPDATE sessions SET title = x'41'");
  auto sessions = store->query_sessions();
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().text(), "sqlite: Invalid column type Blob at index: 1, name: title");
}

TEST_F(SessionsTest, AppendNumbersMessagesAfterTheLargestSequence) {
  std::string session = new_session();
  append(session, {text_message("m1", "a")});
  EXPECT_EQ(seqs(session), (Rows{{"m1", "1"}}));

  // Leaves a single message numbered 5, so numbering by the count of messages would give 2 and
  // only numbering by the largest gives 6.
  raw->query("UPDATE messages SET seq = 5");
  clock.advance(1s);
  append(session, {text_message("m6", "b"), text_message("m7", "c")});
  EXPECT_EQ(seqs(session), (Rows{{"m1", "5"}, {"m6", "6"}, {"m7", "7"}}));
  // One clock reading for the whole call: both rows and the session's update time.
  EXPECT_EQ(raw->query("SELECT DISTINCT created_at FROM messages WHERE seq > 5"),
            (Rows{{"2025-01-01T00:00:01+00:00"}}));
  EXPECT_EQ(raw->value("SELECT updated_at FROM sessions"), "2025-01-01T00:00:01+00:00");
  EXPECT_EQ(raw->value("SELECT role FROM messages WHERE id = 'm6'"), "user");
}

TEST_F(SessionsTest, AnExistingMessageKeepsItsPlaceAndOnlyItsJsonChanges) {
  std::string session = new_session();
  append(session, {text_message("m1", "a"), text_message("m2", "b"), text_message("m3", "c")});
  Message replaced = text_message("m2", "changed");
  // The role is changed too, to show which copy of it follows: the one inside the JSON does, the
  // role column does not.
  replaced.role = Role::Assistant;
  clock.advance(1s);
  // The existing message uses up the number 4; the new one gets 5.
  append(session, {replaced, text_message("m5", "e")});
  EXPECT_EQ(seqs(session), (Rows{{"m1", "1"}, {"m2", "2"}, {"m3", "3"}, {"m5", "5"}}));
  // The row keeps its first role and creation time. load_messages builds the message from the JSON
  // alone, so the loaded one is still equal to `replaced` below.
  EXPECT_EQ(raw->query("SELECT role, created_at FROM messages WHERE id = 'm2'"),
            (Rows{{"user", "2025-01-01T00:00:00+00:00"}}));
  auto loaded = store->load_messages(session);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(ids_of(*loaded), ElementsAre("m1", "m2", "m3", "m5"));
  EXPECT_EQ((*loaded)[1], replaced);

  // The largest number in the session is now 5, so the next is 6; the gap at 4 is not filled.
  append(session, {text_message("m6", "f")});
  EXPECT_EQ(raw->value("SELECT seq FROM messages WHERE id = 'm6'"), "6");
}

TEST_F(SessionsTest, AMessageStoredInAnotherSessionIsChangedThere) {
  std::string a = new_session("a");
  std::string b = new_session("b");
  append(a, {text_message("m1", "in a")});
  clock.advance(1s);
  // Message ids are unique over all sessions, not within one. The upsert therefore meets the row
  // in session a and changes its JSON there, and b gains no message.
  append(b, {text_message("m1", "changed from b")});
  EXPECT_THAT(store->load_messages(a), IsOkAndHolds(std::vector{text_message("m1", "changed from b")}));
  EXPECT_THAT(store->load_messages(b), IsOkAndHolds(std::vector<Message>{}));
  // The session named in the call is the one touched, even though the changed message belongs to
  // another.
  EXPECT_EQ(raw->value("SELECT updated_at FROM sessions WHERE title = 'b'"), "2025-01-01T00:00:01+00:00");
}

TEST_F(SessionsTest, AppendIsAllOrNothing) {
  std::string session = new_session();
  append(session, {text_message("m1", "a")});
  raw->query(
      "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  // Moves the clock so that an update time written by the failed call would differ from the one
  // checked below.
  clock.advance(1s);
  auto appended =
      store->append_message(session, std::vector{text_message("m2", "b"), text_message("bad", "c")});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().text(), "sqlite: refused");
  // m2 was inserted before the trigger refused the second message. RAISE(ABORT) undoes only the
  // statement that failed, so m2 is gone because the whole transaction was rolled back.
  EXPECT_EQ(seqs(session), (Rows{{"m1", "1"}}));
  EXPECT_EQ(raw->value("SELECT updated_at FROM sessions"), "2025-01-01T00:00:00+00:00");
  // The connection is usable afterwards: the failed unit was rolled back, not left open.
  append(session, {text_message("m2", "b")});
  EXPECT_EQ(seqs(session), (Rows{{"m1", "1"}, {"m2", "2"}}));
}

TEST_F(SessionsTest, AnEmptyAppendOnlyTouchesTheSession) {
  std::string session = new_session();
  clock.advance(2s);
  append(session, {});
  EXPECT_EQ(raw->value("SELECT updated_at FROM sessions"), "2025-01-01T00:00:02+00:00");
  // An unknown session is no error here: there is no message row to break the foreign key, and
  // setting the update time matches no session row.
  EXPECT_TRUE(store->append_message("no-such-session", {}));
}

// Messages placed after one in the middle of the session move the later ones back, keep the order of
// every other session, and appending afterwards goes on after the last.
TEST_F(SessionsTest, InsertedMessagesGoRightAfterTheirPlace) {
  std::string session = new_session();
  std::string other = new_session("other");
  append(session, {text_message("m1", "a"), text_message("m2", "b"), text_message("m3", "c")});
  append(other, {text_message("o1", "x"), text_message("o2", "y")});
  clock.advance(1s);
  // With two messages after m1 at 1, the later ones move by two: m2 from 2 to 4 and m3 from 3 to
  // 5. The new ones take the freed numbers 2 and 3.
  auto inserted = store->insert_messages_after(session, "m1",
                                               std::vector{text_message("n1", "d"), text_message("n2", "e")});
  ASSERT_TRUE(inserted) << inserted.error().text();
  EXPECT_EQ(seqs(session), (Rows{{"m1", "1"}, {"n1", "2"}, {"n2", "3"}, {"m2", "4"}, {"m3", "5"}}));
  EXPECT_EQ(seqs(other), (Rows{{"o1", "1"}, {"o2", "2"}}));
  EXPECT_EQ(raw->value("SELECT updated_at FROM sessions WHERE id = '" + session + "'"),
            "2025-01-01T00:00:01+00:00");
  EXPECT_EQ(raw->value("SELECT role FROM messages WHERE id = 'n1'"), "user");

  // After the last message there is nothing to shift: m3 is at 5, n3 gets 6, and the append that
  // follows gives m4 the number 7.
  ASSERT_TRUE(store->insert_messages_after(session, "m3", std::vector{text_message("n3", "f")}));
  append(session, {text_message("m4", "g")});
  auto loaded = store->load_messages(session);
  ASSERT_TRUE(loaded);
  EXPECT_THAT(ids_of(*loaded), ElementsAre("m1", "n1", "n2", "m2", "m3", "n3", "m4"));
}

// A place the session does not hold, or an id that is stored already, changes nothing.
TEST_F(SessionsTest, InsertingAfterAMessageTheSessionLacksChangesNothing) {
  std::string session = new_session();
  std::string other = new_session("other");
  append(session, {text_message("m1", "a"), text_message("m2", "b")});
  append(other, {text_message("o1", "x")});
  struct Case {
    const char* name;
    std::string after;
    std::string id;
    std::string error;
  };
  // The first two cases stop at the lookup, which asks for the message id and the session
  // together, before anything is written. The third fails later, once m2 has been shifted from 2
  // to 3, so finding it at 2 again shows the rollback. Unlike append_message, this insert refuses
  // an id that is already stored.
  const std::vector<Case> cases = {
      {"unknown place", "nope", "n1", "sqlite: Query returned no rows"},
      {"a place in another session", "o1", "n1", "sqlite: Query returned no rows"},
      {"an id stored already", "m1", "o1", "sqlite: UNIQUE constraint failed: messages.id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = store->insert_messages_after(session, c.after, std::vector{text_message(c.id, "d")});
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().text(), c.error);
    EXPECT_EQ(seqs(session), (Rows{{"m1", "1"}, {"m2", "2"}}));
    EXPECT_EQ(seqs(other), (Rows{{"o1", "1"}}));
  }
}

TEST_F(SessionsTest, RemoveSessionDeletesItsMessagesButNotItsUsage) {
  std::string session = new_session();
  append(session, {text_message("m1", "a")});
  ASSERT_TRUE(
      store->insert_usage_event(storage::UsageEvent{.id = "u1", .session_id = session, .run_id = "r"}));
  ASSERT_TRUE(store->remove_session(session));
  EXPECT_THAT(store->load_messages(session), IsOkAndHolds(std::vector<Message>{}));
  EXPECT_THAT(store->query_sessions(), IsOkAndHolds(std::vector<SessionSummary>{}));
  // Messages reference their session with ON DELETE CASCADE, while the session_id of usage_events
  // is a plain column. The usage of a removed session therefore still counts in the totals.
  auto totals = store->query_usage_totals(storage::UsageFilter{.session_id = session});
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->calls, 1u);
  // A delete that matches no row counts as success, so removing a session twice is harmless.
  EXPECT_TRUE(store->remove_session("no-such-session"));
}

TEST_F(SessionsTest, OneUnreadableMessageFailsTheWholeLoad) {
  std::string session = new_session();
  append(session, {text_message("m1", "a"), text_message("m2", "b")});
  // The text is valid JSON but lacks `parts`, which is noticed only at the closing brace, its 25th
  // character; hence the column in the error.
  raw->query(R"(UPDATE messages SET json = '{"id":"m2","role":"user"}' WHERE id = 'm2')");
  auto loaded = store->load_messages(session);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "json: missing field `parts` at line 1 column 25");
  EXPECT_EQ(loaded.error().kind, storage::StorageError::Kind::Json);

  // A blob is turned down when the column is read, before any JSON parsing, so the error comes
  // from SQLite's side and not as a Json one.
  raw->query("UPDATE messages SET json = x'7b7d' WHERE id = 'm2'");
  loaded = store->load_messages(session);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "sqlite: Invalid column type Blob at index: 0, name: json");
}

// The history as one JSON array: the stored texts as they are where they already are what to_json
// writes, the others read and written again, and the same failures as load_messages.
TEST_F(SessionsTest, TheHistoryAsJsonIsWhatToJsonWritesOfTheLoadedMessages) {
  std::string session = new_session();
  EXPECT_THAT(store->load_messages_json(session), IsOkAndHolds(std::string("[]")));
  append(session, {text_message("m1", "a\n\"b\""), text_message("m2", "b"), text_message("m3", "c")});
  // Readable, but not as the store writes it: keys in another order, white space, an escaped é.
  raw->query(
      R"(UPDATE messages SET json = ' {"parts":[{"text":"\u00e9","type":"text"}], "role":"user","id":"m2"}')"
      R"( WHERE id = 'm2')");
  auto loaded = store->load_messages(session);
  ASSERT_TRUE(loaded);
  const std::string expected = tolvar::base::json::to_json(*loaded);
  // The rewritten m2 has its keys in the usual order, no white space and the é as a plain
  // character, while the quotes and the line break in m1 stay escaped, as JSON requires.
  EXPECT_EQ(expected, R"([{"id":"m1","role":"user","parts":[{"type":"text","text":"a\n\"b\""}]},)"
                      R"({"id":"m2","role":"user","parts":[{"type":"text","text":"é"}]},)"
                      R"({"id":"m3","role":"user","parts":[{"type":"text","text":"c"}]}])");
  EXPECT_THAT(store->load_messages_json(session), IsOkAndHolds(expected));
  EXPECT_THAT(store->load_messages_json("no-such-session"), IsOkAndHolds(std::string("[]")));

  // m3 is the last row, so the two good ones before it must not turn into a partial answer.
  raw->query(R"(UPDATE messages SET json = '{"id":"m3","role":"user"}' WHERE id = 'm3')");
  auto failed = store->load_messages_json(session);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "json: missing field `parts` at line 1 column 25");
  raw->query("UPDATE messages SET json = x'7b7d' WHERE id = 'm3'");
  failed = store->load_messages_json(session);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sqlite: Invalid column type Blob at index: 0, name: json");
}

// A long history is handed out in pieces, all of one moment (a message stored meanwhile, between the
// reading that checks the rows and the one that makes the pieces, is not among them). A row that does
// not read fails the load before the first piece, wherever it stands; a reader that takes no more ends
// the pieces at once.
TEST_F(SessionsTest, TheHistoryAsJsonComesInPiecesOfOneMoment) {
  // 40 messages of 20 kB and of 480 kB (19.2 MB), their ids apart.
  for (const auto& [size, prefix] :
       {std::pair{std::size_t{20000}, 'a'}, std::pair{std::size_t{480000}, 'b'}}) {
    SCOPED_TRACE(size);
    // Each size gets its own session, and the prefix keeps the message ids apart, since ids are
    // unique over all sessions and an append of known ids would only change the old rows.
    std::string session = new_session();
    std::vector<Message> messages;
    for (int k = 0; k < 40; ++k)
      messages.push_back(text_message(fmt::format("{}{:02}", prefix, k),
                                      std::string(size, static_cast<char>('a' + k % 26))));
    append(session, messages);
    // Taken from the messages before the row below is rewritten. That row still reads as the same
    // message, so the pieces must join to exactly this text.
    const std::string whole = tolvar::base::json::to_json(messages);
    // Readable near the end, past the first piece, but not as the store writes it: written again in the
    // array.
    EXPECT_EQ(
        raw->query(fmt::format(
            R"(UPDATE messages SET json = '{{"role":"user","id":"{0}38","parts":[{{"text":"{1}","type":"text"}}]}}')"
            R"( WHERE id = '{0}38'; SELECT changes())",
            prefix, std::string(size, static_cast<char>('a' + 38 % 26)))),
        (Rows{{"1"}}));

    std::vector<std::string> pieces;
    bool stored_meanwhile = false;
    // The first piece triggers a write to the same session while the read is under way. The late
    // row has number 100, behind the 40 messages, so it would show at the end of the array if the
    // load did not keep to one snapshot.
    auto loaded = store->load_messages_json(session, [&](std::string piece) {
      pieces.push_back(std::move(piece));
      if (!std::exchange(stored_meanwhile, true))
        raw->query(fmt::format(
            "INSERT INTO messages (id, session_id, seq, role, json, created_at) SELECT id || '-late', "
            "session_id, 100, role, json, created_at FROM messages WHERE id = '{}00'",
            prefix));
      return true;
    });
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_GE(pieces.size(), 3u);
    std::string joined;
    for (const std::string& piece : pieces) {
      // A piece may pass the piece size by one message, as a message is not split. Around its text
      // a message here takes 62 bytes of JSON, which the 100 covers together with the array's own
      // signs.
      EXPECT_LE(piece.size(), storage::kJsonPieceSize + size + 100);
      joined += piece;
    }
    EXPECT_EQ(joined, whole);
    // The late row really was stored, so its absence from the pieces is not due to a failed
    // insert.
    EXPECT_EQ(raw->value(fmt::format("SELECT COUNT(*) FROM messages WHERE session_id = '{}'", session)),
              "41");

    // The first row, one past the first piece, the last: the same answer, and no piece.
    for (const int damaged : {0, 30, 39}) {
      SCOPED_TRACE(damaged);
      const std::string id = fmt::format("{}{:02}", prefix, damaged);
      raw->query(
          fmt::format(R"(UPDATE messages SET json = '{{"id":"{}","role":"user"}}' WHERE id = '{}')", id, id));
      pieces.clear();
      auto failed = store->load_messages_json(session, [&](std::string piece) {
        pieces.push_back(std::move(piece));
        return true;
      });
      ASSERT_FALSE(failed);
      // One column further than in the tests above, because these ids have three characters
      // instead of two.
      EXPECT_EQ(failed.error().text(), "json: missing field `parts` at line 1 column 26");
      EXPECT_THAT(pieces, ::testing::IsEmpty());
      // Back as it was, for the next place.
      raw->query(fmt::format("UPDATE messages SET json = '{}' WHERE id = '{}'",
                             storage::message_json(messages[static_cast<std::size_t>(damaged)]), id));
    }

    std::size_t taken = 0;
    // Returning false is how a reader says it wants no more. That ends the load as a success, not
    // as an error.
    auto stopped = store->load_messages_json(session, [&](std::string) {
      ++taken;
      return false;
    });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(taken, 1u);
  }
}

// The write-ahead log grows while a read holds it, and by a write longer than the bound; SQLite keeps the
// file's size. It goes back under the bound once the last read ends (or, when the write lock is held
// then, once a later read ends), and after a long write at the writes that follow.
class WriteAheadLogTest : public SessionsTest {
 protected:
  // SQLite keeps the write-ahead log beside the database under the same name with "-wal" added. A
  // file that cannot be measured, such as one not there yet, counts as size 0.
  std::uintmax_t log_size() const {
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(database_path().string() + "-wal", missing);
    return missing ? 0 : size;
  }
  /// `count` messages of 200 kB, each its own write.
  void write_long(const std::string& session, int count) {
    // The session id is part of each message id, so calls for different sessions do not replace
    // each other's rows. 40 messages put at least 8 MB through the log.
    for (int k = 0; k < count; ++k)
      append(session, {text_message(fmt::format("long-{}-{}", session, k), std::string(200000, 'x'))});
  }
  /// Reads the whole history of `session`, doing `meanwhile` while the read holds its snapshot.
  void read_while(const std::string& session, const std::function<void()>& meanwhile) {
    // load_messages_json keeps its reader until the sink has had the last piece, so work done
    // inside the first call runs while the snapshot is held. The flag keeps it to that one call.
    bool done = false;
    auto loaded = store->load_messages_json(session, [&](std::string) {
      if (!std::exchange(done, true)) meanwhile();
      return true;
    });
    ASSERT_TRUE(loaded) << loaded.error().text();
  }

  static constexpr auto kBound = static_cast<std::uintmax_t>(storage::ReadConnections::kLogBound);
};

TEST_F(WriteAheadLogTest, GoesBackUnderItsBoundOnceTheLastReadEnds) {
  const std::string read = new_session("read");
  append(read, {text_message("r1", "hello")});
  const std::string written = new_session("written");
  std::uintmax_t during = 0;
  read_while(read, [&] {
    // A second read, ended meanwhile, leaves the log alone while the first still holds it.
    ASSERT_TRUE(store->query_sessions());
    write_long(written, 40);
    during = log_size();
  });
  // Proves that the log really outgrew the bound while the read was open; without this the check
  // after it could pass with nothing to shrink.
  EXPECT_GT(during, 2 * kBound);
  EXPECT_LE(log_size(), kBound);
  // The 40 long messages and r1: shrinking the log lost none of the writes it held.
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM messages"), "41");
}

TEST_F(WriteAheadLogTest, ALockHeldAtTheLastReadsEndLeavesItToALaterRead) {
  const std::string read = new_session("read");
  append(read, {text_message("r1", "hello")});
  const std::string written = new_session("written");
  read_while(read, [&] {
    write_long(written, 40);
    // This transaction is left open when the callback returns, so the write lock is still held at
    // the moment the read ends, until the COMMIT below.
    raw->query("BEGIN IMMEDIATE; INSERT INTO settings (key, json) VALUES ('held', '{}')");
  });
  EXPECT_GT(log_size(), 2 * kBound);
  raw->query("COMMIT");
  // Any read will do: its end is what gives the store another chance to shrink the log, now that
  // the lock is free.
  ASSERT_TRUE(store->query_sessions());
  EXPECT_LE(log_size(), kBound);
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM messages"), "41");
  EXPECT_EQ(raw->value("SELECT COUNT(*) FROM settings WHERE key = 'held'"), "1");
}

TEST_F(WriteAheadLogTest, AWriteLongerThanTheBoundLeavesItAtTheWritesAfter) {
  const std::string session = new_session();
  // One message of three times the bound goes in as a single transaction, so the log has to take
  // all of it before any of it can be reused.
  append(session, {text_message("long", std::string(3 * kBound, 'x'))});
  EXPECT_GT(log_size(), 2 * kBound);
  append(session, {text_message("short-1", "a")});
  append(session, {text_message("short-2", "b")});
  // Checked only after the second short write, so the test does not demand that the first one is
  // enough.
  EXPECT_LE(log_size(), kBound);
}

TEST_F(SessionsTest, MessagesKeepEveryMemberThroughTheStore) {
  std::string session = new_session();
  Message full = text_message("m1", "hi");
  full.role = Role::Assistant;
  full.model_requested = "a/b";
  full.model_actual = "a/b-1";
  full.provider = tolvar::records::ProviderId::Gemini;
  full.fallback_reason = "rate limited";
  // 0.5 has an exact binary form, so the cost compares equal after its way through JSON.
  full.usage = tolvar::records::NormalizedUsage{
      .input_tokens = 1, .cost_usd = 0.5, .cost_source = tolvar::records::CostSource::Computed};
  append(session, {full});
  EXPECT_THAT(store->load_messages(session), IsOkAndHolds(std::vector{full}));
  // Pins the stored text itself: the order of the members, and that token counts of zero are
  // written out. Loading alone would not notice a change in either.
  EXPECT_EQ(
      raw->value("SELECT json FROM messages"),
      R"({"id":"m1","role":"assistant","parts":[{"type":"text","text":"hi"}],"model_requested":"a/b",)"
      R"("model_actual":"a/b-1","provider":"gemini","fallback_reason":"rate limited","usage":{"input_tokens":1,)"
      R"("cached_input_tokens":0,"cache_write_5m_tokens":0,"cache_write_1h_tokens":0,"output_tokens":0,)"
      R"("reasoning_tokens":0,"image_count":0,"cost_usd":0.5,"cost_source":"computed"}})");
}

}  // namespace
