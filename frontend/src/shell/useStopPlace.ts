// Tells the window where the page's E-STOP stands (windowStop.ts), in the program's own windows only:
// after every render of the button (a banner or a report beside it moves it), as the page or the button
// changes size, and once the page's fonts are in. Only a change is told, and the window hears that the
// button is gone when it stops stopping or leaves the page. A button that something covers is not there
// to press.
import { type RefObject, useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { stopPlaceMessage, windowMessages, type StopPlace } from "../windowStop";

function placeOf(button: HTMLElement | null): StopPlace | null {
  if (button === null || !button.isConnected) return null;
  const { left, top, width, height } = button.getBoundingClientRect();
  if (width <= 0 || height <= 0) return null;
  const atMiddle = document.elementFromPoint(left + width / 2, top + height / 2);
  if (atMiddle === null || !button.contains(atMiddle)) return null;
  return { left, top, width, height };
}

export function useStopPlace(button: RefObject<HTMLElement | null>, stops: boolean) {
  const told = useRef<string | null>(null);
  const stopping = useRef(stops);
  const tell = useCallback(() => {
    const route = windowMessages();
    if (route === null) return;
    const message = stopPlaceMessage(stopping.current ? placeOf(button.current) : null);
    if (message === told.current) return;
    told.current = message;
    try {
      route.postMessage(message);
    } catch {
      // A window that does not hear it takes no press itself: the page's own click still stops.
      told.current = null;
    }
  }, [button]);

  useLayoutEffect(() => {
    stopping.current = stops;
    tell();
  });

  // The button that stops is another element than the one that resumes: watched anew as it comes.
  useEffect(() => {
    if (windowMessages() === null) return;
    window.addEventListener("resize", tell);
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(tell);
    resized?.observe(document.documentElement);
    if (button.current) resized?.observe(button.current);
    void document.fonts?.ready.then(tell);
    return () => {
      window.removeEventListener("resize", tell);
      resized?.disconnect();
    };
  }, [button, stops, tell]);

  // Gone with the page's button.
  useEffect(
    () => () => {
      stopping.current = false;
      tell();
    },
    [tell],
  );
}
