/*
 * Supplies a desktop backend for when no desktop can be driven: it reports itself as headless and
 * refuses to look or act. The reason given at construction runs through its notes and error texts,
 * so a caller learns why a request failed.
 */
#include "app/main/desktop_choice.h"

#include <string>
#include <utility>

namespace tolvar::app::program {

namespace {

class NoDesktop final : public computer_use::DesktopBackend {
 public:
  explicit NoDesktop(std::string reason) : m_reason(std::move(reason)) {}

  records::ComputerInfo describe_backend() override {
    // Declares screenshot and input as unsupported up front, with the reason as the only note, so
    // a caller can find out without trying an action.
    return records::ComputerInfo{.session = records::SessionPlatform::Headless,
                                 .backend = "none",
                                 .screenshot = records::SupportLevel::NoSupport,
                                 .input = records::SupportLevel::NoSupport,
                                 .takeover_guard = false,
                                 .notes = {m_reason}};
  }
  std::expected<std::vector<records::MonitorInfo>, std::string> list_monitors() override {
    // The reason follows a prefix naming the failed step: with "no display" the text is "cannot
    // list monitors: no display". The input methods return the bare reason.
    return std::unexpected("cannot list monitors: " + m_reason);
  }
  std::expected<computer_use::CapturedImage, std::string> capture_monitor(
      const records::MonitorInfo&) override {
    return std::unexpected("screen capture failed: " + m_reason);
  }
  std::expected<computer_use::CursorPos, std::string> get_cursor() override { return refused(); }
  std::expected<void, std::string> move_cursor(std::int32_t, std::int32_t) override { return refused(); }
  std::expected<void, std::string> mouse_button(computer_use::MouseButton, bool) override {
    return refused();
  }
  std::expected<void, std::string> scroll_wheel(computer_use::ScrollDirection, std::int32_t) override {
    return refused();
  }
  std::expected<void, std::string> key_event(const computer_use::Key&, bool) override { return refused(); }
  std::expected<void, std::string> type_text(const std::string&) override { return refused(); }
  // Nothing was ever pressed, so there is nothing to release.
  std::expected<void, std::string> release_all() override { return {}; }
  // These two queries have no error to return, so they answer with an empty list and no window.
  std::vector<computer_use::WindowInfo> list_windows() override { return {}; }
  std::optional<computer_use::WindowInfo> foreground_window() override { return std::nullopt; }

 private:
  // Returning std::unexpected rather than a full std::expected lets one helper serve methods with
  // different value types, such as CursorPos and void.
  std::unexpected<std::string> refused() const { return std::unexpected(m_reason); }

  std::string m_reason;
};

}  // namespace

std::shared_ptr<computer_use::DesktopBackend> no_desktop_backend(std::string reason) {
  return std::make_shared<NoDesktop>(std::move(reason));
}

std::shared_ptr<computer_use::DesktopBackend> open_desktop_backend() {
  return no_desktop_backend("this build has no desktop backend yet");
}

}  // namespace tolvar::app::program
