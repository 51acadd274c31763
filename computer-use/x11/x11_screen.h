#pragma once
// The screen side of the X11 desktop backend: monitors from RandR, capture of a rectangle of the root
// window through MIT-SHM (GetImage when shared memory is not at hand), and the top-level windows, front
// to back, from EWMH (the window tree when no window manager runs).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "computer-use/desktop_backend.h"
#include "computer-use/x11/x_connection.h"
#include "records/computer_info.h"

namespace tolvar::computer_use::x11 {

/// The scale factor as the backend reports it: 1.0 for a value that is not finite or not above 0.1.
[[nodiscard]] float sane_scale_factor(float scale);

/// Orders monitors primary first, then by ascending x, then by ascending y (stable), and numbers them
/// from 0 in that order.
void order_monitors(std::vector<records::MonitorInfo>& monitors);

/// The display scale from the Xft.dpi resource (dpi / 96); none when it is not set or unreadable.
[[nodiscard]] std::optional<float> xft_scale(std::string_view resources);

/// The monitors of RandR 1.5 (one per CRTC with RandR 1.2, one for the whole screen without RandR),
/// ordered and numbered. Fails with the reason the list cannot be read.
[[nodiscard]] std::expected<std::vector<records::MonitorInfo>, std::string> read_monitors(
    const XConnection& x);

/// The pixels of the root window inside `rect` (which must lie on the screen), as RGBA. Windows in
/// `hidden` are painted over in black where they are mapped. Fails with the reason.
[[nodiscard]] std::expected<CapturedImage, std::string> capture_root(
    const XConnection& x, const records::ScreenRect& rect, const std::vector<std::uint32_t>& hidden);

/// The visible, not minimised top-level windows front to back, with the foreground one marked and its
/// elevation decided; empty when they cannot be listed.
[[nodiscard]] std::vector<WindowInfo> read_windows(const XConnection& x);

/// Whether input to a window whose process runs with effective user `owner` is "elevated" for a
/// program running as `self`: it is when the owner differs from us, unless we run as root.
[[nodiscard]] bool elevated_for(std::uint32_t owner, std::uint32_t self);

/// A window's title: _NET_WM_NAME (UTF-8), else WM_NAME; "" when it has none.
[[nodiscard]] std::string window_title(const XConnection& x, xcb_window_t window);

/// The process of the client that created `window`, as the X server knows it (X-Resource's client ids,
/// which only local clients have); none when the server does not say.
[[nodiscard]] std::optional<std::uint32_t> client_pid(const XConnection& x, xcb_window_t window);

/// Whether `window` says it belongs to another process than `pid`: its WM_CLIENT_MACHINE names another
/// host, or its _NET_WM_PID another process (the client is relayed, as ssh forwards X, or lies).
[[nodiscard]] bool claims_another_process(const XConnection& x, xcb_window_t window, std::uint32_t pid);

/// The effective user id of process `pid` from /proc; none when it cannot be read.
[[nodiscard]] std::optional<std::uint32_t> process_owner(std::uint32_t pid);

/// The program name of process `pid`: the file name of its executable, else its command name; none
/// when neither can be read.
[[nodiscard]] std::optional<std::string> process_name(std::uint32_t pid);

}  // namespace tolvar::computer_use::x11
