import { describe, expect, it } from "vitest";
import { assistantMessage } from "../testing/fixtures";
import type { Message } from "../types";
import { EDGE_PX, type Frame, type Hold, ListLayout } from "./listLayout";

const chat = (from: number, to: number) =>
  Array.from({ length: to - from }, (_, i) => assistantMessage(`m${from + i}`, `message ${from + i}`));

// The page as a browser lays it out: the frame's rows, each as high as `height` says, below the space the
// frame leaves above them. Where each drawn row stands on the screen, for a box scrolled to `top`.
function drawn(messages: readonly Message[], frame: Frame, height: (id: string) => number, top: number) {
  const first = messages.findIndex((message) => message.id === frame.firstId);
  const last = messages.findIndex((message) => message.id === frame.lastId);
  const rows = new Map<string, number>();
  let y = EDGE_PX + frame.topSpace;
  for (const message of messages.slice(first, last + 1)) {
    rows.set(message.id, y - top);
    y += height(message.id);
  }
  return rows;
}

// One layout pass as the list makes it: the rows drawn are measured, then the layout arranged again until
// its frame stays the same; the box moves as the layout says.
function settle(
  layout: ListLayout,
  messages: readonly Message[],
  box: { top: number; height: number },
  hold: Hold,
  options: { settle?: boolean; pressing?: boolean; height: (id: string) => number; frame: Frame },
) {
  let frame = options.frame;
  let settleNow = options.settle ?? false;
  for (let pass = 0; pass < 8; pass++) {
    const rows = [...drawn(messages, frame, options.height, box.top).keys()].map(
      (id) => [id, options.height(id)] as const,
    );
    layout.measured(rows);
    const arranged = layout.arrange(messages, { ...box, width: 800 }, hold, settleNow, options.pressing);
    settleNow = false;
    box.top += arranged.scrollBy;
    if (JSON.stringify(arranged.frame) === JSON.stringify(frame)) return frame;
    frame = arranged.frame;
  }
  throw new Error("the layout did not settle");
}

describe("ListLayout keeps the reader's place", () => {
  // Rows of 50 px, a box of 400 px scrolled into the middle of 200 messages.
  const height = () => 50;
  function reading() {
    const layout = new ListLayout();
    let messages: Message[] = chat(100, 300);
    const box = { top: 5000, height: 400 };
    let frame = settle(layout, messages, box, "anchor", {
      height,
      frame: { firstId: null, lastId: null, toEnd: false, topSpace: 0, bottomSpace: 0 },
    });
    layout.keepPlace(box.top, box.height);
    const place = () => drawn(messages, frame, height, box.top).get("m200");
    return {
      layout,
      box,
      place,
      change(next: Message[], hold: Hold = "anchor", options: { settle?: boolean; pressing?: boolean } = {}) {
        messages = next;
        frame = settle(layout, messages, box, hold, { ...options, height, frame });
        return frame;
      },
    };
  }

  it.each<[string, (at: number) => Message[], number]>([
    ["a page of older messages comes in front", () => chat(0, 300), 0],
    ["messages far above are let go", () => chat(150, 300), 0],
    ["newer messages come after", () => chat(100, 400), 0],
  ])("when %s, without moving the box", (_name, next, moved) => {
    const list = reading();
    const before = list.place();
    const top = list.box.top;
    list.change(next(0));
    expect(list.place()).toBe(before);
    expect(list.box.top - top).toBe(moved);
  });

  it("and once the box is still, makes the space above fit the rows, moving the box with them", () => {
    const list = reading();
    const before = list.place();
    list.change(chat(0, 300));
    expect(list.layout.unsettled()).toBe(true);
    list.change(chat(0, 300), "anchor", { settle: true });
    expect(list.layout.unsettled()).toBe(false);
    expect(list.place()).toBe(before);
    expect(list.box.top).toBeGreaterThan(5000 + 100 * 40);
  });

  it("moves the box at once when the rows above have no room left, unless the scroll bar is held", () => {
    const list = reading();
    list.change(chat(0, 300));
    // The reader scrolls up to the top of the box: the older rows have no room above the drawn ones.
    list.box.top = 0;
    list.layout.keepPlace(list.box.top, list.box.height);
    const held = list.change(chat(0, 300), "anchor", { pressing: true });
    expect(list.box.top).toBe(0);
    expect(held.topSpace).toBeGreaterThanOrEqual(0);
    const firstSeen = held.firstId;
    list.change(chat(0, 300));
    expect(list.box.top).toBeGreaterThan(0);
    expect(list.change(chat(0, 300)).firstId).not.toBe(firstSeen);
  });

  it("shows the top of what is held to a reader who went there, as older messages come in front", () => {
    const list = reading();
    list.box.top = 0;
    const frame = list.change(chat(0, 300), "top");
    expect([frame.firstId, frame.topSpace, list.box.top]).toEqual(["m0", 0, 0]);
  });

  it("draws the last rows for a list that follows its end", () => {
    const list = reading();
    const frame = list.change(chat(100, 320), "end");
    expect([frame.lastId, frame.toEnd, frame.bottomSpace]).toEqual(["m319", true, 0]);
  });

  // A row drawn for the first time at the box's end, shorter than estimated, would make the list shorter
  // under the box: the rows near the end are drawn, and measured, before the box can reach them.
  it.each<[number, boolean]>([
    [2500, true],
    [9000, false],
  ])("with the box's end %i px above the last row's, draws every row to it: %s", (above, toEnd) => {
    const layout = new ListLayout();
    const messages = chat(0, 250);
    const box = { top: 0, height: 400 };
    let frame = settle(layout, messages, box, "end", {
      height,
      frame: { firstId: null, lastId: null, toEnd: true, topSpace: 0, bottomSpace: 0 },
    });
    box.top = 250 * 50 + EDGE_PX - box.height - above;
    layout.keepPlace(box.top, box.height);
    frame = settle(layout, messages, box, "anchor", { height, frame });
    expect([frame.toEnd, frame.bottomSpace === 0]).toEqual([toEnd, toEnd]);
  });

  // Rows measured taller than estimated above the one in view: the reader sees no move.
  it("when rows drawn above for the first time are taller than estimated", () => {
    const layout = new ListLayout();
    const messages = chat(0, 200);
    const tall = (id: string) => (Number(id.slice(1)) < 150 ? 140 : 50);
    const box = { top: 0, height: 400 };
    let frame = settle(layout, messages, box, "end", {
      height: tall,
      frame: { firstId: null, lastId: null, toEnd: true, topSpace: 0, bottomSpace: 0 },
    });
    const rows = [...drawn(messages, frame, tall, 0)];
    const [lastId, lastTop] = rows.at(-1)!;
    box.top = lastTop + tall(lastId) + EDGE_PX - box.height;
    // The reader reads up 600 px at a time, past rows not drawn before.
    for (let step = 0; step < 12; step++) {
      box.top -= 600;
      layout.keepPlace(box.top, box.height);
      const [id, place] = [...drawn(messages, frame, tall, box.top)].find(([, y]) => y + 50 > 0)!;
      frame = settle(layout, messages, box, "anchor", { height: tall, frame });
      expect(drawn(messages, frame, tall, box.top).get(id), `step ${step}`).toBeCloseTo(place, 5);
    }
  });
});

describe("ListLayout ahead of a moving box", () => {
  // Rows of 50 px, a box of 400 px in the middle of 1,000: a box that went 2,000 px down at its last move
  // finds the rows drawn twice as far below it, and one that went up as far above it.
  it.each<[number, number, number]>([
    [0, 10_000 - 600, 10_000 + 400 + 300],
    [2000, 10_000 - 600, 10_000 + 400 + 4000],
    [-2000, 10_000 - 4000, 10_000 + 400 + 300],
  ])("with the box's last move %i px, draws from %i px to %i px", (lead, from, to) => {
    const layout = new ListLayout();
    const messages = chat(0, 1000);
    layout.measured(messages.map((message) => [message.id, 50] as const));
    const { frame } = layout.arrange(
      messages,
      { top: 10_000 + EDGE_PX, height: 400, width: 800 },
      "anchor",
      false,
      false,
      lead,
    );
    expect([Number(frame.firstId!.slice(1)) * 50, (Number(frame.lastId!.slice(1)) + 1) * 50]).toEqual([
      Math.floor(from / 50) * 50,
      Math.floor(to / 50) * 50 + 50,
    ]);
  });
});
