// One provider in the settings page: its switches and base URL (edited in the working copy, stored
// with "Save settings") and its API key (stored, replaced or deleted at once), with a connection test.
// The page never sees a stored key: the core reports only whether one is present and its last four.
import { useState } from "react";
import { commands } from "../commands";
import { providerLabels } from "../format";
import type { AppSettings, KeyPresence, ProviderId, ProviderSettings } from "../types";
import { SecretField } from "./SecretField";

// A record without the provider's entry shows the entry a fresh installation has.
const MISSING_ENTRY: ProviderSettings = { enabled: false, base_url: null, attribution: true };

// The core's name of the passphrase vault; every other name is the desktop's own key store.
const VAULT_BACKEND = "passphrase-vault";

/** Where the keys are kept, in words: the core's back-end name is not for people. */
export function keyStoreName(backend: string | null | undefined): string {
  if (backend === undefined || backend === null) return "the key store";
  return backend === VAULT_BACKEND ? "the passphrase vault" : "the desktop's key store";
}

function keyText(provider: ProviderId, status: KeyPresence | undefined, locked: boolean): string {
  if (status?.present) return `key ••••${status.last4 ?? ""}`;
  // The statuses could not be read: a key may well be in the vault.
  if (locked) return "the key vault is locked: unlock it below";
  return provider === "ollama" ? "no key needed (optional bearer)" : "no key";
}

export function ProviderRow({
  provider,
  settings,
  status,
  onSettings,
  onStatus,
  keyStore = null,
  locked = false,
}: {
  provider: ProviderId;
  settings: AppSettings;
  status: KeyPresence | undefined;
  onSettings: (next: AppSettings) => void;
  onStatus: (next: KeyPresence) => void;
  /** The core's name of the key store in use (AppInfo's secrets_backend), when known. */
  keyStore?: string | null;
  /** The key vault is locked, so the row cannot know whether a key is stored. */
  locked?: boolean;
}) {
  const [key, setKey] = useState("");
  const [shown, setShown] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // A test under way: the button takes no second one until it has answered.
  const [testing, setTesting] = useState(false);
  const entry = settings.providers?.[provider] ?? MISSING_ENTRY;
  const present = status?.present === true;

  const edit = (change: Partial<ProviderSettings>) =>
    onSettings({ ...settings, providers: { ...settings.providers, [provider]: { ...entry, ...change } } });

  const saveKey = () => {
    commands.setApiKey(provider, key).then(
      (presence) => {
        onStatus(presence);
        setKey("");
        setMessage(`Saved to ${keyStoreName(keyStore)}.`);
      },
      (error: string) => setMessage(error),
    );
  };
  const deleteKey = () => {
    commands.deleteApiKey(provider).then(
      () => onStatus({ present: false, last4: null }),
      (error: string) => setMessage(error),
    );
  };
  const test = () => {
    if (testing) return;
    setTesting(true);
    setMessage("Testing…");
    commands
      .testConnection(provider)
      .then(
        (count) => setMessage(`OK: ${count} models`),
        (error: string) => setMessage(error),
      )
      .finally(() => setTesting(false));
  };

  return (
    <div className="provider-row">
      <label>
        <input type="checkbox" checked={entry.enabled} onChange={(event) => edit({ enabled: event.target.checked })} />{" "}
        <strong>{providerLabels[provider]}</strong>
      </label>
      <div className="muted small key-state">{keyText(provider, status, locked)}</div>
      <div className="row">
        <SecretField
          className="key-field"
          shown={shown}
          placeholder={present ? "Replace key" : "Paste API key"}
          value={key}
          onChange={(event) => setKey(event.target.value)}
        />
        <button type="button" onClick={() => setShown(!shown)}>
          {shown ? "Hide" : "Show"}
        </button>
        <button type="button" disabled={key.trim() === ""} onClick={saveKey}>
          Save key
        </button>
        {present && (
          <button type="button" className="danger" onClick={deleteKey}>
            Delete
          </button>
        )}
        <button type="button" disabled={testing} onClick={test}>
          Test connection
        </button>
      </div>
      <div className="row">
        <input
          type="text"
          placeholder="Base URL (default)"
          value={entry.base_url ?? ""}
          onChange={(event) => edit({ base_url: event.target.value === "" ? null : event.target.value })}
        />
        {provider === "openrouter" && (
          <label>
            <input
              type="checkbox"
              checked={entry.attribution}
              onChange={(event) => edit({ attribution: event.target.checked })}
            />{" "}
            Send app attribution headers
          </label>
        )}
      </div>
      {message !== null && <div className="muted small message">{message}</div>}
    </div>
  );
}
