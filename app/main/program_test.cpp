// The pieces of the program that stand alone: the embedded front end against the build output it was
// made from, the hotkey check without a hotkey service, and what the program does to its own process
// (its hardening, the allocator's periodic trims; its sizes are allocator_probe's).

#include <poll.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/host/static_files.h"
#include "app/main/bridge_app_handle.h"
#include "app/main/embedded_frontend.h"
#include "app/main/memory_return.h"
#include "app/main/process_hardening.h"
#include "base/runtime/manual_clock.h"
#include "tools/shell/process_tree.h"

namespace tolvar::app::program {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_source(const std::string& plain) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + base64 + "'";
}

TEST(EmbeddedFrontend, HoldsEveryFileOfTheBuildOutputExactly) {
  const fs::path dist = TOLVAR_FRONTEND_DIST;
  const host::StaticFiles table = embedded_frontend();

  std::set<std::string> on_disk;
  std::set<std::string> expected_sources;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    on_disk.insert(key);
    SCOPED_TRACE(key);
    const host::StaticFile* file = host::find_static_file(table, key);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->stored_as, host::StoredAs::Brotli);
    const std::string plain = read_file(entry.path());
    EXPECT_EQ(host::decode_brotli(file->bytes), plain);
    EXPECT_LT(file->bytes.size(), plain.size() + 16);
    if (key.ends_with(".js")) {
      EXPECT_EQ(file->media_type, "text/javascript; charset=utf-8");
      expected_sources.insert(sha256_source(plain));
    }
    if (key.ends_with(".html")) {
      EXPECT_EQ(file->media_type, "text/html; charset=utf-8");
    }
    if (key.ends_with(".css")) {
      EXPECT_EQ(file->media_type, "text/css; charset=utf-8");
    }
  }
  std::set<std::string> keys;
  for (const host::StaticFile& file : table.files)
    keys.insert(file.path);
  EXPECT_EQ(keys, on_disk) << "no file more, none less, none twice";
  EXPECT_EQ(keys.size(), table.files.size());
  EXPECT_EQ(std::set(table.script_sources.begin(), table.script_sources.end()), expected_sources);

  // The page names its script and stylesheet by the hashed names of the same build ("./assets/...").
  const std::string index = *host::decode_brotli(host::find_static_file(table, "/index.html")->bytes);
  for (const std::string& key : keys)
    if (key.starts_with("/assets/") && (key.ends_with(".js") || key.ends_with(".css"))) {
      EXPECT_THAT(index, testing::HasSubstr(key.substr(1) + "\""));
    }
}

// Without a display a shortcut is read as on the desktop (saving the settings does that), but nothing
// can grab it.
TEST(BridgeAppHandle, HasNoHotkeyService) {
  BridgeAppHandle handle(nullptr, [](int) {});
  auto registered = handle.register_shortcut(*parse_shortcut("Ctrl+Alt+Escape"));
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), kNoHotkeyService);
}

// What the shell tool's command prints, read until the command closes its output.
std::string output_of(const tools::shell::ProcessTree& tree) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd ready{.fd = tree.stdout_fd(), .events = POLLIN, .revents = 0};
    ::poll(&ready, 1, -1);
    const ssize_t got = ::read(tree.stdout_fd(), buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(ProcessHardening, CommandsOfTheShellToolAreDumpableAgainUnderAnUndumpableProgram) {
  // This test program becomes undumpable as the program does at its start (the sanitizers' leak
  // check copes: it makes the process dumpable for its own look at the end).
  make_undumpable();
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

  // The command reports its own state (PR_GET_DUMPABLE is 3) and reads its own environment, which
  // the kernel keeps from other users' processes and, for an undumpable one, from its own user too.
  auto tree = tools::shell::ProcessTree::start(
      {.program = "/bin/sh",
       .args = {"sh", "-c",
                "python3 -c 'import ctypes; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))' && "
                "test -r /proc/self/environ && echo readable"},
       .env = {"PATH=/usr/bin:/bin"},
       .cwd = "/"});
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(output_of(*tree), "1\nreadable\n");
}

// The program takes its whole open-file limit; what the shell tool starts gets the limit the program
// was started with, since programs that use select() break above 1,024 descriptors.
TEST(ProcessHardening, CommandsOfTheShellToolGetTheOpenFileLimitTheProgramStartedWith) {
  rlimit started{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &started), 0);
  ASSERT_GT(started.rlim_max, 512U) << "the test needs a hard limit above 512";
  started.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &started), 0);

  raise_open_file_limit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);

  auto tree = tools::shell::ProcessTree::start({.program = "/bin/sh",
                                                .args = {"sh", "-c", "ulimit -Sn; ulimit -Hn"},
                                                .env = {"PATH=/usr/bin:/bin"},
                                                .cwd = "/"});
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(output_of(*tree), fmt::format("512\n{}\n", started.rlim_max));
}

std::atomic<int> trims{0};

void count_trim() {
  ++trims;
}

// The allocator is trimmed period after period for as long as the program runs, and the program's end
// does not wait for the next one.
TEST(PeriodicTrim, TrimsEachPeriodUntilItGoesAndGoesAtOnce) {
  base::runtime::ManualClock clock;
  trims = 0;
  {
    const PeriodicTrim trim(clock.monotonic(), PeriodicTrim::kPeriod, &count_trim);
    for (int period = 1; period <= 3; ++period) {
      ASSERT_TRUE(clock.wait_for_waiters(1));
      EXPECT_EQ(trims, period - 1);
      clock.advance(PeriodicTrim::kPeriod);
      ASSERT_TRUE(clock.wait_for_future_waiter());
      EXPECT_EQ(trims, period);
    }
  }
  EXPECT_EQ(trims, 3);
}

}  // namespace
}  // namespace tolvar::app::program
