// What a stop button says when its emergency stop did not get through: at once, where the user looks,
// with the ways to stop that do not depend on the page reaching the program.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../commands";
import type { LatchAnswer } from "./useEstopLatch";

// How long a stop may go unanswered before the button says so. The program answers a stop in
// milliseconds; a stop still unanswered after this is stuck somewhere, and the user must not wait.
export const STOP_CONFIRM_MS = 1500;

// A stop that did not reach the program (its connection refused or closed: the program may be turning
// away a flood of connections just then) is sent again at once, this often, before the failure shows.
const STOP_RETRIES = 10;
const STOP_RETRY_MS = 50;
const unreached = (error: unknown) => typeof error === "string" && error.startsWith("request failed:");
const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export type StopProblem = { kind: "failed"; error: string } | { kind: "unconfirmed" };

// Where the program runs without windows, the stop that needs no page.
export const TERMINAL_STOP = "press Ctrl+C in the terminal where Tolvar Agent runs (it stops everything and quits)";

// The other ways to stop, in words: the hotkey when one is registered; the tray menu in the program's
// own windows; in a browser, the terminal the program runs in, where Ctrl+C stops everything and quits.
export function otherWaysToStop(hotkey: string | null | undefined, desktop: boolean): string {
  const tray = 'choose "Emergency stop" in the tray menu';
  const fallback = desktop ? tray : TERMINAL_STOP;
  if (hotkey) return `Press ${hotkey} to stop, or ${fallback}.`;
  return `${fallback.charAt(0).toUpperCase()}${fallback.slice(1)}.`;
}

export function stopProblemText(problem: StopProblem): string {
  return problem.kind === "failed"
    ? `The emergency stop failed: ${problem.error}`
    : "The emergency stop has not been confirmed yet.";
}

// Sends the emergency stop and keeps what went wrong: a failure as soon as it is known, and a stop that
// stays unanswered after STOP_CONFIRM_MS. A stop may be sent again while an earlier one is still
// unanswered (the stop is the same however often it is engaged); only the latest attempt reports.
// `sending` is told of each stop as it is sent, and returns what takes the latch once it is answered.
export function useEmergencyStop(sending: () => LatchAnswer) {
  const [problem, setProblem] = useState<StopProblem | null>(null);
  const attempt = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(timer.current);
    };
  }, []);

  // Nothing to report any more: the stop is known to be engaged, or the user dismissed the report.
  const settle = useCallback(() => {
    attempt.current += 1;
    clearTimeout(timer.current);
    setProblem(null);
  }, []);

  const stop = useCallback(async () => {
    const mine = ++attempt.current;
    const current = () => mounted.current && mine === attempt.current;
    const answered = sending();
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (current()) setProblem({ kind: "unconfirmed" });
    }, STOP_CONFIRM_MS);
    try {
      for (let tries = 0; ; tries++) {
        try {
          await commands.emergencyStop();
          break;
        } catch (error) {
          if (!unreached(error) || tries >= STOP_RETRIES || !current()) throw error;
          await pause(STOP_RETRY_MS);
        }
      }
      // Any stop that got through has stopped everything, whichever attempt it was: the others have
      // nothing left to report.
      if (mounted.current) {
        settle();
        answered(true);
      }
    } catch (error) {
      if (!current()) return;
      clearTimeout(timer.current);
      setProblem({ kind: "failed", error: String(error) });
    }
  }, [sending, settle]);

  return { problem, stop, settle };
}
