import { useEffect, useEffectEvent } from "react";
import { commands } from "../commands";
import { onReopen, onStreamRefused, UNREACHABLE } from "../host";
import type { RunTracker } from "../runTracker";

// Watches the core's live runs for as long as the shell is mounted, and again each time the event
// stream comes back after a drop (what the watch carried meanwhile is lost; the new watch starts with
// the runs as they are). Only the latest watch feeds the tracker. `onError` gets the text of a watch
// that failed, or of the program's refusal of an event stream to this page (too many pages are open,
// or the program cannot be reached), and null once a watch succeeded.
export function useRunWatch(tracker: RunTracker, onError: (text: string | null) => void): void {
  const report = useEffectEvent(onError);
  useEffect(() => {
    let current = 0;
    let stop: (() => void) | null = null;
    const start = () => {
      const watch = ++current;
      stop?.();
      stop = null;
      commands
        .watchRuns((message) => {
          if (watch === current) tracker.receive(message);
        })
        .then(
          (close) => {
            if (watch === current) {
              stop = close;
              report(null);
            } else {
              close();
            }
          },
          (error: unknown) => {
            if (watch === current) report(String(error));
          },
        );
    };
    start();
    const unlisten = onReopen(start);
    const unlistenRefused = onStreamRefused((refusal) => {
      if (refusal === null) return;
      report(refusal);
      // With the program gone, whether its runs go on can no longer be known: none is shown as going
      // on, as when a watch lists none. The watch of a stream that opens again lists those that do.
      if (refusal === UNREACHABLE) tracker.receive({ kind: "live_runs", runs: [] });
    });
    return () => {
      current += 1;
      unlisten();
      unlistenRefused();
      stop?.();
    };
  }, [tracker]);
}
