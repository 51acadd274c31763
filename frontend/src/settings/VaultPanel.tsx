// The passphrase vault (when the keys live in one) and the OpenRouter key's spending limit.
import { useEffect, useEffectEvent, useState } from "react";
import { commands } from "../commands";
import { formatUsd } from "../format";
import type { OpenRouterKeyInfo, VaultState } from "../types";
import { SecretField } from "./SecretField";

// Counted in UTF-16 code units, as the field's text length is.
const PASSPHRASE_MIN = 8;

const VAULT_HINTS: Record<VaultState, string> = {
  unlocked: "Unlocked for this session.",
  new: "Choose a passphrase to create it.",
  locked: "Enter your passphrase to unlock it.",
};

export function keyLimitLine(info: OpenRouterKeyInfo): string {
  let line = info.label ? `${info.label} · ` : "";
  line += `used ${formatUsd(info.usage ?? 0)}`;
  if (info.limit === null || info.limit === undefined) {
    line += " · no limit set";
  } else {
    const resets = info.limit_reset ? `, resets ${info.limit_reset}` : "";
    line += ` of ${formatUsd(info.limit)} (remaining ${formatUsd(info.limit_remaining ?? 0)}${resets})`;
  }
  if (info.is_free_tier === true) line += " · free tier";
  return line;
}

export function VaultPanel({
  onVaultState,
  onUnlocked,
}: {
  /** Told the vault's state when it is read and after every unlock; null when no vault is in use. */
  onVaultState?: (state: VaultState | null) => void;
  /** Told after a successful unlock, when the keys in the vault can be read. */
  onUnlocked?: () => void;
} = {}) {
  const [vault, setVault] = useState<VaultState | null>(null);
  const [passphrase, setPassphrase] = useState("");
  const [repeated, setRepeated] = useState("");
  const [message, setMessage] = useState<string | null>(null);
  const [keyInfo, setKeyInfo] = useState<OpenRouterKeyInfo | null>(null);
  const [keyInfoError, setKeyInfoError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [unlocking, setUnlocking] = useState(false);

  const showVault = (state: VaultState | null) => {
    setVault(state);
    onVaultState?.(state);
  };

  const showReadVault = useEffectEvent(showVault);
  useEffect(() => {
    commands.vaultStatus().then(
      (state) => showReadVault(state),
      (error: unknown) => {
        showReadVault(null);
        setMessage(`The key vault's state could not be read: ${String(error)}`);
      },
    );
    // Without the refresh flag the core answers what it fetched last and never fetches.
    commands.openRouterKeyInfo(false).then(
      (info) => setKeyInfo(info ?? null),
      (error: unknown) => setKeyInfoError(`The OpenRouter key limit could not be read: ${String(error)}`),
    );
    // Read once per build of the panel.
  }, []);

  // The key derivation takes seconds: the button takes no second press while one is under way.
  const unlock = () => {
    if (unlocking) return;
    setUnlocking(true);
    setMessage("Unlocking…");
    commands
      .unlockVault(passphrase)
      .then(
        (state) => {
          showVault(state);
          setPassphrase("");
          setRepeated("");
          setMessage(null);
          onUnlocked?.();
        },
        (error: string) => setMessage(error),
      )
      .finally(() => setUnlocking(false));
  };
  // A check may wait long on a key service that does not answer: it shows that it is under way, and
  // the button takes no second press meanwhile.
  const check = () => {
    if (checking) return;
    setChecking(true);
    commands
      .openRouterKeyInfo(true)
      .then(
        (info) => {
          setKeyInfo(info ?? null);
          setKeyInfoError(null);
        },
        (error: string) => setMessage(error),
      )
      .finally(() => setChecking(false));
  };

  // A new vault's passphrase is typed twice: a typing mistake would lock the user out of their keys.
  const creating = vault === "new";
  const differs = creating && repeated !== "" && repeated !== passphrase;
  const ready = passphrase.length >= PASSPHRASE_MIN && (!creating || repeated === passphrase);

  return (
    <section className="vault-panel">
      {vault !== null && (
        <>
          <h3>Encrypted key file</h3>
          <p className="muted small">
            No OS keychain was found, so keys are kept in a passphrase-encrypted file. {VAULT_HINTS[vault]}
          </p>
          {vault !== "unlocked" && (
            <div className="row">
              <SecretField
                placeholder="Passphrase"
                value={passphrase}
                onChange={(event) => setPassphrase(event.target.value)}
              />
              {creating && (
                <SecretField
                  placeholder="Type it again"
                  value={repeated}
                  onChange={(event) => setRepeated(event.target.value)}
                />
              )}
              <button type="button" disabled={!ready || unlocking} onClick={unlock}>
                {creating ? "Create" : "Unlock"}
              </button>
            </div>
          )}
          {differs && <div className="muted small">The two passphrases differ.</div>}
        </>
      )}
      {message !== null && <div className="muted small message">{message}</div>}
      <h3>OpenRouter key limit</h3>
      {keyInfo ? (
        <div className="small key-limit">{keyLimitLine(keyInfo)}</div>
      ) : keyInfoError !== null ? (
        <div className="small warning key-limit-error">{keyInfoError}</div>
      ) : (
        <div className="muted small">Not checked yet.</div>
      )}
      <button type="button" disabled={checking} onClick={check}>
        {checking ? "Checking…" : "Check now"}
      </button>
    </section>
  );
}
