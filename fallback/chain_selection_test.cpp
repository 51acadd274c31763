#include "fallback/chain_selection.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/runtime/manual_clock.h"
#include "fallback/provider_error_action.h"
#include "providers/error_classification.h"
#include "testing/fallback_fakes.h"
#include "testing/matchers.h"

namespace {

namespace json = tolvar::base::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tolvar::base::runtime::ManualClock;
using tolvar::fallback::BudgetProbeResult;
using tolvar::fallback::ChainSelection;
using tolvar::fallback::FallbackError;
using tolvar::fallback::FallbackReason;
using tolvar::fallback::FallbackState;
using tolvar::fallback::MonoTime;
using tolvar::fallback::SelectionNeeds;
using tolvar::records::ChainEntry;
using tolvar::records::FallbackConfig;
using tolvar::records::ModelCaps;
using tolvar::records::ProviderErrorKind;
using tolvar::records::ProviderId;
using tolvar::testing::entry;
using tolvar::testing::FakeOracle;
using tolvar::testing::FakeProbe;
using tolvar::testing::HasError;
using tolvar::testing::openrouter;

// Every member given, so that no initializer is missing.
ModelCaps caps(std::optional<bool> tools, std::optional<bool> vision = {},
               std::optional<std::uint64_t> context = {}) {
  return ModelCaps{.tools = tools, .vision = vision, .context = context};
}

// A state over `chain` with the default switches, and the oracle, probe and clock a selection uses.
class ChainSelectionTest : public ::testing::Test {
 protected:
  void use_chain(std::vector<ChainEntry> chain) {
    FallbackConfig config;
    config.chain = std::move(chain);
    state = tolvar::fallback::new_fallback_state(std::move(config));
    state.jitter = [](MonoTime) { return 0; };
  }

  std::expected<ChainSelection, FallbackError> select(SelectionNeeds needs = {}) {
    return tolvar::fallback::select_chain_entry(state, needs, oracle, probe, clock.monotonic().now());
  }
  // The model id a selection lands on, or the error's debug text.
  std::string selected_model(SelectionNeeds needs = {}) {
    auto selection = select(needs);
    return selection ? selection->model : tolvar::fallback::fallback_error_debug(selection.error());
  }
  void fail(const ChainEntry& failed, ProviderErrorKind kind, std::uint32_t earlier_failures = 1) {
    (void)tolvar::fallback::on_provider_error(state, failed,
                                              tolvar::providers::make_provider_error(kind, "e"),
                                              earlier_failures, clock.monotonic().now());
  }

  FallbackState state;
  FakeOracle oracle;
  FakeProbe probe;
  ManualClock clock;
};

TEST(FallbackErrorDebug, NamesTheKindAndQuotesTheRequirements) {
  using tolvar::fallback::fallback_error_debug;
  EXPECT_EQ(fallback_error_debug(FallbackError{.kind = FallbackError::Kind::EmptyChain}), "EmptyChain");
  EXPECT_EQ(fallback_error_debug(FallbackError{.kind = FallbackError::Kind::BudgetReached}), "BudgetReached");
  EXPECT_EQ(fallback_error_debug(FallbackError{.kind = FallbackError::Kind::NoCapableModel,
                                               .requirements = "tools=true vision=false min_ctx=0"}),
            R"(NoCapableModel { requirements: "tools=true vision=false min_ctx=0" })");
  EXPECT_EQ(fallback_error_debug(
                FallbackError{.kind = FallbackError::Kind::NoCapableModel, .requirements = "a\"b\\c\nd\x1b"}),
            R"(NoCapableModel { requirements: "a\"b\\c\nd\u{1b}" })");
}

TEST_F(ChainSelectionTest, EmptyChain) {
  use_chain({});
  EXPECT_THAT(select(), HasError(FallbackError{.kind = FallbackError::Kind::EmptyChain}));
  EXPECT_EQ(selected_model(), "EmptyChain");
}

TEST_F(ChainSelectionTest, NoEntryWithToolsGivesNoCapableModel) {
  use_chain({openrouter("a"), openrouter("b"), entry(ProviderId::OpenAI, "c")});
  oracle.set(openrouter("a"), {.caps = caps(false)});
  oracle.set(entry(ProviderId::OpenAI, "c"), {.caps = caps(false)});
  state.learned_caps["openrouter:b"] = caps(false);  // learned, not recorded

  SelectionNeeds needs{.min_ctx = 1495, .needs_tools = true};
  EXPECT_THAT(select(needs), HasError(FallbackError{.kind = FallbackError::Kind::NoCapableModel,
                                                    .requirements = "tools=true vision=false min_ctx=1495"}));
  EXPECT_EQ(selected_model(needs),
            R"(NoCapableModel { requirements: "tools=true vision=false min_ctx=1495" })");
  // Without tools in the request the first entry serves.
  EXPECT_EQ(selected_model(), "a");
}

TEST_F(ChainSelectionTest, CapabilitiesAndContextDecideEligibility) {
  use_chain({openrouter("small"), openrouter("blind"), openrouter("unknown")});
  oracle.set(openrouter("small"), {.caps = caps(true, true, 8000)});
  oracle.set(openrouter("blind"), {.caps = caps(true, false, 200000)});
  // "unknown" has no price record: unknown capabilities never exclude.

  EXPECT_EQ(selected_model({.min_ctx = 8000}), "small");
  EXPECT_EQ(selected_model({.min_ctx = 8001}), "blind");
  EXPECT_EQ(selected_model({.min_ctx = 8001, .needs_vision = true}), "unknown");
  EXPECT_EQ(selected_model({.min_ctx = 1, .needs_tools = true, .needs_vision = true}), "small");

  // A learned value replaces the recorded one, in both directions.
  state.learned_caps["openrouter:small"] = caps({}, false);
  state.learned_caps["openrouter:blind"] = caps({}, true, 100);
  EXPECT_EQ(selected_model({.min_ctx = 50, .needs_vision = true}), "blind");
  EXPECT_EQ(selected_model({.min_ctx = 101, .needs_vision = true}), "unknown");
}

TEST_F(ChainSelectionTest, LaterEntryForImagesReportsPrimaryCoolingDown) {
  use_chain({openrouter("text-only"), openrouter("sees")});
  oracle.set(openrouter("text-only"), {.caps = caps({}, false)});
  auto selection = select({.needs_vision = true});
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "sees");
  EXPECT_EQ(selection->position, 1u);
  EXPECT_EQ(selection->reason, FallbackReason::PrimaryCoolingDown);
  EXPECT_EQ(tolvar::fallback::fallback_reason_text(*selection->reason), "primary cooling down");
  EXPECT_EQ(state.last_reason, std::nullopt);  // given, not recorded
}

TEST_F(ChainSelectionTest, RateLimitedTwiceMovesOnUntilTheCooldownPasses) {
  use_chain({openrouter("first"), openrouter("second")});
  auto first_failure = tolvar::fallback::on_provider_error(
      state, openrouter("first"),
      tolvar::providers::make_provider_error(ProviderErrorKind::RateLimited, "slow"), 0,
      clock.monotonic().now());
  EXPECT_TRUE(std::holds_alternative<tolvar::fallback::action::Retry>(first_failure));
  EXPECT_EQ(selected_model(), "first");

  auto second_failure = tolvar::fallback::on_provider_error(
      state, openrouter("first"),
      tolvar::providers::make_provider_error(ProviderErrorKind::RateLimited, "slow"), 1,
      clock.monotonic().now());
  EXPECT_EQ(second_failure, tolvar::fallback::FallbackAction(
                                tolvar::fallback::action::NextModel{FallbackReason::RateLimited}));
  auto selection = select();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "second");
  EXPECT_EQ(selection->reason, FallbackReason::RateLimited);

  clock.advance(120s - 1ns);
  EXPECT_EQ(selected_model(), "second");
  clock.advance(1ns);
  selection = select();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "first");
  EXPECT_EQ(selection->reason, std::nullopt);
  EXPECT_EQ(state.last_reason, std::nullopt);
}

TEST_F(ChainSelectionTest, EverythingCoolingDownGivesNoCapableModel) {
  use_chain({openrouter("a"), entry(ProviderId::Anthropic, "b")});
  fail(openrouter("a"), ProviderErrorKind::Server);
  fail(entry(ProviderId::Anthropic, "b"), ProviderErrorKind::Auth);
  EXPECT_EQ(selected_model(), R"(NoCapableModel { requirements: "tools=false vision=false min_ctx=0" })");
  clock.advance(120s);
  EXPECT_EQ(selected_model(), "a");
}

TEST_F(ChainSelectionTest, HardBudgetsAndFreeModels) {
  use_chain({openrouter("pricey"), entry(ProviderId::Ollama, "local"), openrouter("free")});
  oracle.set(entry(ProviderId::Ollama, "local"), {.price = 0.0});
  oracle.set(openrouter("free"), {.price = 0.0});
  probe.set(openrouter("pricey"), {.within_hard = false});
  probe.set(entry(ProviderId::Ollama, "local"), {.within_hard = false});
  probe.set(openrouter("free"), {.within_hard = false});

  // Free models are taken without asking the budgets; the first entry is asked twice, for the soft
  // level (a downgrade) and for the hard limit.
  EXPECT_EQ(selected_model(), "local");
  EXPECT_THAT(probe.probed, ElementsAre("openrouter:pricey", "openrouter:pricey"));

  // Every qualifying entry over a hard limit: BudgetReached, not NoCapableModel.
  use_chain({openrouter("pricey"), openrouter("also-pricey")});
  probe.set(openrouter("also-pricey"), {.within_hard = false});
  EXPECT_THAT(select(), HasError(FallbackError{.kind = FallbackError::Kind::BudgetReached}));
  // When the only entries a budget blocked are also ineligible, it is NoCapableModel again.
  oracle.set(openrouter("pricey"), {.caps = caps(false)});
  oracle.set(openrouter("also-pricey"), {.caps = caps(false)});
  EXPECT_EQ(selected_model({.needs_tools = true}),
            R"(NoCapableModel { requirements: "tools=true vision=false min_ctx=0" })");
}

TEST_F(ChainSelectionTest, SoftBudgetDowngradesToAStrictlyCheaperEntry) {
  use_chain({openrouter("premium"), openrouter("same-price"), openrouter("no-price"), openrouter("cheap"),
             openrouter("cheapest")});
  oracle.set(openrouter("premium"), {.price = 5.0});
  oracle.set(openrouter("same-price"), {.price = 5.0});
  oracle.set(openrouter("cheap"), {.price = 1.0});
  oracle.set(openrouter("cheapest"), {.price = 0.5});
  probe.set(openrouter("premium"), {.soft_reached = true});

  auto selection = select();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "cheap");  // the first strictly cheaper one, one step only
  EXPECT_EQ(selection->position, 3u);
  EXPECT_EQ(selection->reason, FallbackReason::BudgetNearLimit);
  EXPECT_EQ(state.position, 3u);
  EXPECT_EQ(state.last_reason, FallbackReason::BudgetNearLimit);

  // Entries before the position are never selected again, even once everything after it cools down.
  fail(openrouter("cheap"), ProviderErrorKind::Overloaded);
  fail(openrouter("cheapest"), ProviderErrorKind::Overloaded);
  EXPECT_EQ(selected_model(), R"(NoCapableModel { requirements: "tools=false vision=false min_ctx=0" })");

  // An identical chain keeps the position; a changed one starts over.
  FallbackConfig config;
  config.chain = state.config.chain;
  tolvar::fallback::update_fallback_chain(state, config);
  EXPECT_EQ(state.position, 3u);
  config.chain[4].model = "cheapest-2";
  tolvar::fallback::update_fallback_chain(state, config);
  EXPECT_EQ(state.position, 0u);
}

TEST_F(ChainSelectionTest, SoftBudgetDoesNotDowngradeWithoutACheaperEligibleEntry) {
  use_chain({openrouter("premium"), openrouter("same-price"), openrouter("cheap-blind")});
  oracle.set(openrouter("premium"), {.price = 5.0});
  oracle.set(openrouter("same-price"), {.price = 5.0});
  oracle.set(openrouter("cheap-blind"), {.caps = caps({}, false), .price = 1.0});
  probe.set(openrouter("premium"), {.soft_reached = true});

  EXPECT_EQ(selected_model({.needs_vision = true}), "premium");
  EXPECT_EQ(state.position, 0u);

  // With the switch off nothing moves either.
  state.config.downgrade_on_soft = false;
  EXPECT_EQ(selected_model(), "premium");
  // An unknown price of the current entry counts as infinite: any priced later entry is cheaper.
  state.config.downgrade_on_soft = true;
  use_chain({openrouter("unpriced"), openrouter("priced")});
  oracle.set(openrouter("priced"), {.price = 100.0});
  probe.set(openrouter("unpriced"), {.soft_reached = true});
  EXPECT_EQ(selected_model(), "priced");
}

TEST_F(ChainSelectionTest, OpenRouterRoutingNamesServerFallbacks) {
  use_chain({openrouter("a"), entry(ProviderId::OpenAI, "x"), openrouter("cooling"), openrouter("b"),
             openrouter("over-budget"), openrouter("c"), openrouter("d")});
  fail(openrouter("cooling"), ProviderErrorKind::Timeout);
  probe.set(openrouter("over-budget"), {.within_hard = false});

  auto selection = select();
  ASSERT_TRUE(selection);
  ASSERT_TRUE(selection->openrouter);
  EXPECT_THAT(selection->openrouter->models, ElementsAre("a", "b", "c"));
  EXPECT_EQ(json::to_json(selection->openrouter->provider),
            R"({"allow_fallbacks":true,"require_parameters":true})");

  state.config.openrouter_server_fallback = false;
  state.config.openrouter_cheapest = true;
  state.config.deny_data_collection = true;
  selection = select();
  ASSERT_TRUE(selection);
  EXPECT_THAT(selection->openrouter->models, ElementsAre("a"));
  EXPECT_EQ(json::to_json(selection->openrouter->provider),
            R"({"allow_fallbacks":true,"data_collection":"deny","require_parameters":true,"sort":"price"})");

  // No routing for another provider.
  use_chain({entry(ProviderId::Gemini, "g"), openrouter("a")});
  selection = select();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->provider, ProviderId::Gemini);
  EXPECT_EQ(selection->openrouter, std::nullopt);
}

TEST_F(ChainSelectionTest, ServerFallbacksFollowTheSelectedEntryOnly) {
  use_chain({openrouter("a"), openrouter("b"), openrouter("c"), openrouter("d")});
  fail(openrouter("a"), ProviderErrorKind::Network);
  auto selection = select();
  ASSERT_TRUE(selection);
  EXPECT_THAT(selection->openrouter->models, ElementsAre("b", "c", "d"));
  EXPECT_THAT(
      tolvar::fallback::collect_openrouter_fallbacks(state, {}, oracle, probe, clock.monotonic().now(), 3),
      IsEmpty());
}

TEST_F(ChainSelectionTest, ContextOverflowLastsForTheRun) {
  use_chain({openrouter("a"), openrouter("b")});
  fail(openrouter("a"), ProviderErrorKind::ContextTooLong, 0);
  auto selection = select();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->model, "b");
  EXPECT_EQ(selection->reason, FallbackReason::ContextTooLong);
  clock.advance(24h);
  EXPECT_EQ(selected_model(), "b");
  tolvar::fallback::begin_run(state);
  EXPECT_EQ(selected_model(), "a");
}

TEST_F(ChainSelectionTest, CoolingDownByEntryOrProvider) {
  use_chain({openrouter("a"), openrouter("b"), entry(ProviderId::Anthropic, "a")});
  MonoTime now = clock.monotonic().now();
  state.model_cooldowns["openrouter:a"] = {.until = now + 10s, .failures = 1};
  state.provider_cooldowns[ProviderId::Anthropic] = now + 5s;
  EXPECT_TRUE(tolvar::fallback::is_cooling_down(state, openrouter("a"), now));
  EXPECT_FALSE(tolvar::fallback::is_cooling_down(state, openrouter("b"), now));
  EXPECT_TRUE(tolvar::fallback::is_cooling_down(state, entry(ProviderId::Anthropic, "a"), now + 4s));
  EXPECT_FALSE(tolvar::fallback::is_cooling_down(state, entry(ProviderId::Anthropic, "a"), now + 5s));
  EXPECT_FALSE(tolvar::fallback::is_cooling_down(state, openrouter("a"), now + 10s));
  EXPECT_FALSE(tolvar::fallback::is_entry_eligible(state, {}, oracle, now, 3));  // past the chain
}

TEST(UpdateFallbackChain, ReplacesSwitchesAndKeepsWhatWasLearned) {
  FallbackState state = tolvar::fallback::new_fallback_state(tolvar::records::default_fallback_config());
  EXPECT_EQ(state.config.chain.size(), 5u);
  EXPECT_TRUE(state.config.downgrade_on_soft && state.config.fallback_on_error &&
              state.config.openrouter_server_fallback && state.config.next_on_moderation);
  EXPECT_FALSE(state.config.openrouter_cheapest || state.config.deny_data_collection);
  EXPECT_EQ(state.position, 0u);

  state.position = 2;
  state.last_reason = FallbackReason::Overloaded;
  state.learned_caps["openrouter:x"] = caps(false);
  state.context_too_long.insert("openrouter:y");
  FallbackConfig config = tolvar::records::default_fallback_config();
  config.fallback_on_error = false;
  config.deny_data_collection = true;
  tolvar::fallback::update_fallback_chain(state, config);
  EXPECT_EQ(state.position, 2u);
  EXPECT_FALSE(state.config.fallback_on_error);
  EXPECT_TRUE(state.config.deny_data_collection);
  EXPECT_EQ(state.last_reason, FallbackReason::Overloaded);
  EXPECT_EQ(state.learned_caps.size(), 1u);
  EXPECT_EQ(state.context_too_long.size(), 1u);

  config.chain.pop_back();  // another length
  tolvar::fallback::update_fallback_chain(state, config);
  EXPECT_EQ(state.position, 0u);
  state.position = 1;
  config.chain[0].provider = ProviderId::OpenAI;  // another provider, same model id
  tolvar::fallback::update_fallback_chain(state, config);
  EXPECT_EQ(state.position, 0u);
}

TEST(FallbackReasonText, EveryReason) {
  const std::string_view texts[] = {
      "budget near limit",
      "rate limited",
      "overloaded",
      "server error",
      "network error",
      "insufficient credits",
      "spend limit reached",
      "authentication failed",
      "context too long",
      "model lacks tool support",
      "model lacks image input",
      "moderation",
      "primary cooling down",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tolvar::fallback::fallback_reason_text(static_cast<FallbackReason>(i)), texts[i]);
  }
}

}  // namespace
