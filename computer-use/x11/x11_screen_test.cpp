/*
 * Checks the parts of the screen backend that need no X server: ordering monitors, cleaning and
 * parsing the display scale, deciding elevation and looking up a process. Each test feeds plain
 * values, or the running process itself, to a free function and compares the result, with no state
 * shared between tests. Where a test loops over a table, SCOPED_TRACE prints the failing row's
 * input.
 */
#include "computer-use/x11/x11_screen.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using tolvar::records::MonitorInfo;

// Index 99 is deliberately no valid position in the short lists built here, so the numbering check
// can only pass if order_monitors overwrites it.
MonitorInfo monitor(std::string name, std::int32_t x, std::int32_t y, bool primary) {
  return {.index = 99,
          .name = std::move(name),
          .rect = {.x = x, .y = y, .w = 100, .h = 100},
          .scale_factor = 1,
          .primary = primary};
}

std::vector<std::string> names(const std::vector<MonitorInfo>& monitors) {
  std::vector<std::string> out;
  for (const auto& m : monitors)
    out.push_back(m.name);
  return out;
}

// "main" leads although "left" has a smaller x, because primary outranks position. "right" and
// "below" share x 1920 and are split by y, 0 before 1080. The twins tie on everything, so they
// must keep their input order.
TEST(OrderMonitors, PutsThePrimaryFirstThenSortsByXThenYAndNumbers) {
  std::vector<MonitorInfo> monitors = {monitor("right", 1920, 0, false),  monitor("main", 0, 0, true),
                                       monitor("left", -1280, 0, false),  monitor("below", 1920, 1080, false),
                                       monitor("twin-a", 5000, 0, false), monitor("twin-b", 5000, 0, false)};
  x11::order_monitors(monitors);
  EXPECT_THAT(names(monitors), ::testing::ElementsAre("main", "left", "right", "below", "twin-a", "twin-b"));
  for (std::size_t i = 0; i < monitors.size(); ++i)
    EXPECT_EQ(monitors[i].index, i);
}

TEST(SaneScaleFactor, ReplacesUnusableValuesWithOne) {
  struct Case {
    float in;
    float out;
  };
  // The limit itself is excluded: 0.1 becomes 1, while 0.11 passes through unchanged, which is why
  // exact comparison works.
  const Case cases[] = {{std::numeric_limits<float>::quiet_NaN(), 1.0F},
                        {std::numeric_limits<float>::infinity(), 1.0F},
                        {-std::numeric_limits<float>::infinity(), 1.0F},
                        {0.0F, 1.0F},
                        {-2.0F, 1.0F},
                        {0.1F, 1.0F},
                        {0.11F, 0.11F},
                        {1.5F, 1.5F}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(x11::sane_scale_factor(c.in), c.out);
  }
}

TEST(XftScale, ReadsXftDpiFromTheResourceDatabase) {
  struct Case {
    std::string_view resources;
    std::optional<float> scale;
  };
  // The scales are dpi / 96, so 144 gives 1.5 and 120 gives 1.25, both exact in a float. The value
  // may follow a tab or a space, and the last line may lack its newline. "Xft.dpix" guards against
  // matching the key by prefix.
  const Case cases[] = {
      {"Xft.dpi:\t144\n", 1.5F},          {"Xcursor.size:\t24\nXft.dpi: 96\nXft.antialias:\t1\n", 1.0F},
      {"Xft.dpi:\t120", 1.25F},           {"Xft.dpi:\tlarge\n", std::nullopt},
      {"Xft.dpix:\t144\n", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resources);
    EXPECT_EQ(x11::xft_scale(c.resources), c.scale);
  }
}

TEST(ElevatedFor, IsAnotherUsersProgramUnlessWeAreRoot) {
  EXPECT_TRUE(x11::elevated_for(0, 1000));      // a root program, we a user
  EXPECT_TRUE(x11::elevated_for(1001, 1000));   // another user's program
  EXPECT_FALSE(x11::elevated_for(1000, 1000));  // our own
  EXPECT_FALSE(x11::elevated_for(1000, 0));     // we are root: nothing is out of reach
  EXPECT_FALSE(x11::elevated_for(0, 0));
}

TEST(ProcessInfo, ReadsOwnerAndProgramNameFromProc) {
  const auto self = static_cast<std::uint32_t>(getpid());
  EXPECT_EQ(x11::process_owner(self), static_cast<std::uint32_t>(geteuid()));
  // Comparing with the link in /proc keeps the test independent of what the test binary is called.
  EXPECT_EQ(x11::process_name(self), std::filesystem::read_symlink("/proc/self/exe").filename().string());
  // Beyond pid_max: no such process.
  EXPECT_EQ(x11::process_owner(0x7fffffff), std::nullopt);
  EXPECT_EQ(x11::process_name(0x7fffffff), std::nullopt);
}

}  // namespace
