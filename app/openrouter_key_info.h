#pragma once
// The OpenRouter key information: what the stored OpenRouter key has used and what remains on it. It is
// fetched on demand, after every run and by a background task while the user is active, one fetch at a
// time for the whole program (KeyInfoRefresh, in the state); the latest copy is kept for the front end,
// its remaining credit goes to the budget checks, and each new copy is announced as "openrouter-key".

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "app/app_state.h"
#include "records/openrouter_key_info.h"

namespace tolvar::app {

/// How often the background task wakes, and how recent the last activity must be for it to fetch.
inline constexpr std::chrono::seconds kKeyInfoRefreshPeriod{600};
inline constexpr std::chrono::seconds kActivityWindow{600};

/// Fetches the information of the stored OpenRouter key (GET "key" below OpenRouter's base URL). None,
/// without a request, when OpenRouter is disabled, no key is stored or the key may not travel to the
/// base URL (check_key_transport); none, with a debug log line
/// "OpenRouter /key: {kind} {message}", when the request fails. On success the remaining credit (when
/// the key has a limit) and the cached copy are replaced and "openrouter-key" is emitted.
[[nodiscard]] std::optional<records::OpenRouterKeyInfo> fetch_openrouter_key_info(AppState& state,
                                                                                  std::stop_token token = {});

/// Asks for a fetch of the key information and returns at once: the end of a run. The fetch under way
/// serves; a run that ends while one is under way gets one more after it.
void request_key_info_refresh(AppState& state);

/// The body of openrouter_key_info: with `refresh`, the answer of the fetch under way, or of one started
/// now (none when `token` stops first); else the cached copy (none before the first successful fetch).
[[nodiscard]] std::optional<records::OpenRouterKeyInfo> openrouter_key_info(AppState& state, bool refresh,
                                                                            std::stop_token token = {});

/// The question a check of the key information asked now answers: the key as it stands (how many times it
/// changed) and the address a fetch asks at now. Checks asked with the same question may share one
/// answer; one asked after the key or the address changed asks another, and so is never given the
/// answer of a check asked before the change.
[[nodiscard]] std::string key_info_question(const AppState& state);

/// The background refresh: every kKeyInfoRefreshPeriod on the state's clock, fetches (sharing the fetch
/// under way) and waits for the answer when the last activity is less than kActivityWindow old (or lies
/// ahead); runs until `token` stops.
void key_info_refresh_task(AppState& state, std::stop_token token);

}  // namespace tolvar::app
