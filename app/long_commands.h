#pragma once
// The commands that run as tasks, counted while they run. Each holds a thread, and one that waits on a
// provider that never answers holds it, with its connection, until the provider's own limits end the
// wait: a page that sends such calls without end (each answered at once, its answer to follow on the
// page's reply channel) would grow the program without end. So:
//   - at most `max_running` of each kind run at once; a call beyond that is refused at once with
//     kTooManyText. The calls that wait on a remote service, those that wait on the rest of this machine
//     (the key store, the vault, the desktop), the runs' launches, those that wait on the database's
//     writer, those that send a whole history and the pages' short reads of the database count apart:
//     services that never answer cannot keep the user from sending a message or reading the keys' state,
//     sends that wait out another process's lock cannot keep the settings page from the keys and the
//     vault, and neither writes that wait out such a lock nor pages that read long chats slowly can keep
//     a page from listing its chats or opening one;
//   - a call that asks the same question as one running now (the same connection test of the same
//     provider, a second catalogue refresh, a second check of the OpenRouter key) starts nothing: it
//     waits for that call's answer and gets it too. At most `max_sharing` calls wait so on one; one
//     more is told that it is running already.
//
//   LongCommands running;
//   if (auto slot = running.admit("test_connection", LongCommands::Kind::Network, "test_connection openai",
//                                 reply, kTaskNotRun)) {
//     spawn([slot = std::move(*slot)]() mutable { slot.answer(body()); });
//   }   // else `reply` waits for the running one's answer, or was refused already
//
// Thread-safe.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_reply.h"

namespace tolvar::app {

class LongCommands {
 public:
  /// What a call waits on, which decides the bound it counts against.
  enum class Kind {
    /// A remote service: a provider, OpenRouter's catalogue or its key information.
    Network,
    /// This machine only: the key store, the vault's key derivation, the desktop.
    Local,
    /// A run's launch: it stores the user's message, so it may wait for the database's writer (and for
    /// the other launches and writes of its chat) like the writes, besides the key store and the desktop.
    Launch,
    /// The database's one writer, and the reads that keep its running totals: each may wait for the
    /// writes before it, which may wait out another process's lock up to the busy limit.
    StoreWrite,
    /// A whole chat's history, sent as fast as the page reads it: as long as a slow page takes.
    WholeHistory,
    /// The pages' short reads of the database (the list of chats, a page of a history, the daily
    /// costs), on readers of their own: they wait on no write and on no page.
    StoreRead,
  };
  /// How many kinds there are: one past the last, which StoreRead must stay.
  static constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::StoreRead) + 1;

  /// Of each kind.
  static constexpr std::size_t kMaxRunning = 16;
  static constexpr std::size_t kMaxSharing = 64;
  /// The refusal beyond `max_running`.
  static constexpr std::string_view kTooManyText =
      "too many commands are running at once; try again when one of them has answered";

  explicit LongCommands(std::size_t max_running = kMaxRunning, std::size_t max_sharing = kMaxSharing)
      : m_max_running(max_running), m_max_sharing(max_sharing) {}
  LongCommands(const LongCommands&) = delete;
  LongCommands& operator=(const LongCommands&) = delete;

  /// One admitted call's place, held while its task runs; move-only. answer() answers the call and
  /// every call that shares it; a slot let go without an answer answers them all with `unrun`.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    void answer(CommandReply reply);

   private:
    friend class LongCommands;
    Slot(LongCommands& owner, Kind kind, std::optional<std::string> key, ReplyHandle reply,
         std::string_view unrun);

    LongCommands* m_owner;
    Kind m_kind;
    std::optional<std::string> m_key;
    ReplyHandle m_reply;
    std::string_view m_unrun;
  };

  /// Admits a call of `command`, of `kind`, whose answer goes to `reply`. Returns the slot to run it
  /// with (holding `reply`); or nullopt when it needs no task: an identical call (same `share_key`) runs
  /// now and will answer it too, or it was refused and `reply` has been answered. `unrun` is the text a
  /// slot let go without an answer gives (the static text of a task that never ran).
  [[nodiscard]] std::optional<Slot> admit(std::string_view command, Kind kind,
                                          std::optional<std::string> share_key, ReplyHandle reply,
                                          std::string_view unrun);

  /// How many run now, of all kinds; for tests.
  [[nodiscard]] std::size_t running() const;

 private:
  /// Ends the slot's call: frees its place and hands back those who shared it.
  std::vector<ReplyHandle> finish(Kind kind, const std::optional<std::string>& key);

  const std::size_t m_max_running;
  const std::size_t m_max_sharing;
  mutable std::mutex m_mutex;
  /// By kind.
  std::array<std::size_t, kKinds> m_running{};
  /// The calls sharing each running call that may be shared, by its key.
  std::map<std::string, std::vector<ReplyHandle>, std::less<>> m_sharing;
};

}  // namespace tolvar::app
