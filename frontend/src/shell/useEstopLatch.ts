// The emergency-stop latch as a page knows it: from the "estop" events, from the page's own stop and
// release, and from the program's state read with app_info. The hook owns that read: the page asks for
// it when it loads (and the main window whenever its view changes), and the hook reads again whenever
// the page's event stream opens after a time without one (refused, dropped or cut), since the events of
// that time never reached it. The events come in the order the program engaged and released: an answer
// to something the page sent is the latch as it was when the program handled it, and an event that
// arrives after it was sent says what came after that (another window's stop or release), or the same.
// So a read's latch is dropped when an event, a later read or the page's own stop or release overtook
// it, and the answer to the page's own stop or release when an event came after it was sent. The rest of
// what the read answers (the hotkey, the price table's date) is the page's to show, as is the failure of
// the last read.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../commands";
import { estopEvent } from "../generated/records";
import { onReopen } from "../host";
import type { AppInfo } from "../types";
import { useListen } from "./useListen";

// Takes the latch that the answer to a stop or release says (true once engaged, false once released).
export type LatchAnswer = (latched: boolean) => void;

export function useEstopLatch() {
  const [latched, setLatched] = useState(false);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [infoError, setInfoError] = useState<string | null>(null);
  // Counts every change of what the page knows of the latch, every read and every stop or release sent;
  // and the "estop" events received.
  const changes = useRef(0);
  const events = useRef(0);
  const known = useCallback((value: boolean) => {
    changes.current += 1;
    setLatched(value);
  }, []);
  useListen("estop", estopEvent, (event) => {
    events.current += 1;
    known(event.payload.latched);
  });

  // The page's own stop or release, as it is sent: what it returns takes the latch its answer says.
  const sending = useCallback((): LatchAnswer => {
    const sentAfter = events.current;
    changes.current += 1;
    return (value: boolean) => {
      if (events.current === sentAfter) known(value);
    };
  }, [known]);

  // Reads the program's state; the answer, or null when the read failed.
  const read = useCallback((): Promise<AppInfo | null> => {
    const sent = ++changes.current;
    return commands.appInfo().then(
      (next) => {
        setInfo(next);
        setInfoError(null);
        if (changes.current === sent) setLatched(next.estop_latched);
        return next;
      },
      (error: unknown) => {
        setInfoError(String(error));
        return null;
      },
    );
  }, []);
  useEffect(() => onReopen(() => void read()), [read]);
  return { latched, sending, info, infoError, read };
}
