#pragma once
// The program's compiled-in configuration: its identity, its two windows and the policy of its pages.
// The windows (app/desktop) and the bridge read these; nothing changes them at run time.

#include <string_view>

#include "records/app_windows.h"

namespace tolvar::app::host {

struct AppIdentity {
  std::string_view product_name;
  std::string_view binary_name;
  std::string_view version;
  /// Also names the data folder and the key store's service.
  std::string_view identifier;
};

inline constexpr AppIdentity kAppIdentity{
    .product_name = "Tolvar Agent",
    .binary_name = "tolvar-agent",
    .version = "0.1.0",
    .identifier = "com.ostrel.tolvaragent",
};

/// Sizes in logical pixels.
struct WindowSize {
  int width;
  int height;
};

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  WindowSize size;
  /// The smallest size the user may give it; equal to `size` for a window that cannot be resized.
  WindowSize minimum;
  bool resizable;
  bool decorated;
  bool always_on_top;
  bool visible_at_start;
  bool focus_at_start;
  bool in_taskbar;
};

inline constexpr WindowConfig kMainWindowConfig{
    .label = records::kMainWindowLabel,
    .title = records::kMainWindowTitle,
    .size = {.width = 1200, .height = 820},
    .minimum = {.width = 360, .height = 560},
    .resizable = true,
    .decorated = true,
    .always_on_top = false,
    .visible_at_start = true,
    .focus_at_start = true,
    .in_taskbar = true,
};

inline constexpr WindowConfig kHudWindowConfig{
    .label = records::kHudWindowLabel,
    .title = records::kHudWindowTitle,
    .size = {.width = 320, .height = 64},
    .minimum = {.width = 320, .height = 64},
    .resizable = false,
    .decorated = false,
    .always_on_top = true,
    .visible_at_start = false,
    .focus_at_start = false,
    .in_taskbar = false,
};

/// The HUD sits this far from the top right corner of the primary monitor.
inline constexpr int kHudMargin = 16;

/// The tray icon's identifier and tooltip.
inline constexpr std::string_view kTrayId = "tolvar-agent";
inline constexpr std::string_view kTrayTooltip = "Tolvar Agent";

/// The content-security policy of the pages, around the script sources that the bridge adds (the hashes
/// of the bundle): scripts and connections only from the program's own origin, inline styles and
/// data:/blob: images allowed, and no page of another site may frame ours.
inline constexpr std::string_view kPagePolicyHead = "default-src 'self'; script-src 'self'";
inline constexpr std::string_view kPagePolicyTail =
    "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
    "frame-ancestors 'none'";

}  // namespace tolvar::app::host
