/*
 * Draws one random token per window, keeps them in an array indexed by label, and turns a
 * presented token back into its label. generate() fills the array, token() lends a view into it
 * and match() compares against it. Moving from a holder or destroying it zeroes that array, so a
 * view from token() must not be used after either.
 */
#include "app/host/window_tokens.h"

#include <algorithm>
#include <cstdint>

#include <sodium.h>

namespace tolvar::app::host {
namespace {

// Label values must count from zero without gaps, as they index an array of kWindowLabels.size()
// entries.
std::size_t index_of(WindowLabel window) {
  return static_cast<std::size_t>(window);
}

}  // namespace

std::expected<WindowTokens, std::string> WindowTokens::generate() {
  if (sodium_init() < 0) return std::unexpected(std::string("the random source cannot start"));
  WindowTokens tokens;
  for (auto& token : tokens.m_tokens) {
    std::array<unsigned char, kLength / 2> bits{};
    randombytes_buf(bits.data(), bits.size());
    // sodium_bin2hex writes a terminating NUL, hence the extra byte.
    std::array<char, kLength + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), bits.data(), bits.size());
    // 32 random bytes give 64 digits; the NUL stays behind, so token() has to pass the size along.
    std::copy_n(hex.begin(), kLength, token.begin());
    sodium_memzero(bits.data(), bits.size());
    sodium_memzero(hex.data(), hex.size());
  }
  return tokens;
}

WindowTokens::WindowTokens(WindowTokens&& other) noexcept : m_tokens(other.m_tokens) {
  sodium_memzero(other.m_tokens.data(), sizeof(other.m_tokens));
}

WindowTokens::~WindowTokens() {
  sodium_memzero(m_tokens.data(), sizeof(m_tokens));
}

std::optional<WindowLabel> WindowTokens::match(std::string_view presented) const {
  // The length of a token is no secret; only equal lengths are compared byte by byte.
  if (presented.size() != kLength) return std::nullopt;
  // Kept until the loop ends: returning at the match would show in the time taken.
  std::optional<WindowLabel> found;
  for (WindowLabel window : kWindowLabels) {
    const auto& token = m_tokens[index_of(window)];
    if (sodium_memcmp(token.data(), presented.data(), kLength) == 0) found = window;
  }
  return found;
}

std::string_view WindowTokens::token(WindowLabel window) const {
  const auto& token = m_tokens[index_of(window)];
  return {token.data(), token.size()};
}

}  // namespace tolvar::app::host
