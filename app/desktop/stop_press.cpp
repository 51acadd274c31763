#include "app/desktop/stop_press.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvar::app::desktop {
namespace {

// Further than any screen reaches: a place beyond it is no button's.
constexpr double kFarthestPx = 1e6;

/// The next word of `text` from `at` (words are separated by single spaces), moving `at` past it.
std::string_view next_word(std::string_view text, std::size_t& at) {
  const std::size_t end = std::min(text.find(' ', at), text.size());
  const std::string_view word = text.substr(at, end - at);
  at = end + 1;
  return word;
}

std::optional<double> number(std::string_view word) {
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc{} || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  if (std::abs(value) > kFarthestPx) return std::nullopt;
  return value;
}

}  // namespace

bool is_stop_place_message(std::string_view message) {
  return message.substr(0, message.find(' ')) == kStopPlaceMessage;
}

std::expected<std::optional<StopPlace>, std::string> parse_stop_place(std::string_view message) {
  if (message == kStopPlaceMessage) return std::nullopt;
  if (!is_stop_place_message(message)) return std::unexpected(std::string("not a place of the E-STOP"));
  std::size_t at = kStopPlaceMessage.size() + 1;
  std::array<double, 4> values{};
  for (double& value : values) {
    if (at > message.size()) return std::unexpected(std::string("a place needs four numbers"));
    const std::optional<double> read = number(next_word(message, at));
    if (!read) return std::unexpected(std::string("a place's numbers are finite and within a screen"));
    value = *read;
  }
  if (at <= message.size()) return std::unexpected(std::string("a place has four numbers, no more"));
  const StopPlace place{.left = values[0], .top = values[1], .width = values[2], .height = values[3]};
  if (place.width < 0 || place.height < 0)
    return std::unexpected(std::string("a place has no negative size"));
  return place;
}

StopPresses::StopPresses(std::uint32_t double_click_ms, int double_click_px)
    : m_double_click_ms(double_click_ms), m_double_click_px(double_click_px) {}

void StopPresses::set_place(std::optional<StopPlace> place) {
  m_place = place;
}

StopPresses::Take StopPresses::press(const ViewPress& press, double zoom) const {
  if (press.button != 1) return Take::PassOn;
  // The rest of a double click that began with a stop: the page, which may meanwhile show the latched
  // button, would take it for a click of its own (a resume).
  if (follows_taken(press)) return Take::Keep;
  if (press.repeat || !m_place || !(zoom > 0)) return Take::PassOn;
  const double x = press.x / zoom;
  const double y = press.y / zoom;
  const StopPlace& place = *m_place;
  const bool inside =
      x >= place.left && x < place.left + place.width && y >= place.top && y < place.top + place.height;
  return inside ? Take::Stop : Take::PassOn;
}

void StopPresses::taken(const ViewPress& press) {
  if (!press.repeat) m_last_taken = press;
  m_release_pending = true;
}

bool StopPresses::release(unsigned button) {
  if (button != 1 || !m_release_pending) return false;
  m_release_pending = false;
  return true;
}

bool StopPresses::follows_taken(const ViewPress& press) const {
  if (!m_last_taken) return false;
  const ViewPress& first = *m_last_taken;
  // The X server's times wrap around every 49.7 days; the difference does too.
  const std::uint32_t after = press.time - first.time;
  return after <= m_double_click_ms && std::abs(press.x - first.x) <= m_double_click_px &&
         std::abs(press.y - first.y) <= m_double_click_px;
}

}  // namespace tolvar::app::desktop
