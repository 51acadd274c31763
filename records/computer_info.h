#pragma once
// The computer_info reply: ComputerInfoReply with the desktop back end's description of itself
// (ComputerInfo) and its monitors (MonitorInfo, ScreenRect).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/describe.h"
#include "base/json/float_codec.h"

namespace tolvar::records {

namespace json = tolvar::base::json;

/// The kind of desktop session the program runs in.
enum class SessionPlatform : std::uint8_t { Windows, X11, Wayland, MacOs, Android, Headless };

constexpr auto json_enum(json::Tag<SessionPlatform>) {
  return json::enumeration<SessionPlatform>("windows", "x11", "wayland", "mac_os", "android", "headless");
}

/// How far the back end supports screenshots or input.
enum class SupportLevel : std::uint8_t {
  Full,
  Partial,
  NoSupport,  // "none"; not called None, which X11's headers define as a macro
};

constexpr auto json_enum(json::Tag<SupportLevel>) {
  return json::enumeration<SupportLevel>("full", "partial", "none");
}

struct ComputerInfo {
  SessionPlatform session = SessionPlatform::X11;
  /// A description of the back end.
  std::string backend{};
  SupportLevel screenshot = SupportLevel::NoSupport;
  SupportLevel input = SupportLevel::NoSupport;
  /// The guard that pauses a run when the user moves the mouse is on.
  bool takeover_guard = false;
  std::vector<std::string> notes{};

  bool operator==(const ComputerInfo&) const = default;
};

constexpr auto json_record(json::Tag<ComputerInfo>) {
  using R = ComputerInfo;
  return json::record<R>(
      "struct ComputerInfo", json::required("session", &R::session), json::required("backend", &R::backend),
      json::required("screenshot", &R::screenshot), json::required("input", &R::input),
      json::required("takeover_guard", &R::takeover_guard), json::required("notes", &R::notes));
}

/// A monitor's position and size as the desktop back end reports them.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;

  bool operator==(const ScreenRect&) const = default;
};

constexpr auto json_record(json::Tag<ScreenRect>) {
  using R = ScreenRect;
  return json::record<R>("struct ScreenRect", json::required("x", &R::x), json::required("y", &R::y),
                         json::required("w", &R::w), json::required("h", &R::h));
}

struct MonitorInfo {
  /// The monitor's index in the monitor list (a "usize").
  std::uint64_t index = 0;
  std::string name{};
  ScreenRect rect{};
  /// Written with the shortest digits of the float: 1.0, 1.25, 1.5.
  float scale_factor = 1;
  bool primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

constexpr auto json_record(json::Tag<MonitorInfo>) {
  using R = MonitorInfo;
  return json::record<R>("struct MonitorInfo", json::required("index", &R::index).as<json::UsizeCodec>(),
                         json::required("name", &R::name), json::required("rect", &R::rect),
                         json::required("scale_factor", &R::scale_factor),
                         json::required("primary", &R::primary));
}

struct ComputerInfoReply {
  bool available = false;
  /// Null when the back end gave no description.
  std::optional<ComputerInfo> info{};
  std::vector<MonitorInfo> monitors{};
  std::optional<std::string> error{};
  std::optional<std::string> estop_hotkey{};
  /// Why no emergency-stop hotkey is registered where the program runs (no display, a display without a
  /// key grab, keys another program holds); null while one is, or when none was tried.
  std::optional<std::string> estop_hotkey_error{};

  bool operator==(const ComputerInfoReply&) const = default;
};

constexpr auto json_record(json::Tag<ComputerInfoReply>) {
  using R = ComputerInfoReply;
  return json::record<R>("struct ComputerInfoReply", json::required("available", &R::available),
                         json::optional("info", &R::info), json::required("monitors", &R::monitors),
                         json::optional("error", &R::error), json::optional("estop_hotkey", &R::estop_hotkey),
                         json::optional("estop_hotkey_error", &R::estop_hotkey_error));
}

}  // namespace tolvar::records

// The codecs are instantiated once, in records/computer_info.cpp (see base/json/describe.h).
namespace tolvar::base::json {
extern template struct EnumCodec<records::SessionPlatform>;
extern template struct EnumCodec<records::SupportLevel>;
extern template struct RecordCodec<records::ComputerInfo>;
extern template struct RecordCodec<records::ScreenRect>;
extern template struct RecordCodec<records::MonitorInfo>;
extern template struct RecordCodec<records::ComputerInfoReply>;
}  // namespace tolvar::base::json
