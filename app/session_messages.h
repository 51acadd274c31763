#pragma once
// The messages of a session while several runs of it go on at once. Each run stores its messages right
// after its own previous one, the first right after its user message, so the session holds each run's
// conversation in one piece, the runs in the order of their launches: a call's result comes right after
// its call and a message sent meanwhile never falls between them, whatever order the runs end in.
//
// From the storing of an assistant message that makes tool calls to the storing of their results, the
// calls are open: their run is running them. No other run of the session answers them (their own run
// will) or sends them (no service accepts a call without its result): a launch leaves them out of its
// run's conversation. Calls stored without results that are not open (their run ended without storing
// them, or the program was stopped) are answered at the next launch, in their place.
//
// The runs' writes and the launches' reading of the history take one lock, so that a launch finds each
// call either open or with its result, never stored and not yet known to be open.
//
//   auto history = messages.begin_run(session, user_message, new_id, lost);   // the launch
//   messages.store_run_message(session, previous_id, message);                // a run's sink
//   messages.close(session, asking_id);                                       // at the run's end
//
// Thread-safe. The lock is held across the store's operations (which take the store's own mutex inside
// it) and never while anything else is waited for.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/unanswered_calls.h"
#include "app/lost_tool_results.h"
#include "records/message.h"
#include "storage/local_store.h"
#include "storage/storage_error.h"

namespace tolvar::app {

/// Whether `message` is an assistant message that makes tool calls.
[[nodiscard]] bool makes_tool_calls(const records::Message& message);

class SessionMessages {
 public:
  explicit SessionMessages(std::shared_ptr<storage::LocalStore> store) : m_store(std::move(store)) {}
  SessionMessages(const SessionMessages&) = delete;
  SessionMessages& operator=(const SessionMessages&) = delete;

  /// Stores a finished message of a run right after the session's message `after_id`, the run's previous
  /// one. Once stored, an assistant message that makes tool calls is open, and a tool message closes
  /// `after_id`: a run's tool message follows the assistant message whose calls it answers. Fails with
  /// the store's error, and then nothing changes.
  [[nodiscard]] std::expected<void, storage::StorageError> store_run_message(std::string_view session_id,
                                                                             std::string_view after_id,
                                                                             const records::Message& message);
  /// The same for a message whose stored text is written already; `makes_calls` tells whether it is an
  /// assistant message that makes tool calls (makes_tool_calls).
  [[nodiscard]] std::expected<void, storage::StorageError> store_run_message(
      std::string_view session_id, std::string_view after_id, const storage::MessageText& message,
      bool makes_calls);

  /// Closes the calls of the assistant message `asking_id`: their run ended without storing their
  /// results, so the next launch answers them (with what `lost` keeps of them by then). An id that is
  /// not open is ignored.
  void close(std::string_view session_id, std::string_view asking_id);

  /// The start of a run: appends `user` to the session; stores, in the place of every call found without
  /// its result that is not open, the result `lost` keeps of it or else agent_core::kUnansweredCallText
  /// (ids from `new_id`); and gives the session's messages, ending with `user`, with the open calls left
  /// out (agent_core::without_calls_of), and the results that answer no call too
  /// (agent_core::without_stray_results). Fails with the store's text; a user message stored before a
  /// later failure stays.
  [[nodiscard]] std::expected<std::vector<records::Message>, std::string> begin_run(
      std::string_view session_id, const records::Message& user, const std::function<std::string()>& new_id,
      LostToolResults& lost);

  /// The open assistant messages of the session; for tests.
  [[nodiscard]] agent_core::MessageIds open_in(std::string_view session_id) const;

 private:
  std::shared_ptr<storage::LocalStore> m_store;
  mutable std::mutex m_mutex;
  /// The open assistant messages, by session; a session without any has no entry.
  std::map<std::string, agent_core::MessageIds, std::less<>> m_open;
};

}  // namespace tolvar::app
