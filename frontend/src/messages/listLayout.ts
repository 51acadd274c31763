// The layout of the windowed message list: which rows are drawn, and the space that stands for the rows
// above and below them. Rows are measured once drawn and estimated before; a row drawn for the first
// time, or a page of older messages added in front, changes the height of what lies above the reader.
// The reader must not see that: the row at the top of the view keeps its place on screen (the anchor),
// and what changed above it is made up in the space above the drawn rows rather than by moving the box.
// A browser animates a wheel notch, a key and a click on the scroll bar; WebKit ends such an animation
// when a script moves the box, so the box is moved only when the reader is not scrolling (settle), or
// when there is no room left above to make up for a change.
//
// How far the drawn rows stand from where their offsets put them is the shift: a row's top in the box is
// EDGE_PX + its offset + shift. Settling moves the box by minus the shift and makes it 0, so the rows and
// the box move together and the reader sees nothing move.
import type { Message } from "../types";
import { estimatedHeight, offsetsOf, rowAt } from "./rowGeometry";

// Above the first row and below the last (class "messages-edge").
export const EDGE_PX = 7;

// The first and last message in view, for the one who holds the messages: it lets go of those far from
// them. `nearFirstId` and `nearLastId` are the first and last message within a given reach of the view:
// those the list would ask for again at once if they were let go.
export interface InView {
  firstId: string;
  lastId: string;
  nearFirstId: string;
  nearLastId: string;
}
// How far beyond the box rows are drawn: more above than below, as a reader mostly reads up a long chat.
const DRAW_ABOVE_PX = 600;
const DRAW_BELOW_PX = 300;
// How far rows are drawn above and below the box that went `lead` px (down when positive) at its last
// move: twice as far ahead as that, at most DRAW_AHEAD_PX, so that a box moved far between two frames (a
// key held on a loaded machine) finds the rows on its way drawn, and each message is drawn on the way.
const DRAW_AHEAD_PX = 8000;
function drawnAround(lead: number): [number, number] {
  const ahead = Math.min(2 * Math.abs(lead), DRAW_AHEAD_PX);
  return lead < 0 ? [Math.max(DRAW_ABOVE_PX, ahead), DRAW_BELOW_PX] : [DRAW_ABOVE_PX, Math.max(DRAW_BELOW_PX, ahead)];
}
// Within this much of the last row's end, every row down to it is drawn, and so measured before the box
// can reach it. A row drawn for the first time at the box's end that is shorter than estimated would make
// the list shorter under the box, and the browser would pull the box up: the reader would see the list
// go back. Further than the box moves in a frame of a fast scroll (Page Down held, a loaded machine).
const DRAW_TO_END_PX = 3000;

// What the list draws: the rows from `firstId` to `lastId`, with the space that stands for those above
// and below them. A frame whose last row is the last message also draws messages that come after it
// until it is laid out again: the answer being streamed becomes such a message, and the list must not
// be shorter for a moment (the browser would pull the box up).
export interface Frame {
  firstId: string | null;
  lastId: string | null;
  toEnd: boolean;
  topSpace: number;
  bottomSpace: number;
}
export const NO_FRAME: Frame = { firstId: null, lastId: null, toEnd: true, topSpace: 0, bottomSpace: 0 };

export function sameFrame(a: Frame, b: Frame): boolean {
  return (
    a.firstId === b.firstId &&
    a.lastId === b.lastId &&
    a.toEnd === b.toEnd &&
    Math.abs(a.topSpace - b.topSpace) < 0.5 &&
    Math.abs(a.bottomSpace - b.bottomSpace) < 0.5
  );
}

// The scrolling box as the layout needs it: where it is scrolled to, its height and width.
export interface Box {
  top: number;
  height: number;
  width: number;
}

// What stays in its place on screen: the row at the top of the view (the reader reads there), the top of
// the list (the reader went to the top: Home, the scroll bar's thumb) or its end (the list follows it).
export type Hold = "anchor" | "top" | "end";

export interface Arranged {
  frame: Frame;
  // How far the box must move so that what the reader sees stays where it is.
  scrollBy: number;
}

export class ListLayout {
  private readonly heights = new Map<string, number>();
  private messages: readonly Message[] = [];
  private index = new Map<string, number>();
  private offsets: Float64Array = new Float64Array(1);
  private laidOutWidth = -1;
  private estimates = new WeakMap<Message, number>();
  private estimatedWidth = -1;
  private laidOutHeights = 0;
  private shift = 0;
  // The row at the top of the view and its top in the box, where the reader last saw it.
  private anchor: { id: string; top: number } | null = null;
  private frame: Frame = NO_FRAME;
  private changes = 0;

  // Takes the heights of the rows as drawn; whether any changed.
  measured(rows: Iterable<readonly [string, number]>): boolean {
    let changed = false;
    for (const [id, height] of rows) {
      if (Math.abs((this.heights.get(id) ?? -1) - height) < 0.01) continue;
      this.heights.set(id, height);
      changed = true;
    }
    if (changed) this.changes++;
    return changed;
  }

  // Forgets the heights of rows no longer held.
  forgetAllBut(messages: readonly Message[]): void {
    if (this.heights.size <= messages.length * 2) return;
    const held = new Set(messages.map((message) => message.id));
    for (const id of [...this.heights.keys()]) if (!held.has(id)) this.heights.delete(id);
  }

  // Whether the reader's place is known: a row in view and where it stands.
  hasAnchor(): boolean {
    return this.anchor !== null && this.index.has(this.anchor.id);
  }

  // Where the rows go, what to draw, and how far the box moves so that what the reader sees keeps its
  // place (see the top). `settle` makes the shift 0, moving the box instead. With `keepBox` the box is
  // not moved at all (while the reader drags the scroll bar's thumb, the browser moves the box by the
  // pointer's moves, and a box moved under it would land elsewhere than the pointer goes).
  arrange(messages: readonly Message[], box: Box, hold: Hold, settle: boolean, keepBox = false, lead = 0): Arranged {
    this.layOut(messages, box.width);
    const rows = messages.length;
    if (rows === 0) {
      this.shift = 0;
      this.anchor = null;
      this.frame = NO_FRAME;
      return { frame: NO_FRAME, scrollBy: 0 };
    }
    const offsets = this.offsets;
    let shift = this.shift;
    const anchored = this.anchor ? (this.index.get(this.anchor.id) ?? -1) : -1;
    if (hold !== "anchor") shift = 0;
    else if (this.anchor && anchored >= 0) shift = this.anchor.top - EDGE_PX - offsets[anchored];
    let scrollBy = 0;
    if (settle && shift !== 0) {
      scrollBy = -shift;
      shift = 0;
    }
    let first: number;
    let last: number;
    // The first row drawn were the box not moving: rows drawn further ahead of a moving box are drawn only
    // where there is room for them.
    let near: number;
    if (hold === "end") {
      last = rows - 1;
      first = near = rowAt(offsets, offsets[rows] - box.height - DRAW_ABOVE_PX);
    } else {
      const top = box.top + scrollBy - EDGE_PX - shift;
      const [above, below] = drawnAround(lead);
      near = rowAt(offsets, top - DRAW_ABOVE_PX);
      first = rowAt(offsets, top - above);
      while (first < near && offsets[first] + shift < 0) first++;
      last = offsets[rows] - (top + box.height) < DRAW_TO_END_PX ? rows - 1 : rowAt(offsets, top + box.height + below);
    }
    // No room above the drawn rows for what the rows above them hold, or room above the first row near the
    // box: the rows go where their offsets put them, and the box moves with them; while the box must be
    // kept, the rows with no room are not drawn until it may move.
    if (offsets[first] + shift < 0 || (near === 0 && shift !== 0)) {
      if (keepBox) {
        while (first < last && offsets[first] + shift < 0) first++;
      } else {
        scrollBy -= shift;
        shift = 0;
      }
    }
    this.shift = shift;
    if (this.anchor && anchored >= 0) this.anchor = { id: this.anchor.id, top: EDGE_PX + offsets[anchored] + shift };
    this.frame = {
      firstId: messages[first].id,
      lastId: messages[last].id,
      toEnd: last === rows - 1,
      topSpace: Math.max(0, offsets[first] + shift),
      bottomSpace: offsets[rows] - offsets[last + 1],
    };
    return { frame: this.frame, scrollBy };
  }

  // The reader's place once the box is scrolled to `top`: the first drawn row in view, and where it
  // stands. None while the view shows only the space of rows not drawn.
  keepPlace(top: number, height: number): void {
    const first = this.frame.firstId === null ? -1 : (this.index.get(this.frame.firstId) ?? -1);
    const last = this.frame.lastId === null ? -1 : (this.index.get(this.frame.lastId) ?? -1);
    this.anchor = null;
    if (first < 0) return;
    for (let row = first; row <= last; row++) {
      const rowTop = EDGE_PX + this.offsets[row] + this.shift;
      if (rowTop >= top + height) return;
      if (EDGE_PX + this.offsets[row + 1] + this.shift <= top) continue;
      this.anchor = { id: this.messages[row].id, top: rowTop };
      return;
    }
  }

  // The same from the rows as just drawn below `topSpace`, each as high as measured, before the layout
  // took their heights: rows drawn for a view that had none stay where they were drawn once measured.
  keepDrawnPlace(drawn: readonly (readonly [string, number])[], topSpace: number, top: number, height: number): void {
    let rowTop = EDGE_PX + topSpace;
    for (const [id, rowHeight] of drawn) {
      if (rowTop >= top + height) return;
      if (rowTop + rowHeight > top) {
        this.anchor = { id, top: rowTop };
        return;
      }
      rowTop += rowHeight;
    }
  }

  // The stretch of rows in view of a box scrolled to `top`, in the layout's own offsets: how far its top
  // is below the first row's top, and how far its bottom is above the last row's end.
  reach(top: number, height: number): { above: number; below: number } {
    const rows = this.offsets.length - 1;
    const start = top - EDGE_PX - this.shift;
    return { above: start, below: this.offsets[rows] - (start + height) };
  }

  // The first and last message in view of a box scrolled to `top`, and those `near` pixels above and below
  // it; null without messages.
  inView(top: number, height: number, near: number): InView | null {
    if (this.messages.length === 0) return null;
    const start = top - EDGE_PX - this.shift;
    const at = (offset: number) => this.messages[rowAt(this.offsets, offset)].id;
    return {
      firstId: at(start),
      lastId: at(start + height),
      nearFirstId: at(start - near),
      nearLastId: at(start + height + near),
    };
  }

  // The space that stands for rows not drawn differs from where the rows are: settling would move the box.
  unsettled(): boolean {
    return Math.abs(this.shift) >= 0.5;
  }

  private layOut(messages: readonly Message[], width: number): void {
    if (messages !== this.messages) {
      this.messages = messages;
      this.index = new Map(messages.map((message, i) => [message.id, i]));
    } else if (width === this.laidOutWidth && this.changes === this.laidOutHeights) {
      return;
    }
    this.laidOutWidth = width;
    this.laidOutHeights = this.changes;
    if (width !== this.estimatedWidth) {
      this.estimates = new WeakMap();
      this.estimatedWidth = width;
    }
    this.offsets = offsetsOf(messages.map((message) => this.heights.get(message.id) ?? this.estimate(message, width)));
  }

  // A row's estimate, made once per message and width: the rows are laid out again whenever one is
  // measured, and most of a long chat is never drawn.
  private estimate(message: Message, width: number): number {
    let height = this.estimates.get(message);
    if (height === undefined) {
      height = estimatedHeight(message, width);
      this.estimates.set(message, height);
    }
    return height;
  }
}
