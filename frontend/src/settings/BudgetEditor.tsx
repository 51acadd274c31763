// The budgets table: one row per scope without a provider. Budgets that name a provider, and those
// of the provider_limit scope, are not shown and keep their places in the list.
import { Select, type Choice } from "../Select";
import type { Budget, SoftAction } from "../types";
import { budgetScopes, replaceBudget, shownBudget } from "./edits";
import { FieldError } from "./fieldError";
import { NumberInput } from "./fields";

// The core takes no budget below 0: a field typed so is marked at once and stays marked until it is put
// right, each on its own (the core's refusal of a save would name only the first).
const amountCheck = (usd: number) => (usd < 0 ? "must be an amount of 0 USD or more" : null);
const shareCheck = (pct: number) => (pct < 0 ? "must be a percentage of 0 or more" : null);

const SOFT_ACTIONS: readonly Choice<SoftAction>[] = [
  ["warn", "warn"],
  ["downgrade", "downgrade"],
  ["warn_and_downgrade", "warn + downgrade"],
];

export function BudgetEditor({ budgets, onChange }: { budgets: Budget[]; onChange: (next: Budget[]) => void }) {
  return (
    <table className="budgets">
      <thead>
        <tr>
          <th>Scope</th>
          <th>On</th>
          <th>Hard stop ($)</th>
          <th>Soft (%)</th>
          <th>At soft</th>
        </tr>
      </thead>
      <tbody>
        {budgetScopes.map((scope) => {
          const budget = shownBudget(budgets, scope);
          const edit = (change: Partial<Budget>) => onChange(replaceBudget(budgets, { ...budget, ...change }));
          return (
            <tr key={scope}>
              <td className="scope">{scope}</td>
              <td data-label="On">
                <input
                  type="checkbox"
                  aria-label={`${scope} enabled`}
                  checked={budget.enabled}
                  onChange={(event) => edit({ enabled: event.target.checked })}
                />
              </td>
              <td data-label="Hard stop ($)">
                <NumberInput
                  field={`budgets.${scope}.hard_usd`}
                  aria-label={`${scope} hard stop ($)`}
                  min={0}
                  step={0.01}
                  value={budget.hard_usd}
                  check={amountCheck}
                  onValue={(usd) => edit({ hard_usd: usd })}
                />
                <FieldError field={`budgets.${scope}.hard_usd`} />
              </td>
              <td data-label="Soft (%)">
                <NumberInput
                  field={`budgets.${scope}.soft_pct`}
                  aria-label={`${scope} soft (%)`}
                  min={1}
                  max={100}
                  value={budget.soft_pct}
                  check={shareCheck}
                  onValue={(pct) => edit({ soft_pct: pct })}
                />
                <FieldError field={`budgets.${scope}.soft_pct`} />
              </td>
              <td data-label="At soft">
                <Select
                  aria-label={`${scope} at soft`}
                  value={budget.action_on_soft}
                  choices={SOFT_ACTIONS}
                  onChange={(action) => edit({ action_on_soft: action })}
                />
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
