#pragma once
// The Xlib clients of desktop_probe: the key recorder, which reads the characters its key presses type
// as the programs a user types into do, and a look at the keyboard's XKB controls.

#include <chrono>
#include <optional>
#include <string>

namespace tolvar::testing::desktop_probe {

/// How the recorder reads its X events.
enum class Reading {
  /// Handles every event it has before it waits on its connection again, as programs do.
  Drains,
  /// Handles one event each time its connection wakes it; the rest wait in Xlib's queue.
  OnePerWake,
  /// A second thread reads the events; the main thread handles them in turn.
  ReaderThread,
};

struct RecorderOptions {
  /// Stop once this many characters arrived; 0: once as many arrived as a line of stdin says.
  std::size_t count = 0;
  /// Or once this much time has passed.
  std::chrono::seconds limit{60};
  /// Time taken over each key press before its character is looked up, as a slow program takes it.
  std::chrono::milliseconds lag{0};
  /// Load the keyboard map only when the first key press arrives, as plain Xlib programs do, instead
  /// of at start-up, as toolkits do.
  bool map_at_first_key = false;
  /// Answer _NET_WM_PING (listed in WM_PROTOCOLS), as toolkits do, in turn with the key events before
  /// it; without, the window cannot tell how far it has read.
  bool answer_pings = true;
  /// Say that the window runs on another host (WM_CLIENT_MACHINE), as a program relayed from elsewhere
  /// (ssh's X forwarding) does.
  bool remote = false;
  Reading reading = Reading::Drains;
  /// Grab the keyboard on its window instead of taking the input focus: the keys go to it wherever the
  /// focus is.
  bool grab = false;
  /// Read the clipboard before each key press and wait for the answer, as a program that pastes on a key
  /// does: the keys that come meanwhile wait in Xlib's queue. The clipboard's owner, a process of its
  /// own, takes `lag` over each answer (the recorder then takes none itself).
  bool clipboard = false;
  /// Record the key presses as the X server sent them, with the notices of keyboard map changes among
  /// them in the order they came, instead of their characters: "k38/1;" for keycode 38 pressed in state
  /// 1, "n3/135/23;" for a new keyboard description of device 3 (with the request that gave it: 0/0
  /// when a key of another device switched it) and "m3/2;" for a change of its map (the XKB parts
  /// changed). The count is of key presses.
  bool raw = false;
};

/// Maps a window, gives it the input focus (or grabs the keyboard), calls `ready` with its id and records
/// until the count or the time is reached. Returns the characters typed (UTF-8), or none when the display
/// cannot be used.
[[nodiscard]] std::optional<std::string> record_keys(const RecorderOptions& options,
                                                     void (*ready)(unsigned long window));

struct KeyboardGroups {
  /// How many groups the keyboard has (XKB's num_groups).
  int count = 0;
  /// The group in force (0 is the first) and the locked one.
  int effective = 0;
  int locked = 0;
};

/// The keyboard's groups, after locking group `lock` when given; none without XKB or a display.
[[nodiscard]] std::optional<KeyboardGroups> keyboard_groups(std::optional<int> lock);

/// The keyboard's StickyKeys and its latched and locked modifiers, as a user's settings and keys leave
/// them.
struct KeyboardState {
  bool sticky_keys = false;
  /// StickyKeys goes off when a modifier and another key are pressed at once (XkbAX_TwoKeysMask).
  bool two_keys = false;
  unsigned latched = 0;
  unsigned locked = 0;

  bool operator==(const KeyboardState&) const = default;
};

/// What to change before the state is read: none leaves it as it is. `latched` and `locked` set those
/// modifiers exactly.
struct KeyboardStateChange {
  std::optional<bool> sticky_keys{};
  std::optional<bool> two_keys{};
  std::optional<unsigned> latched{};
  std::optional<unsigned> locked{};
};

/// The keyboard's state after `change`; none without XKB or a display.
[[nodiscard]] std::optional<KeyboardState> keyboard_state(const KeyboardStateChange& change);

}  // namespace tolvar::testing::desktop_probe
