#pragma once
// The secret token of each window. A page proves which window it is by its token alone, so the token
// decides what the page may call; it travels only in the page address's fragment and in the
// Authorization header, and is never logged.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/host/window.h"

namespace tolvar::app::host {

class WindowTokens {
 public:
  /// Length of a token: 256 random bits as lower-case hexadecimal digits.
  static constexpr std::size_t kLength = 64;

  /// Draws a fresh token per window from the system's random source; fails when that cannot start.
  [[nodiscard]] static std::expected<WindowTokens, std::string> generate();

  WindowTokens(const WindowTokens&) = delete;
  WindowTokens& operator=(const WindowTokens&) = delete;
  WindowTokens(WindowTokens&& other) noexcept;
  WindowTokens& operator=(WindowTokens&&) = delete;
  /// Overwrites the tokens.
  ~WindowTokens();

  /// The window whose token `presented` is. Every token is compared in full, in constant time, so the
  /// time taken says nothing about how much of a guess was right.
  std::optional<WindowLabel> match(std::string_view presented) const;

  /// The window whose token an Authorization header's value ("Bearer <token>") carries; compared like
  /// match().
  std::optional<WindowLabel> bearer(std::string_view authorization) const;

  /// The window whose token the request `received` (its first bytes as they came) carries in its
  /// Authorization header, read as bearer() reads it; nullopt when its head is not there whole or names
  /// none.
  std::optional<WindowLabel> in_request(std::string_view received) const;

  /// The token of `window`. A secret: it goes into the window's page address and nowhere else.
  std::string_view token(WindowLabel window) const;

 private:
  WindowTokens() = default;

  std::array<std::array<char, kLength>, kWindowLabels.size()> m_tokens{};
};

}  // namespace tolvar::app::host
