// The golden files of the records that cross the bridge to the front end, one per reply, event stream
// or list (records/testdata). Each holds what the writers of this folder write for values that reach
// every member, every variant and both sides of every optional member; the front end reads each file
// through the guard of its record, which records/typescript writes from the same descriptions
// (frontend/src/records.test.ts): a writer that no longer writes what its description says fails there.
//
// A changed writer fails here, naming the file. After a deliberate change the files are written
// again with TOLVAR_WRITE_GOLDEN_FILES=1 in the environment (the test then passes and says so), and
// the front end's records and guards with the target write_typescript_records.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "records/agent_event.h"
#include "records/app_info.h"
#include "records/approval.h"
#include "records/computer_info.h"
#include "records/key_status.h"
#include "records/message.h"
#include "records/openrouter_key_info.h"
#include "records/price.h"
#include "records/provider_id.h"
#include "records/run_status.h"
#include "records/run_watch.h"
#include "records/session_summary.h"
#include "records/usage_summary.h"

namespace {

namespace fs = std::filesystem;
namespace json = tolvar::base::json;
using namespace tolvar::records;
namespace ae = agent_event;

const NormalizedUsage kUsage{.input_tokens = 1200,
                             .cached_input_tokens = 300,
                             .cache_write_5m_tokens = 20,
                             .cache_write_1h_tokens = 10,
                             .output_tokens = 80,
                             .reasoning_tokens = 12,
                             .image_count = 1,
                             .cost_usd = 0.0042,
                             .cost_source = CostSource::Computed};

// Builds a short conversation: system prompt, user message, tool calls, tool results, answer. The
// ids call-1 and call-2 tie each call to the result that answers it. The list is written to
// messages.json, and agent_events() wraps each message in a MessageDone, so a change here alters
// two files.
std::vector<Message> messages() {
  const Part image =
      part::Image{.mime = "image/png", .data_b64 = "iVBORw0KGgo=", .width = 640, .height = 400};
  // Leaves width and height unset, where the image above gives both.
  const Part bare_image = part::Image{.mime = "image/jpeg", .data_b64 = "/9j/4AAQ"};
  const ToolCall call{.id = "call-1", .name = "fs_read", .args = json::Value{{"path", "a.txt"}}};
  // Differs from the first call by carrying provider_meta; both go into the m-calls message, so it
  // shows a call with and one without.
  const ToolCall with_meta{.id = "call-2",
                           .name = "computer",
                           .args = json::Value{{"action", "screenshot"}},
                           .provider_meta = json::Value{{"thoughtSignature", "c2ln"}}};
  // Members not named keep their defaults, which is how the unset side of an optional member gets
  // into the file. m-calls sets the model, provider, fallback and usage members, while m-answer
  // leaves out model_actual and fallback_reason and has a usage with nothing but an unknown cost
  // source. The second tool result nests an image beside its text and is marked as an error.
  return {
      Message{.id = "m-system", .role = Role::System, .parts = {part::Text{"You are a helpful agent."}}},
      Message{.id = "m-user", .role = Role::User, .parts = {part::Text{"Read a.txt"}, bare_image}},
      Message{.id = "m-calls",
              .role = Role::Assistant,
              .parts = {call, with_meta},
              .model_requested = "gpt-x",
              .model_actual = "gpt-x-2026",
              .provider = ProviderId::OpenAI,
              .fallback_reason = "rate limited",
              .usage = kUsage},
      Message{
          .id = "m-tool",
          .role = Role::Tool,
          .parts = {part::ToolResult{.call_id = "call-1", .name = "fs_read", .parts = {part::Text{"hello"}}},
                    part::ToolResult{.call_id = "call-2",
                                     .name = "computer",
                                     .parts = {part::Text{"screenshot taken"}, image},
                                     .is_error = true}}},
      Message{.id = "m-answer",
              .role = Role::Assistant,
              .parts = {part::Text{"It says hello."}},
              .model_requested = "gpt-x",
              .provider = ProviderId::OpenAI,
              .usage = NormalizedUsage{.cost_source = CostSource::Unknown}},
  };
}

// Builds eight requests, req-1 to req-8, that cover five kinds of detail. They go to
// approval_requests.json and, wrapped in ApprovalPending, to agent_events.json.
std::vector<ApprovalRequest> approval_requests() {
  // The id, risk, tool and detail given here are replaced by add below. The other members reach
  // all the requests unchanged, so even the computer requests carry the summary of a shell
  // command.
  ApprovalRequest base{.id = "req-1",
                       .run_id = "run-1",
                       .step = 2,
                       .call_id = "call-1",
                       .tool = "shell_exec",
                       .risk = PermissionClass::Execute,
                       .model = "openai:gpt-x",
                       .summary = "Run `ls -la`",
                       .reason = "shell commands need approval",
                       .detail = approval_detail::Command{.command = "ls -la"},
                       .session_grant_allowed = true,
                       .always_allow_allowed = false,
                       .run_grant_allowed = true};
  std::vector<ApprovalRequest> out;
  // Numbers a request by the count already in the list: the first call finds 0 and makes req-1. A
  // call inserted in the middle therefore renumbers the ones after it.
  auto add = [&](PermissionClass risk, std::string tool, ApprovalDetail detail) {
    // Works on a copy, so that no call sees the detail or risk of an earlier one.
    ApprovalRequest request = base;
    request.id = "req-" + std::to_string(out.size() + 1);
    request.risk = risk;
    request.tool = std::move(tool);
    request.detail = std::move(detail);
    out.push_back(std::move(request));
  };
  // The command alone; the next request adds the folder, timeout, user and shell.
  add(PermissionClass::Execute, "shell_exec", approval_detail::Command{.command = "ls -la"});
  add(PermissionClass::Execute, "shell_exec",
      approval_detail::Command{
          .command = "make", .cwd = "/w", .timeout_s = 60, .runs_as = "user", .shell = "bash"});
  add(PermissionClass::Write, "fs_write",
      approval_detail::Diff{.path = "/w/a.txt", .diff = "@@ -1 +1 @@\n-a\n+b", .new_file = false});
  // Gives the resolved address and the allowlist mark, which the second web_fetch request leaves
  // at their defaults.
  add(PermissionClass::Network, "web_fetch",
      approval_detail::Url{
          .url = "https://example.org/", .resolved_ip = "93.184.215.14", .allowlisted = true});
  add(PermissionClass::Network, "web_fetch", approval_detail::Url{.url = "https://example.net/"});
  add(PermissionClass::ReadOnly, "fs_read", approval_detail::Generic{.args = json::Value{{"path", "a.txt"}}});
  // Fills the members of the computer detail. The point repeats the coordinate from params, 200
  // and 150, and its physical position is twice that, 400 and 300, so the two pairs cannot be
  // mistaken for each other in the text.
  add(PermissionClass::Control, "computer",
      approval_detail::Computer{
          .action = "left_click",
          .params = json::Value{{"coordinate", {200, 150}}},
          .image = PreviewImage{.mime = "image/jpeg", .data_b64 = "/9j/", .width = 1280, .height = 800},
          .points = {ApprovalPoint{.x = 200, .y = 150, .phys_x = 400, .phys_y = 300}},
          .monitor = "DP-1",
          .text = "hello\n",
          .keys = {"ctrl", "s"},
          .notes = {"the window is sensitive"}});
  // The bare counterpart of the request above: params is an explicit empty object, and the image,
  // points, monitor, text, keys and notes are left out.
  add(PermissionClass::Control, "computer",
      approval_detail::Computer{.action = "screenshot", .params = json::Value::object()});
  return out;
}

// Collects 40 sample events: 20 listed by hand, then 8 approvals, 5 messages and 7 run outcomes.
// They are samples of each shape and not the course of a real run, but their order still matters,
// because the file is compared as one text.
std::vector<AgentEvent> agent_events() {
  // A day that has just reached its soft limit: 0.8 spent of 0.8, with the projected 0.9 still
  // under the hard limit of 1. BudgetWarning pairs it with a default BudgetStatus.
  const BudgetStatus status{.scope = BudgetScope::Day,
                            .provider = ProviderId::OpenRouter,
                            .spent_usd = 0.8,
                            .projected_usd = 0.9,
                            .soft_usd = 0.8,
                            .hard_usd = 1,
                            .level = BudgetLevel::Soft,
                            .action_on_soft = SoftAction::Warn};
  const ToolCall call{.id = "call-1", .name = "shell_exec", .args = json::Value{{"command", "ls"}}};
  // Types with members that may be absent appear twice, once sparse and once filled: StepStarted
  // with its fallback_reason, ModelSwitched with from and reason, ToolDecision with by. The second
  // ProviderError also has a kind that carries a value, the unsupported capability. A new event
  // type needs a row here to reach the file.
  std::vector<AgentEvent> events = {
      ae::RunStarted{.run_id = "run-1", .session_id = "s-1"},
      ae::StepStarted{.step = 1, .provider = ProviderId::OpenAI, .model = "gpt-x"},
      ae::StepStarted{
          .step = 2, .provider = ProviderId::Ollama, .model = "qwen", .fallback_reason = "rate limited"},
      ae::ModelSwitched{.to = "openai:gpt-x"},
      ae::ModelSwitched{.from = "openai:gpt-x", .to = "ollama:qwen", .reason = "rate limited"},
      ae::TextDelta{.text = "Hel"},
      ae::ReasoningDelta{.text = "thinking"},
      ae::StreamReset{.reason = "retry"},
      ae::ProviderError{.provider = ProviderId::OpenAI,
                        .model = "gpt-x",
                        .error = {.kind = ProviderErrorKind::RateLimited, .message = "slow down"},
                        .action = "retry in 2 s"},
      ae::ProviderError{.provider = ProviderId::Anthropic,
                        .model = "claude",
                        .error = {.kind = ProviderErrorKind::unsupported(Capability::Vision),
                                  .message = "no images",
                                  .status = 400,
                                  .retry_after_ms = 1500,
                                  .generation_id = "gen-1"},
                        .action = "next model"},
      ae::BudgetWarning{.statuses = {status, BudgetStatus{}}},
      ae::ToolCallRequested{.step = 2, .call = call},
      ae::ToolDecision{.call_id = "call-1", .tool = "shell_exec", .decision = "allow", .by = "user"},
      ae::ToolDecision{.call_id = "call-1", .tool = "shell_exec", .decision = "deny"},
      ae::ToolResult{.call_id = "call-1",
                     .tool = "shell_exec",
                     .is_error = true,
                     .summary = "exit 1",
                     .duration_ms = 12},
      ae::Usage{.message_id = "m-1",
                .provider = ProviderId::Gemini,
                .model_requested = "gemini-x",
                .model_actual = "gemini-x-001",
                .usage = kUsage},
      ae::Paused{.reason = "Paused by the user"},
      ae::Resumed{},
      ae::ToolImages{
          .step = 3,
          .call_id = "call-2",
          .tool = "computer",
          .images = {part::Image{.mime = "image/png", .data_b64 = "iVBO", .width = 10, .height = 10}}},
      ae::PolicyChanged{.policy =
                            ApprovalPolicy{.global = GlobalMode::AutoSafe,
                                           .per_tool = {{"shell_exec", ToolRule::Ask}},
                                           .allowlisted_domains = {"example.org"},
                                           .hard_guard_enabled = true,
                                           .always_allow = {AlwaysAllow{.tool = "shell_exec", .key = "ls"}}}},
  };
  // Reuses the request samples, so a new kind of approval detail added there is covered inside an
  // event too.
  for (const ApprovalRequest& request : approval_requests())
    events.emplace_back(ae::ApprovalPending{.request = request});
  for (const Message& message : messages())
    events.emplace_back(ae::MessageDone{.message = message});
  // The element type is spelled out because a braced list of different outcome types has none to
  // deduce. The loop variable is a copy, which is why it can be moved into the event.
  for (RunOutcome outcome : std::vector<RunOutcome>{
           run_outcome::Completed{}, run_outcome::MaxSteps{}, run_outcome::Cancelled{},
           run_outcome::EStopped{}, run_outcome::BudgetReached{.detail = "day $1.00"},
           run_outcome::NoModel{.detail = "EmptyChain"}, run_outcome::Paused{.reason = "the mouse moved"}})
    events.emplace_back(ae::RunFinished{.run_id = "run-1", .outcome = std::move(outcome)});
  return events;
}

// The totals are the same for all scopes; only the scope and its limits vary. The hard limit comes
// before the soft one, and both have the same type, so swapped arguments would still compile:
// scope_usage(BudgetScope::Day, 1, 0.8) means hard 1 and soft 0.8. Passing nullopt means no limit.
ScopeUsage scope_usage(BudgetScope scope, std::optional<double> hard, std::optional<double> soft) {
  return ScopeUsage{.scope = scope,
                    .totals = {.calls = 3,
                               .input_tokens = 3000,
                               .cached_input_tokens = 500,
                               .cache_write_tokens = 40,
                               .output_tokens = 200,
                               .reasoning_tokens = 30,
                               .cost_usd = 0.25,
                               .has_estimates = true,
                               .unknown_cost_calls = 1},
                    .hard_usd = hard,
                    .soft_usd = soft};
}

// Counts from a fixed moment instead of the clock, because the written text must be the same on
// every run. at(90) lies 90 seconds after at(0).
tolvar::base::time::UtcInstant at(int seconds) {
  return tolvar::base::time::UtcInstant(std::chrono::seconds(1'790'000'000 + seconds));
}

// Every golden file by name, with the text the writers give it now.
std::vector<std::pair<std::string, std::string>> golden_files() {
  // Only builds texts in memory; the test does the reading and writing. A name is relative to the
  // testdata folder. An entry added here fails the comparison until its file has been written,
  // since a file that does not exist reads as empty.
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("agent_events.json", json::to_json(agent_events()));
  files.emplace_back("approval_requests.json", json::to_json(approval_requests()));
  files.emplace_back("messages.json", json::to_json(messages()));

  // The events of the one live run in the file below.
  const std::vector<AgentEvent> kept = {
      ae::RunStarted{.run_id = "run-1", .session_id = "s-1"},
      ae::StepStarted{.step = 2, .provider = ProviderId::OpenAI, .model = "gpt-x"},
      ae::TextDelta{.text = "Hello"}};
  // Shows the list of live runs both empty and with one run, then a single event. Naming the
  // element type RunWatchMessage lets the two different message types stand in one list.
  files.emplace_back("run_watch_messages.json",
                     json::to_json(std::vector<RunWatchMessage>{
                         run_watch::LiveRuns{},
                         run_watch::LiveRuns{.runs = {run_watch::LiveRun{
                                                 .run_id = "run-1", .session_id = "s-1", .events = kept}}},
                         run_watch::RunEvent{
                             .run_id = "run-1", .session_id = "s-1", .event = ae::TextDelta{.text = "lo"}}}));
  // The two records differ only in paused, so the file shows what that member adds.
  files.emplace_back(
      "run_status.json",
      json::to_json(std::vector<RunStatus>{
          RunStatus{.run_id = "run-1", .running = true, .step = 3},
          RunStatus{.run_id = "run-1", .running = true, .step = 3, .paused = "Paused by the user"}}));

  // The first summary leaves out message and run, the second has all five scopes. Between them the
  // limits appear as none, both, and hard alone (the month with 20). Where both are given, soft is
  // 80 percent of hard, as in 0.1 and 0.08 or 2 and 1.6.
  files.emplace_back(
      "usage_summaries.json",
      json::to_json(std::vector<UsageSummary>{
          UsageSummary{.session = scope_usage(BudgetScope::Session, std::nullopt, std::nullopt),
                       .day = scope_usage(BudgetScope::Day, 1, 0.8),
                       .month = scope_usage(BudgetScope::Month, 20, std::nullopt)},
          UsageSummary{.message = scope_usage(BudgetScope::Message, 0.1, 0.08),
                       .run = scope_usage(BudgetScope::Run, std::nullopt, std::nullopt),
                       .session = scope_usage(BudgetScope::Session, 2, 1.6),
                       .day = scope_usage(BudgetScope::Day, std::nullopt, std::nullopt),
                       .month = scope_usage(BudgetScope::Month, std::nullopt, std::nullopt)}}));
  // One day without calls and one with a fractional cost, so the text shows how a zero and a
  // fraction are written.
  files.emplace_back("daily_costs.json", json::to_json(std::vector<DailyCost>{
                                             DailyCost{.day = "2026-12-01", .cost_usd = 0, .calls = 0},
                                             DailyCost{.day = "2026-12-02", .cost_usd = 1.25, .calls = 7}}));

  KeyStatus keys;
  // Gives each provider an entry, even without a key. This has to run before the OpenAI entry is
  // set, or it would reset that entry to the default.
  for (ProviderId id : kAllProviders)
    keys[id] = KeyPresence{};
  keys[ProviderId::OpenAI] = KeyPresence{.present = true, .last4 = "cdef"};
  files.emplace_back("key_status.json", json::to_json(keys));
  files.emplace_back("vault_states.json", json::to_json(std::vector<VaultState>{
                                              VaultState::New, VaultState::Locked, VaultState::Unlocked}));
  // Taken from kAllProviders instead of a list of its own, so a provider added there changes this
  // file and key_status.json.
  files.emplace_back("provider_ids.json",
                     json::to_json(std::vector<ProviderId>(kAllProviders.begin(), kAllProviders.end())));

  // The first record leaves out the warning, the fetch time, the vault state and the hotkey, and
  // keeps the defaults of the estop and computer flags; the second sets them all. The data folder
  // is a plain literal and is not looked up, so the text does not depend on the machine.
  files.emplace_back(
      "app_infos.json",
      json::to_json(std::vector<AppInfo>{AppInfo{.version = "0.1.0",
                                                 .data_dir = "/home/user/.local/share/tolvar-agent",
                                                 .secrets_backend = "secret-service",
                                                 .price_table_as_of = "2026-11-30",
                                                 .platform = "linux"},
                                         AppInfo{.version = "0.1.0",
                                                 .data_dir = "/home/user/.local/share/tolvar-agent",
                                                 .secrets_backend = "passphrase-vault",
                                                 .secrets_warning = "Keys are kept in the passphrase vault.",
                                                 .price_table_as_of = "2026-11-30",
                                                 .openrouter_models_fetched_at = "2026-12-01T10:00:00Z",
                                                 .estop_latched = true,
                                                 .platform = "linux",
                                                 .vault_state = VaultState::Locked,
                                                 .computer_available = true,
                                                 .estop_hotkey = "Ctrl+Alt+Shift+X"}}));

  // The first price has only in and out, the second fills in the rest. Its numbers agree with each
  // other: cached_in 0.01 is in 0.1 times cache_read_ratio 0.1. One tier applies by prompt length
  // and sets both prices, the other by time of day and sets in alone. The explicit vision = false
  // contrasts with the first listing, which does not set it.
  files.emplace_back(
      "model_listings.json",
      json::to_json(std::vector<ModelListing>{
          ModelListing{.provider = ProviderId::OpenAI,
                       .model = "gpt-x",
                       .price = {.in = 2, .out = 8},
                       .source = "static"},
          ModelListing{.provider = ProviderId::OpenRouter,
                       .model = "qwen/qwen3.7-flash",
                       .price = {.in = 0.1,
                                 .out = 0.4,
                                 .cached_in = 0.01,
                                 .cache_write_5m = 0.12,
                                 .cache_write_1h = 0.2,
                                 .cache_read_ratio = 0.1,
                                 .per_image = 0.001,
                                 .per_request = 0.0001,
                                 .tiers = {PriceTier{.min_prompt_tokens = 200000, .in = 0.2, .out = 0.8},
                                           PriceTier{.utc_start = "00:00", .utc_end = "06:00", .in = 0.05}},
                                 .context = 131072,
                                 .max_out = 8192,
                                 .tools = true,
                                 .vision = false},
                       .source = "openrouter"}}));
  // The two times differ, so a writer that mixed up created_at and updated_at would change the
  // text.
  files.emplace_back("sessions.json",
                     json::to_json(std::vector<SessionSummary>{SessionSummary{
                         .id = "s-1", .title = "New chat", .created_at = at(0), .updated_at = at(90)}}));
  // The first reply has a monitor and a hotkey, the second has an error text in place of each. The
  // monitor's y of -200 and scale of 1.25 bring a negative number and a fraction into the file.
  files.emplace_back(
      "computer_info_replies.json",
      json::to_json(std::vector<ComputerInfoReply>{
          ComputerInfoReply{.available = true,
                            .info = ComputerInfo{.session = SessionPlatform::X11,
                                                 .backend = "X11: XTest, MIT-SHM",
                                                 .screenshot = SupportLevel::Full,
                                                 .input = SupportLevel::Partial,
                                                 .takeover_guard = true,
                                                 .notes = {"no window list"}},
                            .monitors = {MonitorInfo{.index = 0,
                                                     .name = "DP-1",
                                                     .rect = {.x = 0, .y = -200, .w = 2560, .h = 1440},
                                                     .scale_factor = 1.25,
                                                     .primary = true}},
                            .estop_hotkey = "Ctrl+Alt+Shift+X"},
          ComputerInfoReply{.available = true,
                            .info = ComputerInfo{.session = SessionPlatform::Headless, .backend = "none"},
                            .error = "cannot list monitors: no display",
                            .estop_hotkey_error = "global shortcuts are unavailable in headless mode"}}));
  // An untouched record next to a filled one, whose amounts add up: a limit of 10 less a usage of
  // 2.5 leaves 7.5. The label ends in a character outside ASCII, so the file also pins how the
  // writer puts such text out.
  files.emplace_back("openrouter_key_infos.json",
                     json::to_json(std::vector<OpenRouterKeyInfo>{OpenRouterKeyInfo{},
                                                                  OpenRouterKeyInfo{.label = "sk-or-v1-abc…",
                                                                                    .limit = 10,
                                                                                    .limit_remaining = 7.5,
                                                                                    .limit_reset = "monthly",
                                                                                    .usage = 2.5,
                                                                                    .usage_daily = 0.5,
                                                                                    .usage_weekly = 1,
                                                                                    .usage_monthly = 2.5,
                                                                                    .is_free_tier = false}}));
  return files;
}

// Binary mode keeps the bytes as they are, with no conversion of line ends. A file that cannot be
// opened gives an empty string and no error of its own, so it shows up as a difference in the
// comparison.
std::string read_golden(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This file's folder, so the test also runs outside CTest.
fs::path testdata() {
  // The path is fixed when the test is compiled, so the source tree must still be in that place
  // when it runs. If the compiler was given a relative path, it is resolved against the working
  // directory.
  return fs::path(__FILE__).parent_path() / "testdata";
}

// Either compares all the files or rewrites them all. Comparing goes on after a difference, so one
// run names each file that changed; writing stops at the first file that fails.
TEST(GoldenFiles, HoldWhatTheWritersWrite) {
  // Only the presence of the variable counts, so setting it to 0 also rewrites the files.
  const bool write = std::getenv("TOLVAR_WRITE_GOLDEN_FILES") != nullptr;
  for (const auto& [name, text] : golden_files()) {
    SCOPED_TRACE(name);
    const fs::path path = testdata() / name;
    if (write) {
      // The stream is a temporary that is flushed and closed at the end of this statement, so the
      // next line reads the finished file. It does not create a missing folder, and a failed write
      // raises no error here.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      // Reading the file back is what reveals a failed write.
      ASSERT_EQ(read_golden(path), text) << path;
      continue;
    }
    EXPECT_EQ(read_golden(path), text)
        << path << " differs from what the writers write; after a deliberate change "
        << "write the files again with TOLVAR_WRITE_GOLDEN_FILES=1";
  }
  // Reached in write mode only after each file was written and read back, since a failed ASSERT_EQ
  // leaves the test at once.
  if (write) GTEST_SKIP() << "wrote the golden files in " << testdata();
}

}  // namespace
