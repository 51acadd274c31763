#pragma once
// The messages of a chat while several runs of it go on at once. Each run stores its messages right
// after its own previous one, the first right after its user message, so the chat holds each run's
// conversation in one piece, the runs in the order of their launches: a call's result comes right after
// its call and a message sent meanwhile never falls between them, whatever order the runs end in.
//
// A run is live from its launch to its end. A launch leaves every other live run of the chat out of its
// run's history, its user message with it: that request is being done by its own run, which may wait
// on a question about one of its calls, and a model handed the request without those calls (no service
// accepts a call without its result) would do it again. Calls stored without results that belong to no
// live run (their run ended without storing them, or the program was stopped) are answered at the next
// launch, in their place. User messages left without an answer by a run that ended (a refused request,
// a killed program) go to the next launch, which sends them with its own: they become that run's, so a
// launch beside it leaves them out too, and only one model is handed their request.
//
// Each chat has its own lock, taken by its runs' writes and its launches' reading of the history, so
// that a launch finds each run either live or with all it stored, and the runs of other chats never
// wait for it. It is had in the order asked, and the wait for it counts in the busy limit of the writes
// behind it (LocalStore::WritesAsked): sends into one chat while another process holds the database
// each give up the busy limit after they were asked, not one limit after another. A chat that is
// deleted stores nothing more: its live runs' messages are refused with kChatDeleted.
//
//   auto launched = messages.begin_run(chat, user_message, new_id, lost);   // the launch
//   launched->run.store(message);                                             // the run's sink
//   launched->run.end();                                                      // at the run's end
//
// Thread-safe. A chat's lock is held across the store's operations (which take the turns of the store's
// writer inside it) and never while anything else is waited for. Must outlive every LiveRun it hands out.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/lost_tool_results.h"
#include "base/runtime/synchronized.h"
#include "records/message.h"
#include "storage/local_store.h"
#include "storage/storage_error.h"

namespace tolvar::app {

class SessionMessages {
  struct Chat;

 public:
  /// Why a live run of a deleted chat stores nothing more.
  static constexpr std::string_view kChatDeleted = "the chat was deleted";

  explicit SessionMessages(std::shared_ptr<storage::LocalStore> store) : m_store(std::move(store)) {}
  SessionMessages(const SessionMessages&) = delete;
  SessionMessages& operator=(const SessionMessages&) = delete;

  /// A live run's place in its chat, from its launch to end() (or its destruction, whichever comes
  /// first); move-only.
  class LiveRun {
   public:
    LiveRun(LiveRun&& other) noexcept;
    LiveRun& operator=(LiveRun&& other) noexcept;
    ~LiveRun() { end(); }

    /// Stores a finished message of the run right after its previous one. Fails with the store's text,
    /// or kChatDeleted once the chat is deleted, and then nothing changes.
    [[nodiscard]] std::expected<void, std::string> store(const records::Message& message);
    /// The same for a message whose stored text is written already.
    [[nodiscard]] std::expected<void, std::string> store(const storage::MessageText& message);
    /// The run is over: later launches in the chat send what it stored. Idempotent.
    void end();
    /// Whether the chat was deleted since the launch.
    [[nodiscard]] bool chat_deleted() const;
    [[nodiscard]] const std::string& chat_id() const { return m_chat_id; }

   private:
    friend class SessionMessages;
    LiveRun(std::shared_ptr<Chat> chat, std::string chat_id, std::uint64_t number)
        : m_chat(std::move(chat)), m_chat_id(std::move(chat_id)), m_number(number) {}

    std::shared_ptr<Chat> m_chat;
    std::string m_chat_id;
    std::uint64_t m_number = 0;
  };

  struct Launched {
    /// The chat's messages as the run sends them, ending with its user message.
    std::vector<records::Message> history;
    LiveRun run;
  };

  /// The start of a run: appends `user` to the chat; stores, in the place of every call found without
  /// its result outside the live runs, the result `lost` keeps of it or else
  /// agent_core::kUnansweredCallText (ids from `new_id`); and gives the chat's messages, ending with
  /// `user`, without those of the other live runs and without the results that answer no call
  /// (agent_core::without_stray_results), with the new run, live now; the user messages right before
  /// `user` in that history, which no answer followed, are the new run's from now on. Fails with the store's
  /// text; a user message stored before a later failure stays.
  [[nodiscard]] std::expected<Launched, std::string> begin_run(std::string_view chat_id,
                                                               const records::Message& user,
                                                               const std::function<std::string()>& new_id,
                                                               LostToolResults& lost);

  /// Deletes the chat with its messages (an unknown id deletes nothing); its live runs store nothing
  /// more. Fails with the store's error, and then nothing changes.
  [[nodiscard]] std::expected<void, storage::StorageError> delete_chat(std::string_view chat_id);

  /// How many runs of the chat are live; for tests.
  [[nodiscard]] std::size_t live_runs_in(std::string_view chat_id);

 private:
  // The chat's entry, shared by whoever works on it now and by its live runs; made when none is.
  std::shared_ptr<Chat> chat(std::string_view chat_id);

  std::shared_ptr<storage::LocalStore> m_store;
  /// The chats someone works on now; an entry goes with its last holder.
  base::runtime::Synchronized<std::map<std::string, std::weak_ptr<Chat>, std::less<>>> m_chats;
};

}  // namespace tolvar::app
