import { useEffect, useEffectEvent } from "react";
import { listen, type EventHandler } from "../host";

// Listens to an application event while the view is mounted. Registration is asynchronous: when the
// view is gone before it completes, the listener is removed as soon as it exists.
export function useListen<T>(event: string, handler: EventHandler<T>): void {
  // The handler of the latest render, without registering anew when it changes.
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<T>(event, (e) => onEvent(e))
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
