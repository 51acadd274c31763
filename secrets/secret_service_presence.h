#pragma once
// Whether this session has an OS key store: a freedesktop Secret Service on the session bus that can
// store keys. Start-up asks once, to keep the keys in the passphrase vault where there is none (a
// headless machine, a desktop without gnome-keyring or KWallet, a keyring without its login collection)
// instead of failing every key operation.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tolvar::secrets {

/// The bus name every Secret Service owns.
inline constexpr std::string_view kSecretServiceName = "org.freedesktop.secrets";
/// The longest wait for one answer of the bus.
inline constexpr std::chrono::milliseconds kBusCallTimeout{5000};

/// Succeeds when the session bus can be reached and a Secret Service there can store keys: it owns
/// kSecretServiceName (or the bus starts it on demand) and has a default collection, or makes one when
/// asked without asking the user. A service that would only prompt (gnome-keyring without a login
/// keyring, as after a headless login) cannot store anything where nobody sees the prompt. Otherwise fails
/// with why not: "no session bus: {}" (the bus's address cannot be found or connected to; GIO's text),
/// "the session bus did not answer: {}", "no Secret Service on the session bus", "the Secret Service
/// did not answer: {}" or "the Secret Service has no default keyring and would ask the user before making
/// one". Uses a connection of its own, closed before it returns, so nothing of it stays in the process;
/// blocks for at most a few bus calls.
[[nodiscard]] std::expected<void, std::string> find_secret_service();

}  // namespace tolvar::secrets
