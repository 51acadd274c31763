/*
 * Draws, holds and recognises the tokens that tie a request to a window. One array holds them all,
 * and index_of gives generate's readers the same slot for a bearer. A raw request is narrowed in
 * steps: in_request finds the header's value, bearer strips the scheme, and match compares the
 * rest with the stored tokens.
 */
#include "app/host/admission/window_tokens.h"

#include <algorithm>
#include <cstdint>

#include <glib.h>
#include <sodium.h>

namespace tolvar::app::host {
namespace {

// Main is 0 and Hud is 1, so the browser tokens take slots 0 and 2, the own-window ones 1 and 3.
std::size_t index_of(Bearer bearer) {
  return static_cast<std::size_t>(bearer.window) * 2 + (bearer.own_window ? 1 : 0);
}

}  // namespace

std::expected<WindowTokens, std::string> WindowTokens::generate() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::unexpected(std::string("the random source cannot start"));
  WindowTokens tokens;
  for (auto& token : tokens.m_tokens) {
    std::array<unsigned char, kLength / 2> bits{};
    randombytes_buf(bits.data(), bits.size());
    // sodium_bin2hex writes a terminating NUL, hence the extra byte.
    std::array<char, kLength + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bits.data(), bits.size());
    std::copy_n(hex.begin(), kLength, token.begin());
    sodium_memzero(bits.data(), bits.size());
    sodium_memzero(hex.data(), hex.size());
  }
  return tokens;
}

// Moving an array of characters copies it, so the source is wiped by hand to leave one holder.
WindowTokens::WindowTokens(WindowTokens&& other) noexcept : m_tokens(other.m_tokens) {
  sodium_memzero(other.m_tokens.data(), sizeof(other.m_tokens));
}

WindowTokens::~WindowTokens() {
  sodium_memzero(m_tokens.data(), sizeof(m_tokens));
}

std::optional<Bearer> WindowTokens::match(std::string_view presented) const {
  // The length of a token is no secret; only equal lengths are compared byte by byte.
  if (presented.size() != kLength) return std::nullopt;
  std::optional<Bearer> found;
  for (WindowLabel window : kWindowLabels)
    for (bool own_window : {false, true}) {
      const Bearer bearer{.window = window, .own_window = own_window};
      const auto& token = m_tokens[index_of(bearer)];
      // The loop goes on after a hit, so its length does not show which token matched.
      if (sodium_memcmp(token.data(), presented.data(), kLength) == 0) found = bearer;
    }
  return found;
}

std::optional<Bearer> WindowTokens::bearer(std::string_view authorization) const {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return std::nullopt;
  return match(authorization.substr(kBearer.size()));
}

std::optional<Bearer> WindowTokens::in_request(std::string_view received) const {
  constexpr std::string_view kField = "authorization:";
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = received.substr(0, head_end);
  // The request line first, then a header per line.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    // Set before the continue below, so a skipped line still moves the scan on; npos after the
    // last header ends it.
    at = end;
    // The size is tested first because the view has no terminator to stop the comparison at its
    // end.
    if (line.size() < kField.size() || g_ascii_strncasecmp(line.data(), kField.data(), kField.size()) != 0)
      continue;
    std::string_view value = line.substr(kField.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    // The first Authorization line decides, whatever its scheme; a later one is not looked at.
    return bearer(value);
  }
  return std::nullopt;
}

std::string_view WindowTokens::token(WindowLabel window) const {
  const auto& token = m_tokens[index_of({.window = window, .own_window = false})];
  return {token.data(), token.size()};
}

std::string_view WindowTokens::own_window_token(WindowLabel window) const {
  const auto& token = m_tokens[index_of({.window = window, .own_window = true})];
  return {token.data(), token.size()};
}

}  // namespace tolvar::app::host
