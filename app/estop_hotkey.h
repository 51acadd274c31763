#pragma once
// The system-wide emergency-stop hotkey: registering a shortcut text (read by parse_shortcut,
// app/shortcut/shortcut.h) as the one shortcut of the application, and remembering which one is
// registered now.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "base/runtime/synchronized.h"

namespace tolvar::app {

/// The emergency-stop hotkey in force. Every member may be called from any thread.
class EStopHotkey {
 public:
  /// The hotkey registered now, or why the last registration failed.
  struct Status {
    /// None when none is registered.
    std::optional<std::string> registered{};
    /// The failure of the last registration (the hotkey service's text, or parse_shortcut's); none once
    /// one succeeded, and before any was tried.
    std::optional<std::string> error{};
  };

  /// `app` registers the shortcuts; it must outlive this object.
  explicit EStopHotkey(AppHandle& app) : m_app(app) {}

  /// Unregisters every shortcut of the application, then registers what parse_shortcut reads. On success
  /// the registered hotkey is the text as given; when the registration fails there is none and the result
  /// is "could not register {}: {}". A text that does not parse fails with parse_shortcut's text and
  /// leaves the registered hotkey as it was. At most one emergency-stop hotkey is active afterwards.
  [[nodiscard]] std::expected<void, std::string> register_text(std::string_view text);

  /// The hotkey registered now; none when none is.
  [[nodiscard]] std::optional<std::string> registered() const { return m_status.copy().registered; }
  [[nodiscard]] Status status() const { return m_status.copy(); }

 private:
  AppHandle& m_app;
  base::runtime::Synchronized<Status> m_status;
};

}  // namespace tolvar::app
