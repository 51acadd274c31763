import { useState } from "react";
import { commands } from "../commands";
import { describeToolCall } from "../format";
import { Visible } from "../visibleText";
import type { RunViewState } from "../runState";
import { imageDataUrl } from "./MessageList";

export function ActionLog({ run, estop }: { run: RunViewState; estop: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (run.tools.length === 0 && !run.running) return null;

  const call = async (action: (runId: string) => Promise<unknown>) => {
    if (!run.runId) return;
    setBusy(true);
    setError(null);
    try {
      await action(run.runId);
    } catch (e) {
      setError(String(e));
    } finally {
      setBusy(false);
    }
  };

  const watched = [...run.tools].reverse().find((entry) => entry.images && entry.images.length > 0);
  const screenshot = watched?.images?.[watched.images.length - 1];

  return (
    <section className="action-log" aria-label="Action log">
      <div className="action-log-header">
        <b>Actions</b>
        {run.running && <span className="muted">step {run.step}</span>}
        {run.running && run.runId && (
          <span className="buttons">
            {run.paused !== null ? (
              <button
                type="button"
                title="Resume the run"
                disabled={busy || estop}
                onClick={() => call(commands.resumeRun)}
              >
                ▶ Resume
              </button>
            ) : (
              <button
                type="button"
                title="Pause at the next checkpoint"
                disabled={busy}
                onClick={() => call(commands.pauseRun)}
              >
                ❚❚ Pause
              </button>
            )}
            <button
              type="button"
              className="danger"
              title="Stop this run"
              disabled={busy}
              onClick={() => call(commands.stopRun)}
            >
              ■ Stop
            </button>
          </span>
        )}
      </div>
      {run.paused !== null && <div className="banner warn small">Paused: {run.paused}</div>}
      {error !== null && <div className="banner danger small">{error}</div>}
      {watched && screenshot && (
        <figure className="watch">
          <img alt="Latest step screenshot" src={imageDataUrl(screenshot)} />
          <figcaption>
            After: <Visible text={describeToolCall(watched.tool, watched.args)} />
          </figcaption>
        </figure>
      )}
      <ol className="log">
        {run.tools.map((entry) => (
          <li
            key={entry.callId}
            className={entry.result?.isError ? "error" : entry.decision === "deny" ? "denied" : undefined}
          >
            <span className="muted">{entry.step !== undefined && entry.step !== null ? `#${entry.step}` : ""}</span>{" "}
            <code>
              <Visible text={describeToolCall(entry.tool, entry.args)} />
            </code>
            {entry.decision && <span className="chip">{entry.decision}</span>}
            {entry.result ? ` · ${entry.result.summary} · ${entry.result.durationMs} ms` : " · …"}
          </li>
        ))}
      </ol>
    </section>
  );
}
