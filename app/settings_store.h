#pragma once
// The settings in force: the defaults of a fresh installation, a consistent copy of the current
// settings, and storing new settings so that they take effect at once.
//
// The whole configuration is one AppSettings value, stored under "app_settings" and held in
// AppState::current_settings; the approval policy, the budgets and the fallback configuration are
// mirrored into live members that runs read without the settings lock. Every writer of the settings
// goes through AppState::settings_writes, so that two writers never start from the same copy and the
// later one silently drops what the earlier one wrote.

#include <expected>
#include <filesystem>
#include <string>

#include "app/app_state.h"
#include "records/app_settings.h"
#include "records/approval_policy.h"

namespace tolvar::app {

/// The settings of a fresh installation over `root`, written as its display text (bytes that are not
/// UTF-8 replaced).
[[nodiscard]] records::AppSettings default_settings_for(const std::filesystem::path& root);

/// A complete copy of the settings in force. Later saves do not change it.
[[nodiscard]] records::AppSettings settings_snapshot(const AppState& state);

/// Stores `settings` under "app_settings", then makes them the settings in force: the approval policy,
/// the budgets (the OpenRouter credit is kept), the fallback chain and switches (the chain position goes
/// back to the first entry only when the chain changed) and the whole settings value, one lock at a
/// time. Fails with the store's text ("sqlite: {}", "json: {}"), and then changes nothing.
[[nodiscard]] std::expected<void, std::string> persist_settings(AppState& state,
                                                                records::AppSettings settings);

/// Stores the standing permission an always-allow answer added: `entry` joins the approvals of the
/// settings in force (unless they hold it already) and the live policy, and the settings are stored.
/// Everything else the user saved meanwhile (a stricter mode, rules, removed permissions) stays as
/// saved. Fails with the store's text, and then changes nothing.
[[nodiscard]] std::expected<void, std::string> persist_always_allow(AppState& state,
                                                                    const records::AlwaysAllow& entry);

/// What the run-event sink does with a policy_changed event: the permission the answer added is the
/// last of `changed.always_allow` (an always-allow answer appends exactly one), and it is stored with
/// persist_always_allow; the rest of `changed` is the run's copy from before, and is not written.
[[nodiscard]] std::expected<void, std::string> persist_policy_change(AppState& state,
                                                                     const records::ApprovalPolicy& changed);

/// Refuses only what the program cannot work with, with a text naming the field: a budget amount or
/// soft percentage that is not a finite number of 0 or more. Everything else that decodes is the user's
/// to choose (0 steps, a soft percentage above 100, a long settle delay, a plain-http base URL: a key is
/// kept from travelling in the clear when it would be sent, see provider_endpoint.h).
[[nodiscard]] std::expected<void, std::string> check_settings(const records::AppSettings& settings);

}  // namespace tolvar::app
