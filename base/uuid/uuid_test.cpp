/*
 * Checks the UUID bit layout and both text forms, first on fixed bytes with known results, then on
 * a thousand random ids matched against patterns and compared for repeats.
 */
#include "base/uuid/uuid.h"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::base::uuid::Uuid;

TEST(Uuid, SetsTheVersionAndVariantBitsAndKeepsTheRest) {
  struct Case {
    std::uint8_t fill;
    const char* hyphenated;
    const char* hex;
  };
  // All-zero input shows that the required bits get set, all-one input that the others get
  // cleared; either alone would miss half of the masking.
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000", "00000000000040008000000000000000"},
      {0xFF, "ffffffff-ffff-4fff-bfff-ffffffffffff", "ffffffffffff4fffbfffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hyphenated);
    std::array<std::uint8_t, 16> random{};
    random.fill(c.fill);
    const Uuid id = Uuid::v4_from_random(random);
    EXPECT_EQ(id.hyphenated(), c.hyphenated);
    EXPECT_EQ(id.hex(), c.hex);
  }
  const Uuid counted = Uuid::v4_from_random(
      {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  // Distinct bytes reveal a wrong order. 0x66 turns into 0x46, while 0x88 stays as it is because
  // its top bits are already 10.
  EXPECT_EQ(counted.hyphenated(), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomOnesAreWellFormedAndDistinct) {
  const ::testing::Matcher<std::string> hyphenated =
      ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const ::testing::Matcher<std::string> hex =
      ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::random_v4();
    ASSERT_THAT(id.hyphenated(), hyphenated);
    ASSERT_THAT(id.hex(), hex);
    seen.insert(id.hex());
  }
  // With 122 random bits, a repeat among 1000 ids is practically impossible, so a smaller set
  // means the random bytes are not reaching the id.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_THAT(tolvar::base::uuid::new_v4_text(), hyphenated);
}

}  // namespace
