/*
 * Parks each asking thread on a one-shot channel whose sending end lies in a map under the
 * request's id, until an answer, a drain or a stopped token ends the wait. Whoever takes an entry
 * out of the map under the mutex owns its sender, so two answers can't both use it. Sending and
 * dropping senders happen after the lock is released.
 */
#include "approvals/approval_broker.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/log.h"

namespace tolvar::approvals {
namespace {

namespace rt = base::runtime;
namespace ar = records::approval_response;
using records::ApprovalResponse;

ApprovalResponse deny(std::optional<std::string> feedback) {
  return ar::Deny{std::move(feedback)};
}

}  // namespace

ApprovalBroker::ApprovalBroker(ApprovalNotifier notifier) : m_notifier(std::move(notifier)) {}

ApprovalResponse ApprovalBroker::request_approval(records::ApprovalRequest request, std::stop_token token,
                                                  const OnStored& on_stored) {
  auto [sender, receiver] = rt::make_oneshot<ApprovalResponse>();
  const std::string id = request.id;
  std::uint64_t serial = 0;
  std::optional<PendingApproval> replaced;
  {
    std::lock_guard lock(m_mutex);
    serial = ++m_next_serial;
    // The entry gets a copy of the request, because the notifier is still handed `request` later,
    // when another thread may already have taken the entry.
    PendingApproval entry{request, std::move(sender), serial};
    // try_emplace leaves `entry` alone when the id is taken.
    auto [slot, inserted] = m_pending.try_emplace(id, std::move(entry));
    if (!inserted) {
      // Dropped once the lock is released; its wait then ends without an answer.
      replaced.emplace(std::exchange(slot->second, std::move(entry)));
    }
  }
  replaced.reset();

  if (on_stored) on_stored();
  if (m_notifier) {
    try {
      m_notifier(request);
    } catch (const std::exception& e) {
      base::logger("approvals")->warn("approval notice failed: {}", e.what());
    } catch (...) {
      base::logger("approvals")->warn("approval notice failed");
    }
  }

  auto answer = receiver.recv(token);
  // The receiver goes before the entry is looked at again, so that an answer arriving now is refused
  // (resolve_approval returns false) instead of being taken for a wait that has ended.
  { auto done = std::move(receiver); }

  // This plain denial stands when the channel closed without an answer, as when a later request
  // took over the id.
  ApprovalResponse result = deny(std::nullopt);
  if (answer)
    result = std::move(*answer);
  else if (answer.error() == rt::WaitError::Cancelled)
    result = deny("run stopped");
  // Finds nothing after an answer or a drain, which have already taken the entry; after a stopped
  // token this is what removes it.
  remove_own_entry(id, serial);
  return result;
}

bool ApprovalBroker::resolve_approval(std::string_view id, ApprovalResponse response) {
  std::optional<PendingApproval> entry;
  {
    std::lock_guard lock(m_mutex);
    auto found = m_pending.find(id);
    if (found == m_pending.end()) return false;
    entry.emplace(std::move(found->second));
    m_pending.erase(found);
  }
  // The flags come from the stored request, not from the caller. Sending fails once the receiver
  // is gone, so the result can be false even though the id was found.
  return entry->answer.send(narrow_response(entry->request, std::move(response))).has_value();
}

void ApprovalBroker::deny_all_pending(std::string_view feedback) {
  std::map<std::string, PendingApproval, std::less<>> taken;
  {
    std::lock_guard lock(m_mutex);
    // Takes all entries in one step; a request stored after the swap is not denied by this call.
    taken.swap(m_pending);
  }
  for (auto& [id, entry] : taken)
    (void)entry.answer.send(deny(std::string(feedback)));  // a wait that has ended is skipped
}

std::size_t ApprovalBroker::pending_count() const {
  std::lock_guard lock(m_mutex);
  return m_pending.size();
}

void ApprovalBroker::remove_own_entry(const std::string& id, std::uint64_t serial) {
  std::optional<PendingApproval> removed;  // destroyed after the lock is released
  std::lock_guard lock(m_mutex);
  auto found = m_pending.find(id);
  // If wait 1 stored "x" and wait 2 replaced it, wait 1 finds serial 2 here and leaves the entry
  // alone.
  if (found == m_pending.end() || found->second.serial != serial) return;
  removed.emplace(std::move(found->second));
  m_pending.erase(found);
}

std::shared_ptr<ApprovalBroker> new_approval_broker(ApprovalNotifier notifier) {
  return std::make_shared<ApprovalBroker>(std::move(notifier));
}

ApprovalResponse narrow_response(const records::ApprovalRequest& request, ApprovalResponse response) {
  // Each grant is checked against its own flag only: ApproveRun passes when run_grant_allowed is
  // true, even if session grants are not allowed.
  const bool narrowed =
      (std::holds_alternative<ar::ApproveSession>(response) && !request.session_grant_allowed) ||
      (std::holds_alternative<ar::ApproveRun>(response) && !request.run_grant_allowed) ||
      (std::holds_alternative<ar::ApproveAlways>(response) && !request.always_allow_allowed);
  if (narrowed) return ar::ApproveOnce{};
  return response;
}

}  // namespace tolvar::approvals
