// What the message list does with its box, in one place. After each render and each scroll event the
// layout (listLayout.ts) is arranged for where the box stands, and then either the frame that makes is
// drawn, the box to be put where it must stand once it is, or the box is moved: `arrangeThen`. The
// reader's hand (wheel, keys, presses) tells the end follower (endFollower.ts) where the reader goes;
// once the box has been still for a moment the space above the rows is made to fit them (settling).
// MessageList wires this to React and to the box's events.
import type { Message } from "../types";
import { type DownMove, EndFollower, type UpMove } from "./endFollower";
import { type Box, type Frame, type Hold, type InView, ListLayout, sameFrame } from "./listLayout";

// How close to the end (in pixels) still counts as showing the newest content.
const AT_END_PX = 2;
// How close to the first or last message held (in pixels) the reader comes before more are read.
const NEAR_EDGE_PX = 3000;
// What the holder keeps around the view, whatever its bound: further than the list reads ahead, so that
// messages let go on one side never bring the reader near that side's edge, which would read them again
// and let go of the other side's (a window of large messages would swing to and fro as the reader goes).
export const KEPT_NEAR_PX = NEAR_EDGE_PX + 600;
// How long the box stays still before the space above the drawn rows is made to fit them again.
export const SETTLE_MS = 150;
// How far a move of the box's may stray from undoing the last settling and still be taken for that: a
// step of a wheel's animation.
const UNDONE_SLACK_PX = 150;
// How far ahead of the box the rows are drawn at least while a key is held or the wheel turns down: twice
// this (see listLayout.ts).
const HAND_LEAD_PX = 2500;
// How long the wheel stays still before it is taken to have stopped turning: longer than a reader's pause
// between two turns, so that the rows drawn ahead are not let go and drawn again at each.
const WHEEL_STILL_MS = 1000;
// Layout passes one change may take before the page is painted (a row measured, then the space above
// it made up): more means the layout does not settle, and the rest waits for the next change.
const MAX_PASSES = 8;
// How wide a scroll bar drawn over the box's content is at most (WebKitGTK's overlay bar, widened under
// the pointer): such a bar takes no room of its own.
export const OVERLAY_BAR_PX = 16;

// Whether a press is on the box's scroll bar (its thumb or track): on the box itself rather than on one of
// its rows, right of its content where the bar takes room of its own, or near its right edge where the
// bar is drawn over the content.
function onScrollBar(box: HTMLElement, event: PointerEvent): boolean {
  if (event.target !== box) return false;
  const at = box.getBoundingClientRect();
  return event.clientX >= Math.min(at.left + box.clientWidth, at.right - OVERLAY_BAR_PX);
}

function atEndOf(box: HTMLElement): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= AT_END_PX;
}

function boxOf(element: HTMLElement): Box {
  return { top: element.scrollTop, height: element.clientHeight, width: element.clientWidth };
}

// What the list was last rendered with: the messages shown and the frame drawn, whether they reach the
// chat's first and last message, the id of the page's own copy of a message just sent when it is the last
// one, and whom to ask for more messages and tell what is in view.
export interface Rendered {
  shown: readonly Message[];
  frame: Frame;
  atStart: boolean;
  atEnd: boolean;
  sentCopy: string | null;
  onOlder?: () => void;
  onNewer?: () => void;
  onView?: (seen: InView) => void;
}

export class ListScroller {
  readonly layout = new ListLayout();
  readonly follower = new EndFollower();
  private state: Rendered | null = null;
  // Where the box goes once the frame just made is drawn: set before the frame changes the space above the
  // rows, as the browser may have cut the box's place short meanwhile (a frame with less space above is
  // shorter, and the box near its end would stand past it).
  private pendingTop: number | null = null;
  private settleNext = false;
  private settleTimer: ReturnType<typeof setTimeout> | undefined;
  // How far the last settling moved the box, until the reader's hand does something else than go down by
  // the wheel or a key, and where the box stood at the last scroll event or move of the list's. A
  // browser that scrolls on another thread (Chromium) may start the reader's next wheel animation from
  // where the box stood before the settling reached it, and take the box back there, in the rows' new
  // places: the reader would see the list skip by the settling's length.
  private settledBy: number | null = null;
  private boxTop = 0;
  // How far the box went at its last scroll event: the rows are drawn further ahead the faster it goes.
  private lead = 0;
  // Whether a key that scrolls the box is held down: the browser moves the box again and again, and a
  // settling between two of its moves could be undone by the next (see settledBy).
  private keyHeld = false;
  // Whether the wheel turned within WHEEL_STILL_MS: notches turned fast go on moving the box between the
  // page's frames as a key held does.
  private wheelTurning = false;
  private wheelTimer: ReturnType<typeof setTimeout> | undefined;
  // Which way the wheel last turned, and when (the event's time stamp).
  private wheeled: { way: "up" | "down"; at: number } | null = null;
  private passes = 0;
  private seen: InView | null = null;
  private sent: string | null = null;

  // `pass` asks for a layout pass: a render in which nothing else changed.
  constructor(private readonly pass: () => void) {}

  // Whether the view has left the chat's end: "↓ Newest" takes it back. A press on the scroll bar at the
  // end stops the following (the reader may drag the thumb up) but leaves the view there.
  away(element: HTMLElement | null): boolean {
    if (this.follower.following) return false;
    return !(element && this.state?.atEnd && atEndOf(element));
  }

  // After a render, before it is painted, with the rows just drawn: they are measured, and the frame drawn
  // again (`draw`) until what the reader sees stands where it stood.
  rendered(element: HTMLElement, drawn: [string, number][], state: Rendered, draw: (frame: Frame) => void): void {
    this.state = state;
    const { layout, follower } = this;
    layout.measured(drawn);
    if (this.pendingTop !== null) {
      // Only a box not where it must be is moved: WebKit ends the reader's scroll animation at a move.
      if (Math.abs(element.scrollTop - this.pendingTop) >= 0.5) follower.moved(element, this.pendingTop);
      this.pendingTop = null;
    }
    let view = boxOf(element);
    // Nothing to scroll: the list shows its end.
    if (state.atEnd && element.scrollHeight <= element.clientHeight + AT_END_PX) follower.backToEnd();
    // The reader's own message, just sent: the list goes down to it and follows the answer.
    if (state.sentCopy !== null && state.sentCopy !== this.sent) {
      this.sent = state.sentCopy;
      follower.backToEnd();
    }
    if (!follower.following && !layout.hasAnchor())
      layout.keepDrawnPlace(drawn, state.frame.topSpace, view.top, view.height);
    const hold = this.holdAt(element);
    const settle = this.settleNext;
    this.settleNext = false;
    const drawAgain = (frame: Frame) => {
      this.passes += 1;
      draw(frame);
    };
    const { drew, scrollBy } = this.arrangeThen(element, hold, settle, this.passes < MAX_PASSES ? drawAgain : null);
    // Only a settling is remembered: a move that made up for rows with no room above is the list's own.
    if (scrollBy !== 0) this.settledBy = settle ? scrollBy : null;
    if (drew) return;
    this.passes = 0;
    if (hold === "end") follower.moved(element, element.scrollHeight);
    view = boxOf(element);
    this.boxTop = view.top;
    layout.keepPlace(view.top, view.height);
    layout.forgetAllBut(state.shown);
    this.afterMove(element);
  }

  // The box scrolled, by the reader or the browser: the rows for where it stands are drawn at once
  // (`draw` before returning).
  scrolled(element: HTMLElement, draw: (frame: Frame) => void): void {
    const { layout, follower } = this;
    // The settling undone by the browser (see settledBy): one scroll event that moves the box back by
    // its length, give or take a step of the wheel's animation. The box goes where the reader's move
    // takes it in the rows' new places.
    // While the reader goes down, a box moved up by no more than a settling that moved it down is that
    // settling undone, whatever the reader's move added meanwhile (a held key, wheel notches queued): the
    // view never moves against the reader's hand.
    const by = this.settledBy;
    const jump = element.scrollTop - this.boxTop;
    const undone =
      by !== null &&
      ((Math.abs(by) > 2 * UNDONE_SLACK_PX && Math.abs(jump + by) < UNDONE_SLACK_PX) ||
        (follower.heading === "down" && by > 0 && jump < 0 && -jump <= by + UNDONE_SLACK_PX));
    if (undone) {
      this.settledBy = null;
      follower.moved(element, element.scrollTop + by);
    }
    this.lead = element.scrollTop - this.boxTop;
    const view = boxOf(element);
    follower.scrolled(view.top, atEndOf(element), this.state?.atEnd ?? true);
    const hold = this.holdAt(element);
    if (hold === "anchor") layout.keepPlace(view.top, view.height);
    this.passes = 0;
    this.arrangeThen(element, hold, false, draw);
    if (follower.following && !atEndOf(element)) follower.moved(element, element.scrollHeight);
    this.boxTop = element.scrollTop;
    this.afterMove(element);
    this.settleLater();
  }

  // A layout pass for another reason than a render of new messages: the box or a row resized, a picture
  // loaded.
  passAgain(): void {
    this.passes = 0;
    this.pass();
  }

  // The reader's hand.
  movedUp(how: UpMove): void {
    this.settledBy = null;
    this.follower.movedUp(how);
  }
  movedDown(how: DownMove): void {
    if (how !== "step") this.settledBy = null;
    this.follower.movedDown(how);
  }
  // A key that scrolls the box pressed (again, while held) or let go.
  keyDown(): void {
    this.keyHeld = true;
  }
  keyUp(): void {
    if (!this.keyHeld) return;
    this.keyHeld = false;
    this.settleLater();
  }
  wheel(event: WheelEvent): void {
    if (event.deltaY === 0) return;
    const way = event.deltaY < 0 ? "up" : "down";
    this.wheeled = { way, at: event.timeStamp };
    this.wheelTurning = true;
    clearTimeout(this.wheelTimer);
    this.wheelTimer = setTimeout(() => (this.wheelTurning = false), WHEEL_STILL_MS);
    if (way === "up") this.movedUp("step");
    else this.follower.movedDown("step");
  }
  // Whether a key that scrolls `way`, made at `at`, came before the wheel last turned the other way.
  overtaken(at: number, way: "up" | "down"): boolean {
    const wheeled = this.wheeled;
    return wheeled !== null && wheeled.way !== way && at < wheeled.at;
  }
  pressed(element: HTMLElement, event: PointerEvent): void {
    this.settledBy = null;
    this.follower.pressed();
    if (onScrollBar(element, event)) this.movedUp("bar");
  }
  touched(): void {
    this.follower.pressed();
  }
  // A press ends wherever the pointer is then.
  released(): void {
    if (!this.follower.pressing) return;
    this.follower.released();
    this.settleLater();
  }

  // "↓ Newest": the list goes to the chat's end and follows it; while the messages held do not reach it, the
  // holder is asked for them (`newest`).
  toNewest(newest?: () => void): void {
    this.follower.backToEnd();
    if (this.state && !this.state.atEnd) newest?.();
    this.passAgain();
  }

  dispose(): void {
    clearTimeout(this.settleTimer);
    clearTimeout(this.wheelTimer);
  }

  // Arranges the rows for the box as it stands, then draws the frame that makes (`draw`; none when the
  // layout may take no more passes before the page is painted), the box to be put where it must stand once
  // it is drawn, or moves the box. Whether it drew, and how far the box moves.
  private arrangeThen(
    element: HTMLElement,
    hold: Hold,
    settle: boolean,
    draw: ((frame: Frame) => void) | null,
  ): { drew: boolean; scrollBy: number } {
    const state = this.state;
    if (!state) return { drew: false, scrollBy: 0 };
    const arranged = this.layout.arrange(
      state.shown,
      boxOf(element),
      hold,
      settle,
      this.follower.keepsBox,
      this.ahead(),
    );
    if (draw && !sameFrame(arranged.frame, state.frame)) {
      this.pendingTop = (this.pendingTop ?? element.scrollTop) + arranged.scrollBy;
      draw(arranged.frame);
      return { drew: true, scrollBy: arranged.scrollBy };
    }
    if (arranged.scrollBy !== 0) this.follower.moved(element, element.scrollTop + arranged.scrollBy);
    return { drew: false, scrollBy: arranged.scrollBy };
  }

  // How far, and which way, the box is taken to go before the next scroll event is handled: as far as it
  // went at the last one, and while a key is held or the wheel turns down at least HAND_LEAD_PX (a loaded
  // machine hands the page a frame a third of a second late or more, in which the browser scrolls a key
  // held on or the wheel's notches over thousands of pixels). Not for the wheel going up: rows drawn for
  // the first time above the view are each made up for in the space above it, and so many at every turn
  // held up the page's E-STOP more than threefold reading a long chat up.
  private ahead(): number {
    const heading = this.follower.heading;
    if (!this.keyHeld && !(this.wheelTurning && heading === "down")) return this.lead;
    const way = heading === "up" ? -1 : 1;
    return way * Math.max(way * this.lead, HAND_LEAD_PX);
  }

  // What stays in place as the rows change: the end the list follows, the top a reader went to with Home
  // or the scroll bar, else the row in view.
  private holdAt(element: HTMLElement): Hold {
    const follower = this.follower;
    // End, or the scroll bar, brought the reader down to the chat's end: from there the list follows it.
    if (follower.atBottom && this.state?.atEnd) follower.backToEnd();
    if (follower.following || follower.atBottom) return "end";
    return follower.atTop(element.scrollTop) ? "top" : "anchor";
  }

  // After a move or a layout: more messages when the reader nears either end of those held, and what is in
  // view for their holder.
  private afterMove(element: HTMLElement): void {
    if (!this.state) return;
    const { atStart, atEnd, onOlder, onNewer, onView } = this.state;
    const { top, height } = boxOf(element);
    // Only ahead of the reader: a climb that Home began ends when the reader turns down.
    const reach = this.layout.reach(top, height);
    const heading = this.follower.heading;
    if (!atStart && heading !== "down" && reach.above < NEAR_EDGE_PX) onOlder?.();
    if (!atEnd && heading !== "up" && reach.below < NEAR_EDGE_PX) onNewer?.();
    const inView = this.layout.inView(top, height, KEPT_NEAR_PX);
    const before = this.seen;
    if (
      inView &&
      (inView.firstId !== before?.firstId ||
        inView.lastId !== before?.lastId ||
        inView.nearFirstId !== before?.nearFirstId ||
        inView.nearLastId !== before?.nearLastId)
    ) {
      this.seen = inView;
      onView?.(inView);
    }
  }

  // Once the box has been still for a moment, the space above the drawn rows is made to fit them and the
  // box moved with it: nobody sees it, and no animation of the reader's is cut short.
  private settleLater(): void {
    clearTimeout(this.settleTimer);
    this.settleTimer = setTimeout(() => {
      this.lead = 0;
      if (this.follower.pressing || this.keyHeld || !this.layout.unsettled()) return;
      this.settleNext = true;
      this.passAgain();
    }, SETTLE_MS);
  }
}
