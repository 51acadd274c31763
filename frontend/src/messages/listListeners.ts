// The message list's listeners, by what they follow: the reader's hand on the box (the wheel, the keys,
// presses), and the box's own moves and changes (its scroll events, pictures loaded, sizes changed). Each
// hands what it saw to the list's scroller (listScroller.ts).
import { type RefObject, useEffect } from "react";
import { flushSync } from "react-dom";
import { scrollKey } from "./endFollower";
import type { Frame } from "./listLayout";
import type { ListScroller } from "./listScroller";

// The reader's hand: what it does says where the reader goes before the browser has moved the box.
// `moved` is told after each, to show whether the view left the end.
export function useReaderHand(box: RefObject<HTMLElement | null>, scroller: ListScroller, moved: () => void): void {
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const wheel = (event: WheelEvent) => {
      scroller.wheel(event);
      moved();
    };
    const key = (event: KeyboardEvent) => {
      const move = scrollKey(event);
      if (move === null) return;
      // A key's repeats still queued when the reader turned the wheel the other way (a loaded machine
      // takes seconds to hand them on) move nothing: the view never goes against the reader's hand.
      if (scroller.overtaken(event.timeStamp, "up" in move ? "up" : "down")) {
        event.preventDefault();
        return;
      }
      scroller.keyDown();
      if ("up" in move) scroller.movedUp(move.up);
      else scroller.movedDown(move.down);
      moved();
    };
    // Any key let go, and the window left, end a held key: the keys' own repeat stops with them.
    const keyUp = () => scroller.keyUp();
    const press = (event: PointerEvent) => {
      scroller.pressed(element, event);
      moved();
    };
    const touch = () => scroller.touched();
    const release = () => scroller.released();
    element.addEventListener("wheel", wheel, { passive: true });
    element.addEventListener("keydown", key);
    window.addEventListener("keyup", keyUp);
    window.addEventListener("blur", keyUp);
    element.addEventListener("pointerdown", press);
    element.addEventListener("touchstart", touch, { passive: true });
    // A press ends wherever the pointer is then.
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    window.addEventListener("touchend", release);
    return () => {
      element.removeEventListener("wheel", wheel);
      element.removeEventListener("keydown", key);
      window.removeEventListener("keyup", keyUp);
      window.removeEventListener("blur", keyUp);
      element.removeEventListener("pointerdown", press);
      element.removeEventListener("touchstart", touch);
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      window.removeEventListener("touchend", release);
    };
  }, [box, scroller, moved]);
}

// The box's own moves: each scroll event draws the rows for where the box stands before it is painted
// (`draw`, then `moved`); pictures loaded and sizes changed ask for a layout pass.
export function useBoxMoves(
  box: RefObject<HTMLElement | null>,
  rows: RefObject<HTMLElement | null>,
  scroller: ListScroller,
  draw: (frame: Frame) => void,
  moved: () => void,
): void {
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const scrolled = () => {
      scroller.scrolled(element, (frame) => flushSync(() => draw(frame)));
      moved();
    };
    element.addEventListener("scroll", scrolled);
    // Pictures change a row's height without a render; load events do not bubble, so they are caught. The
    // rows are measured again before the grown picture is painted: a picture above the view would
    // otherwise push what the reader sees down for a frame or more.
    const loaded = () => flushSync(() => scroller.passAgain());
    element.addEventListener("load", loaded, true);
    // So do a window made narrower or shorter, and a tool card opened.
    const pass = () => scroller.passAgain();
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(pass);
    resized?.observe(element);
    if (rows.current) resized?.observe(rows.current);
    return () => {
      scroller.dispose();
      element.removeEventListener("scroll", scrolled);
      element.removeEventListener("load", loaded, true);
      resized?.disconnect();
    };
  }, [box, rows, scroller, draw, moved]);
}
