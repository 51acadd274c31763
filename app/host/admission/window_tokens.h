#pragma once
// The secret tokens of each window. A page proves which window it is by its token alone, so the token
// decides what the page may call; it travels only in the page address's fragment and in the
// Authorization header, and is never logged. Each window has two: the one its printed address carries,
// for pages in a browser, and one the program hands its own window's web view and nothing else, so the
// bridge can tell the program's own window (which it never turns away) from a browser's tab.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/admission/window.h"

namespace tolvar::app::host {

/// Whose token a request carries.
struct Bearer {
  WindowLabel window = WindowLabel::Main;
  /// The token of the program's own window, not of a page in a browser.
  bool own_window = false;

  bool operator==(const Bearer&) const = default;
};

class WindowTokens {
 public:
  /// Length of a token: 256 random bits as lower-case hexadecimal digits.
  static constexpr std::size_t kLength = 64;

  /// Draws fresh tokens per window from the system's random source; fails when that cannot start.
  [[nodiscard]] static std::expected<WindowTokens, std::string> generate();

  WindowTokens(const WindowTokens&) = delete;
  WindowTokens& operator=(const WindowTokens&) = delete;
  WindowTokens(WindowTokens&& other) noexcept;
  WindowTokens& operator=(WindowTokens&&) = delete;
  /// Overwrites the tokens.
  ~WindowTokens();

  /// Whose token `presented` is. Every token is compared in full, in constant time, so the time taken
  /// says nothing about how much of a guess was right.
  std::optional<Bearer> match(std::string_view presented) const;

  /// Whose token an Authorization header's value ("Bearer <token>") carries; compared like match().
  std::optional<Bearer> bearer(std::string_view authorization) const;

  /// Whose token the request `received` (its first bytes as they came) carries in its Authorization
  /// header, read as bearer() reads it; nullopt when its head is not there whole or names none.
  std::optional<Bearer> in_request(std::string_view received) const;

  /// The token of `window` for pages in a browser. A secret: it goes into the window's page address and
  /// nowhere else.
  std::string_view token(WindowLabel window) const;
  /// The token of the program's own window `window`. A secret: it goes to that window's web view and
  /// nowhere else.
  std::string_view own_window_token(WindowLabel window) const;

 private:
  WindowTokens() = default;

  /// Per window, the browser's token, then the own window's.
  std::array<std::array<char, kLength>, kWindowLabels.size() * 2> m_tokens{};
};

}  // namespace tolvar::app::host
