// The "Settings" tab: edits a working copy of the whole settings record and stores it in one step
// with "Save settings". Keys and the vault passphrase are not part of the record: the provider rows
// and the vault panel send them to the core at once. Every visit reads the stored settings; edits not
// yet saved are kept across visits (by the shell) until they are saved or discarded.
import { useEffect, useState, useSyncExternalStore } from "react";
import { commands } from "../commands";
import { Select, type Choice } from "../Select";
import { providerIds, toolNames } from "../format";
import type { AppInfo, AppSettings, ApprovalPolicy, KeyPresence, ProviderId, VaultState } from "../types";
import { BudgetEditor } from "./BudgetEditor";
import { ChainEditor } from "./ChainEditor";
import { ComputerShellSettings } from "./ComputerShellSettings";
import { splitList } from "./edits";
import { FieldChecksContext, FieldError, SaveErrorContext, type SaveError } from "./fieldError";
import { DraftInput, DraftTextArea, NumberInput } from "./fields";
import { keyStoreName, ProviderRow } from "./ProviderRow";
import { fieldOfError, fieldValue, readableRefusal, sameJson, type SettingsEdits } from "./settingsEdits";
import { VaultPanel } from "./VaultPanel";

type Mode = ApprovalPolicy["global"];
type Rule = ApprovalPolicy["per_tool"][string];

const MODES: readonly [Mode, string][] = [
  ["ask_always", "Ask every time"],
  ["auto_safe", "Auto-approve safe (default)"],
  ["bypass_all", "Bypass all"],
];
const RULES: readonly Choice<Rule>[] = [
  ["inherit", "inherit (global)"],
  ["ask", "ask"],
  ["auto", "auto-approve"],
  ["deny", "deny"],
];
const BYPASS_QUESTION =
  "Bypass all approvals? The agent will act without asking (the hard guard still asks). Bypass resets when the app restarts.";

// `saved`: the line says the edits were saved, which no longer holds once the page is edited again. A
// refusal can come after the settings were stored (the new shortcut could not be registered): the line
// then says both, and an edit takes back only that they were saved.
// `empty`: the line names a number field left empty, and goes once it holds a number.
type MessageLine = { text: string; error: SaveError | null; saved?: boolean; empty?: string };

export function SettingsView({ info, edits }: { info: AppInfo | null; edits: SettingsEdits }) {
  const { stored, edited } = useSyncExternalStore(edits.subscribe, edits.snapshot);
  // The page shows itself once its own read of the stored settings has answered.
  const [read, setRead] = useState(false);
  const [keys, setKeys] = useState<Partial<Record<string, KeyPresence>>>({});
  const [vault, setVault] = useState<VaultState | null>(null);
  const [message, setMessage] = useState<MessageLine | null>(null);
  // Failures of the page's reads: of the settings, and of the key statuses.
  const [readError, setReadError] = useState<string | null>(null);
  const [keysError, setKeysError] = useState<string | null>(null);
  // Number fields left empty, and the count of dropped edits that set every field back.
  const [invalid, setInvalid] = useState<Record<string, string>>({});
  const [generation, setGeneration] = useState(0);
  const checks = {
    invalid,
    generation,
    report: (field: string, problem: string | null) => {
      if (problem === null) setMessage((line) => (line?.empty === field ? null : line));
      setInvalid((now) => {
        if ((now[field] ?? null) === problem) return now;
        const next = { ...now };
        if (problem === null) delete next[field];
        else next[field] = problem;
        return next;
      });
    },
  };

  // A failed key status shows every provider without a key (or, with the vault locked, says so), and
  // says that the statuses could not be read.
  const readKeys = () =>
    commands.keyStatus().then(
      (statuses) => {
        setKeys(statuses ?? {});
        setKeysError(null);
      },
      (error: unknown) => setKeysError(`The key statuses could not be read: ${String(error)}`),
    );
  useEffect(() => {
    commands.getSettings().then(
      (reply) => {
        edits.stored(reply);
        setRead(true);
        setReadError(null);
      },
      (error: unknown) => setReadError(`The settings could not be read: ${String(error)}`),
    );
    readKeys();
  }, [edits]);

  const settings = edited ?? stored;
  if (!read || !settings) {
    return (
      <div className="page settings">
        {readError !== null ? (
          <div className="banner danger" role="alert">
            {readError}
          </div>
        ) : (
          "Loading…"
        )}
      </div>
    );
  }
  const setSettings = (next: AppSettings) => {
    edits.edit(next);
    // "Saved." and unsaved changes are never shown together.
    setMessage((line) => (line?.saved ? (line.error ? { ...line, saved: false } : null) : line));
  };
  const discard = () => {
    edits.discard();
    // A refusal of edits that are gone goes with them; one of settings that were stored stays.
    setMessage((line) =>
      line?.empty !== undefined || (line?.error?.sent !== undefined && !sameJson(line.error.sent, stored))
        ? null
        : line,
    );
    setInvalid({});
    setGeneration((count) => count + 1);
  };

  const approvals = settings.approvals;
  const setApprovals = (change: Partial<ApprovalPolicy>) =>
    setSettings({ ...settings, approvals: { ...approvals, ...change } });
  const chooseMode = (mode: Mode) => {
    if (mode === "bypass_all" && !window.confirm(BYPASS_QUESTION)) return;
    setApprovals({ global: mode });
  };

  const save = () => {
    const empty = Object.entries(invalid)[0];
    if (empty) {
      setMessage({ text: empty[1], error: { text: empty[1], field: empty[0] }, empty: empty[0] });
      return;
    }
    const sent = settings;
    commands.saveSettings(sent).then(
      () => {
        edits.stored(sent);
        setMessage({ text: "Saved.", error: null, saved: true });
      },
      (error: string) => {
        const text = readableRefusal(String(error), sent);
        setMessage({ text, error: { text, field: fieldOfError(String(error), sent), sent } });
        // Some refusals come after the settings were stored (a shortcut another program holds, or global
        // shortcuts unavailable without a display): what the core holds now says whether they were.
        commands.getSettings().then(
          (reply) => {
            edits.stored(reply);
            setReadError(null);
            if (sameJson(reply, sent))
              setMessage((line) => (line?.error?.sent === sent ? { ...line, saved: true } : line));
          },
          (failure: unknown) =>
            setReadError(`The settings could not be read again after the refusal: ${String(failure)}`),
        );
      },
    );
  };
  const refresh = () => {
    commands.refreshOpenRouterModels().then(
      (count) => setMessage({ text: `Loaded ${count} OpenRouter models and prices.`, error: null }),
      (error: string) => setMessage({ text: String(error), error: { text: String(error), field: null } }),
    );
  };
  // A provider whose switches or address were edited and not saved: its connection test still uses
  // what the core holds.
  const unsavedProvider = (provider: ProviderId) =>
    edited !== null && !sameJson(edited.providers?.[provider], stored?.providers?.[provider]);

  // A refusal that names a field stands, beside it and beside "Save settings", while the field holds the
  // value that was refused: edited away from it, the refusal's cause is gone from the page.
  const refusal = message?.error ?? null;
  const causeGone =
    refusal?.field &&
    refusal.sent &&
    !sameJson(fieldValue(refusal.sent, refusal.field), fieldValue(settings, refusal.field));
  const besideField = causeGone ? null : refusal;
  const line = causeGone ? null : message;

  return (
    <SaveErrorContext.Provider value={besideField}>
      <FieldChecksContext.Provider value={checks}>
        <div className="page settings">
          <div className="row sticky">
            <button type="button" className="primary" onClick={save}>
              Save settings
            </button>
            {/* A field holding a text that is no value is an unsaved change too, and can be dropped. */}
            {(edited !== null || Object.keys(invalid).length > 0) && (
              <>
                <span className="chip warn unsaved">Unsaved changes</span>
                <button type="button" onClick={discard}>
                  Discard changes
                </button>
              </>
            )}
            {line !== null &&
              (line.error ? (
                <>
                  {line.saved && <span className="muted">Settings saved.</span>}
                  <span className="error-text" role="alert">
                    {line.text}
                  </span>
                </>
              ) : (
                <span className="muted">{line.text}</span>
              ))}
          </div>

          {readError !== null && (
            <div className="banner danger" role="alert">
              {readError}
            </div>
          )}
          <section>
            <h2>Providers and keys</h2>
            <p className="small muted">
              Keys are stored in {keyStoreName(info?.secrets_backend)} and never leave this device except to the
              provider you chose.
              {info?.secrets_warning && (
                <>
                  {" "}
                  <strong className="warning">{info.secrets_warning}</strong>
                </>
              )}
            </p>
            {keysError !== null && <p className="small warning keys-error">{keysError}</p>}
            {providerIds.map((provider) => (
              <div key={provider} className="provider-slot">
                <ProviderRow
                  provider={provider}
                  settings={settings}
                  status={keys[provider]}
                  onSettings={setSettings}
                  onStatus={(presence) => setKeys((now) => ({ ...now, [provider]: presence }))}
                  keyStore={info?.secrets_backend}
                  locked={vault === "locked"}
                />
                <FieldError field={`providers.${provider}.base_url`} />
                {unsavedProvider(provider) && (
                  <p className="small warning provider-note">
                    Unsaved changes: &quot;Test connection&quot; tests the saved settings until you save.
                  </p>
                )}
              </div>
            ))}
            <button type="button" onClick={refresh}>
              Refresh OpenRouter models &amp; prices
            </button>
          </section>

          <VaultPanel onVaultState={setVault} onUnlocked={readKeys} />

          <section>
            <h2>Approvals</h2>
            <div className="row" role="radiogroup">
              {MODES.map(([mode, label]) => (
                <label key={mode}>
                  <input
                    type="radio"
                    name="approval-mode"
                    value={mode}
                    checked={approvals.global === mode}
                    onChange={() => chooseMode(mode)}
                  />{" "}
                  {label}
                </label>
              ))}
            </div>
            <table className="rules">
              <thead>
                <tr>
                  <th>Tool</th>
                  <th>Rule</th>
                </tr>
              </thead>
              <tbody>
                {toolNames.map((tool) => (
                  <tr key={tool}>
                    <td>
                      <code>{tool}</code>
                    </td>
                    <td>
                      <Select
                        aria-label={tool}
                        value={approvals.per_tool[tool] ?? "inherit"}
                        choices={RULES}
                        onChange={(rule) => setApprovals({ per_tool: { ...approvals.per_tool, [tool]: rule } })}
                      />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
            <label>
              Allowlisted domains for web_fetch (comma separated)
              <DraftInput
                type="text"
                className="wide"
                shown={approvals.allowlisted_domains.join(", ")}
                onText={(text) => setApprovals({ allowlisted_domains: splitList(text, ",") })}
              />
            </label>
          </section>

          <ComputerShellSettings settings={settings} onChange={setSettings} />

          <section>
            <h2>Budgets</h2>
            <BudgetEditor budgets={settings.budgets} onChange={(budgets) => setSettings({ ...settings, budgets })} />
          </section>

          <section>
            <h2>Fallback chain</h2>
            <ChainEditor fallback={settings.fallback} onChange={(fallback) => setSettings({ ...settings, fallback })} />
          </section>

          <section>
            <h2>Workspace</h2>
            <label>
              Workspace roots (one per line)
              <DraftTextArea
                className="mono"
                rows={3}
                shown={settings.workspace_roots.join("\n")}
                onText={(text) => setSettings({ ...settings, workspace_roots: splitList(text, "\n") })}
              />
            </label>
            <div className="row">
              <label>
                Max steps{" "}
                <NumberInput
                  field="max_steps"
                  min={1}
                  max={200}
                  value={settings.max_steps}
                  onValue={(steps) => setSettings({ ...settings, max_steps: steps })}
                />
              </label>
              <FieldError field="max_steps" />
              <label>
                Max output tokens{" "}
                <NumberInput
                  field="max_tokens"
                  min={256}
                  max={128000}
                  value={settings.max_tokens}
                  onValue={(tokens) => setSettings({ ...settings, max_tokens: tokens })}
                />
              </label>
              <FieldError field="max_tokens" />
            </div>
            <p className="small muted">
              Data: {info?.data_dir ?? ""} · v{info?.version ?? ""} · price table {info?.price_table_as_of ?? ""}
            </p>
          </section>
        </div>
      </FieldChecksContext.Provider>
    </SaveErrorContext.Provider>
  );
}
