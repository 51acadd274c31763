#pragma once
// TestApp: the application's state over a temporary data folder, with fakes around it: the recording
// application handle, the recording desktop, keys in memory (or a real passphrase vault with a cheap
// key derivation), a manual clock and counting ids. Opening it again keeps the data folder, as a
// restart of the application does.
//
//   TestApp app;
//   ASSERT_TRUE(app.open());
//   app::engage_estop(app.state(), "tray");

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "base/runtime/manual_clock.h"
#include "base/runtime/uuid_source.h"
#include "testing/desktop_fake.h"
#include "testing/memory_secrets.h"
#include "testing/recording_app_handle.h"
#include "testing/test_database.h"

namespace tolvar::testing {

/// Whether `condition` comes true within ten seconds of real time (checked every millisecond): for
/// waiting on another thread, never for timing it.
[[nodiscard]] bool eventually(const std::function<bool()>& condition);

class TestApp {
 public:
  /// Which key store the state opens.
  enum class Keys { Memory, Vault };

  explicit TestApp(Keys keys = Keys::Memory) : m_keys(keys) {}
  ~TestApp() { close(); }

  /// Opens the state over the data folder (closing an open one first). Fails with AppState::open's text.
  [[nodiscard]] std::expected<void, std::string> open();
  /// Closes the state: its tasks are stopped and joined.
  void close() { m_state.reset(); }

  /// The options open() hands to AppState::open.
  [[nodiscard]] app::AppOptions options();
  [[nodiscard]] app::AppState& state() { return *m_state; }
  /// The data folder's database, for checks.
  [[nodiscard]] std::filesystem::path database() const;
  /// The default workspace root ("TolvarAgent" in a temporary profile folder).
  [[nodiscard]] std::filesystem::path workspace_root() const { return profile.path() / "TolvarAgent"; }

  base::runtime::ManualClock clock;
  base::runtime::CountingUuidSource uuids;
  TempFolder data;
  TempFolder profile;
  std::shared_ptr<RecordingAppHandle> handle = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();

 private:
  Keys m_keys;
  std::unique_ptr<app::AppState> m_state;
};

}  // namespace tolvar::testing
