/*
 * Checks both UUID sources through next(): the random one for its version and variant bits and for
 * distinct values, the counting one for its exact bytes and for unique numbers when threads share
 * it.
 */
#include "base/runtime/uuid_source.h"

#include <cstddef>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace rt = tolvar::base::runtime;

TEST(RandomUuidSource, GivesDistinctVersion4Uuids) {
  auto& source = rt::random_uuid_source();
  std::set<rt::UuidBytes> seen;
  for (int i = 0; i < 1000; ++i) {
    rt::UuidBytes id = source.next();
    ASSERT_EQ(id[6] >> 4, 4) << "version nibble";
    ASSERT_EQ(id[8] >> 6, 2) << "RFC 4122 variant bits";
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(CountingUuidSource, CountsFromOneInTheLastBytes) {
  rt::CountingUuidSource source;
  EXPECT_THAT(source.next(), ::testing::ElementsAre(0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_THAT(source.next(), ::testing::ElementsAre(0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 2));
  // Numbers 1 and 2 are used, so this draws 3 to 0x1233 and the next is 0x1234, which spills into
  // byte 14.
  for (int i = 3; i < 0x1234; ++i)
    (void)source.next();
  EXPECT_THAT(source.next(),
              ::testing::ElementsAre(0, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0x12, 0x34));
}

TEST(CountingUuidSource, NeverRepeatsAcrossThreads) {
  rt::CountingUuidSource source;
  std::vector<std::vector<rt::UuidBytes>> got(4);
  {
    // Leaving this scope joins the threads before got is read; each fills only its own vector, so
    // no lock is needed.
    std::vector<std::jthread> threads;
    for (auto& mine : got)
      threads.emplace_back([&source, &mine] {
        for (int i = 0; i < 250; ++i)
          mine.push_back(source.next());
      });
  }
  std::set<rt::UuidBytes> all;
  for (const auto& mine : got)
    all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 1000u);
}

}  // namespace
