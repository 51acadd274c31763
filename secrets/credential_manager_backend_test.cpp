// Against a real Secret Service: gnome-keyring-daemon in a D-Bus session of the test's own, started by
// scripts/with-keyring.sh (CTest runs this executable under it). Its entries are checked with
// secret-tool, the Secret Service's own command-line client.

#include "secrets/credential_manager_backend.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "secrets/key_status.h"
#include "testing/matchers.h"
#include "testing/run_command.h"
#include "testing/secret_printers.h"

namespace secrets = tolvar::secrets;
using secrets::CredentialManagerBackend;
using secrets::SecretString;
using tolvar::records::KeyPresence;
using tolvar::testing::IsOk;
using tolvar::testing::IsOkAndHolds;
using tolvar::testing::run_command;

namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the keyring of whoever runs the tests: only the private one.
    if (std::getenv("TOLVAR_TEST_KEYRING") == nullptr)
      GTEST_FAIL() << "run under scripts/with-keyring.sh, which starts a private Secret Service";
  }

  /// The stored secret as text; nullopt when none is stored or the read fails.
  std::optional<std::string> text_of(std::string_view name) {
    auto got = backend.get(name);
    EXPECT_TRUE(got) << (got ? "" : render_secret_error(got.error()));
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->view());
  }

  CredentialManagerBackend backend;
};

TEST_F(SecretServiceTest, StoresReplacesAndDeletesKeys) {
  EXPECT_EQ(backend.backend_name(), "secret-service");
  const std::string name = "provider:openrouter";
  EXPECT_EQ(text_of(name), std::nullopt);
  ASSERT_THAT(backend.set(name, SecretString("sk-or-v1-first")), IsOk());
  EXPECT_EQ(text_of(name), "sk-or-v1-first");
  ASSERT_THAT(backend.set(name, SecretString("sk-or-v1-second \u00e9\U0001F600")), IsOk());
  EXPECT_EQ(text_of(name), "sk-or-v1-second \u00e9\U0001F600");
  ASSERT_THAT(backend.remove(name), IsOk());
  EXPECT_EQ(text_of(name), std::nullopt);
  // Deleting what is not there succeeds.
  EXPECT_THAT(backend.remove(name), IsOk());
  EXPECT_THAT(backend.remove("provider:ollama"), IsOk());
}

TEST_F(SecretServiceTest, AnEmptyKeyReadsAsNotPresent) {
  ASSERT_THAT(backend.set("provider:gemini", SecretString("")), IsOk());
  EXPECT_EQ(text_of("provider:gemini"), "");
  EXPECT_THAT(secrets::key_status_of(backend, "provider:gemini"),
              IsOkAndHolds(KeyPresence{.present = false}));
  ASSERT_THAT(backend.remove("provider:gemini"), IsOk());
}

TEST_F(SecretServiceTest, EntriesAreTheOnesOtherClientsSee) {
  ASSERT_THAT(backend.set("provider:openai", SecretString("sk-proj-from-the-program")), IsOk());
  auto lookup = run_command(
      {"secret-tool", "lookup", "service", "com.ostrel.tolvaragent", "username", "provider:openai"});
  ASSERT_EQ(lookup.exit_code, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "sk-proj-from-the-program");
  auto search = run_command(
      {"secret-tool", "search", "service", "com.ostrel.tolvaragent", "username", "provider:openai"});
  ASSERT_EQ(search.exit_code, 0) << search.err;
  EXPECT_THAT(search.out, ::testing::HasSubstr("label = provider:openai.com.ostrel.tolvaragent\n"));

  auto store = run_command({"secret-tool", "store", "--label=typed by hand", "service",
                            "com.ostrel.tolvaragent", "username", "provider:anthropic"},
                           "sk-ant-from-secret-tool");
  ASSERT_EQ(store.exit_code, 0) << store.err;
  EXPECT_EQ(text_of("provider:anthropic"), "sk-ant-from-secret-tool");
  EXPECT_THAT(secrets::key_status_of(backend, "provider:anthropic"),
              IsOkAndHolds(KeyPresence{.present = true, .last4 = "tool"}));
  // The program replaces the entry secret-tool made rather than adding a second one.
  ASSERT_THAT(backend.set("provider:anthropic", SecretString("sk-ant-replaced")), IsOk());
  auto entries = run_command({"secret-tool", "search", "--all", "service", "com.ostrel.tolvaragent",
                              "username", "provider:anthropic"});
  ASSERT_EQ(entries.exit_code, 0) << entries.err;
  EXPECT_THAT(entries.out, ::testing::HasSubstr("secret = sk-ant-replaced\n"));
  EXPECT_THAT(entries.out, ::testing::Not(::testing::HasSubstr("sk-ant-from-secret-tool")));

  ASSERT_THAT(backend.remove("provider:openai"), IsOk());
  ASSERT_THAT(backend.remove("provider:anthropic"), IsOk());
  auto gone = run_command(
      {"secret-tool", "lookup", "service", "com.ostrel.tolvaragent", "username", "provider:openai"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");
}

TEST_F(SecretServiceTest, KeepsOtherServicesEntriesApart) {
  auto store = run_command(
      {"secret-tool", "store", "--label=other", "service", "another.program", "username", "provider:openai"},
      "not-ours");
  ASSERT_EQ(store.exit_code, 0) << store.err;
  EXPECT_EQ(text_of("provider:openai"), std::nullopt);
  ASSERT_THAT(backend.remove("provider:openai"), IsOk());
  auto kept =
      run_command({"secret-tool", "lookup", "service", "another.program", "username", "provider:openai"});
  EXPECT_EQ(kept.out, "not-ours");
}

TEST_F(SecretServiceTest, ServesSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = fmt::format("thread-{}", t);
      for (int round = 0; round < 3; ++round) {
        const std::string value = fmt::format("key-{}-{}", t, round);
        EXPECT_THAT(backend.set(name, SecretString(value)), IsOk());
        auto got = backend.get(name);
        EXPECT_TRUE(got && *got && (*got)->view() == value);
      }
      EXPECT_THAT(backend.remove(name), IsOk());
    });
  }
}

}  // namespace
