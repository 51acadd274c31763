#include "secrets/secret_service_presence.h"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/glib/owned.h"
#include "secrets/credential_manager_backend.h"
#include "secrets/secret_store.h"
#include "testing/local_programs.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/test_database.h"

namespace fs = std::filesystem;
using tolvar::secrets::find_secret_service;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::ScopedEnv;

namespace {

enum class SecretServiceFile { Absent, Present };

// A session bus of the test's own (dbus-daemon with a minimal configuration), which starts no service
// unless its service folder names one; the program file named there is never run by these tests.
class PrivateBus {
 public:
  explicit PrivateBus(SecretServiceFile service) {
    const fs::path services = m_folder.path() / "services";
    fs::create_directories(services);
    if (service == SecretServiceFile::Present)
      std::ofstream(services / "org.freedesktop.secrets.service")
          << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/false\n";
    const fs::path socket = m_folder.path() / "bus";
    std::ofstream(m_folder.path() / "bus.conf") << fmt::format(
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <servicedir>{}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
  </policy>
</busconfig>
)",
        socket.string(), services.string());
    auto daemon = tolvar::testing::find_program("dbus-daemon");
    if (!daemon) return;
    auto pid = tolvar::testing::spawn_program(
        {*daemon, "--nofork", "--config-file=" + (m_folder.path() / "bus.conf").string()},
        m_folder.path() / "bus.log");
    if (!pid) return;
    m_pid = *pid;
    // Real time: a real daemon coming up; the socket appears once it listens.
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fs::exists(socket)) m_address = "unix:path=" + socket.string();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { tolvar::testing::stop_program(m_pid, {}); }

  /// The bus's address; none when it did not come up.
  [[nodiscard]] const std::optional<std::string>& address() const { return m_address; }

 private:
  tolvar::testing::TempFolder m_folder;
  pid_t m_pid = 0;
  std::optional<std::string> m_address;
};

// Owns `name` on a connection of its own for as long as it lives.
class NameOwner {
 public:
  NameOwner(const std::string& address, const char* name) {
    GError* raw_error = nullptr;
    m_connection.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    if (m_connection == nullptr) {
      ADD_FAILURE() << tolvar::base::glib::Owned<GError>(raw_error)->message;
      return;
    }
    const tolvar::base::glib::Owned<GVariant> reply(g_dbus_connection_call_sync(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4U /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error));
    if (reply == nullptr) ADD_FAILURE() << tolvar::base::glib::Owned<GError>(raw_error)->message;
  }
  NameOwner(const NameOwner&) = delete;
  NameOwner& operator=(const NameOwner&) = delete;
  ~NameOwner() {
    if (m_connection != nullptr) g_dbus_connection_close_sync(m_connection.get(), nullptr, nullptr);
  }

 private:
  tolvar::base::glib::ObjectPtr<GDBusConnection> m_connection;
};

// Whether `name` has an owner on the bus at `address`; false when the bus cannot be asked.
bool name_has_owner(const std::string& address, const char* name) {
  GError* raw_error = nullptr;
  tolvar::base::glib::ObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw_error));
  if (connection == nullptr) {
    tolvar::base::glib::Owned<GError> error(raw_error);
    return false;
  }
  const tolvar::base::glib::Owned<GVariant> reply(
      g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw_error));
  tolvar::base::glib::Owned<GError> error(raw_error);
  gboolean owned = FALSE;
  if (reply != nullptr) g_variant_get(reply.get(), "(b)", &owned);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return owned != FALSE;
}

// gnome-keyring on a bus of the test's own, with a home of its own that holds no keyring: what a
// headless login leaves, where the login keyring was never made (it is made, and unlocked, with the
// password of a graphical login).
class KeyringWithoutLogin {
 public:
  explicit KeyringWithoutLogin(const std::string& bus_address) {
    const fs::path home = m_home.path();
    for (const char* folder : {"run", "data", "config", "cache"})
      fs::create_directories(home / folder);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto env = tolvar::testing::find_program("env");
    auto daemon = tolvar::testing::find_program("gnome-keyring-daemon");
    if (!env || !daemon) return;
    auto pid = tolvar::testing::spawn_program(
        {*env, "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + home.string(),
         "XDG_RUNTIME_DIR=" + (home / "run").string(), "XDG_DATA_HOME=" + (home / "data").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
         *daemon, "--foreground", "--components=secrets"},
        home / "daemon.log");
    if (!pid) return;
    m_pid = *pid;
    // Real time: a real daemon coming up; it owns the name once it serves.
    for (int i = 0; i < 1000 && !m_running; ++i) {
      m_running = name_has_owner(bus_address, "org.freedesktop.secrets");
      if (!m_running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  KeyringWithoutLogin(const KeyringWithoutLogin&) = delete;
  KeyringWithoutLogin& operator=(const KeyringWithoutLogin&) = delete;
  ~KeyringWithoutLogin() { tolvar::testing::stop_program(m_pid, {}); }

  [[nodiscard]] bool running() const { return m_running; }

 private:
  tolvar::testing::TempFolder m_home;
  pid_t m_pid = 0;
  bool m_running = false;
};

// The keyring the test runs beside (scripts/with-keyring.sh) owns the name on the session bus, and its
// unlocked login keyring is the default collection.
TEST(FindSecretService, FindsTheRunningKeyring) {
  EXPECT_THAT(find_secret_service(), IsOk());
}

TEST(FindSecretService, NeedsABusWithAServiceThatAnswers) {
  PrivateBus without(SecretServiceFile::Absent);
  PrivateBus startable(SecretServiceFile::Present);
  ASSERT_TRUE(without.address() && startable.address()) << "dbus-daemon did not come up";

  // No bus at all: the address names nothing, or there is no address and nothing to find one with.
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvar-test-bus");
    auto found = find_secret_service();
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error(), ::testing::StartsWith("no session bus: "));
  }
  {
    const tolvar::testing::TempFolder runtime;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    auto found = find_secret_service();
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error(), ::testing::StartsWith("no session bus: "));
  }
  // A name without an owner that nothing starts; owned by a program that does not answer as a Secret
  // Service does; named by a service file whose program does not start.
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", *without.address());
    EXPECT_THAT(find_secret_service(), HasError(std::string("no Secret Service on the session bus")));
    const NameOwner owner(*without.address(), "org.freedesktop.secrets");
    auto found = find_secret_service();
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error(), ::testing::StartsWith("the Secret Service did not answer: "));
  }
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", *startable.address());
    auto found = find_secret_service();
    ASSERT_FALSE(found);
    EXPECT_THAT(found.error(), ::testing::StartsWith("the Secret Service did not answer: "));
  }
}

// gnome-keyring without a login keyring answers on the bus, but would store a key only after asking for
// a new keyring's password, with a prompt nobody sees: it is no key store, and start-up keeps the keys in
// the passphrase vault. Asking made nothing and left no prompt open.
TEST(FindSecretService, AKeyringWithoutALoginCollectionIsNone) {
  PrivateBus bus(SecretServiceFile::Absent);
  ASSERT_TRUE(bus.address()) << "dbus-daemon did not come up";
  KeyringWithoutLogin keyring(*bus.address());
  ASSERT_TRUE(keyring.running()) << "gnome-keyring-daemon did not come up";
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", *bus.address());
  ScopedEnv force("TOLVAR_AGENT_FORCE_VAULT", std::nullopt);
  EXPECT_THAT(find_secret_service(),
              HasError(std::string(
                  "the Secret Service has no default keyring and would ask the user before making one")));
  EXPECT_EQ(tolvar::secrets::choose_key_store(), tolvar::secrets::ForceVault::Yes);
  // The same again: no collection was made by the first look.
  EXPECT_THAT(find_secret_service(),
              HasError(std::string(
                  "the Secret Service has no default keyring and would ask the user before making one")));
}

// Should storing fail all the same (the keyring lost its login keyring after start-up), the error says
// how to keep the keys in the vault instead. libsecret talks to the session bus of its first use for the
// rest of the process, so the store is tried in a process of its own (a death test's, which runs this
// test again up to the statement), on a bus and keyring that this process makes and ends itself.
TEST(CredentialManagerBackend, AFailedStoreNamesTheVault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string result;
        {
          PrivateBus bus(SecretServiceFile::Absent);
          std::optional<KeyringWithoutLogin> keyring;
          if (bus.address()) keyring.emplace(*bus.address());
          if (!keyring || !keyring->running()) {
            result = "no keyring came up";
          } else {
            ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", *bus.address());
            auto stored = tolvar::secrets::CredentialManagerBackend().set(
                "provider:openai", tolvar::secrets::SecretString("sk-test-key"));
            result = stored ? "stored" : tolvar::secrets::render_secret_error(stored.error());
          }
        }
        std::fprintf(stderr, "%s\n", result.c_str());
        // Without this process's destructors: what it made is gone already.
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "secret backend error: .* \\(to keep the keys in the passphrase vault instead, start the program with "
      "the environment variable TOLVAR_AGENT_FORCE_VAULT set\\)");
}

}  // namespace
