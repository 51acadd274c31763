// The reply records of the application commands: key store, OpenRouter key, app and computer info.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/app_info.h"
#include "records/computer_info.h"
#include "records/key_status.h"
#include "records/openrouter_key_info.h"
#include "testing/matchers.h"

namespace json = tolvar::base::json;
using namespace tolvar::records;
using tolvar::testing::IsOkAndHolds;

namespace {

// The providers go in exactly backwards from the expected text, which shows that the written order
// belongs to KeyStatus and not to the order of insertion.
TEST(KeyStatus, WritesEveryProviderInOrder) {
  KeyStatus none;
  for (ProviderId id : {ProviderId::Ollama, ProviderId::Gemini, ProviderId::Anthropic, ProviderId::OpenAI,
                        ProviderId::OpenRouter})
    none[id] = KeyPresence{};
  // A default KeyPresence still writes both members: an absent last4 becomes null rather than
  // vanishing, so a reader finds the same shape for every provider.
  EXPECT_EQ(json::to_json(none),
            R"({"openrouter":{"present":false,"last4":null},"openai":{"present":false,"last4":null},)"
            R"("anthropic":{"present":false,"last4":null},"gemini":{"present":false,"last4":null},)"
            R"("ollama":{"present":false,"last4":null}})");
  EXPECT_EQ(json::to_json(KeyPresence{.present = true, .last4 = "9f3a"}),
            R"({"present":true,"last4":"9f3a"})");
}

// Checks the enumeration alone and inside a vector, since both must give plain lowercase strings
// and not numbers.
TEST(VaultState, IsWrittenAsAJsonString) {
  EXPECT_EQ(json::to_json(VaultState::Unlocked), R"("unlocked")");
  EXPECT_EQ(json::to_json(std::vector<VaultState>{VaultState::New, VaultState::Locked}),
            R"(["new","locked"])");
}

TEST(AppInfo, WritesNullsForWhatIsNotThere) {
  // Four fields are not named here and so stay empty: secrets_warning,
  // openrouter_models_fetched_at, vault_state and estop_hotkey.
  AppInfo info{.version = "0.1.0",
               .data_dir = "/home/u/.local/share/com.ostrel.tolvaragent",
               .secrets_backend = "secret-service",
               .price_table_as_of = "2026-01-01",
               .estop_latched = false,
               .platform = "linux",
               .computer_available = true};
  // Each of the four empty fields appears as null in its own place, so the member list stays the
  // same whatever is set.
  EXPECT_EQ(
      json::to_json(info),
      R"({"version":"0.1.0","data_dir":"/home/u/.local/share/com.ostrel.tolvaragent",)"
      R"("secrets_backend":"secret-service","secrets_warning":null,"price_table_as_of":"2026-01-01",)"
      R"("openrouter_models_fetched_at":null,"estop_latched":false,"platform":"linux","vault_state":null,)"
      R"("computer_available":true,"estop_hotkey":null})");
  // These assignments follow another order than the text below, which keeps the positions of the
  // first check; only the nulls give way to values.
  info.vault_state = VaultState::Locked;
  info.estop_hotkey = "Ctrl+Alt+Shift+X";
  info.secrets_warning = "vault locked";
  info.openrouter_models_fetched_at = "2026-01-02T03:04:05Z";
  EXPECT_EQ(
      json::to_json(info),
      R"({"version":"0.1.0","data_dir":"/home/u/.local/share/com.ostrel.tolvaragent",)"
      R"("secrets_backend":"secret-service","secrets_warning":"vault locked","price_table_as_of":"2026-01-01",)"
      R"("openrouter_models_fetched_at":"2026-01-02T03:04:05Z","estop_latched":false,"platform":"linux",)"
      R"("vault_state":"locked","computer_available":true,"estop_hotkey":"Ctrl+Alt+Shift+X"})");
}

TEST(ComputerInfoReply, WritesMonitorsWithShortestScaleFactors) {
  // Without a display, info is null but monitors is an empty array, so a reader can loop over it
  // without a null check.
  EXPECT_EQ(json::to_json(
                ComputerInfoReply{.available = false,
                                  .error = "no display",
                                  .estop_hotkey_error = "global shortcuts are unavailable in headless mode"}),
            R"({"available":false,"info":null,"monitors":[],"error":"no display","estop_hotkey":null,)"
            R"("estop_hotkey_error":"global shortcuts are unavailable in headless mode"})");

  // The second monitor stands left of the primary one, so its x is negative and must keep its
  // sign. The whole scale_factor 1 must come out as 1.0, still recognisable as a real number.
  ComputerInfoReply reply{.available = true,
                          .info = ComputerInfo{.session = SessionPlatform::X11,
                                               .backend = "xcb",
                                               .screenshot = SupportLevel::Full,
                                               .input = SupportLevel::Partial,
                                               .takeover_guard = true,
                                               .notes = {"HUD masked"}},
                          .monitors = {{.index = 0,
                                        .name = "DP-1",
                                        .rect = {.x = 0, .y = 0, .w = 2560, .h = 1440},
                                        .scale_factor = 1,
                                        .primary = true},
                                       {.index = 1,
                                        .name = "HDMI-1",
                                        .rect = {.x = -1920, .y = 200, .w = 1920, .h = 1080},
                                        .scale_factor = 1.25f,
                                        .primary = false}},
                          .estop_hotkey = "Ctrl+Alt+Shift+X"};
  // 1.25 is exact in binary and reads the same as float or double, so this text cannot tell the
  // two apart; the 1.1f further down can, because its value as a double begins 1.10000002.
  EXPECT_EQ(
      json::to_json(reply),
      R"({"available":true,"info":{"session":"x11","backend":"xcb","screenshot":"full","input":"partial",)"
      R"("takeover_guard":true,"notes":["HUD masked"]},"monitors":[{"index":0,"name":"DP-1","rect":{"x":0,)"
      R"("y":0,"w":2560,"h":1440},"scale_factor":1.0,"primary":true},{"index":1,"name":"HDMI-1","rect":)"
      R"({"x":-1920,"y":200,"w":1920,"h":1080},"scale_factor":1.25,"primary":false}],"error":null,)"
      R"("estop_hotkey":"Ctrl+Alt+Shift+X","estop_hotkey_error":null})");

  // A float scale is written with the float's own shortest digits, not those of its double.
  EXPECT_EQ(json::to_json(MonitorInfo{.name = "m", .scale_factor = 1.1f}),
            R"({"index":0,"name":"m","rect":{"x":0,"y":0,"w":0,"h":0},"scale_factor":1.1,"primary":false})");
  // MacOs shows how a name of two words is written: in lowercase with an underscore between them.
  EXPECT_EQ(json::to_json(std::vector<SessionPlatform>{SessionPlatform::Windows, SessionPlatform::X11,
                                                       SessionPlatform::Wayland, SessionPlatform::MacOs,
                                                       SessionPlatform::Android, SessionPlatform::Headless}),
            R"(["windows","x11","wayland","mac_os","android","headless"])");
  // The text is none and not no_support, so the written name cannot be derived from the
  // enumerator's spelling.
  EXPECT_EQ(json::to_json(SupportLevel::NoSupport), R"("none")");
}

TEST(OpenRouterKeyInfo, EveryFieldIsOptional) {
  EXPECT_EQ(json::to_json(OpenRouterKeyInfo{}),
            R"({"label":null,"limit":null,"limit_remaining":null,"limit_reset":null,"usage":null,)"
            R"("usage_daily":null,"usage_weekly":null,"usage_monthly":null,"is_free_tier":null})");
  // Missing members are no error here: an empty object must read as the default record.
  EXPECT_THAT(json::from_value<OpenRouterKeyInfo>(json::Value::object()), IsOkAndHolds(OpenRouterKeyInfo{}));
  // The whole number 20 is accepted for a double limit, fields that are not mentioned stay empty,
  // and rate_limit, which names no field, is skipped without an error.
  auto read = json::from_value<OpenRouterKeyInfo>(*json::parse(
      R"({"label":"sk-or-v1-abc...","limit":20,"usage":1.5,"is_free_tier":false,"rate_limit":{}})"));
  EXPECT_THAT(read, IsOkAndHolds(OpenRouterKeyInfo{
                        .label = "sk-or-v1-abc...", .limit = 20.0, .usage = 1.5, .is_free_tier = false}));
  // A number inside a string is not converted: the read fails, and the message names the type and
  // value found as well as the type expected.
  auto limit_as_text = json::from_value<OpenRouterKeyInfo>(*json::parse(R"({"limit":"20"})"));
  // Ends the test if the read succeeded, since error() below needs a failed result.
  ASSERT_FALSE(limit_as_text);
  EXPECT_EQ(limit_as_text.error().text(), "invalid type: string \"20\", expected f64");
}

}  // namespace
