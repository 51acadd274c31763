#include "app/command_layer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <fmt/format.h>

#include "app/command_services.h"
#include "app/estop.h"
#include "app/openrouter_key_info.h"
#include "app/run_launch.h"
#include "base/json/error.h"
#include "base/json/json.h"
#include "base/runtime/clock.h"
#include "base/try.h"
#include "records/app_settings.h"
#include "records/approval_response.h"
#include "records/channel_argument.h"
#include "records/fallback_config.h"
#include "records/image_input.h"
#include "records/message_page.h"
#include "records/provider_id.h"
#include "secrets/secret_fingerprint.h"
#include "storage/local_store.h"

namespace tolvar::app {

namespace {

namespace json = base::json;

// The arguments of one call, read key by key in the order the command lists them.
class Args {
 public:
  explicit Args(const CommandCall& call) : m_call(call) {}

  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const {
    TRY(check_object(key));
    return json::read_arg<T>(object(), key, m_call.name);
  }
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    TRY(check_object(key));
    return json::read_optional_arg<T>(object(), key, m_call.name);
  }
  // The record arguments have readers of their own, which know the key.
  template <typename Reader>
  auto record(std::string_view key, Reader reader) const -> decltype(reader(json::Value())) {
    TRY(check_object(key));
    return reader(object());
  }

  std::expected<std::shared_ptr<EventChannel>, std::string> channel(std::string_view key) const {
    const std::string text = TRY(required<std::string>(key));
    const std::optional<std::uint64_t> number = records::channel_argument(text);
    if (!number || !m_call.open_channel)
      return std::unexpected(
          json::invalid_args(key, m_call.name,
                             fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                                         text, records::kChannelArgumentPrefix)));
    return m_call.open_channel(*number);
  }

  const std::string& command() const { return m_call.name; }
  bool sender_named() const { return m_call.sender_named; }

  /// The answer of a long result that `produce` writes in pieces into the sink it is given: sent piece
  /// by piece where the call takes it so (then the answer is already out and the text answered here is
  /// empty, which nobody hears), else joined into the whole text. A failure before the first piece is
  /// answered as any other. The sink answers false once nobody takes the pieces any more, `stop` stopped
  /// included (it waits while the page has not read enough of those before).
  CommandReply in_pieces(
      const std::function<std::expected<void, std::string>(const storage::JsonPieceSink&)>& produce,
      std::stop_token stop) const {
    if (!m_call.open_pieces) {
      std::string whole;
      TRY(produce([&](std::string piece) {
        whole += piece;
        return true;
      }));
      return whole;
    }
    std::unique_ptr<ReplyPieces> pieces;
    auto produced = produce([&](std::string piece) {
      if (!pieces) pieces = m_call.open_pieces(stop);
      return pieces->write(std::move(piece));
    });
    if (!pieces) {
      // Nothing went out: a failure is answered as any other.
      if (!produced) return std::unexpected(produced.error());
      return std::unexpected(std::string("the result is empty"));
    }
    if (!produced) {
      pieces->fail(produced.error());
      return std::unexpected(produced.error());
    }
    pieces->finish();
    return std::string();
  }

  /// Runs `fn` once the call is answered.
  void after_reply(std::move_only_function<void()> fn) const { m_after_reply = std::move(fn); }
  /// Called by the dispatcher after it has answered.
  void answered() const {
    if (m_after_reply) std::exchange(m_after_reply, nullptr)();
  }

 private:
  std::expected<void, std::string> check_object(std::string_view key) const {
    if (std::holds_alternative<BytesPayload>(m_call.args))
      return std::unexpected(json::invalid_args(
          key, m_call.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                      m_call.name, key)));
    return {};
  }
  const json::Value& object() const { return std::get<json::Value>(m_call.args); }

  const CommandCall& m_call;
  mutable std::move_only_function<void()> m_after_reply;
};

template <typename T>
CommandReply reply_of(const T& value) {
  return json::to_json(value);
}
CommandReply null_reply() {
  return std::string("null");
}
template <typename T>
CommandReply reply_of(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>)
    return null_reply();
  else
    return reply_of(*result);
}

// The page of history that load_session is asked for, when it is asked for one: `limit` messages at most
// (1 to records::kMaxMessagePage), after the message `afterId`, before the message `beforeId` or at the
// end, with their pictures' data unless `pictures` is false. Without any the whole history is answered;
// a `beforeId`, `afterId` or `pictures` alone is refused, so that no page is larger than its caller
// meant, and so are both ids at once, which name no one page.
std::expected<std::optional<MessagePage>, std::string> message_page_of(const Args& a) {
  std::optional<std::string> before_id = TRY(a.optional<std::string>("beforeId"));
  std::optional<std::string> after_id = TRY(a.optional<std::string>("afterId"));
  const std::optional<std::uint32_t> limit = TRY(a.optional<std::uint32_t>("limit"));
  const std::optional<bool> pictures = TRY(a.optional<bool>("pictures"));
  if (!limit && !before_id && !after_id && !pictures) return std::nullopt;
  if (before_id && after_id)
    return std::unexpected(json::invalid_args("afterId", a.command(), "expected either beforeId or afterId"));
  if (!limit || *limit < 1 || *limit > records::kMaxMessagePage)
    return std::unexpected(json::invalid_args(
        "limit", a.command(),
        fmt::format("expected a number of messages from 1 to {}", records::kMaxMessagePage)));
  return MessagePage{
      .before_id = std::move(before_id),
      .after_id = std::move(after_id),
      .limit = *limit,
      .pictures = pictures.value_or(true) ? storage::PictureData::Included : storage::PictureData::LeftOut};
}

// A session made or deleted: every page lists the sessions again, so that a chat made or deleted in one
// tab shows in the others' lists. The event carries nothing; the list is read with list_sessions.
template <typename T>
const std::expected<T, std::string>& sessions_changed(AppState& s,
                                                      const std::expected<T, std::string>& result) {
  if (result) s.app().emit("sessions-changed", "null");
  return result;
}

// What a task's call answers when its task never ran (no thread could be started, or the state shut
// down first): a call must not stay pending for ever.
constexpr std::string_view kTaskNotRun = "the command's task did not run";

using Body = CommandReply (*)(AppState&, const Args&, std::stop_token);

struct Command {
  CommandSpec spec;
  Body body;
};

// The table: names, where each body runs and where its answer goes (and what a task waits on), argument
// keys and kinds in decoding order, and the services of the state each body is handed
// (command_services.h). Nothing that touches the database runs inline: the loop that runs the inline
// commands answers the emergency stop, its release and app_info, which must never wait behind the
// store's writer (itself waiting out another process's lock for up to the busy limit) nor behind a long
// chat going out. Those that read only answer in the request's reply, as they never wait on a write
// (the store reads on connections of its own); those that write, or keep the usage totals, may wait
// that long and answer on the page's reply channel. Each waits on the database in its own way, and
// counts against a bound of its own (LongCommands): the writes, the runs' launches (which store the
// user's message), the whole histories (waits_of) and the pages' short reads.
constexpr Command kCommands[] = {
    {{"app_info", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args&, std::stop_token) { return reply_of(app_info(app_info_sources(s))); }},
    {{"get_settings", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args&, std::stop_token) { return reply_of(get_settings(*s.settings)); }},
    {{"save_settings", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::StoreWrite},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       records::AppSettings settings = TRY(a.record("settings", records::read_settings_arg));
       return reply_of(save_settings(*s.settings, s.hotkey, std::move(settings)));
     }},
    {{"key_status", CommandRuns::Task, CommandAnswers::OnReplyChannel},
     [](AppState& s, const Args&, std::stop_token t) {
       return reply_of(key_status(key_services(s), std::move(t)));
     }},
    {{"set_api_key", CommandRuns::Task, CommandAnswers::OnReplyChannel},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       const records::ProviderId provider = TRY(a.required<records::ProviderId>("provider"));
       std::string key = TRY(a.required<std::string>("key"));
       return reply_of(
           set_api_key(key_services(s), provider, secrets::SecretString::take(key), std::move(t)));
     }},
    {{"delete_api_key", CommandRuns::Task, CommandAnswers::OnReplyChannel},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       const records::ProviderId provider = TRY(a.required<records::ProviderId>("provider"));
       return reply_of(delete_api_key(key_services(s), provider, std::move(t)));
     }},
    {{"test_connection", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::Network},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       const records::ProviderId provider = TRY(a.required<records::ProviderId>("provider"));
       return reply_of(test_connection(model_services(s), provider, std::move(t)));
     }},
    {{"list_models", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args&, std::stop_token) { return reply_of(list_models(model_services(s))); }},
    {{"refresh_openrouter_models", CommandRuns::Task, CommandAnswers::OnReplyChannel,
      LongCommands::Kind::Network},
     [](AppState& s, const Args&, std::stop_token t) {
       return reply_of(refresh_openrouter_models(model_services(s), std::move(t)));
     }},
    {{"list_sessions", CommandRuns::Task, CommandAnswers::InReply, LongCommands::Kind::StoreRead},
     [](AppState& s, const Args&, std::stop_token) { return reply_of(list_sessions(*s.store)); }},
    {{"create_session", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::StoreWrite},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string title = TRY(a.required<std::string>("title"));
       return reply_of(sessions_changed(s, create_session(*s.store, title)));
     }},
    // Its pieces go out as the page reads them, in its request's reply.
    {{"load_session", CommandRuns::Task, CommandAnswers::InReply, LongCommands::Kind::StoreRead},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       const std::string session_id = TRY(a.required<std::string>("sessionId"));
       // A page: small, answered whole.
       if (const std::optional<MessagePage> page = TRY(message_page_of(a)))
         return load_session_page(*s.store, session_id, *page);
       // The stored texts are already the reply's JSON text.
       return a.in_pieces(
           [&](const storage::JsonPieceSink& sink) { return load_session(*s.store, session_id, sink); },
           std::move(t));
     }},
    {{"delete_session", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::StoreWrite},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string session_id = TRY(a.required<std::string>("sessionId"));
       return reply_of(sessions_changed(s, delete_session(*s.session_messages, s.runs, session_id)));
     }},
    {{"send_message", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::Launch},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       const std::string session_id = TRY(a.required<std::string>("sessionId"));
       std::string text = TRY(a.required<std::string>("text"));
       std::vector<records::ImageInput> images = TRY(a.record("images", records::read_images_arg));
       std::optional<records::ChainEntry> model = TRY(a.record("model", records::read_model_arg));
       std::shared_ptr<EventChannel> channel = TRY(a.channel("onEvent"));
       PreparedRun run = TRY(
           prepare_launch(s, session_id, std::move(text), std::move(images), std::move(model), std::move(t)));
       std::string run_id = run.task.identity.run_id;
       // The window learns the run id before the run's first event.
       a.after_reply([&s, run = std::move(run), channel = std::move(channel)]() mutable {
         start_run(s, std::move(run), std::move(channel));
       });
       return reply_of(run_id);
     }},
    {{"stop_run", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string run_id = TRY(a.required<std::string>("runId"));
       return reply_of(stop_run(run_control_services(s), run_id));
     }},
    {{"emergency_stop", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args& a, std::stop_token) {
       engage_estop(s, "button", a.sender_named() ? StopSender::Named : StopSender::Unnamed);
       return null_reply();
     }},
    {{"resume_after_estop", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args&, std::stop_token) {
       resume_estop(s);
       return null_reply();
     }},
    {{"respond_approval", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string id = TRY(a.required<std::string>("id"));
       records::ApprovalResponse response = TRY(a.record("response", records::read_approval_response_arg));
       return reply_of(respond_approval(run_control_services(s), id, std::move(response)));
     }},
    {{"usage_summary", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::StoreWrite},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string session_id = TRY(a.required<std::string>("sessionId"));
       std::optional<std::string> run_id = TRY(a.optional<std::string>("runId"));
       std::optional<std::string> message_id = TRY(a.optional<std::string>("lastMessageId"));
       return reply_of(
           usage_summary(model_services(s), session_id, std::move(run_id), std::move(message_id)));
     }},
    {{"daily_costs", CommandRuns::Task, CommandAnswers::InReply, LongCommands::Kind::StoreRead},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::uint32_t days = TRY(a.required<std::uint32_t>("days"));
       return reply_of(daily_costs(model_services(s), days));
     }},
    {{"pause_run", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string run_id = TRY(a.required<std::string>("runId"));
       return reply_of(pause_run(run_control_services(s), run_id));
     }},
    {{"resume_run", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       const std::string run_id = TRY(a.required<std::string>("runId"));
       return reply_of(resume_run(run_control_services(s), run_id));
     }},
    {{"computer_info", CommandRuns::Task, CommandAnswers::OnReplyChannel},
     [](AppState& s, const Args&, std::stop_token t) {
       return reply_of(computer_info(s.blocking_pool(), s.desktop->backend, s.hotkey, std::move(t)));
     }},
    {{"vault_status", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args&, std::stop_token) { return reply_of(vault_status(key_services(s))); }},
    {{"unlock_vault", CommandRuns::Task, CommandAnswers::OnReplyChannel},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       std::string passphrase = TRY(a.required<std::string>("passphrase"));
       return reply_of(unlock_vault(key_services(s), secrets::SecretString::take(passphrase), std::move(t)));
     }},
    {{"openrouter_key_info", CommandRuns::Task, CommandAnswers::OnReplyChannel, LongCommands::Kind::Network},
     [](AppState& s, const Args& a, std::stop_token t) -> CommandReply {
       const bool refresh = TRY(a.required<bool>("refresh"));
       return reply_of(openrouter_key_info(s, refresh, std::move(t)));
     }},
    {{"watch_runs", CommandRuns::Inline, CommandAnswers::InReply},
     [](AppState& s, const Args& a, std::stop_token) -> CommandReply {
       std::shared_ptr<EventChannel> channel = TRY(a.channel("onEvent"));
       s.runs.watch(std::move(channel));
       return null_reply();
     }},
};

// The question a task's call asks, where calls that ask it while it is being asked share one answer
// (LongCommands): a connection test of one provider, the catalogue refresh, a check of the OpenRouter
// key with the key and at the address in force when it is asked, an unlock of the vault with one
// passphrase. Asked twice at once, a provider would only be asked the same thing twice, and the vault
// would derive the same key twice (a few seconds and 64 MiB each); asked without end while it never
// answers, it would hold a thread per call. Nullopt for every other call, and for a call whose
// arguments do not decode (its task fails at once).
std::optional<std::string> share_key(const AppState& state, const CommandCall& call) {
  if (call.name == "refresh_openrouter_models") return call.name;
  if (!std::holds_alternative<json::Value>(call.args)) return std::nullopt;
  const json::Value& args = std::get<json::Value>(call.args);
  if (call.name == "unlock_vault") {
    // Only an unlock with the same passphrase gets the same answer; the key names the passphrase by its
    // fingerprint alone.
    const auto passphrase = args.find("passphrase");
    if (passphrase == args.end() || !passphrase->is_string()) return std::nullopt;
    std::optional<std::string> same = secrets::secret_fingerprint(passphrase->get_ref<const std::string&>());
    if (!same) return std::nullopt;
    return fmt::format("{} {}", call.name, *same);
  }
  if (call.name == "openrouter_key_info") {
    const auto refresh = args.find("refresh");
    if (refresh == args.end() || !refresh->is_boolean() || !refresh->get<bool>()) return std::nullopt;
    // Not the answer of a check asked before the key or the address changed: that one asks with the
    // key or at the address before.
    return fmt::format("{} refresh {}", call.name, key_info_question(state));
  }
  if (call.name != "test_connection") return std::nullopt;
  const auto provider = args.find("provider");
  if (provider == args.end() || !provider->is_string()) return std::nullopt;
  return fmt::format("{} {}", call.name, provider->get_ref<const std::string&>());
}

// What a task's call waits on: its command's, but for a load_session that asks for no page (no
// `limit`). That one sends a whole history for as long as the page takes to read it, and counts among
// the whole histories, so that pages reading long chats slowly never take the places of the short reads
// a page opens a chat with.
LongCommands::Kind waits_of(const CommandSpec& spec, const CommandCall& call) {
  if (spec.name != "load_session" || !std::holds_alternative<json::Value>(call.args)) return spec.waits;
  const json::Value& args = std::get<json::Value>(call.args);
  const auto limit = args.find("limit");
  if (limit == args.end() || limit->is_null()) return LongCommands::Kind::WholeHistory;
  return spec.waits;
}

constexpr std::array<CommandSpec, std::size(kCommands)> kSpecs = [] {
  std::array<CommandSpec, std::size(kCommands)> specs{};
  for (std::size_t i = 0; i < specs.size(); ++i)
    specs[i] = kCommands[i].spec;
  return specs;
}();

}  // namespace

std::span<const CommandSpec> command_table() {
  return kSpecs;
}

bool dispatch_command(AppState& state, CommandCall call, ReplyHandle reply) {
  const auto found =
      std::ranges::find_if(kCommands, [&](const Command& command) { return command.spec.name == call.name; });
  if (found == std::end(kCommands)) return false;
  const Body body = found->body;
  if (found->spec.runs == CommandRuns::Inline) {
    Args args(call);
    reply(body(state, args, {}));
    args.answered();
    return true;
  }
  const LongCommands::Kind waits = waits_of(found->spec, call);
  std::optional<LongCommands::Slot> slot =
      state.long_commands.admit(call.name, waits, share_key(state, call), std::move(reply), kTaskNotRun);
  if (!slot) return true;  // it shares a running call's answer, or was refused
  // A command that writes gives up the busy limit after the page asked for it, whatever it waits behind
  // first: its task's start, its chat's other launches and writes, the turns of the writer it took before.
  std::optional<base::runtime::MonoTime> asked;
  if (waits == LongCommands::Kind::StoreWrite || waits == LongCommands::Kind::Launch)
    asked = state.store->asked_now();
  std::string name = call.name;
  state.tasks().spawn(std::move(name), [&state, body, asked, call = std::move(call),
                                        slot = std::move(*slot)](std::stop_token token) mutable {
    std::optional<storage::LocalStore::WritesAsked> writes;
    if (asked) writes.emplace(*state.store, *asked);
    Args args(call);
    slot.answer(body(state, args, std::move(token)));
    args.answered();
  });
  return true;
}

}  // namespace tolvar::app
