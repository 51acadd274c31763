// The conversions between the settings record and the texts of the settings page's fields.
import type { Budget, BudgetScope } from "../types";

// A list typed as text: split at the separator, each piece trimmed, empty pieces dropped.
export function splitList(text: string, separator: "," | "\n"): string[] {
  const pieces = separator === "\n" ? text.split(/\r\n|\r|\n/) : text.split(",");
  return pieces.map((piece) => piece.trim()).filter((piece) => piece !== "");
}

// The number typed into a number field; null for an empty (or unreadable) field, which holds no value.
export function typedNumber(text: string): number | null {
  const value = Number(text);
  return text.trim() === "" || !Number.isFinite(value) ? null : value;
}

export const SETTLE_MIN_MS = 300;
export const SETTLE_MAX_MS = 2000;

export function clampSettle(ms: number): number {
  return Math.min(SETTLE_MAX_MS, Math.max(SETTLE_MIN_MS, ms));
}

// The output cap is edited in kilobytes and stored in bytes.
export const capKilobytes = (bytes: number) => Math.round(bytes / 1024);
export const capBytes = (kilobytes: number) => kilobytes * 1024;

export const budgetScopes: readonly BudgetScope[] = ["message", "run", "session", "day", "month"];

// What a scope's row shows while the list holds no budget of that scope for any provider; it joins
// the list only once the row is edited.
export function newBudget(scope: BudgetScope): Budget {
  return { scope, provider: null, hard_usd: 1, soft_pct: 80, action_on_soft: "warn_and_downgrade", enabled: false };
}

export function shownBudget(budgets: readonly Budget[], scope: BudgetScope): Budget {
  return budgets.find((budget) => budget.scope === scope && (budget.provider ?? null) === null) ?? newBudget(scope);
}

// An edited row replaces every any-provider budget of its scope and goes to the end of the list;
// budgets that name a provider stay where they are.
export function replaceBudget(budgets: readonly Budget[], changed: Budget): Budget[] {
  return [
    ...budgets.filter((budget) => !(budget.scope === changed.scope && (budget.provider ?? null) === null)),
    changed,
  ];
}
