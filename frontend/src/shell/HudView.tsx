import { useEffect, useRef, useState } from "react";
import { commands } from "../commands";
import { isDesktopWindow } from "../host";
import { runStatus } from "../generated/records";
import type { RunStatus } from "../types";
import { otherWaysToStop, stopProblemText, useEmergencyStop } from "./stopProblem";
import { useEstopLatch } from "./useEstopLatch";
import { useListen } from "./useListen";
import { useStopPlace } from "./useStopPlace";

export function HudView() {
  const [status, setStatus] = useState<RunStatus | null>(null);
  const { latched: estop, sending, info, read } = useEstopLatch();
  // The hotkey the program holds now, named when a stop does not get through.
  const hotkey = info?.estop_hotkey ?? null;
  useListen("run-status", runStatus, (event) => setStatus(event.payload));
  useEffect(() => void read(), [read]);
  const { problem, stop, settle } = useEmergencyStop(sending);
  useEffect(() => {
    if (estop) settle();
  }, [estop, settle]);
  // The HUD's button only ever stops: the window takes a press on it at once.
  const stopping = useRef<HTMLButtonElement>(null);
  useStopPlace(stopping, true);

  const runId = status?.running ? status.run_id : null;
  const text = estop ? "STOPPED" : status?.running ? `Step ${status.step}${status.paused ? " · paused" : ""}` : "Idle";
  // The strip is small: the failure takes the status's place, in short, with the whole text as its title
  // and for assistive technology.
  const report = problem ? `${stopProblemText(problem)} ${otherWaysToStop(hotkey, isDesktopWindow)}` : null;
  return (
    <div className={report ? "hud failed" : "hud"} data-drag-region="">
      {report ? (
        <span className="hud-status hud-problem" role="alert" title={report} aria-label={report}>
          <strong>{problem?.kind === "failed" ? "STOP FAILED" : "STOP NOT CONFIRMED"}</strong>
          <span>{hotkey ? `Press ${hotkey}` : isDesktopWindow ? "Use the tray menu" : "Ctrl+C in its terminal"}</span>
        </span>
      ) : (
        <span className="hud-status" data-drag-region="">
          {text}
        </span>
      )}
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
      <button ref={stopping} type="button" className="estop" title="Emergency stop" onClick={() => void stop()}>
        ■ STOP
      </button>
    </div>
  );
}
