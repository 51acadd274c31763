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
  /// `app` registers the shortcuts; it must outlive this object.
  explicit EStopHotkey(AppHandle& app) : m_app(app) {}

  /// Unregisters every shortcut of the application, then registers what parse_shortcut reads. On success
  /// the registered hotkey is the text as given; when the registration fails there is none and the result
  /// is "could not register {}: {}". A text that does not parse fails with parse_shortcut's text and
  /// leaves the registered hotkey as it was. At most one emergency-stop hotkey is active afterwards.
  [[nodiscard]] std::expected<void, std::string> register_text(std::string_view text);

  /// The hotkey registered now; none when none is.
  [[nodiscard]] std::optional<std::string> registered() const { return m_registered.copy(); }

 private:
  AppHandle& m_app;
  base::runtime::Synchronized<std::optional<std::string>> m_registered;
};

}  // namespace tolvar::app
