// The emergency-stop latch as a page knows it: from the "estop" events, from the page's own stop and
// release, and from the program's state read with app_info. The hook owns that read: the page asks for
// it when it loads (and the main window whenever its view changes), and the hook reads again whenever
// the page's event stream opens after a time without one (refused, dropped or cut), since the events of
// that time never reached it. A read answers the latch as it was when the program handled it. An event
// that arrives after the read went out was sent after that, or says the same, so the read's latch is
// dropped then; so is the latch of a read that a later read or the page's own stop or release
// overtook. The rest of what the read answers (the hotkey, the price table's date) is the page's to
// show, as is the failure of the last read.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../commands";
import { estopEvent } from "../generated/records";
import { onReopen } from "../host";
import type { AppInfo } from "../types";
import { useListen } from "./useListen";

export function useEstopLatch() {
  const [latched, setLatched] = useState(false);
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [infoError, setInfoError] = useState<string | null>(null);
  // Counts every change of what the page knows of the latch, and every read sent.
  const changes = useRef(0);
  const known = useCallback((value: boolean) => {
    changes.current += 1;
    setLatched(value);
  }, []);
  useListen("estop", estopEvent, (event) => known(event.payload.latched));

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
  return { latched, known, info, infoError, read };
}
