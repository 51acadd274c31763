#include "secrets/secret_service_presence.h"

#include <sys/types.h>

#include <chrono>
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

// The keyring the test runs beside (scripts/with-keyring.sh) owns the name on the session bus.
TEST(FindSecretService, FindsTheRunningKeyring) {
  EXPECT_THAT(find_secret_service(), IsOk());
}

TEST(FindSecretService, NeedsABusThatOwnsOrCanStartTheName) {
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
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", *without.address());
    EXPECT_THAT(find_secret_service(), HasError(std::string("no Secret Service on the session bus")));
    const NameOwner owner(*without.address(), "org.freedesktop.secrets");
    EXPECT_THAT(find_secret_service(), IsOk());
  }
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", *startable.address());
    EXPECT_THAT(find_secret_service(), IsOk());
  }
}

}  // namespace
