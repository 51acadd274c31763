/*
 * Checks the answers of on_provider_error and on_missing_client together with the marks they leave
 * in the state, and the jitter source of the running program. The fixture holds one FallbackState,
 * a hand-driven clock and a settable raw jitter, so delays and cool-downs can be compared exactly.
 * Each test feeds failures through the fixture and then reads the state's maps directly or asks
 * the chain selection what it would pick next. Time moves only where a test advances the clock.
 */
#include "fallback/provider_error_action.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/runtime/manual_clock.h"
#include "fallback/chain_selection.h"
#include "providers/error_classification.h"
#include "testing/fallback_fakes.h"

namespace tolvar::fallback {
// GoogleTest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// FallbackAction; it makes a failed comparison show the action in words. The final branch can use
// std::get because Stop is the only alternative left.
void PrintTo(const FallbackAction& action, std::ostream* os) {
  if (const auto* retry = std::get_if<action::Retry>(&action))
    *os << "Retry " << retry->delay_ms << " ms";
  else if (const auto* next = std::get_if<action::NextModel>(&action))
    *os << "NextModel (" << fallback_reason_text(next->reason) << ")";
  else
    *os << "Stop \"" << std::get<action::Stop>(action).message << "\"";
}
}  // namespace tolvar::fallback

namespace {

using namespace std::chrono_literals;
using tolvar::base::runtime::ManualClock;
using tolvar::fallback::FallbackAction;
using tolvar::fallback::FallbackReason;
using tolvar::fallback::FallbackState;
using tolvar::fallback::ModelCooldown;
using tolvar::fallback::MonoTime;
using tolvar::fallback::on_provider_error;
using tolvar::records::Capability;
using tolvar::records::ChainEntry;
using tolvar::records::FallbackConfig;
using tolvar::records::ModelCaps;
using tolvar::records::ProviderErrorInfo;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::testing::entry;
using tolvar::testing::openrouter;
namespace action = tolvar::fallback::action;

// The retry-after is set after the error is built, so it is exactly the argument, and absent
// unless a test passes one.
ProviderErrorInfo error_of(ProviderErrorKind kind, std::string message = "boom",
                           std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
  ProviderErrorInfo error = tolvar::providers::make_provider_error(kind, std::move(message));
  error.retry_after_ms = retry_after_ms;
  return error;
}

// These three helpers return FallbackAction rather than the single alternative, so that both sides
// of an EXPECT_EQ have the same type.
FallbackAction next(FallbackReason reason) {
  return action::NextModel{reason};
}
FallbackAction stop(std::string message) {
  return action::Stop{std::move(message)};
}
FallbackAction retry(std::uint64_t delay_ms) {
  return action::Retry{delay_ms};
}

// GoogleTest builds a new fixture for each test, so marks, clock and jitter do not carry over from
// one test to another, only between the steps inside a test.
class ProviderErrorActionTest : public ::testing::Test {
 protected:
  ProviderErrorActionTest() {
    FallbackConfig config;
    // Two entries share a provider and the third has another, so a block on one entry can be told
    // from a block on a whole provider.
    config.chain = {openrouter("a"), openrouter("b"), entry(ProviderId::Anthropic, "c")};
    state = tolvar::fallback::new_fallback_state(std::move(config));
    // Reads raw_jitter at each call, so a test can change the value later; replacing the default
    // source also keeps the process id out of the expected delays.
    state.jitter = [this](MonoTime) { return raw_jitter; };
  }

  FallbackAction answer(const ChainEntry& failed, const ProviderErrorInfo& error,
                        std::uint32_t earlier_failures) {
    return on_provider_error(state, failed, error, earlier_failures, now());
  }
  // Reads the clock afresh, so an instant taken after an advance already includes it.
  MonoTime now() { return clock.monotonic().now(); }
  // The instant until which the entry's own record keeps it cooling, relative to now.
  std::optional<std::chrono::nanoseconds> model_cooldown_left(const ChainEntry& e) {
    auto found = state.model_cooldowns.find(tolvar::fallback::entry_key(e));
    if (found == state.model_cooldowns.end()) return std::nullopt;
    return found->second.until - now();
  }
  // Empty when the provider has no record, which differs from zero: a record whose instant has
  // just been reached.
  std::optional<std::chrono::nanoseconds> provider_cooldown_left(ProviderId provider) {
    auto found = state.provider_cooldowns.find(provider);
    if (found == state.provider_cooldowns.end()) return std::nullopt;
    return found->second - now();
  }

  FallbackState state;
  ManualClock clock;
  // With 0 the default retry delay is exactly 1000 ms.
  std::uint64_t raw_jitter = 0;
};

// The answer and the state change for every kind at an entry's second failure in a turn (no retry).
TEST_F(ProviderErrorActionTest, EveryKindsAnswerWithFallbackOn) {
  // An empty cool-down means that no record may exist at all, not that its time has run out.
  struct Case {
    ProviderErrorKind kind;
    FallbackAction expected;
    std::optional<std::chrono::seconds> model_cooldown;
    std::optional<std::chrono::seconds> provider_cooldown;
    bool context_marked = false;
    std::optional<ModelCaps> learned{};
  };
  // Model and provider cool-downs exclude each other in this table: transient kinds mark the entry
  // alone, while credit, spend-limit and key failures mark the provider.
  const Case cases[] = {
      {ProviderErrorKind::RateLimited, next(FallbackReason::RateLimited), 120s, {}},
      {ProviderErrorKind::Overloaded, next(FallbackReason::Overloaded), 120s, {}},
      {ProviderErrorKind::Server, next(FallbackReason::ServerError), 120s, {}},
      {ProviderErrorKind::Interrupted, next(FallbackReason::ServerError), 120s, {}},
      {ProviderErrorKind::Network, next(FallbackReason::NetworkError), 120s, {}},
      {ProviderErrorKind::Timeout, next(FallbackReason::NetworkError), 120s, {}},
      {ProviderErrorKind::InsufficientCredits, next(FallbackReason::InsufficientCredits), {}, 1800s},
      {ProviderErrorKind::SpendLimit, next(FallbackReason::SpendLimitReached), {}, 86400s},
      {ProviderErrorKind::Auth, next(FallbackReason::AuthenticationFailed), {}, 86400s},
      {ProviderErrorKind::ContextTooLong, next(FallbackReason::ContextTooLong), {}, {}, true},
      {ProviderErrorKind::unsupported(Capability::Tools),
       next(FallbackReason::ModelLacksToolSupport),
       {},
       {},
       false,
       ModelCaps{.tools = false, .vision = std::nullopt, .context = std::nullopt}},
      {ProviderErrorKind::unsupported(Capability::Vision),
       next(FallbackReason::ModelLacksImageInput),
       {},
       {},
       false,
       ModelCaps{.tools = std::nullopt, .vision = false, .context = std::nullopt}},
      {ProviderErrorKind::Moderation, next(FallbackReason::Moderation), {}, {}},
      {ProviderErrorKind::BadRequest, stop("boom"), {}, {}},
      {ProviderErrorKind::Cancelled, stop("boom"), {}, {}},
      {ProviderErrorKind::Decode, stop("boom"), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tolvar::records::debug_name(c.kind));
    // Without this reset the failure count would carry over, and the second transient kind would
    // give 240 s instead of 120 s.
    state.model_cooldowns.clear();
    state.provider_cooldowns.clear();
    state.context_too_long.clear();
    state.learned_caps.clear();
    state.last_reason.reset();

    // One earlier failure rules out the retry, so transient kinds reach their marks too.
    EXPECT_EQ(answer(openrouter("b"), error_of(c.kind), 1), c.expected);
    // The clock stands still between the answer and this check, so the time left equals the full
    // cool-down.
    EXPECT_EQ(model_cooldown_left(openrouter("b")), c.model_cooldown);
    EXPECT_EQ(provider_cooldown_left(ProviderId::OpenRouter), c.provider_cooldown);
    // The key is spelled out, which also pins the "{provider}:{model}" format of entry_key.
    EXPECT_EQ(state.context_too_long.contains("openrouter:b"), c.context_marked);
    // The subscript would add a missing key, so it is used only where an entry is expected; the
    // other branch needs the map untouched to find it empty.
    if (c.learned)
      EXPECT_EQ(state.learned_caps["openrouter:b"], *c.learned);
    else
      EXPECT_TRUE(state.learned_caps.empty());
    // A NextModel records its reason; a Stop leaves the last one alone.
    if (const auto* moved = std::get_if<action::NextModel>(&c.expected))
      EXPECT_EQ(state.last_reason, moved->reason);
    else
      EXPECT_EQ(state.last_reason, std::nullopt);
  }
}

TEST_F(ProviderErrorActionTest, OnlyTheFirstTransientFailureIsRetried) {
  // No reset is needed between kinds, because a retry leaves the state as it found it.
  for (ProviderErrorKind kind :
       {ProviderErrorKind::RateLimited, ProviderErrorKind::Overloaded, ProviderErrorKind::Server,
        ProviderErrorKind::Network, ProviderErrorKind::Timeout, ProviderErrorKind::Interrupted}) {
    SCOPED_TRACE(tolvar::records::debug_name(kind));
    EXPECT_EQ(answer(openrouter("a"), error_of(kind), 0), retry(1000));
    EXPECT_TRUE(state.model_cooldowns.empty());  // a retry changes nothing
    EXPECT_EQ(state.last_reason, std::nullopt);
  }
  // Other kinds are never retried, not even at the first failure.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Auth), 0),
            next(FallbackReason::AuthenticationFailed));
  // The refused key just above has put the provider into cool-down, but the answer depends on the
  // error, the switches and the failure count, not on existing cool-downs.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::BadRequest), 0), stop("boom"));
}

// The delay is min(retry-after, 10000) plus raw jitter modulo 250, or 1000 plus that jitter when
// the provider named no time.
TEST_F(ProviderErrorActionTest, RetryDelaysHonourRetryAfterWithinBoundsPlusJitter) {
  struct Case {
    std::optional<std::uint64_t> retry_after_ms;
    std::uint64_t raw_jitter;
    std::uint64_t delay_ms;
  };
  // The largest 64-bit value ends in 615, so its remainder modulo 250 is 115 and the row that uses
  // it as jitter expects 10115 ms. As a retry-after it shows that the cap comes before the
  // addition: 10000 + 7, with no wrap.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {30000, 0, 10000},  // capped at 10 s
      {30000, 249, 10249},
      {30000, 250, 10000},  // the jitter is taken modulo 250
      {30000, kMax, 10000 + kMax % 250},
      {kMax, 7, 10007},
      {2500, 3, 2503},
      {1, 0, 1},
      {std::nullopt, 0, 1000},
      {std::nullopt, 249, 1249},
      {std::nullopt, 1000, 1000},
      {0, 0, 0},  // a retry-after of 0 is exactly 0, with no jitter
      {0, 249, 0},
  };
  for (const Case& c : cases) {
    // The -1 becomes the largest unsigned value in the trace text when there is no retry-after; it
    // plays no part in the check.
    SCOPED_TRACE(testing::Message() << c.retry_after_ms.value_or(-1) << " + " << c.raw_jitter);
    raw_jitter = c.raw_jitter;
    EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::RateLimited, "slow", c.retry_after_ms), 0),
              retry(c.delay_ms));
  }
  // At the second failure of the entry in the turn: a cool-down and the next model instead.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::RateLimited, "slow", 30000), 1),
            next(FallbackReason::RateLimited));
  // The retries in the loop counted no failure, so this is still the first cool-down, and neither
  // the retry-after of 30000 nor the jitter changes its 120 s.
  EXPECT_EQ(model_cooldown_left(openrouter("a")), 120s);
}

TEST_F(ProviderErrorActionTest, ModelCooldownGrowsAndNeverResets) {
  // The fifth value would be 120 × 16 = 1920 s, so the cap of 1800 s takes over from there.
  const std::chrono::seconds expected[] = {120s, 240s, 480s, 960s, 1800s, 1800s, 1800s};
  for (std::size_t failure = 0; failure < std::size(expected); ++failure) {
    SCOPED_TRACE(failure + 1);
    EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Server), 1),
              next(FallbackReason::ServerError));
    EXPECT_EQ(model_cooldown_left(openrouter("a")), expected[failure]);
    EXPECT_EQ(state.model_cooldowns["openrouter:a"].failures, failure + 1);
    // Advances exactly to the recorded instant, so the next check also fixes the boundary: at
    // `until` itself the entry is no longer cooling.
    clock.advance(expected[failure]);  // cooled down; the count stays
    EXPECT_FALSE(tolvar::fallback::is_cooling_down(state, openrouter("a"), now()));
  }
  // The count is the entry's alone, and it saturates instead of wrapping.
  EXPECT_EQ(state.model_cooldowns.count("openrouter:b"), 0u);
  // Sets the count to its maximum directly, as reaching it through failures would take over four
  // billion calls.
  state.model_cooldowns["openrouter:b"] = ModelCooldown{.until = now(), .failures = 0xFFFFFFFF};
  (void)answer(openrouter("b"), error_of(ProviderErrorKind::Timeout), 1);
  EXPECT_EQ(state.model_cooldowns["openrouter:b"].failures, 0xFFFFFFFFu);
  // The shift is limited to 10 for this count, giving 122880 s before the cap brings it to 1800 s.
  EXPECT_EQ(model_cooldown_left(openrouter("b")), 1800s);
}

// The failures here are passed with a count of 0 and still block at once, since these kinds are
// not transient.
TEST_F(ProviderErrorActionTest, ProviderCooldownCoversEveryEntryOfTheProvider) {
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::InsufficientCredits), 0),
            next(FallbackReason::InsufficientCredits));
  // The entry outside the chain is covered as well, because the cool-down is stored under the
  // provider and not under entry keys.
  for (const ChainEntry& e : {openrouter("a"), openrouter("b"), openrouter("not-in-chain")})
    EXPECT_TRUE(tolvar::fallback::is_cooling_down(state, e, now()));
  // Another provider's entry stays available, so the chain still has somewhere to go.
  EXPECT_FALSE(tolvar::fallback::is_cooling_down(state, entry(ProviderId::Anthropic, "c"), now()));
  // Exactly the length of the cool-down, so the provider is free again at the instant itself.
  clock.advance(1800s);
  EXPECT_FALSE(tolvar::fallback::is_cooling_down(state, openrouter("b"), now()));

  // A later failure replaces the provider's instant even when that shortens it.
  (void)answer(openrouter("a"), error_of(ProviderErrorKind::Auth), 0);
  EXPECT_EQ(provider_cooldown_left(ProviderId::OpenRouter), 86400s);
  (void)answer(openrouter("b"), error_of(ProviderErrorKind::InsufficientCredits), 0);
  // The earlier instant was a day away; the 1800 s of the later failure overwrite it instead of
  // the longer one being kept.
  EXPECT_EQ(provider_cooldown_left(ProviderId::OpenRouter), 1800s);
}

// With the switch off, an error that is not retried stops the turn before any kind is looked at,
// which is why the state is still unmarked at the end.
TEST_F(ProviderErrorActionTest, FallbackOnErrorsOff) {
  state.config.fallback_on_error = false;
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Auth, "bad key"), 0),
            stop("bad key (fallback on errors is off)"));
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::RateLimited, "slow"), 1),
            stop("slow (fallback on errors is off)"));
  // The default of next_on_moderation does not matter here, as the general switch is tested first.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Moderation, "no"), 1),
            stop("no (fallback on errors is off)"));
  // A cancellation stops with its plain message; a first transient failure is still retried.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Cancelled, "cancelled"), 0),
            stop("cancelled"));
  // The retry is decided ahead of the switch, so it keeps the usual 1000 ms.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Network), 0), retry(1000));
  EXPECT_TRUE(state.model_cooldowns.empty());
  EXPECT_TRUE(state.provider_cooldowns.empty());
  EXPECT_EQ(state.last_reason, std::nullopt);
}

TEST_F(ProviderErrorActionTest, ModerationStopsOrMovesOnWithoutMarking) {
  state.config.next_on_moderation = false;
  // The message comes back without the note about fallback, because fallback itself is on and only
  // the moderation switch stops the turn.
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Moderation, "flagged"), 0), stop("flagged"));

  state.config.next_on_moderation = true;
  EXPECT_EQ(answer(openrouter("a"), error_of(ProviderErrorKind::Moderation, "flagged"), 0),
            next(FallbackReason::Moderation));
  // Nothing is marked, so the same entry can be selected again.
  tolvar::testing::FakeOracle oracle;
  tolvar::testing::FakeProbe probe;
  auto selection = tolvar::fallback::select_chain_entry(state, {}, oracle, probe, now());
  ASSERT_TRUE(selection);
  // The answer asked for the next model, yet the first entry is picked again: the engine leaves it
  // to the caller to avoid an entry that was refused.
  EXPECT_EQ(selection->model, "a");
}

// A provider without a client (no API key) moves the turn on like a refused key, but marks nothing in
// the shared state: the run that lacks the client passes over the provider, a run that has one does
// not, and a key set meanwhile is used by the next run.
TEST_F(ProviderErrorActionTest, MissingClientExcludesTheProviderForTheRunOnly) {
  tolvar::testing::FakeOracle oracle;
  tolvar::testing::FakeProbe probe;
  // Calls now() at each selection, so the same lambda sees the effect of a later clock advance.
  auto select = [&](const tolvar::fallback::ProviderSet& without_client) {
    return tolvar::fallback::select_chain_entry(state, {}, oracle, probe, now(), without_client);
  };
  // Built once and used with fallback on and off, so the two answers can be compared for the same
  // error.
  const ProviderErrorInfo not_configured = tolvar::providers::make_provider_error(
      ProviderErrorKind::Auth, "provider openrouter is not configured (no API key)");

  EXPECT_EQ(tolvar::fallback::on_missing_client(state, not_configured),
            next(FallbackReason::AuthenticationFailed));
  EXPECT_TRUE(state.provider_cooldowns.empty());
  EXPECT_TRUE(state.model_cooldowns.empty());
  // The reason is the one thing the call leaves behind, and the selection below is expected to
  // carry it.
  EXPECT_EQ(state.last_reason, FallbackReason::AuthenticationFailed);
  auto selection = select({ProviderId::OpenRouter});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "c");  // every OpenRouter entry is skipped
  EXPECT_EQ(selection->reason, FallbackReason::AuthenticationFailed);

  // Same state, but an empty set of providers without a client: the first entry is available
  // again, which shows that the exclusion came from the argument alone.
  selection = select({});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "a");

  // A refused key from the service, by contrast, blocks the provider for a day, across runs.
  (void)answer(openrouter("a"), error_of(ProviderErrorKind::Auth, "invalid key"), 0);
  // begin_run clears only the context overflows, so the provider's cool-down must outlive it.
  tolvar::fallback::begin_run(state);
  // One second before the end of the day-long block, so the provider still has to be passed over.
  clock.advance(86400s - 1s);
  selection = select({});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "c");

  state.config.fallback_on_error = false;
  // The message already ends in a parenthesis of its own; the note is simply appended after it.
  EXPECT_EQ(tolvar::fallback::on_missing_client(state, not_configured),
            stop("provider openrouter is not configured (no API key) (fallback on errors is off)"));
}

// Uses the real process id on both sides, so the expected values hold in whichever process the
// test runs.
TEST(ClockAndPidJitter, SubsecondElapsedXorProcessId) {
  ManualClock clock;
  // The returned function keeps a reference to the clock; `clock` is declared before it and so is
  // destroyed after it.
  auto jitter = tolvar::fallback::clock_and_pid_jitter(clock.monotonic());
  const std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
  MonoTime failed_at = clock.monotonic().now();
  // No time has passed, so the nanoseconds are 0 and the process id alone remains.
  EXPECT_EQ(jitter(failed_at), 0 ^ pid);
  clock.advance(3s + 500ms + 7ns);
  // Of the 3.500000007 s elapsed the whole seconds drop out, leaving 500000007 ns.
  EXPECT_EQ(jitter(failed_at), 500'000'007u ^ pid);
  // An instant ahead of the clock gives no elapsed time.
  EXPECT_EQ(jitter(clock.monotonic().now() + 1s), 0 ^ pid);
}

}  // namespace
