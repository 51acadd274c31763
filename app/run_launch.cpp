/*
 * Turns typed text and images into a running agent task. prepare_launch checks the input, stores
 * the user message, takes a settings snapshot, builds the tools, prompt and providers, and
 * registers the run; start_run then hands the prepared run to a task of the state, and
 * run_launched drives it to its end. send_message joins these steps and returns the run id without
 * waiting for the run. The order matters: refusals of the input come before the store is touched,
 * while later failures leave the message stored. The AppState is held by reference throughout, so
 * it must outlive the runs started on it.
 */
#include "app/run_launch.h"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "agent-core/run_task.h"
#include "agent-core/system_prompt.h"
#include "app/blocking_job.h"
#include "app/command_services.h"
#include "app/run_events.h"
#include "base/text/base64.h"
#include "base/text/white_space.h"
#include "base/time/local_offset.h"
#include "base/try.h"
#include "computer-use/computer_tool.h"
#include "records/message.h"
#include "records/part.h"
#include "tools/builtin/builtin_tools.h"
#include "tools/fs/workspace_path.h"
#include "tools/shell/shell_tool.h"

namespace tolvar::app {

namespace {

// Whether `bytes` begin the way every file of `mime` (one of kAcceptedImageTypes) begins.
bool has_signature_of(std::string_view mime, std::span<const unsigned char> bytes) {
  // The length is tested first, so data shorter than the prefix is a plain mismatch and is never
  // read past its end. The cast matters where char is signed: there '\x89' is -119 and would never
  // equal the byte 137.
  auto starts = [&](std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
  };
  if (mime == "image/png") return starts("\x89PNG\r\n\x1a\n");
  if (mime == "image/gif") return starts("GIF87a") || starts("GIF89a");
  if (mime == "image/jpeg") return starts("\xff\xd8\xff");
  // A RIFF file names its format at byte 8, after four bytes of tag and four of length. Both
  // places are compared because other formats, such as WAV, begin with RIFF too.
  if (mime == "image/webp") return starts("RIFF") && starts("WEBP", 8);
  // A type added to kAcceptedImageTypes also needs its signature above; without one, each image of
  // that type is refused here.
  return false;
}

// An image comes from the page as Base64 text and is stored and sent to models as it is: it must be
// one a model can read, so a broken or oversized one is refused before anything is stored.
std::expected<void, std::string> check_image_data(std::size_t number, const records::ImageInput& image) {
  // A cheap bound taken from the text's length, so that a far too large image is refused before it
  // is decoded. Padding counts as up to two bytes here, hence the slack: an image of exactly
  // 20971520 bytes has 27962028 characters, which gives 20971521.
  if (image.data_b64.size() / 4 * 3 > kMaxImageBytes + 2)
    return std::unexpected(fmt::format("image {} is larger than {} MiB", number, kMaxImageBytes >> 20));
  std::optional<std::vector<unsigned char>> bytes = base::text::base64_decode(image.data_b64);
  if (!bytes) return std::unexpected(fmt::format("image {} is not valid Base64", number));
  // The exact limit. One byte too many, 20971521, also encodes to 27962028 characters and passes
  // the estimate above, so only the decoded size tells the two apart.
  if (bytes->size() > kMaxImageBytes)
    return std::unexpected(fmt::format("image {} is larger than {} MiB", number, kMaxImageBytes >> 20));
  // Empty data decodes to no bytes, matches no signature and is refused here too.
  if (!has_signature_of(image.mime, *bytes))
    return std::unexpected(fmt::format("image {} is not {} data", number, image.mime));
  return {};
}

std::expected<std::vector<records::Part>, std::string> message_parts(
    std::string text, std::vector<records::ImageInput> images) {
  std::vector<records::Part> parts;
  // Blank text is no part, but text with content is kept as typed, spaces included.
  if (!base::text::trim_white_space(text).empty()) parts.emplace_back(records::part::Text{std::move(text)});
  // All types are checked before any data is decoded, so an unsupported second image is reported
  // even when the first one's data is broken.
  for (const records::ImageInput& image : images)
    if (std::ranges::find(kAcceptedImageTypes, image.mime) == std::end(kAcceptedImageTypes))
      return std::unexpected(fmt::format("unsupported image type {}", image.mime));
  for (std::size_t i = 0; i < images.size(); ++i)
    TRY(check_image_data(i + 1, images[i]));
  // The strings are moved out only now, since the checks above still read them. The parts keep the
  // order of the images, after the text.
  for (records::ImageInput& image : images) {
    parts.emplace_back(
        records::part::Image{.mime = std::move(image.mime), .data_b64 = std::move(image.data_b64)});
  }
  // Reached with no parts only when the text is blank and there are no images; an image alone is a
  // message.
  if (parts.empty()) return std::unexpected("empty message");
  return parts;
}

// The run's computer tool over the shared desktop; its backend calls run on the application's blocking pool.
std::shared_ptr<tools::Tool> computer_tool_for(AppState& state, const records::AppSettings& settings) {
  return computer_use::new_computer_tool(
      state.desktop, settings.computer,
      computer_use::ComputerRuntime{.pool = &state.blocking_pool(), .clock = state.clocks().monotonic});
}

}  // namespace

std::string computer_use_addition(const records::ComputerInfo& info,
                                  const std::vector<records::MonitorInfo>& monitors) {
  std::vector<std::string> lines;
  for (const records::MonitorInfo& monitor : monitors)
    lines.push_back(fmt::format("{} \"{}\" {}\u00d7{}{}", monitor.index, monitor.name, monitor.rect.w,
                                monitor.rect.h, monitor.primary ? " (primary)" : ""));
  std::string addition = fmt::format(
      "\nComputer use: {}. Screens: {}. Take a screenshot before acting; after each action you get a new "
      "screenshot.",
      info.backend, lines.empty() ? std::string("unknown") : fmt::format("{}", fmt::join(lines, ", ")));
  // The notes are dropped when input is fully supported. Otherwise " Limits: " is added even if
  // there are no notes, with nothing after it.
  if (info.input != records::SupportLevel::Full)
    addition += fmt::format(" Limits: {}", fmt::join(info.notes, " "));
  return addition;
}

std::expected<PreparedRun, std::string> prepare_launch(AppState& state, std::string_view session_id,
                                                       std::string text,
                                                       std::vector<records::ImageInput> images,
                                                       std::optional<records::ChainEntry> model,
                                                       std::stop_token token) {
  if (state.estop_latch->latched()) return std::unexpected("Emergency stop is active. Click Resume first.");
  std::vector<records::Part> parts = TRY(message_parts(std::move(text), std::move(images)));
  const agent_core::AgentRuntime runtime = state.runtime();

  const records::Message user{
      .id = agent_core::new_uuid_text(runtime), .role = records::Role::User, .parts = std::move(parts)};
  // From here on a failure leaves the user message stored. An early return also destroys
  // `launched`, and with it the run's place in its chat.
  SessionMessages::Launched launched = TRY(state.session_messages->begin_run(
      session_id, user, [&] { return agent_core::new_uuid_text(runtime); }, state.lost_tool_results));

  // One snapshot serves the rest of the launch, so a save that lands meanwhile cannot mix old and
  // new limits or tool settings.
  const records::AppSettings settings = state.settings->snapshot_for_launch(model);
  // The same instant gives the UTC offset and goes into the system prompt, so the two agree even
  // across a clock change.
  const base::time::UtcInstant now = runtime.utc_clock->now();

  agent_core::AgentConfig config;
  config.limits.max_steps = settings.max_steps;
  config.limits.max_tokens = settings.max_tokens;
  config.utc_offset = static_cast<std::int32_t>(base::time::local_utc_offset(now).count());
  config.tools = tools::builtin_tools();
  if (settings.shell.enabled) {
    tools::shell::ShellRuntime shell_runtime{
        .clock = runtime.monotonic_clock,
        .emergency_stop_latched = [latch = state.estop_latch] { return latch->latched(); }};
    tools::register_tool(config.tools,
                         std::make_shared<tools::shell::ShellTool>(settings.shell, std::move(shell_runtime)));
  }
  std::string addition;
  std::shared_ptr<tools::Tool> computer_tool =
      settings.computer.enabled ? computer_tool_for(state, settings) : nullptr;
  // Noted before the pointer is moved into the tool list, which leaves it null; the run's
  // computer_enabled is set from this at the end.
  const bool computer = computer_tool != nullptr;
  if (computer) {
    tools::register_tool(config.tools, std::move(computer_tool));
    // The desktop is queried on the blocking pool under the caller's token, not the run's, which
    // does not exist yet. A failure of the job ends the launch, but a missing monitor list only
    // makes the prompt say "unknown".
    auto [info, monitors] = TRY(run_blocking(
        state.blocking_pool(),
        [desktop = state.desktop->backend] {
          return std::pair(desktop->describe_backend(), desktop->list_monitors());
        },
        token));
    addition = computer_use_addition(info, monitors.value_or(std::vector<records::MonitorInfo>{}));
  }
  config.tool_context.workspace_roots = tools::fs::absolutize_roots(settings.workspace_roots);
  config.tool_context.pause = tools::new_pause_gate();
  // Built after the last tool is registered, because the prompt is given the names found in
  // config.tools at this moment.
  config.system_prompt = agent_core::build_system_prompt(tools::tool_names(config.tools),
                                                         config.tool_context.workspace_roots, now) +
                         addition;
  // Providers that cannot be used do not fail the launch by themselves: they travel with their
  // reasons in unavailable_providers, so that the run can report them.
  ProviderEndpoints endpoints = TRY(provider_endpoint(provider_sources(state), token));
  config.providers = std::move(endpoints.providers);
  config.unavailable_providers = std::move(endpoints.unavailable);
  config.shared = agent_core::SharedServices{.policy = state.settings->policy(),
                                             .session_grants = state.session_grants,
                                             .estop_latch = state.estop_latch,
                                             .approver = state.broker,
                                             .prices = state.prices,
                                             .budget_context = state.settings->budget_context(),
                                             .usage_store = state.store,
                                             .fallback = state.settings->fallback(),
                                             .recorder = state.store};
  config.runtime = runtime;

  std::string run_id = agent_core::new_uuid_text(runtime);
  std::stop_source run_stop;
  tools::PauseGate gate = config.tool_context.pause;
  // The registry's copy of run_stop shares its stop state with the token given to the task below,
  // so a stop requested through the registry reaches the run.
  state.runs.add(run_id, std::string(session_id), run_stop, gate);
  // Deleting a session stops the runs it finds registered after it has marked the session deleted: a
  // run registered too late for that sees the mark here.
  if (launched.run.chat_deleted()) {
    // This run will never start, so nothing else would take its entry out of the registry.
    state.runs.remove(run_id);
    return std::unexpected(std::string(SessionMessages::kChatDeleted));
  }
  state.touch_activity();

  // The members are initialized in the order written: get_token must read run_stop before `.stop`
  // moves it away, or the task would get a token that can never be stopped.
  return PreparedRun{
      .task = agent_core::RunTask{.identity = {.session_id = std::string(session_id), .run_id = run_id},
                                  .config = std::move(config),
                                  .history = std::move(launched.history),
                                  .run_token = run_stop.get_token(),
                                  .computer_enabled = computer},
      .stop = std::move(run_stop),
      .chat = std::move(launched.run)};
}

void run_launched(AppState& state, PreparedRun run, std::shared_ptr<EventChannel> channel) {
  // A reference into `run`, which this function owns until it returns. The sink is built from the
  // task's id and computer flag before the last line moves the task out.
  agent_core::RunTask& task = run.task;
  RunEventForwarder sink(state, std::move(run.chat), task.identity.run_id, std::move(channel),
                         task.computer_enabled);
  AppRunHost host(state);
  agent_core::run_agent_task(host, sink, std::move(task));
}

void start_run(AppState& state, PreparedRun run, std::shared_ptr<EventChannel> channel) {
  // Built in its own statement because the lambda below moves `run`, and the order in which a
  // call's arguments are evaluated is not fixed.
  std::string name = "run " + run.task.identity.run_id;
  // Detached: nothing waits for the run but the state's own shutdown.
  state.tasks().spawn(std::move(name), [&state, run = std::move(run),
                                        channel = std::move(channel)](std::stop_token token) mutable {
    // The program's end stops the runs it finds registered; one launched as it ends is stopped too.
    const std::stop_callback program_end(token, [stop = run.stop]() mutable { stop.request_stop(); });
    // Moving `run` does not disarm program_end, which holds its own copy of the stop source and
    // stays registered until this call returns. If `token` was stopped already, the callback has
    // run at once and the run begins with its stop requested.
    run_launched(state, std::move(run), std::move(channel));
  });
}

std::expected<std::string, std::string> send_message(
    AppState& state, std::string_view session_id, std::string text, std::vector<records::ImageInput> images,
    std::optional<records::ChainEntry> model, std::shared_ptr<EventChannel> channel, std::stop_token token) {
  // `token` covers only the preparation; once started, the run obeys its own stop source and the
  // program's end.
  PreparedRun run = TRY(prepare_launch(state, session_id, std::move(text), std::move(images),
                                       std::move(model), std::move(token)));
  // Copied out first, as start_run takes the run away and it may end before this function returns.
  std::string run_id = run.task.identity.run_id;
  start_run(state, std::move(run), std::move(channel));
  return run_id;
}

}  // namespace tolvar::app
