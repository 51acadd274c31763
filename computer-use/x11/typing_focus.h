#pragma once
// The window a text goes into. A text is readied once (`begin`) and then typed in parts, with taps of
// Tab and Enter between them: every part and tap goes to the program that had the input focus when the
// text was readied. Should the focus move to another program meanwhile (a window manager that handles a
// click late, a window that takes the focus, the user), what is left of the text is not typed, and the
// failure says so and how far the text went. The typist checks the focus and sends a part's strokes
// under one server grab, so no other client's request comes between the two.
//
// A part or tap continues the text when it is what the text holds next (carriage returns are never
// typed); anything else ends it, and is not checked.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "computer-use/x11/key_receiver.h"
#include "computer-use/x11/keysyms.h"

namespace tolvar::computer_use::x11 {

class TypingFocus {
 public:
  /// `receivers` must outlive this.
  explicit TypingFocus(const KeyReceivers& receivers) : m_receivers(receivers) {}

  /// The UTF-8 `text` was readied: its parts go where the keys go now. Readied again before any of it
  /// was typed (asked again while waiting for keys), it still goes where it went the first time.
  void begin(std::string_view text);

  /// No text is being typed.
  void end() {
    m_rest.clear();
    m_typing = false;
  }

  /// Whether a text is being typed: readied, and neither ended nor gone elsewhere (its last part may have
  /// gone out).
  [[nodiscard]] bool typing() const { return m_typing; }
  /// Where the text goes.
  [[nodiscard]] Receiver target() const { return m_target; }
  /// How many of its characters went out.
  [[nodiscard]] std::size_t typed() const { return m_typed; }

  /// Whether `part` is what the text holds next.
  [[nodiscard]] bool continues(std::span<const Keysym> part) const;

  /// Before the strokes of `part` (a tap: one keysym) are sent: when they continue the text, fails
  /// unless the keys still go where the text began (they go to `now`, as KeyReceivers::current says), and
  /// else counts them as typed; when they do not, ends the text. The caller holds a server grab until the
  /// strokes are sent.
  [[nodiscard]] std::expected<void, std::string> next(std::span<const Keysym> part, Receiver now);

 private:
  const KeyReceivers& m_receivers;
  // Where the text goes.
  Receiver m_target = 0;
  // What is left of it, and how much of it went.
  std::vector<Keysym> m_rest;
  std::size_t m_typed = 0;
  bool m_typing = false;
};

}  // namespace tolvar::computer_use::x11
