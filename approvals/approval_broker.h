#pragma once
// The approval broker: the application's unanswered approval requests, each with the one-shot channel
// on which its answer will arrive. A run that must ask calls request_approval and waits; the front end's
// answer comes through resolve_approval; the emergency stop answers everything with deny_all_pending.
//
//   auto broker = new_approval_broker([&](const ApprovalRequest& r) { emit("approval-requested", r); });
//   ApprovalResponse answer = broker->request_approval(request, run_token);   // in the run
//   bool found = broker->resolve_approval(id, response);                    // respond_approval
//
// Every member is safe from any thread. The pending map's lock is held only to insert, remove or take
// entries; the notifier and every answer run with it released, so an answer, a drain and a new request
// never wait on each other.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/runtime/oneshot.h"
#include "records/approval.h"
#include "records/approval_response.h"

namespace tolvar::approvals {

/// Announces a new request to the front end (the event "approval-requested"). Must not throw; a failure
/// to announce is the notifier's own concern and leaves the request waiting.
using ApprovalNotifier = std::function<void(const records::ApprovalRequest&)>;

/// How a run asks the user.
class Approver {
 public:
  virtual ~Approver() = default;

  /// Called once the request can take its answer, before the wait: the run announces its question here,
  /// so that an answer given the moment the announcement arrives always finds the request.
  using OnStored = std::function<void()>;

  /// Puts `request` to the user and waits for the answer, blocking the calling thread. When `token`
  /// stops first the answer is deny with the feedback "run stopped". An answer the request does not
  /// admit (approve_session, approve_run or approve_always without its flag) arrives as approve_once.
  [[nodiscard]] virtual records::ApprovalResponse request_approval(records::ApprovalRequest request,
                                                                   std::stop_token token,
                                                                   const OnStored& on_stored) = 0;
  [[nodiscard]] records::ApprovalResponse request_approval(records::ApprovalRequest request,
                                                           std::stop_token token) {
    return request_approval(std::move(request), std::move(token), {});
  }
};

/// One unanswered request: a copy of it and the sending end of its answer's channel.
struct PendingApproval {
  records::ApprovalRequest request;
  base::runtime::OneshotSender<records::ApprovalResponse> answer;
  // Which wait stored the entry, so that the end of a wait removes its own entry and never that of a
  // later request that reused the id.
  std::uint64_t serial = 0;
};

class ApprovalBroker final : public Approver {
 public:
  explicit ApprovalBroker(ApprovalNotifier notifier);
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  /// Stores the request under its id (an entry already there is dropped, which denies its wait without
  /// feedback), calls `on_stored` and announces it once stored, then waits for an answer or for `token`:
  /// an answer is returned as it came; a dropped channel gives deny without feedback; a stopped token
  /// gives deny with feedback "run stopped" and removes the entry. The entry is gone when this returns.
  using Approver::request_approval;
  [[nodiscard]] records::ApprovalResponse request_approval(records::ApprovalRequest request,
                                                           std::stop_token token,
                                                           const OnStored& on_stored) override;

  /// Hands `response`, narrowed to what the request admits, to the request stored under `id` and removes
  /// it. Returns true when a wait took the answer, false when no request has that id (unknown, answered
  /// already, drained) or its wait has just ended.
  bool resolve_approval(std::string_view id, records::ApprovalResponse response);

  /// Answers every stored request with deny carrying `feedback` and empties the map. Waits that have
  /// already ended are skipped.
  void deny_all_pending(std::string_view feedback);

  /// The number of requests stored now.
  [[nodiscard]] std::size_t pending_count() const;

 private:
  void remove_own_entry(const std::string& id, std::uint64_t serial);

  ApprovalNotifier m_notifier;
  mutable std::mutex m_mutex;
  std::map<std::string, PendingApproval, std::less<>> m_pending;
  std::uint64_t m_next_serial = 0;
};

/// The application's broker, with an empty pending map.
[[nodiscard]] std::shared_ptr<ApprovalBroker> new_approval_broker(ApprovalNotifier notifier);

/// `response` as a request with these flags admits it: approve_session, approve_run and approve_always
/// become approve_once when `session_grant_allowed`, `run_grant_allowed` or `always_allow_allowed` is
/// false; approve_once and deny (feedback included) pass unchanged.
[[nodiscard]] records::ApprovalResponse narrow_response(const records::ApprovalRequest& request,
                                                        records::ApprovalResponse response);

}  // namespace tolvar::approvals
