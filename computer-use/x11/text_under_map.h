#pragma once
// Whether a text reaches its window under the keyboard map it was typed for. A program reads a key event
// with its own copy of the keyboard map when it handles the event, and takes in a change of the map as
// soon as it hears of it: when another program changes the map (a layout switcher, a settings panel, an
// input method framework, a keyboard plugged in) while keys of a text are still on their way, the window
// may read them as other characters, and nothing the typist does can prevent that. Each part of a text
// is struck under the map in force (xtest_input.h); once the map changed under a part that its window
// had not read yet, what is left of the text is not typed, and the failure says how far the window had
// read before the change and how many characters after them it may read as other characters, so that
// whoever typed can look and type the rest again.
//
// Bookkeeping only: the typist tells it which strokes of the text went out (each part and tap is one
// stroke number), and how far the text's window had read when another program changed the map.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar::computer_use::x11 {

class TextUnderMap {
 public:
  /// A text was readied: none of it went out yet.
  void begin();
  /// No text is being typed.
  void end();
  [[nodiscard]] bool active() const { return m_active; }

  /// A part or tap of the text went out as stroke number `serial` (they ascend), the text's first
  /// `characters` having gone out with it.
  void typed(std::uint64_t serial, std::size_t characters);

  /// Whether strokes of the text after number `read` went out: its window, having read up to `read`, may
  /// still be reading the text.
  [[nodiscard]] bool unread(std::uint64_t read) const;

  /// Another program changed the keyboard map just now, while the text's window had read its strokes up
  /// to number `read`. Only the first change under unread strokes counts.
  void changed(std::uint64_t read);

  /// Once the map changed under strokes of the text that `window` (as messages name it) had not read:
  /// the failure, which says whether the rest of the text was left untyped (`rest`). None otherwise.
  [[nodiscard]] std::optional<std::string> failure(std::string_view window, bool rest) const;

 private:
  bool m_active = false;
  // Each stroke number of the text, with how many of its characters had gone out with it.
  std::vector<std::pair<std::uint64_t, std::size_t>> m_parts;
  // Of the first change under unread strokes: how many characters the window had read, and how many had
  // gone out.
  std::optional<std::pair<std::size_t, std::size_t>> m_changed;
};

}  // namespace tolvar::computer_use::x11
