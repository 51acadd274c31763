#pragma once
// Whether this session has an OS key store: a freedesktop Secret Service on the session bus. Start-up
// asks once, to keep the keys in the passphrase vault where there is none (a headless machine, a
// desktop without gnome-keyring or KWallet) instead of failing every key operation.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tolvar::secrets {

/// The bus name every Secret Service owns.
inline constexpr std::string_view kSecretServiceName = "org.freedesktop.secrets";
/// The longest wait for one answer of the bus.
inline constexpr std::chrono::milliseconds kBusCallTimeout{5000};

/// Succeeds when the session bus can be reached and kSecretServiceName has an owner there or is a name
/// the bus starts on demand. Otherwise fails with why not: "no session bus: {}" (the bus's address
/// cannot be found or connected to; GIO's text), "the session bus did not answer: {}", or "no Secret
/// Service on the session bus". Uses a connection of its own, closed before it returns, so nothing of
/// it stays in the process; blocks for at most a few bus calls.
[[nodiscard]] std::expected<void, std::string> find_secret_service();

}  // namespace tolvar::secrets
