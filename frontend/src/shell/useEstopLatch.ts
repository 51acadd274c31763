// The emergency-stop latch as a page knows it: from the "estop" events, from the page's own stop and
// release, and from the program's state read with app_info, which a page reads when it loads and again
// whenever its event stream opens after a time without one (refused, dropped or cut): the events of
// that time never reach it. A read answers the latch as it was when the program handled it. An event
// that arrives after the read went out was sent after that, or says the same, so the read's answer is
// dropped then; so is the answer of a read that a later read or the page's own stop or release overtook.
import { useCallback, useRef, useState } from "react";
import { estopEvent } from "../generated/records";
import { useListen } from "./useListen";

export function useEstopLatch() {
  const [latched, setLatched] = useState(false);
  // Counts every change of what the page knows of the latch, and every read sent.
  const changes = useRef(0);
  const known = useCallback((value: boolean) => {
    changes.current += 1;
    setLatched(value);
  }, []);
  useListen("estop", estopEvent, (event) => known(event.payload.latched));

  // Called as a read of the program's state goes out; the returned function takes the latch it read.
  const reading = useCallback(() => {
    const read = ++changes.current;
    return (value: boolean) => {
      if (changes.current === read) setLatched(value);
    };
  }, []);
  return { latched, known, reading };
}
