/*
 * Fills the probe registry with the settings records, from application and provider settings to
 * budgets, approval policy and fallback. main runs it after the base group and before the chat
 * group on the same map, so a name taken here stays taken for the chat group.
 */
#include "records/app_settings.h"
#include "records/approval_policy.h"
#include "records/budget.h"
#include "records/computer_config.h"
#include "records/fallback_config.h"
#include "records/model_caps.h"
#include "records/provider_settings.h"
#include "records/shell_config.h"
#include "testing/json_probe/registry.h"

namespace tolvar::testing::json_probe {

void register_settings_records(Registry& registry) {
  registry.emplace("AppSettings", probe<records::AppSettings>());
  registry.emplace("ProviderSettings", probe<records::ProviderSettings>());
  registry.emplace("ComputerConfig", probe<records::ComputerConfig>());
  registry.emplace("ShellConfig", probe<records::ShellConfig>());
  registry.emplace("Budget", probe<records::Budget>());
  registry.emplace("BudgetScope", probe<records::BudgetScope>());
  registry.emplace("SoftAction", probe<records::SoftAction>());
  registry.emplace("ModelCaps", probe<records::ModelCaps>());
  // Nothing ties the string to the type beside it; when a record is renamed, the string has to be
  // changed by hand.
  registry.emplace("LearnedCapsMap", probe<records::LearnedCapsMap>());
  registry.emplace("ApprovalPolicy", probe<records::ApprovalPolicy>());
  registry.emplace("GlobalMode", probe<records::GlobalMode>());
  registry.emplace("ToolRule", probe<records::ToolRule>());
  registry.emplace("AlwaysAllow", probe<records::AlwaysAllow>());
  registry.emplace("FallbackConfig", probe<records::FallbackConfig>());
  registry.emplace("ChainEntry", probe<records::ChainEntry>());
}

}  // namespace tolvar::testing::json_probe
