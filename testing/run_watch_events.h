#pragma once
// Run events that the tests of the live runs' views and watch build again and again: a step, a tool
// call of it and the question put about that call.

#include <cstdint>
#include <string>
#include <utility>

#include "records/agent_event.h"
#include "records/approval.h"

namespace tolvar::testing::watch_events {

inline records::ApprovalRequest question(std::string id, std::string call_id) {
  return records::ApprovalRequest{.id = std::move(id),
                                  .run_id = "r1",
                                  .step = 2,
                                  .call_id = std::move(call_id),
                                  .tool = "fs_write",
                                  .risk = records::PermissionClass::Write,
                                  .model = "openai:m",
                                  .summary = "Modify /w/a.txt",
                                  .reason = "writes need approval",
                                  .detail = records::approval_detail::Diff{.path = "/w/a.txt", .diff = "+x"}};
}

inline records::agent_event::ToolCallRequested requested(std::uint32_t step, std::string id) {
  return records::agent_event::ToolCallRequested{
      .step = step, .call = {.id = std::move(id), .name = "fs_write", .args = {}}};
}

inline const records::agent_event::StepStarted kStep2{
    .step = 2, .provider = records::ProviderId::OpenAI, .model = "m"};

}  // namespace tolvar::testing::watch_events
