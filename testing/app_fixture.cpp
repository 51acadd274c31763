/*
 * Opens the application's state over the fixture's temporary folder and fakes. open() builds fresh
 * options each time, but they point at the same folder, clock, ids and fakes, so what those hold
 * carries over to the next open.
 */
#include "testing/app_fixture.h"

#include <chrono>
#include <thread>
#include <utility>

#include "secrets/passphrase_vault.h"
#include "secrets/vault_kdf.h"
#include "storage/local_store.h"

namespace tolvar::testing {

namespace {
// Argon2id at its cheapest: the vault works as in the application, in a fraction of the time.
constexpr secrets::KdfParams kCheapKdf{.m_kib = 8, .t = 1, .p = 1};
}  // namespace

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    // Checked only after the condition has failed, so it is tried at least once and a late success
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

app::AppOptions TestApp::options() {
  app::AppOptions options;
  options.app = handle;
  options.open_desktop = [desktop = desktop] { return desktop; };
  options.data_folder = data.path() / "com.ostrel.tolvaragent";
  options.default_workspace_root = [root = workspace_root()] { return root; };
  if (m_keys == Keys::Memory) {
    options.open_secrets = [secrets = secrets](const std::filesystem::path&) {
      return secrets::SecretStore{.notice = std::nullopt, .backend = secrets, .vault = nullptr};
    };
  } else {
    // Each open makes a new vault over the file in `folder`, whereas the branch above hands out
    // the same in-memory object again.
    options.open_secrets = [](const std::filesystem::path& folder) {
      auto vault = std::make_shared<secrets::PassphraseVault>(folder / secrets::kVaultFileName, kCheapKdf);
      return secrets::SecretStore{
          .notice = std::string(secrets::kVaultNotice), .backend = vault, .vault = vault};
    };
  }
  // Raw pointers into this TestApp: the state must go before these members, which the close() in
  // the destructor ensures.
  options.clocks = app::AppClocks{.utc = &clock.utc(), .monotonic = &clock.monotonic(), .uuids = &uuids};
  return options;
}

std::expected<void, std::string> TestApp::open() {
  // The old state goes before a new one opens the same folder. If opening then fails, none is left
  // and state() must not be called.
  close();
  auto opened = app::AppState::open(options());
  if (!opened) return std::unexpected(opened.error());
  m_state = std::move(*opened);
  return {};
}

std::filesystem::path TestApp::database() const {
  return data.path() / "com.ostrel.tolvaragent" / storage::kDatabaseFileName;
}

}  // namespace tolvar::testing
