/*
 * Fills the caller's registry with the chat, run, approval, usage, price, application and model
 * records. Each entry pairs the name typed as RECORD on the command line with a probe<T>()
 * function, which reads a text as T in the chosen mode and gives back canonical JSON or the error
 * text. main passes one map to all three registration functions before it looks a name up, so the
 * groups share one set of names.
 */
#include "records/agent_event.h"
#include "records/app_info.h"
#include "records/approval.h"
#include "records/approval_response.h"
#include "records/budget_status.h"
#include "records/computer_info.h"
#include "records/image_input.h"
#include "records/key_status.h"
#include "records/message.h"
#include "records/model_info.h"
#include "records/openrouter_cache.h"
#include "records/openrouter_key_info.h"
#include "records/part.h"
#include "records/price.h"
#include "records/provider_error.h"
#include "records/run_outcome.h"
#include "records/run_status.h"
#include "records/session_summary.h"
#include "records/tool_call.h"
#include "records/usage.h"
#include "records/usage_summary.h"
#include "testing/json_probe/registry.h"

namespace tolvar::testing::json_probe {

// The order of the calls does not matter for lookup, since the map sorts by key. emplace leaves an
// existing entry alone, so a name added a second time, here or by an earlier group, silently keeps
// its first probe.
void register_chat_records(Registry& registry) {
  namespace r = tolvar::records;
  // Chat records and provider errors.
  registry.emplace("Role", probe<r::Role>());
  // Naming the type here instantiates its probe, so the type must be default constructible and
  // work with from_stored, from_value and to_json, or the build fails.
  registry.emplace("Message", probe<r::Message>());
  registry.emplace("Part", probe<r::Part>());
  registry.emplace("ToolCall", probe<r::ToolCall>());
  registry.emplace("NormalizedUsage", probe<r::NormalizedUsage>());
  registry.emplace("CostSource", probe<r::CostSource>());
  registry.emplace("ImageInput", probe<r::ImageInput>());
  registry.emplace("Capability", probe<r::Capability>());
  registry.emplace("ProviderErrorInfo", probe<r::ProviderErrorInfo>());
  // Run events, outcomes and status.
  registry.emplace("AgentEvent", probe<r::AgentEvent>());
  registry.emplace("RunOutcome", probe<r::RunOutcome>());
  registry.emplace("RunStatus", probe<r::RunStatus>());
  // Approvals.
  registry.emplace("PermissionClass", probe<r::PermissionClass>());
  registry.emplace("ApprovalRequest", probe<r::ApprovalRequest>());
  registry.emplace("ApprovalDetail", probe<r::ApprovalDetail>());
  registry.emplace("PreviewImage", probe<r::PreviewImage>());
  registry.emplace("ApprovalPoint", probe<r::ApprovalPoint>());
  registry.emplace("ApprovalResponse", probe<r::ApprovalResponse>());
  // Usage, prices and budget states.
  registry.emplace("PriceTier", probe<r::PriceTier>());
  registry.emplace("ModelPrice", probe<r::ModelPrice>());
  registry.emplace("ModelListing", probe<r::ModelListing>());
  registry.emplace("UsageTotals", probe<r::UsageTotals>());
  registry.emplace("ScopeUsage", probe<r::ScopeUsage>());
  registry.emplace("UsageSummary", probe<r::UsageSummary>());
  registry.emplace("BudgetLevel", probe<r::BudgetLevel>());
  registry.emplace("BudgetStatus", probe<r::BudgetStatus>());
  registry.emplace("SessionSummary", probe<r::SessionSummary>());
  registry.emplace("DailyCost", probe<r::DailyCost>());
  // Application replies.
  registry.emplace("KeyPresence", probe<r::KeyPresence>());
  registry.emplace("KeyStatus", probe<r::KeyStatus>());
  registry.emplace("VaultState", probe<r::VaultState>());
  registry.emplace("OpenRouterKeyInfo", probe<r::OpenRouterKeyInfo>());
  registry.emplace("AppInfo", probe<r::AppInfo>());
  // Lookup compares the whole name, case included, so "ComputerInfoReply" and "ComputerInfo" are
  // two entries and neither answers for the other.
  registry.emplace("ComputerInfoReply", probe<r::ComputerInfoReply>());
  registry.emplace("ComputerInfo", probe<r::ComputerInfo>());
  registry.emplace("SessionPlatform", probe<r::SessionPlatform>());
  registry.emplace("SupportLevel", probe<r::SupportLevel>());
  registry.emplace("MonitorInfo", probe<r::MonitorInfo>());
  registry.emplace("ScreenRect", probe<r::ScreenRect>());
  // The model catalog.
  registry.emplace("ModelInfo", probe<r::ModelInfo>());
  registry.emplace("OpenRouterCache", probe<r::OpenRouterCache>());
}

}  // namespace tolvar::testing::json_probe
