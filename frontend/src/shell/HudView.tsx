import { useState } from "react";
import { commands } from "../commands";
import type { RunStatus } from "../types";
import { useListen } from "./useListen";

export function HudView() {
  const [status, setStatus] = useState<RunStatus | null>(null);
  const [estop, setEstop] = useState(false);
  useListen<RunStatus>("run-status", (event) => setStatus(event.payload));
  useListen<{ latched: boolean }>("estop", (event) => setEstop(event.payload.latched));

  const runId = status?.running ? status.run_id : null;
  const text = estop ? "STOPPED" : status?.running ? `Step ${status.step}${status.paused ? " · paused" : ""}` : "Idle";
  return (
    <div className="hud" data-drag-region="">
      <span className="hud-status" data-drag-region="">
        {text}
      </span>
      {runId !== null &&
        !estop &&
        (status?.paused ? (
          <button type="button" onClick={() => commands.resumeRun(runId).catch(() => undefined)}>
            ▶
          </button>
        ) : (
          <button type="button" title="Pause" onClick={() => commands.pauseRun(runId).catch(() => undefined)}>
            ❚❚
          </button>
        ))}
      <button
        type="button"
        className="estop"
        title="Emergency stop"
        onClick={() =>
          commands
            .emergencyStop()
            .then(() => setEstop(true))
            .catch(() => undefined)
        }
      >
        ■ STOP
      </button>
    </div>
  );
}
