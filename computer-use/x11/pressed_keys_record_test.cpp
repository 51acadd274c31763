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
      {.window = 0x200001,
       .name = 0x0123456789abcdefULL,
       .pressed = {37, 38, 50},
       .held = {37},
       .quieted = {37, 38}},
      {.window = 0x400001, .name = 7, .pressed = {}, .held = {}},
  };
  const std::vector<std::uint32_t> values = x11::encode_pressed_keys(entries);
  EXPECT_EQ(values, (std::vector<std::uint32_t>{2, 0x200001, 0x01234567, 0x89abcdef, 3, 1, 2, 37, 38, 50, 37,
                                                37, 38, 0x400001, 0, 7, 0, 0, 0}));
  EXPECT_EQ(x11::decode_pressed_keys(values), entries);
  EXPECT_EQ(x11::decode_pressed_keys(std::vector<std::uint32_t>{2}), std::vector<x11::PressedKeys>{});

  struct Case {
    const char* what;
    std::vector<std::uint32_t> values;
  };
  const Case refused[] = {
      {"empty", {}},
      {"another version", {1}},
      {"an entry cut short", {2, 0x200001, 0, 7, 0}},
      {"fewer keys than counted", {2, 0x200001, 0, 7, 2, 0, 0, 37}},
      {"fewer quieted keys than counted", {2, 0x200001, 0, 7, 1, 0, 2, 37, 37}},
      {"a key beyond 255", {2, 0x200001, 0, 7, 1, 0, 0, 256}},
      {"more keys than there are", {2, 0x200001, 0, 7, 300, 0, 0}},
      {"more quieted keys than there are", {2, 0x200001, 0, 7, 0, 0, 257}},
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
  holder->note(x11::ServerGrab(*holding), typed, {50}, {});
  {
    const std::shared_ptr<x11::XConnection> killed = open();
    auto ended = x11::PressedKeysRecord::open(*killed);
    ASSERT_TRUE(ended);
    const std::vector<x11::Keycode> keys{24, 25, 50};
    ended->note(x11::ServerGrab(*killed), keys, {}, {});
    // Handled before the connection closes: the server drops what is still on its way then.
    killed->sync();
  }
  x11::PressedKeysRecord::Others others = take_once_ended(*record);
  EXPECT_EQ(others.ended, (std::set<x11::Keycode>{24, 25, 50}));
  EXPECT_EQ(others.held, (std::set<x11::Keycode>{50}));
  // Taken once: the ended run's entry is gone.
  EXPECT_EQ(record->take_ended().ended, std::set<x11::Keycode>{});

  // A run that closes lets no key to the next, unless it still holds some.
  holder->close({}, {});
  holding->sync();
  EXPECT_EQ(record->take_ended().held, std::set<x11::Keycode>{});
  holder->note(x11::ServerGrab(*holding), {}, {51}, {});
  holder->close({51}, {});
  holding->sync();
  // Its window goes with its connection.
  holding.reset();
  EXPECT_EQ(take_once_ended(*record).ended, std::set<x11::Keycode>{51});
  record->close({}, {});
}

// A run killed between turning a key's autorepeat off and on again leaves the key to the next run, which
// records it as its own until it has turned it on again: a run that starts meanwhile leaves it to that
// one, unless that one is killed too; and every run leaves alone the keys that a running run turned off
// itself.
TEST(PressedKeysRecord, TheAutorepeatThatAnEndedRunLeftOffIsTheNextRunsToTurnOnAgain) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of with-own-display.sh";
  auto open = [] {
    auto x = x11::XConnection::open();
    EXPECT_TRUE(x);
    return std::move(*x);
  };
  // What `record` takes of the keys that ended runs left quiet, once the X server has noticed that their
  // connections closed.
  auto quieted_once_ended = [](x11::PressedKeysRecord& record) {
    std::set<x11::Keycode> quieted;
    for (int attempt = 0; attempt < 500 && quieted.empty(); ++attempt) {
      quieted = record.take_ended().quieted;
      if (quieted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return quieted;
  };
  const std::shared_ptr<x11::XConnection> mine = open();
  auto record = x11::PressedKeysRecord::open(*mine);
  ASSERT_TRUE(record);
  (void)record->take_ended();

  // A running run that has the autorepeat of 40 off, and one killed with that of 38, 39 and 40 off.
  const std::shared_ptr<x11::XConnection> typing = open();
  auto typist = x11::PressedKeysRecord::open(*typing);
  ASSERT_TRUE(typist);
  const std::vector<x11::Keycode> struck{40};
  typist->note(x11::ServerGrab(*typing), struck, {}, {40});
  auto killed_with_quiet = [&](const std::set<x11::Keycode>& quieted) {
    const std::shared_ptr<x11::XConnection> killed = open();
    auto ended = x11::PressedKeysRecord::open(*killed);
    ASSERT_TRUE(ended);
    const std::vector<x11::Keycode> keys(quieted.begin(), quieted.end());
    ended->note(x11::ServerGrab(*killed), keys, {}, quieted);
    killed->sync();
  };
  killed_with_quiet({38, 39, 40});
  {
    // The next run is killed too before it has turned them on: they go to the one after.
    const std::shared_ptr<x11::XConnection> next = open();
    auto taker = x11::PressedKeysRecord::open(*next);
    ASSERT_TRUE(taker);
    EXPECT_EQ(quieted_once_ended(*taker), (std::set<x11::Keycode>{38, 39}));
    EXPECT_EQ(record->take_ended().quieted, std::set<x11::Keycode>{});
    next->sync();
  }
  EXPECT_EQ(quieted_once_ended(*record), (std::set<x11::Keycode>{38, 39}));
  // Once it has turned them on, a run that starts finds none left.
  record->note(x11::ServerGrab(*mine), {}, {}, {});
  const std::shared_ptr<x11::XConnection> starting = open();
  auto after = x11::PressedKeysRecord::open(*starting);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->take_ended().quieted, std::set<x11::Keycode>{});
  after->close({}, {});
  typist->close({}, {});
  record->close({}, {});
}

TEST(PressedKeysRecord, ANewRunWhoseWindowHasTheEndedRunsIdTakesItsKeysAllTheSame) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of with-own-display.sh";
  {
    auto x = x11::XConnection::open();
    ASSERT_TRUE(x);
    auto killed = x11::PressedKeysRecord::open(**x);
    ASSERT_TRUE(killed);
    const std::vector<x11::Keycode> keys{38};
    killed->note(x11::ServerGrab(**x), keys, {38}, {});
    (*x)->sync();
  }
  // The X server gives the next client the number the closed one had, and with it the same first
  // window id.
  auto x = x11::XConnection::open();
  ASSERT_TRUE(x);
  auto next = x11::PressedKeysRecord::open(**x);
  ASSERT_TRUE(next);
  EXPECT_EQ(take_once_ended(*next).ended, std::set<x11::Keycode>{38});
  next->close({}, {});
}

}  // namespace
