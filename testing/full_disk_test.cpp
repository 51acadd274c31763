// The data folder's file system fills up during runs. The data folder is a small tmpfs of the test's own
// (mounting one needs root; the test is skipped for other users), filled to the last byte by a file that
// the model's own command or the test writes and removed again to give the space back. Every finished
// message that could not be stored is shown with the reason and logged, no message after a missing one
// is stored, no call runs whose answer could not be stored, the chat loaded again is what the user was
// told, and the session goes on once there is space again, answering a call whose result was lost with
// what the program knows of it.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agent-core/step_loop.h"
#include "agent-core/unanswered_calls.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/runtime/manual_clock.h"
#include "base/runtime/uuid_source.h"
#include "records/agent_event.h"
#include "records/approval_response.h"
#include "records/message.h"
#include "testing/agent_fakes.h"
#include "testing/loopback_server.h"
#include "testing/openai_wire.h"
#include "testing/strict_conversations.h"
#include "testing/test_database.h"
#include "testing/whole_run.h"

namespace {

using ::testing::HasSubstr;
using tolvar::records::Message;
using tolvar::records::ProviderId;
using tolvar::records::Role;
using tolvar::testing::LoopbackServer;
using tolvar::testing::RecordedRequest;
using tolvar::testing::Reply;
using tolvar::testing::TempFolder;
namespace ae = tolvar::records::agent_event;
namespace json = tolvar::base::json;
namespace records = tolvar::records;
namespace testing = tolvar::testing;

constexpr std::string_view kDiskFull = "sqlite: database or disk is full";
constexpr std::string_view kCompleted = R"({"kind":"completed"})";

// --- the provider's answers ----------------------------------------------------------------------

Reply finished(std::vector<std::string> chunks, std::string_view reason) {
  chunks.push_back(testing::sse_data(testing::finish_chunk(reason)));
  chunks.push_back(
      testing::sse_data(testing::usage_chunk(R"({"prompt_tokens":900,"completion_tokens":20})")));
  chunks.push_back(testing::sse_done());
  return testing::openai_stream_reply(chunks);
}
Reply text_answer(std::string_view text) {
  return finished({testing::sse_data(testing::text_chunk(text))}, "stop");
}
Reply call_answer(std::string_view call_id, std::string_view tool, std::string_view arguments) {
  return finished({testing::sse_data(testing::tool_call_chunk(0, call_id, tool, arguments))}, "tool_calls");
}
// The model's command that writes a file as large as the space left, and exits 0, and a call of a tool
// that does not exist, in one step.
Reply fill_and_unknown_tool_answer(const std::filesystem::path& file) {
  const std::string command =
      json::to_json(fmt::format("head -c 64M /dev/zero > {} 2>/dev/null; echo written", file.string()));
  return finished({testing::sse_data(testing::tool_call_chunk(0, "call_fill", "shell_exec",
                                                              fmt::format(R"({{"command":{}}})", command))),
                   testing::sse_data(testing::tool_call_chunk(1, "call_none", "no_such_tool", "{}"))},
                  "tool_calls");
}

// --- the small file system -----------------------------------------------------------------------

/// Writes `path` until the file system holding it has no byte left.
void fill(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(1 << 16, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// What the window was told of one finished message: the message, and whether it came with the notice
// that it was not stored.
struct Shown {
  Message message;
  bool not_saved = false;
};

std::vector<Shown> shown_messages(const std::vector<records::AgentEvent>& events) {
  std::vector<Shown> shown;
  for (const records::AgentEvent& event : events) {
    const auto* done = std::get_if<ae::MessageDone>(&event);
    if (done == nullptr) continue;
    Shown entry{.message = done->message};
    if (!entry.message.parts.empty())
      if (const auto* last = std::get_if<records::part::Text>(&entry.message.parts.back());
          last != nullptr && last->text.starts_with("\u26a0 **Not saved:**")) {
        entry.not_saved = true;
        EXPECT_THAT(last->text, HasSubstr(kDiskFull));
        entry.message.parts.pop_back();
      }
    shown.push_back(std::move(entry));
  }
  return shown;
}

records::RunOutcome outcome_of(const std::vector<records::AgentEvent>& events) {
  for (const records::AgentEvent& event : events)
    if (const auto* finished = std::get_if<ae::RunFinished>(&event)) return finished->outcome;
  return records::run_outcome::Cancelled{};
}

// --- the fixture ---------------------------------------------------------------------------------

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system of the data folder needs root";
    mount_point = holder.path() / "mnt";
    std::filesystem::create_directory(mount_point);
    ASSERT_EQ(
        ::mount("tolvar-full-disk", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700"),
        0)
        << "a tmpfs for the data folder could not be mounted: " << std::strerror(errno);
    mounted = true;
    filler = mount_point / "filler";

    auto started = LoopbackServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    server->set_handler([this](const RecordedRequest& request) {
      std::lock_guard lock(m_mutex);
      ++m_requests;
      if (auto action = m_before_request.find(m_requests); action != m_before_request.end()) action->second();
      if (std::optional<Reply> refused = testing::openai_refusal(request.body)) return std::move(*refused);
      if (m_replies.empty()) return testing::openai_error_reply(500, "no scripted reply");
      Reply reply = std::move(m_replies.front());
      m_replies.pop_front();
      return reply;
    });

    m_log_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
    tolvar::base::logger("app")->sinks().push_back(m_log_sink);
    open_services();
    auto session = services->store->insert_session("On a small disk");
    ASSERT_TRUE(session) << session.error().text();
    session_id = session->id;
  }

  void TearDown() override {
    services.reset();
    if (m_log_sink) {
      auto& sinks = tolvar::base::logger("app")->sinks();
      std::erase(sinks, m_log_sink);
    }
    if (mounted) {
      EXPECT_EQ(::umount2(mount_point.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
  }

  /// Builds the application's state over the data folder, as a start of the program does.
  void open_services() {
    auto opened = testing::RunServices::open(
        mount_point / "data",
        testing::RunClocks{.utc = &clock.utc(), .monotonic = &clock.monotonic(), .uuids = &uuids});
    ASSERT_TRUE(opened) << opened.error();
    services = std::move(*opened);
    records::AppSettings settings = services->settings();
    settings.workspace_roots = {workspace.path().string()};
    settings.fallback.chain = {{ProviderId::OpenRouter, "vendor/model-1"}};
    services->use_settings(std::move(settings));
  }

  void answer(Reply reply) {
    std::lock_guard lock(m_mutex);
    m_replies.push_back(std::move(reply));
  }
  /// Runs `action` when the provider receives its `n`th request (counted over the whole test), before it
  /// answers.
  void before_request(std::size_t n, std::function<void()> action) {
    std::lock_guard lock(m_mutex);
    m_before_request[n] = std::move(action);
  }

  /// The launch of a message, failed or not.
  std::expected<testing::PreparedRun, std::string> launch(std::string text) {
    return testing::prepare_run(
        *services,
        testing::RunLaunch{.session_id = session_id,
                           .text = std::move(text),
                           .providers = testing::provider_map(ProviderId::OpenRouter, server->url("/api/v1"),
                                                              "sk-or-test", /*attribution=*/false)});
  }

  /// Sends `text` and runs the run to its end; what the window was sent.
  std::vector<records::AgentEvent> send(std::string text) {
    auto prepared = launch(std::move(text));
    EXPECT_TRUE(prepared) << prepared.error();
    if (!prepared) return {};
    testing::RecordingEventSink events;
    testing::run_to_end(*services, std::move(*prepared), events);
    return events.events();
  }

  std::vector<Message> stored() {
    auto loaded = services->store->load_messages(session_id);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? std::move(*loaded) : std::vector<Message>{};
  }

  std::string log() const { return m_log.str(); }

  /// Whether the program is started again before the session goes on.
  enum class Then { GoOn, Restart };

  /// Runs a message through a run during which `script` has the disk fill up (and maybe free again; with
  /// `full_after` it is still full when the run ends), and checks what the user was told against what
  /// the chat holds when loaded again, then that the session goes on once there is space again (after
  /// a restart with Then::Restart).
  void run_on_a_filling_disk(const std::function<void()>& script, bool full_after, Then then = Then::GoOn) {
    script();
    const std::vector<Message> before = stored();
    const std::vector<records::AgentEvent> events = send("Read notes.txt");
    EXPECT_EQ(json::to_json(outcome_of(events)), kCompleted);

    // The chat loaded again: the messages stored before, the user's message, then exactly the finished
    // messages that were not reported as lost, as the window got them; the lost ones are each in the log
    // with the reason.
    const std::vector<Shown> shown = shown_messages(events);
    std::vector<Message> expected = before;
    std::vector<Message> loaded = stored();
    ASSERT_GT(loaded.size(), before.size());
    expected.push_back(loaded[before.size()]);  // the user's message, stored at the launch
    EXPECT_EQ(loaded[before.size()].role, Role::User);
    std::size_t lost = 0;
    bool gap = false;
    for (const Shown& entry : shown) {
      SCOPED_TRACE(entry.message.id);
      if (!entry.not_saved) {
        EXPECT_FALSE(gap) << "a message after a lost one was stored";
        expected.push_back(entry.message);
        continue;
      }
      gap = true;
      ++lost;
      EXPECT_THAT(
          log(), HasSubstr(fmt::format("message {} of session {} not stored", entry.message.id, session_id)));
    }
    EXPECT_GT(lost, 0u) << "the disk never filled";
    EXPECT_EQ(loaded, expected);
    EXPECT_THAT(log(), HasSubstr(kDiskFull));

    if (full_after) {
      // Other writes are refused with the reason while the disk is full, and nothing is stored.
      auto refused = launch("Anyone there?");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), kDiskFull);
      EXPECT_EQ(stored(), loaded);
      ASSERT_TRUE(std::filesystem::remove(filler));
    }

    if (then == Then::Restart) {
      services.reset();
      open_services();
    }
    // With space again the session goes on where the stored chat ends, and everything is stored.
    answer(text_answer("Here I am."));
    const std::vector<records::AgentEvent> again = send("Are you still there?");
    EXPECT_EQ(json::to_json(outcome_of(again)), kCompleted);
    std::vector<Message> after = stored();
    for (const Shown& entry : shown_messages(again))
      EXPECT_FALSE(entry.not_saved) << entry.message.id;
    ASSERT_GT(after.size(), loaded.size());
    EXPECT_EQ(std::vector<Message>(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(loaded.size())),
              std::vector<Message>(loaded.begin(), loaded.end()))
        << "the stored chat changed before its end";
    EXPECT_EQ(after.back().role, Role::Assistant);

    // A restart finds the same chat.
    services.reset();
    open_services();
    EXPECT_EQ(stored(), after);
  }

  /// The model's first answer: a command that writes a file as large as the space left and exits 0,
  /// which the user approves, and a call of a tool that does not exist; then a text.
  void the_models_command_fills_the_disk() {
    answer(fill_and_unknown_tool_answer(filler));
    answer(text_answer("The disk is full now."));
    services->approver->add_answer(records::approval_response::ApproveOnce{});
  }

  /// The JSON of the tool results the session holds.
  std::vector<std::string> tool_results_stored() {
    std::vector<std::string> results;
    for (const Message& message : stored()) {
      if (message.role != Role::Tool) continue;
      for (const records::Part& part : message.parts)
        results.push_back(json::to_json(part));
    }
    return results;
  }

  TempFolder holder;
  TempFolder workspace;
  std::filesystem::path mount_point;
  std::filesystem::path filler;
  bool mounted = false;
  tolvar::base::runtime::ManualClock clock;
  tolvar::base::runtime::CountingUuidSource uuids;
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<testing::RunServices> services;
  std::string session_id;

 private:
  std::mutex m_mutex;
  std::deque<Reply> m_replies;
  std::size_t m_requests = 0;
  std::map<std::size_t, std::function<void()>> m_before_request;
  std::ostringstream m_log;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_log_sink;
};

// The JSON of an error result.
std::string error_result(std::string call_id, std::string tool, std::string text) {
  return json::to_json(
      records::Part(records::part::ToolResult{.call_id = std::move(call_id),
                                              .name = std::move(tool),
                                              .parts = {records::part::Text{std::move(text)}},
                                              .is_error = true}));
}

// The model's own command fills the disk while it runs, writing its file and exiting 0: its call was
// stored, its result and the answer after it are not. The next message answers the call before it goes
// on, with what the program knows: the command ran and its result was lost. The call of a tool that
// does not exist, in the same step, did not run, and its answer says so, as it did to the model.
TEST_F(FullDisk, TheModelsCommandFillsTheDisk) {
  run_on_a_filling_disk([this] { the_models_command_fills_the_disk(); },
                        /*full_after=*/true);
  EXPECT_EQ(
      tool_results_stored(),
      (std::vector<std::string>{error_result("call_fill", "shell_exec",
                                             fmt::format(tolvar::agent_core::kLostResultText, kDiskFull)),
                                error_result("call_none", "no_such_tool", "unknown tool `no_such_tool`")}));
}

// The same, but the program is started again before the session goes on: it no longer knows whether
// the calls ran, and says that they may have.
TEST_F(FullDisk, AfterARestartACallWhoseResultWasLostMayHaveRun) {
  run_on_a_filling_disk([this] { the_models_command_fills_the_disk(); },
                        /*full_after=*/true, Then::Restart);
  const std::string unknown(tolvar::agent_core::kUnansweredCallText);
  EXPECT_EQ(tool_results_stored(),
            (std::vector<std::string>{error_result("call_fill", "shell_exec", unknown),
                                      error_result("call_none", "no_such_tool", unknown)}));
}

// The model's command fills the disk, and the space comes back before the answer after it: that answer
// is not stored either, so the stored chat never skips a message.
TEST_F(FullDisk, SpaceThatReturnsDuringTheRunDoesNotStoreAroundTheGap) {
  run_on_a_filling_disk(
      [this] {
        the_models_command_fills_the_disk();
        before_request(2, [this] { std::filesystem::remove(filler); });
      },
      /*full_after=*/false);
}

// With so little space left that the model's answer cannot be stored, none of its calls runs: the
// command that would write a file is not started, the run ends with the store's error, and the window
// is told why. The stored chat ends with the user's message, and the session goes on once there is
// space again.
TEST_F(FullDisk, ACallWhoseAnswerCannotBeStoredDoesNotRun) {
  const std::filesystem::path written = workspace.path() / "written.txt";
  const std::string command = json::to_json(fmt::format("echo written > {}", written.string()));
  answer(call_answer("call_write", "shell_exec", fmt::format(R"({{"command":{}}})", command)));
  services->approver->add_answer(records::approval_response::ApproveOnce{});
  std::optional<std::uint64_t> space_left;
  before_request(1, [&] {
    fill(filler);
    struct statvfs disk {};
    if (::statvfs(mount_point.c_str(), &disk) == 0)
      space_left = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  });
  const std::vector<Message> before = stored();
  const std::vector<records::AgentEvent> events = send("Write the file");

  ASSERT_TRUE(space_left);
  EXPECT_LE(*space_left, 16u * 1024);
  EXPECT_EQ(outcome_of(events), records::RunOutcome(records::run_outcome::Paused{
                                    fmt::format(tolvar::agent_core::kAnswerNotKeptText, kDiskFull)}));
  for (const records::AgentEvent& event : events) {
    EXPECT_FALSE(std::holds_alternative<ae::ToolCallRequested>(event)) << json::to_json(event);
    EXPECT_FALSE(std::holds_alternative<ae::ApprovalPending>(event)) << json::to_json(event);
  }
  EXPECT_FALSE(std::filesystem::exists(written));
  const std::vector<Shown> shown = shown_messages(events);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].not_saved);
  EXPECT_THAT(log(),
              HasSubstr(fmt::format("message {} of session {} not stored", shown[0].message.id, session_id)));
  std::vector<Message> after = stored();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().role, Role::User);

  ASSERT_TRUE(std::filesystem::remove(filler));
  answer(text_answer("Here I am."));
  EXPECT_EQ(json::to_json(outcome_of(send("Are you still there?"))), kCompleted);
  std::vector<Role> roles;
  for (const Message& message : stored())
    roles.push_back(message.role);
  EXPECT_EQ(roles, (std::vector<Role>{Role::User, Role::User, Role::Assistant}));
  EXPECT_FALSE(std::filesystem::exists(written));
}

}  // namespace
