// The settings as the core holds them and the user's unsaved edits of them, kept by the shell: the
// settings page is unmounted on every tab change, and an edit must survive that until the user saves
// or discards it. The shell reads the stored settings from here too (the bypass banner), so a save
// shows at once everywhere.
import { providerLabels } from "../format";
import type { AppSettings, BudgetScope, Json, ProviderId } from "../types";
import { budgetScopes, shownBudget } from "./edits";

// Equal as JSON values: the order of an object's keys does not count, the order of a list does.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((item, i) => sameJson(item, b[i]));
  const left = a as Record<string, Json>;
  const right = b as Record<string, Json>;
  const keys = Object.keys(left).filter((key) => left[key] !== undefined);
  if (keys.length !== Object.keys(right).filter((key) => right[key] !== undefined).length) return false;
  return keys.every((key) => Object.hasOwn(right, key) && sameJson(left[key], right[key]));
}

export interface SettingsSnapshot {
  // The settings last read from the core or saved to it; null until the first answer.
  stored: AppSettings | null;
  // The working copy while it differs from the stored settings, else null.
  edited: AppSettings | null;
}

export class SettingsEdits {
  private current: SettingsSnapshot = { stored: null, edited: null };
  private readonly watchers = new Set<() => void>();

  snapshot = (): SettingsSnapshot => this.current;

  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => {
      this.watchers.delete(watcher);
    };
  };

  // The core's settings, read or just saved. Edits stay unless they now match what is stored.
  stored(settings: AppSettings): void {
    this.set(settings, this.current.edited);
  }

  edit(settings: AppSettings): void {
    this.set(this.current.stored, settings);
  }

  discard(): void {
    this.set(this.current.stored, null);
  }

  private set(stored: AppSettings | null, edited: AppSettings | null): void {
    const kept = edited !== null && stored !== null && sameJson(edited, stored) ? null : edited;
    if (stored === this.current.stored && kept === this.current.edited) return;
    this.current = { stored, edited: kept };
    for (const watcher of [...this.watchers]) watcher();
  }
}

// The record paths a refusal of the core starts with, for the fields the page has: a member of the
// record, and a budget by its place in the list.
const PLAIN_PATH = /^(max_steps|max_tokens|computer\.settle_ms|providers\.[a-z]+\.base_url)\b/;
const BUDGET_PATH = /^budgets\[(\d+)\]\.(hard_usd|soft_pct)\b/;

// The field a refused save names, as the page's fields are keyed: "max_steps", "computer.settle_ms",
// "providers.openai.base_url", "estop_hotkey", "budgets.day.hard_usd"; null when the text names no
// field the page shows. `sent` is the record that was refused: a budget is named by its place in it.
export function fieldOfError(text: string, sent: AppSettings): string | null {
  const plain = PLAIN_PATH.exec(text);
  if (plain) return plain[1];
  if (/^(invalid shortcut|could not register) /.test(text)) return "estop_hotkey";
  const budget = BUDGET_PATH.exec(text);
  if (!budget) return null;
  const named = sent.budgets[Number(budget[1])];
  // Only the any-provider budget of a scope has a row on the page.
  const shown = named && (named.provider ?? null) === null && budgetScopes.includes(named.scope);
  if (!shown || sent.budgets.find((b) => b.scope === named.scope && (b.provider ?? null) === null) !== named)
    return null;
  return `budgets.${named.scope}.${budget[2]}`;
}

// The value a field of the page (keyed as `fieldOfError` keys them) shows for `settings`.
export function fieldValue(settings: AppSettings, field: string): unknown {
  const budget = /^budgets\.([a-z_]+)\.(hard_usd|soft_pct)$/.exec(field);
  if (budget) return shownBudget(settings.budgets, budget[1] as BudgetScope)[budget[2] as "hard_usd" | "soft_pct"];
  return field
    .split(".")
    .reduce<unknown>(
      (value, key) =>
        value !== null && typeof value === "object" ? (value as Record<string, unknown>)[key] : undefined,
      settings,
    );
}

// The fields of the page by key, as the page labels them.
const FIELD_LABELS: Readonly<Record<string, string>> = {
  max_steps: "Max steps",
  max_tokens: "Max output tokens",
  "computer.settle_ms": "Settle delay (ms)",
  "computer.max_long_edge": "Screenshot long edge (px)",
  "shell.default_timeout_s": "Default timeout (s)",
  "shell.output_cap_bytes": "Output cap (KB)",
  estop_hotkey: "Emergency-stop shortcut",
};
const BUDGET_COLUMNS: Readonly<Record<string, string>> = { hard_usd: "Hard stop ($)", soft_pct: "Soft (%)" };

// A field of the page in the words the page shows it with: "Max steps", "Hard stop ($) of the day
// budget", "Base URL of OpenAI".
export function fieldLabel(field: string): string {
  const budget = /^budgets\.([a-z_]+)\.(hard_usd|soft_pct)$/.exec(field);
  if (budget) return `${BUDGET_COLUMNS[budget[2]]} of the ${budget[1]} budget`;
  const provider = /^providers\.([a-z]+)\.base_url$/.exec(field);
  if (provider) return `Base URL of ${providerLabels[provider[1] as ProviderId] ?? provider[1]}`;
  return FIELD_LABELS[field] ?? field;
}

// A refusal of the core as the page shows it: a record path at its start ("budgets[4].hard_usd must
// be …") is named as the form names the field ("Hard stop ($) of the month budget must be …"); a budget
// the page has no row for is named by its place in the list.
export function readableRefusal(text: string, sent: AppSettings): string {
  const plain = PLAIN_PATH.exec(text);
  const path = plain ?? BUDGET_PATH.exec(text);
  if (!path) return text;
  const rest = text.slice(path[0].length);
  const field = fieldOfError(text, sent);
  if (field !== null) return `${fieldLabel(field)}${rest}`;
  if (plain) return text;
  const index = Number(path[1]);
  const budget = sent.budgets[index];
  const which = budget
    ? ` (${budget.scope}${budget.provider ? ` for ${providerLabels[budget.provider] ?? budget.provider}` : ""})`
    : "";
  return `${BUDGET_COLUMNS[path[2]]} of budget ${index + 1}${which}${rest}`;
}
