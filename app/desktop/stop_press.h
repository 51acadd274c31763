#pragma once
// The window's own hold on its page's E-STOP: a press on the button's place is a stop before the page
// sees it. The web view hands each press to its page's process and waits for the page to take it; a page
// busy drawing a long chat under a turning wheel takes it hundreds of milliseconds late, while the stop
// must not wait behind anything. The page tells the window where its E-STOP stands (only while it shows
// the button that stops: the latched button resumes, which the page keeps), and the window takes a left
// press there as a stop and keeps it from the page, with its release and the second press of a double
// click: the page, which learns of the stop from the program, would take a late click for a resume.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::app::desktop {

/// Where the page draws its E-STOP: a rectangle in the page's CSS pixels from the view's top left.
struct StopPlace {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const StopPlace&, const StopPlace&) = default;
};

/// The page's message naming the place: "estop-place <left> <top> <width> <height>", or "estop-place"
/// alone while no stopping button is shown.
inline constexpr std::string_view kStopPlaceMessage = "estop-place";

/// Whether `message` is a place message (its first word is "estop-place").
[[nodiscard]] bool is_stop_place_message(std::string_view message);

/// The place a place message names, or none; fails on a message that names no rectangle of finite,
/// non-negative size within the bounds of a screen (the page is the program's own, but what it says is
/// still read with care).
[[nodiscard]] std::expected<std::optional<StopPlace>, std::string> parse_stop_place(std::string_view message);

/// One mouse button event on the view, in the view's pixels.
struct ViewPress {
  unsigned button = 0;
  /// The press of a double or triple click, which follows that click's own plain press.
  bool repeat = false;
  double x = 0;
  double y = 0;
  /// The X server's time of the event, in milliseconds.
  std::uint32_t time = 0;
};

/// Decides, press by press, what the window takes. On the GTK main thread.
class StopPresses {
 public:
  /// `double_click_ms` and `double_click_px`: how close in time and space a second press must follow the
  /// first to make a double click (GTK's settings of the same names).
  StopPresses(std::uint32_t double_click_ms, int double_click_px);

  /// The page shows its stopping E-STOP at `place` (in CSS pixels), or none.
  void set_place(std::optional<StopPlace> place);
  [[nodiscard]] const std::optional<StopPlace>& place() const { return m_place; }

  enum class Take {
    /// The page's: the view handles the press as usual.
    PassOn,
    /// A stop: engage it; the press is kept from the page if it was engaged (`taken`).
    Stop,
    /// Kept from the page without a stop of its own: the press of a double click whose first was a stop.
    Keep,
  };
  /// What to do with a press; `zoom` is the view's zoom level (CSS pixels to view pixels).
  [[nodiscard]] Take press(const ViewPress& press, double zoom) const;
  /// The press was taken (a stop engaged, or kept): its release, and the presses of a double click that
  /// follow, are kept from the page too.
  void taken(const ViewPress& press);
  /// Whether the release of `button` belongs to a taken press, which the page must not see either.
  [[nodiscard]] bool release(unsigned button);

 private:
  [[nodiscard]] bool follows_taken(const ViewPress& press) const;

  std::uint32_t m_double_click_ms;
  int m_double_click_px;
  std::optional<StopPlace> m_place;
  std::optional<ViewPress> m_last_taken;
  bool m_release_pending = false;
};

}  // namespace tolvar::app::desktop
