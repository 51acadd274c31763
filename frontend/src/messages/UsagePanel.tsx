import { budgetLevel, formatTokens, formatUsd } from "../format";
import type { ScopeUsage, UsageSummary } from "../types";

export function BudgetBar({ scope }: { scope: ScopeUsage }) {
  const { fraction, level } = budgetLevel(scope);
  if (level === "none") return <div className="budget-bar none" title="no budget set" />;
  const cost = scope.totals.cost_usd;
  return (
    <div
      className={`budget-bar level-${level}`}
      role="meter"
      aria-valuemin={0}
      aria-valuemax={scope.hard_usd ?? 0}
      aria-valuenow={cost}
      title={`${formatUsd(cost)} of ${formatUsd(scope.hard_usd)} (soft ${formatUsd(scope.soft_usd)})`}
    >
      <div className="fill" style={{ width: `${Math.round(fraction * 100)}%` }} />
    </div>
  );
}

export function UsageRow({ label, scope }: { label: string; scope: ScopeUsage }) {
  const t = scope.totals;
  const input = t.input_tokens + t.cached_input_tokens + t.cache_write_tokens;
  const cached = t.cached_input_tokens > 0 ? ` (${formatTokens(t.cached_input_tokens)} cached)` : "";
  return (
    <div className="usage-row">
      <b>{label}</b>
      <div className="tokens" title={`${t.calls} call(s), ${t.reasoning_tokens} reasoning tokens`}>
        in {formatTokens(input)}
        {cached} · out {formatTokens(t.output_tokens)}
      </div>
      <div
        className={t.has_estimates ? "cost estimated" : "cost"}
        title={t.has_estimates ? "includes computed or estimated costs" : "provider-reported"}
      >
        {formatUsd(t.cost_usd)}
        {scope.hard_usd !== null && scope.hard_usd !== undefined && (
          <span className="muted"> / {formatUsd(scope.hard_usd)}</span>
        )}
        {t.unknown_cost_calls > 0 && (
          <span className="unknown-cost" title="price unknown for some calls">
            {" "}
            +?
          </span>
        )}
      </div>
      <BudgetBar scope={scope} />
    </div>
  );
}

const SCOPES: readonly [keyof UsageSummary, string][] = [
  ["message", "Message"],
  ["run", "Run"],
  ["session", "Session"],
  ["day", "Today"],
  ["month", "Month"],
];

export function UsagePanel({ usage, priceTableAsOf }: { usage: UsageSummary | null; priceTableAsOf: string }) {
  return (
    <aside className="usage-panel" aria-label="Usage">
      {usage === null ? (
        <p className="muted">No usage yet.</p>
      ) : (
        <>
          <h3>Usage</h3>
          {SCOPES.map(([key, label]) => {
            const scope = usage[key];
            return scope ? <UsageRow key={key} label={label} scope={scope} /> : null;
          })}
          {priceTableAsOf !== "" && (
            <p className="muted small">Estimated prices as of {priceTableAsOf} (dotted = estimated).</p>
          )}
        </>
      )}
    </aside>
  );
}
