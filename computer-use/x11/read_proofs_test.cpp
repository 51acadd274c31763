#include "computer-use/x11/read_proofs.h"

#include <gtest/gtest.h>

namespace {

namespace x11 = tolvar::computer_use::x11;
using std::chrono::seconds;
using tolvar::base::runtime::MonoTime;

constexpr seconds kAnswerPatience{10};
const MonoTime kFirstPing = MonoTime{} + seconds(100);
constexpr x11::Receiver kPinged = 7;

// A window that answers is worth waiting for as long as its silence stays under the patience, counted
// from its latest answer or from the first ping it left unanswered after it.
TEST(ReadProofs, AnAnswerIsAwaitedWhileTheWindowIsSilentLessThanThePatience) {
  x11::ReadProofs proofs(kAnswerPatience);
  EXPECT_TRUE(proofs.needs_ping(kPinged, 1));
  EXPECT_FALSE(proofs.worth_waiting(kPinged, kFirstPing));
  EXPECT_FALSE(proofs.pending());

  proofs.pinged(kPinged, 1, kFirstPing);
  EXPECT_FALSE(proofs.needs_ping(kPinged, 1));
  EXPECT_TRUE(proofs.needs_ping(kPinged, 2));
  EXPECT_TRUE(proofs.pending());
  // A later ping does not restart the silence.
  proofs.pinged(kPinged, 2, kFirstPing + seconds(6));
  EXPECT_TRUE(proofs.worth_waiting(kPinged, kFirstPing + seconds(9)));
  EXPECT_FALSE(proofs.worth_waiting(kPinged, kFirstPing + seconds(10)));
  EXPECT_EQ(proofs.silent_for(kPinged, kFirstPing + seconds(12)), seconds(12));

  // An answer to the first ping: read up to 1, and the silence counts from the answer.
  EXPECT_EQ(proofs.answered(kPinged, 1, kFirstPing + seconds(11)), 1U);
  EXPECT_TRUE(proofs.worth_waiting(kPinged, kFirstPing + seconds(20)));
  EXPECT_EQ(proofs.answered(kPinged, 2, kFirstPing + seconds(21)), 2U);
  EXPECT_FALSE(proofs.pending());
  EXPECT_EQ(proofs.silent_for(kPinged, kFirstPing + seconds(50)), std::nullopt);

  // A new ping after everything was answered starts a new silence.
  proofs.pinged(kPinged, 3, kFirstPing + seconds(60));
  EXPECT_TRUE(proofs.worth_waiting(kPinged, kFirstPing + seconds(65)));
  proofs.forget(kPinged);
  EXPECT_FALSE(proofs.pending());
}

TEST(ReadProofs, AnAnswerToNoPingThatWentOutProvesNothing) {
  x11::ReadProofs proofs(kAnswerPatience);
  EXPECT_EQ(proofs.answered(kPinged, 1, kFirstPing), std::nullopt);
  proofs.pinged(kPinged, 4, kFirstPing);
  struct Case {
    const char* what;
    std::uint64_t serial;
    std::optional<std::uint64_t> proven;
  };
  const Case cases[] = {
      {"beyond the latest ping", 5, std::nullopt},
      {"the latest ping", 4, 4},
      {"one already covered", 3, std::nullopt},
      {"the same again", 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(proofs.answered(kPinged, c.serial, kFirstPing + seconds(1)), c.proven);
  }
  EXPECT_EQ(proofs.answered(kPinged + 1, 4, kFirstPing), std::nullopt);
}

}  // namespace
