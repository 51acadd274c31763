import { useEffect, useEffectEvent } from "react";
import { listen, type EventHandler } from "../host";
import type { Guard } from "../recordCheck";

// Listens to an application event, its payload checked by `payload` (a guard that stays the same),
// while the view is mounted. Registration is asynchronous: when the
// view is gone before it completes, the listener is removed as soon as it exists.
export function useListen<T>(event: string, payload: Guard<T>, handler: EventHandler<T>): void {
  // The handler of the latest render, without registering anew when it changes.
  const onEvent = useEffectEvent(handler);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<T>(event, payload, (e) => onEvent(e))
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event, payload]);
}
