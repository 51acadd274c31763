/*
 * Limits how many commands of a kind run at once and lets identical calls share one answer.
 * admit() hands out a Slot that holds a place, parks the reply under the running call's key, or
 * refuses. Answering or destroying the Slot leads to finish(), which frees the place and returns
 * the parked replies. m_mutex guards the counts and the map, and replies are called without it
 * held. A Slot points back to its LongCommands, which must outlive it.
 */
#include "app/long_commands.h"

#include <cassert>
#include <utility>

#include <fmt/format.h>

namespace tolvar::app {

LongCommands::Slot::Slot(LongCommands& owner, Kind kind, std::optional<std::string> key, ReplyHandle reply,
                         std::string_view unrun)
    : m_owner(&owner), m_kind(kind), m_key(std::move(key)), m_reply(std::move(reply)), m_unrun(unrun) {}

// The null owner marks `other` as spent. admit() relies on this: its temporary Slot is destroyed
// while m_mutex is still held, and a call of finish() there would lock it a second time.
LongCommands::Slot::Slot(Slot&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)),
      m_kind(other.m_kind),
      m_key(std::move(other.m_key)),
      m_reply(std::move(other.m_reply)),
      m_unrun(other.m_unrun) {}

LongCommands::Slot::~Slot() {
  if (m_owner != nullptr) answer(std::unexpected(std::string(m_unrun)));
}

void LongCommands::Slot::answer(CommandReply reply) {
  // Makes a second answer, and the destructor after an answer, do nothing.
  if (m_owner == nullptr) return;
  // The place is free before anyone hears the answer: a page that calls again at once finds it free.
  std::vector<ReplyHandle> sharing = std::exchange(m_owner, nullptr)->finish(m_kind, m_key);
  for (ReplyHandle& shared : sharing)
    shared(reply);
  std::exchange(m_reply, nullptr)(std::move(reply));
}

std::optional<LongCommands::Slot> LongCommands::admit(std::string_view command, Kind kind,
                                                      std::optional<std::string> share_key, ReplyHandle reply,
                                                      std::string_view unrun) {
  assert(static_cast<std::size_t>(kind) < kKinds && "kKinds counts up to the last kind");
  std::size_t& running = m_running[static_cast<std::size_t>(kind)];
  std::string refusal;
  {
    const std::scoped_lock lock(m_mutex);
    if (share_key) {
      // Looked up before the bound and across kinds: a sharer takes no place, so it may join even
      // with 16 of 16 running, and a key has to name the command as well as its arguments.
      if (auto running = m_sharing.find(*share_key); running != m_sharing.end()) {
        if (running->second.size() < m_max_sharing) {
          running->second.push_back(std::move(reply));
          return std::nullopt;
        }
        refusal = fmt::format(
            "`{}` with the same arguments is already running; try again when it has answered", command);
      }
    }
    if (refusal.empty() && running >= m_max_running) refusal = kTooManyText;
    if (refusal.empty()) {
      ++running;
      // The empty list marks the key as running; it is entered before the key is moved into the
      // Slot below.
      if (share_key) m_sharing.emplace(*share_key, std::vector<ReplyHandle>());
      return Slot(*this, kind, std::move(share_key), std::move(reply), unrun);
    }
  }
  // Outside the lock: a reply may do anything, admit another call included.
  reply(std::unexpected(std::move(refusal)));
  return std::nullopt;
}

std::size_t LongCommands::running() const {
  const std::scoped_lock lock(m_mutex);
  std::size_t all = 0;
  for (const std::size_t running : m_running)
    all += running;
  return all;
}

std::vector<ReplyHandle> LongCommands::finish(Kind kind, const std::optional<std::string>& key) {
  const std::scoped_lock lock(m_mutex);
  --m_running[static_cast<std::size_t>(kind)];
  if (!key) return {};
  auto found = m_sharing.find(*key);
  if (found == m_sharing.end()) return {};
  std::vector<ReplyHandle> sharing = std::move(found->second);
  // With the key gone, the next identical call starts a run of its own instead of waiting on one
  // that has ended.
  m_sharing.erase(found);
  return sharing;
}

}  // namespace tolvar::app
