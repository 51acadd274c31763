// The keys each run of the typist pressed, on the root window: the record's form, and what a run learns
// of the others on an X server of the test's own (the test runs under with-own-display.sh).

#include "computer-use/x11/pressed_keys_record.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;

TEST(PressedKeysForm, EntriesComeBackAsTheyWereWrittenAndWhatIsNoRecordIsRefused) {
  const std::vector<x11::PressedKeys> entries{
      {.window = 0x200001, .name = 0x0123456789abcdefULL, .pressed = {37, 38, 50}, .held = {37}},
      {.window = 0x400001, .name = 7, .pressed = {}, .held = {}},
  };
  const std::vector<std::uint32_t> values = x11::encode_pressed_keys(entries);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 0x200001, 0x01234567, 0x89abcdef, 3, 1, 37, 38, 50, 37,
                                                0x400001, 0, 7, 0, 0}));
  EXPECT_EQ(x11::decode_pressed_keys(values), entries);
  EXPECT_EQ(x11::decode_pressed_keys(std::vector<std::uint32_t>{1}), std::vector<x11::PressedKeys>{});

  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
  };
  const Case refused[] = {
      {"empty", {}},
      {"another version", {2}},
      {"an entry cut short", {1, 0x200001, 0, 7}},
      {"fewer keys than counted", {1, 0x200001, 0, 7, 2, 0, 37}},
      {"a key beyond 255", {1, 0x200001, 0, 7, 1, 0, 256}},
      {"more keys than there are", {1, 0x200001, 0, 7, 300, 0}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(x11::decode_pressed_keys(c.values));
  }
}

// What `record` takes of ended runs, once the X server has noticed that a connection closed: it does
// so in its own time, after the requests of others.
x11::PressedKeysRecord::Others take_once_ended(x11::PressedKeysRecord& record) {
  x11::PressedKeysRecord::Others others;
  for (int attempt = 0; attempt < 500 && others.ended.empty(); ++attempt) {
    others = record.take_ended();
    if (others.ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return others;
}

TEST(PressedKeysRecord, TheNextRunLetsGoOfWhatEndedRunsPressedAndKeepsWhatRunningOnesHold) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of with-own-display.sh";
  auto open = [] {
    auto x = x11::XConnection::open();
    EXPECT_TRUE(x);
    return std::move(*x);
  };
  const std::shared_ptr<x11::XConnection> mine = open();
  auto record = x11::PressedKeysRecord::open(*mine);
  ASSERT_TRUE(record);
  // What earlier tests left is taken first.
  (void)record->take_ended();

  // A run that holds a key, and one that typed and was killed (its connection closed).
  std::shared_ptr<x11::XConnection> holding = open();
  auto holder = x11::PressedKeysRecord::open(*holding);
  ASSERT_TRUE(holder);
  const std::vector<x11::Keycode> typed{38, 39};
  holder->note(x11::ServerGrab(*holding), typed, {50});
  {
    const std::shared_ptr<x11::XConnection> killed = open();
    auto ended = x11::PressedKeysRecord::open(*killed);
    ASSERT_TRUE(ended);
    const std::vector<x11::Keycode> keys{24, 25, 50};
    ended->note(x11::ServerGrab(*killed), keys, {});
    // Handled before the connection closes: the server drops what is still on its way then.
    killed->sync();
  }
  x11::PressedKeysRecord::Others others = take_once_ended(*record);
  EXPECT_EQ(others.ended, (std::set<x11::Keycode>{24, 25, 50}));
  EXPECT_EQ(others.held, (std::set<x11::Keycode>{50}));
  // Taken once: the ended run's entry is gone.
  EXPECT_EQ(record->take_ended().ended, std::set<x11::Keycode>{});

  // A run that closes lets no key to the next, unless it still holds some.
  holder->close({});
  holding->sync();
  EXPECT_EQ(record->take_ended().held, std::set<x11::Keycode>{});
  holder->note(x11::ServerGrab(*holding), {}, {51});
  holder->close({51});
  holding->sync();
  // Its window goes with its connection.
  holding.reset();
  EXPECT_EQ(take_once_ended(*record).ended, std::set<x11::Keycode>{51});
  record->close({});
}

TEST(PressedKeysRecord, ANewRunWhoseWindowHasTheEndedRunsIdTakesItsKeysAllTheSame) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of with-own-display.sh";
  {
    auto x = x11::XConnection::open();
    ASSERT_TRUE(x);
    auto killed = x11::PressedKeysRecord::open(**x);
    ASSERT_TRUE(killed);
    const std::vector<x11::Keycode> keys{38};
    killed->note(x11::ServerGrab(**x), keys, {38});
    (*x)->sync();
  }
  // The X server gives the next client the number the closed one had, and with it the same first
  // window id.
  auto x = x11::XConnection::open();
  ASSERT_TRUE(x);
  auto next = x11::PressedKeysRecord::open(**x);
  ASSERT_TRUE(next);
  EXPECT_EQ(take_once_ended(*next).ended, std::set<x11::Keycode>{38});
  next->close({});
}

}  // namespace
