// The "Usage" tab: the money spent on model calls over the last 30 days, as a total, one bar per day
// (oldest left) and a table of the days (newest first).
import { useEffect, useState } from "react";
import { commands } from "../commands";
import { formatUsd } from "../format";
import type { DailyCost } from "../types";

const DAYS = 30;
// The smallest scale, so a month of free calls draws flat bars instead of dividing by zero.
const MIN_SCALE_USD = 0.0001;

export function UsageView() {
  const [rows, setRows] = useState<DailyCost[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    commands.dailyCosts(DAYS).then(
      (reply) => setRows(Array.isArray(reply) ? reply : []),
      (failure: unknown) => setError(`The usage could not be read: ${String(failure)}`),
    );
  }, []);

  const total = rows.reduce((sum, row) => sum + row.cost_usd, 0);
  const scale = rows.reduce((most, row) => Math.max(most, row.cost_usd), MIN_SCALE_USD);

  return (
    <div className="page usage">
      <h2>Last 30 days · {formatUsd(total)}</h2>
      {error !== null && (
        <div className="banner danger" role="alert">
          {error}
        </div>
      )}
      {rows.length === 0 && error === null && <p className="muted no-usage">No usage yet.</p>}
      <div className={rows.length === 0 ? "bars empty" : "bars"} role="img" aria-label="Daily spend, last 30 days">
        {rows.map((row) => (
          <div key={row.day} className="bar" title={`${row.day}: ${formatUsd(row.cost_usd)} (${row.calls} calls)`}>
            <div className="bar-fill" style={{ height: `${(row.cost_usd / scale) * 100}%` }} />
          </div>
        ))}
      </div>
      <table hidden={rows.length === 0}>
        <thead>
          <tr>
            <th>Day (UTC)</th>
            <th>Calls</th>
            <th>Cost</th>
          </tr>
        </thead>
        <tbody>
          {[...rows].reverse().map((row) => (
            <tr key={row.day}>
              <td>{row.day}</td>
              <td>{row.calls}</td>
              <td>{formatUsd(row.cost_usd)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
