import { useEffect, useRef, useState, type MouseEvent } from "react";
import { commands } from "../commands";
import { isDesktopWindow } from "../host";
import { otherWaysToStop, stopProblemText, useEmergencyStop } from "./stopProblem";
import type { LatchAnswer } from "./useEstopLatch";
import { useStopPlace } from "./useStopPlace";

// Engaging always takes a click, and a click while an earlier stop is still unanswered sends it again:
// a stop that is stuck must not make the button useless. Releasing takes a click of its own: the
// second click of a double click (which lands after the first one has engaged the stop) never releases
// it, and no click releases while the previous release is still under way. A stop that fails, or stays
// unanswered, says so at once under the button, with the other ways to stop. The latch shown is the
// holder's: it is told of each stop and release as it is sent, and takes the answer's latch unless it
// learnt something newer meanwhile (another window's stop or release).
export function EstopButton({
  latched,
  sending,
  hotkey = null,
}: {
  latched: boolean;
  /** Called as a stop or release is sent; what it returns takes the latch its answer says. */
  sending: () => LatchAnswer;
  /** The emergency-stop hotkey registered now (AppInfo's estop_hotkey), named in a failure. */
  hotkey?: string | null;
}) {
  const resuming = useRef(false);
  const [resumeError, setResumeError] = useState<string | null>(null);
  const { problem, stop, settle } = useEmergencyStop(sending);
  // In the program's own windows a press on the button that stops is taken by the window at once.
  const stopping = useRef<HTMLButtonElement>(null);
  useStopPlace(stopping, !latched);

  // Engaged from anywhere (the hotkey, the tray, the HUD): nothing is left to report.
  useEffect(() => {
    if (latched) settle();
  }, [latched, settle]);

  const click = async (event: MouseEvent<HTMLButtonElement>) => {
    if (!latched) {
      setResumeError(null);
      await stop();
      return;
    }
    if (resuming.current || event.detail > 1) return;
    resuming.current = true;
    const answered = sending();
    try {
      await commands.resumeAfterEstop();
      setResumeError(null);
      answered(false);
    } catch (error) {
      // The flag keeps its value; the next "estop" event or app information corrects it.
      setResumeError(String(error));
    } finally {
      resuming.current = false;
    }
  };

  // The failure first, then, on a line of its own, the other ways to stop.
  const report = problem ? (
    <>
      {stopProblemText(problem)} <span className="estop-ways">{otherWaysToStop(hotkey, isDesktopWindow)}</span>
    </>
  ) : null;
  return (
    <span className="estop-holder">
      {latched ? (
        <button
          type="button"
          className="estop latched"
          title="Emergency stop is active. Click to resume."
          onClick={click}
        >
          ■ STOPPED — Resume
        </button>
      ) : (
        <button
          ref={stopping}
          type="button"
          className="estop"
          title="Emergency stop: cancel everything now"
          onClick={click}
        >
          ■ E-STOP
        </button>
      )}
      {(report !== null || resumeError !== null) && (
        <span className="estop-problem" role="alert">
          <span>{report ?? `Resume failed: ${resumeError}`}</span>
          <button
            type="button"
            className="link"
            aria-label="Dismiss"
            onClick={() => {
              settle();
              setResumeError(null);
            }}
          >
            ×
          </button>
        </span>
      )}
    </span>
  );
}
