// run_probe: one whole agent run, as the application launches it, for a user message, against a
// provider's endpoint.
//
//   run_probe --base-url URL --provider openrouter|openai|anthropic|gemini|ollama --model MODEL --data DIR
//             [--root DIR]...
//             [--policy APPROVAL_POLICY_JSON] [--answer RESPONSE_JSON]... [--key KEY]
//             [--also MODEL]... [--reconcile-delays SECONDS,...] TEXT
//
// Opens (or creates) the store "tolvar-agent.db" in DIR, makes a new session, appends TEXT as the user
// message and runs the agent over it with the file tools on the workspace roots (the roots of the stored
// settings when no --root is given) and the chain PROVIDER:MODEL. Every run event is printed on stdout as
// one JSON line, in order, exactly as the per-run channel carries it. Approval requests are answered
// with the --answer objects in order ({"response":"approve_once"}, {"response":"deny","feedback":"…"}),
// with deny once none is left. --policy replaces the approval policy for this run. Exits 0 when the run
// has ended, after the cost reconciliations the run started are done; 1 when the run could not be
// launched (the reason on stderr); 2 on a usage error.
//
// Test-only options: --also MODEL appends a further chain entry of the same provider (for the move to
// the next entry after repeated failures); --reconcile-delays replaces the waits of the cost
// reconciliation after a broken-off OpenRouter call (5 s, 25 s, 90 s) by these seconds.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "records/agent_event.h"
#include "records/approval_policy.h"
#include "records/approval_response.h"
#include "records/provider_id.h"
#include "testing/whole_run.h"

namespace {

namespace json = tolvar::base::json;
namespace records = tolvar::records;
namespace testing = tolvar::testing;

constexpr std::string_view kUsage =
    "usage: run_probe --base-url URL --provider openrouter|openai|anthropic|gemini|ollama --model MODEL "
    "--data DIR [--root DIR]... [--policy APPROVAL_POLICY_JSON] [--answer RESPONSE_JSON]... [--key KEY] "
    "[--also MODEL]... [--reconcile-delays SECONDS,...] TEXT\n";

int usage_error(std::string_view problem) {
  std::cerr << "run_probe: " << problem << "\n" << kUsage;
  return 2;
}

/// Writes each event as one JSON line and flushes, so a reader sees it while the run goes on.
class PrintingSink final : public tolvar::agent_core::RunEventSink {
 public:
  void send_event(records::AgentEvent event) override {
    std::cout << json::to_json(event) << "\n" << std::flush;
  }
};

/// "0.1,0.2,0.3" as durations; nullopt for anything but non-negative decimal seconds.
std::optional<std::vector<std::chrono::nanoseconds>> parse_delays(std::string_view text) {
  std::vector<std::chrono::nanoseconds> delays;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    double seconds = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), seconds);
    if (error != std::errc() || end != piece.data() + piece.size() || !(seconds >= 0) || seconds > 86400)
      return std::nullopt;
    delays.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    if (comma == std::string_view::npos) return delays;
    text.remove_prefix(comma + 1);
  }
}

struct Options {
  std::string base_url;
  std::optional<records::ProviderId> provider;
  std::string model;
  std::string data;
  std::vector<std::string> roots;
  std::optional<records::ApprovalPolicy> policy;
  std::vector<records::ApprovalResponse> answers;
  std::optional<std::string> key;
  std::vector<std::string> also;
  std::optional<std::vector<std::chrono::nanoseconds>> reconcile_delays;
  std::optional<std::string> text;
};

/// The options, or the text of a usage error.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (options.text) return std::unexpected("more than one TEXT");
      options.text = std::string(arg);
      continue;
    }
    if (i + 1 >= argc) return std::unexpected(fmt::format("{} needs a value", arg));
    const std::string value = argv[++i];
    if (arg == "--base-url") {
      options.base_url = value;
    } else if (arg == "--provider") {
      options.provider = tolvar::records::parse_provider_id(value);
      if (!options.provider) return std::unexpected(fmt::format("unsupported provider {}", value));
    } else if (arg == "--model") {
      options.model = value;
    } else if (arg == "--data") {
      options.data = value;
    } else if (arg == "--root") {
      options.roots.push_back(value);
    } else if (arg == "--policy") {
      auto policy = json::from_stored<records::ApprovalPolicy>(value);
      if (!policy) return std::unexpected(fmt::format("--policy: {}", policy.error().text()));
      options.policy = std::move(*policy);
    } else if (arg == "--answer") {
      auto answer = json::from_stored<records::ApprovalResponse>(value);
      if (!answer) return std::unexpected(fmt::format("--answer: {}", answer.error().text()));
      options.answers.push_back(std::move(*answer));
    } else if (arg == "--key") {
      options.key = value;
    } else if (arg == "--also") {
      options.also.push_back(value);
    } else if (arg == "--reconcile-delays") {
      options.reconcile_delays = parse_delays(value);
      if (!options.reconcile_delays) return std::unexpected(fmt::format("bad --reconcile-delays {}", value));
    } else {
      return std::unexpected(fmt::format("unknown option {}", arg));
    }
  }
  if (options.base_url.empty() || !options.provider || options.model.empty() || options.data.empty() ||
      !options.text)
    return std::unexpected("--base-url, --provider, --model, --data and TEXT are required");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (!parsed) return usage_error(parsed.error());
  Options options = std::move(*parsed);
  const records::ProviderId provider = *options.provider;

  auto opened = testing::RunServices::open(options.data);
  if (!opened) {
    std::cerr << "run_probe: " << opened.error() << "\n";
    return 1;
  }
  testing::RunServices& services = **opened;

  records::AppSettings settings = services.settings();
  if (!options.roots.empty()) settings.workspace_roots = options.roots;
  if (options.policy) settings.approvals = std::move(*options.policy);
  settings.fallback.chain = {records::ChainEntry{provider, options.model}};
  for (const std::string& model : options.also)
    settings.fallback.chain.push_back(records::ChainEntry{provider, model});
  const bool attribution =
      settings.providers.contains(provider) ? settings.providers[provider].attribution : true;
  services.use_settings(std::move(settings));
  for (records::ApprovalResponse& answer : options.answers)
    services.approver->add_answer(std::move(answer));

  auto session = services.store->insert_session("New chat");
  if (!session) {
    std::cerr << "run_probe: " << session.error().text() << "\n";
    return 1;
  }
  auto run = testing::prepare_run(
      services, testing::RunLaunch{
                    .session_id = session->id,
                    .text = std::move(*options.text),
                    .providers = testing::provider_map(provider, options.base_url, options.key, attribution),
                    .reconcile_delays = std::move(options.reconcile_delays)});
  if (!run) {
    std::cerr << "run_probe: " << run.error() << "\n";
    return 1;
  }
  PrintingSink printer;
  testing::run_to_end(services, std::move(*run), printer);
  services.join_background_tasks();
  return 0;
}
