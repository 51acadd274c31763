import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolEntry } from "../runState";
import { assistantMessage } from "../testing/fixtures";
import type { Message, NormalizedUsage } from "../types";
import { MessageList } from "./MessageList";
import type { InView } from "./listLayout";

const usage: NormalizedUsage = {
  input_tokens: 100,
  cached_input_tokens: 0,
  cache_write_5m_tokens: 0,
  cache_write_1h_tokens: 0,
  output_tokens: 20,
  reasoning_tokens: 0,
  image_count: 0,
  cost_usd: 0.001,
  cost_source: "computed",
};

function list(
  messages: Message[],
  extra: Partial<{ streamingText: string; tools: ToolEntry[]; running: boolean }> = {},
) {
  return render(<MessageList messages={messages} streamingText="" tools={[]} running={false} {...extra} />).container;
}

describe("MessageList", () => {
  it("shows every message but system ones, in order, and the streamed answer last", () => {
    const container = list(
      [
        { id: "0", role: "system", parts: [{ type: "text", text: "rules" }] },
        { id: "1", role: "user", parts: [{ type: "text", text: "hi" }] },
        assistantMessage("2", "hello"),
      ],
      { streamingText: "typing…" },
    );
    expect([...container.querySelectorAll(".msg")].map((m) => [m.className, m.textContent])).toEqual([
      ["msg user", "hi"],
      ["msg assistant", "hello"],
      ["msg assistant streaming", "typing…"],
    ]);
  });

  it.each<[string, Partial<Message>, string | null]>([
    ["no usage: no footer", {}, null],
    [
      "the same model answered",
      { usage, model_requested: "gpt-x", model_actual: "gpt-x", provider: "openai" },
      "in 100 · out 20 · $0.0010 · gpt-x via openai",
    ],
    [
      "another model answered after a fallback",
      { usage, model_requested: "a", model_actual: "b", provider: "openrouter", fallback_reason: "rate limited" },
      "in 100 · out 20 · $0.0010 · a via openrouter → answered by bfallback — rate limited",
    ],
  ])("footer: %s", (_name, change, footer) => {
    const container = list([assistantMessage("m", "x", change)]);
    const shown = container.querySelector(".msg-footer");
    expect(shown?.textContent ?? null).toBe(footer);
    if (shown) expect(shown.querySelector(".estimated")).not.toBeNull();
  });

  it("shows tool calls and results as cards, with the images of a result", () => {
    const container = list([
      {
        id: "t",
        role: "tool",
        parts: [
          { type: "tool_call", id: "c", name: "fs_read", args: { path: "a" } },
          {
            type: "tool_result",
            call_id: "c",
            name: "computer",
            is_error: true,
            parts: [
              { type: "text", text: "failed" },
              { type: "image", mime: "image/jpeg", data_b64: "QUJD" },
            ],
          },
        ],
      },
    ]);
    const [call, result] = [...container.querySelectorAll("details")];
    expect(call.className).toBe("tool-card");
    expect(call.querySelector("summary")?.textContent).toBe("🔧 fs_read");
    expect(call.querySelector("pre")?.textContent).toBe('{\n  "path": "a"\n}');
    expect(result.className).toBe("tool-card result error");
    expect(result.querySelector("summary")?.textContent).toBe("⚠ result of computer");
    expect(result.querySelector("pre")?.textContent).toBe("failed");
    expect(result.querySelector(".thumb")?.getAttribute("aria-label")).toMatch(/^attached/);
  });

  it("shows the pending tool calls of a running run with their decision", () => {
    const tools: ToolEntry[] = [
      { callId: "a", tool: "fs_write", args: {}, step: 1 },
      { callId: "b", tool: "shell_exec", args: {}, step: 1, decision: "deny" },
      {
        callId: "c",
        tool: "fs_read",
        args: {},
        step: 1,
        decision: "allow",
        result: { isError: false, summary: "ok", durationMs: 1 },
      },
    ];
    const cards = (running: boolean) =>
      [...list([], { tools, running }).querySelectorAll(".tool-card.pending")].map((c) => c.textContent);
    expect(cards(true)).toEqual(["⏳ fs_write (waiting for approval)", "⏳ shell_exec (deny)"]);
    expect(cards(false)).toEqual([]);
  });
});

describe("MessageList announcements", () => {
  const chat = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => assistantMessage(`m${from + i}`, `message ${from + i}`));
  const announced = () => document.querySelector(".messages .visually-hidden")?.textContent;

  // Messages drawn as the reader scrolls are no news; those that arrive at the end are.
  it("says that messages arrived at the end, not those drawn or read in front", () => {
    const view = render(<MessageList messages={chat(10, 20)} streamingText="" tools={[]} running={false} />);
    const box = view.container.querySelector(".messages")!;
    expect(box.getAttribute("aria-live")).toBe("polite");
    const drawn = view.container.querySelector(".msg")!.closest("[aria-live]");
    expect(drawn?.getAttribute("aria-live")).toBe("off");
    expect(announced()).toBe("");
    const user: Message = { id: "u", role: "user", parts: [{ type: "text", text: "and then?" }] };
    view.rerender(<MessageList messages={[...chat(10, 20), user]} streamingText="" tools={[]} running={false} />);
    expect(announced()).toBe("New message from you");
    view.rerender(<MessageList messages={[...chat(0, 20), user]} streamingText="" tools={[]} running={false} />);
    expect(announced()).toBe("New message from you");
    view.rerender(
      <MessageList messages={[...chat(0, 20), user, ...chat(20, 22)]} streamingText="" tools={[]} running={false} />,
    );
    expect(announced()).toBe("2 new messages");
    // Told again in the same words, it is a new text all the same, which a screen reader reads.
    const told = document.querySelector(".messages .visually-hidden");
    const all = [...chat(0, 20), user, ...chat(20, 24)];
    view.rerender(<MessageList messages={all} streamingText="" tools={[]} running={false} />);
    expect(announced()).toBe("2 new messages");
    expect(document.querySelector(".messages .visually-hidden")).not.toBe(told);
  });
});

describe("MessageList announcements, by who wrote", () => {
  const said = (role: Message["role"]): Message => ({ id: "new", role, parts: [{ type: "text", text: "text" }] });
  it.each<[Message["role"], string]>([
    ["user", "New message from you"],
    ["assistant", "New message from the assistant"],
    ["tool", "New tool result"],
  ])("tells that one message of the %s arrived as %j", (role, told) => {
    const before = [assistantMessage("m0", "first")];
    const view = render(<MessageList messages={before} streamingText="" tools={[]} running={false} />);
    view.rerender(<MessageList messages={[...before, said(role)]} streamingText="" tools={[]} running={false} />);
    expect(document.querySelector(".messages .visually-hidden")?.textContent).toBe(told);
  });
});

describe("MessageList keeps its place", () => {
  // A new chat's first message is the page's own copy until the stored one replaces it: the list stays
  // the one drawn, and draws the stored messages in its place.
  it("when the page's copy of a sent message is replaced by the stored one", () => {
    const copy: Message = { id: "local-1", role: "user", parts: [{ type: "text", text: "hi" }] };
    const stored: Message = { ...copy, id: "u1" };
    const answer = assistantMessage("a1", "hello");
    const view = render(<MessageList messages={[copy, answer]} streamingText="" tools={[]} running={false} />);
    const box = view.container.querySelector(".messages");
    view.rerender(<MessageList messages={[stored, answer]} streamingText="" tools={[]} running={false} />);
    expect(view.container.querySelector(".messages")).toBe(box);
    expect([...view.container.querySelectorAll(".msg")].map((m) => m.textContent)).toEqual(["hi", "hello"]);
    // Also when the run's answer was not held beside the copy.
    const next: Message = { ...copy, id: "local-2" };
    view.rerender(<MessageList messages={[next]} streamingText="" tools={[]} running={false} />);
    view.rerender(<MessageList messages={[stored, answer]} streamingText="" tools={[]} running={false} />);
    expect([...view.container.querySelectorAll(".msg")].map((m) => m.textContent)).toEqual(["hi", "hello"]);
  });
});

describe("MessageList announcements, read back", () => {
  const chat = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => assistantMessage(`m${from + i}`, `message ${from + i}`));
  const list = (messages: Message[], atEnd: boolean) => (
    <MessageList messages={messages} streamingText="" tools={[]} running={false} atEnd={atEnd} />
  );

  // Read up far enough, the page lets go of the chat's end; "↓ Newest" reads it again. Nothing new came:
  // nothing is told again.
  it("tells nothing again when the chat's end is read again", () => {
    const view = render(list(chat(10, 20), true));
    view.rerender(list(chat(10, 21), true));
    const told = document.querySelector(".messages .visually-hidden");
    expect(told?.textContent).toBe("New message from the assistant");
    view.rerender(list(chat(0, 15), false));
    view.rerender(list(chat(10, 21), true));
    expect(document.querySelector(".messages .visually-hidden")).toBe(told);
    expect(told?.textContent).toBe("New message from the assistant");
  });
});

describe("MessageList scrolling", () => {
  const ROW = 20;
  const VIEW = 400;
  // jsdom lays nothing out: the box is VIEW px high and its content as high as the space the list leaves
  // for rows not drawn, the rows drawn (ROW px each) and `grown` more (an answer streamed so far); its
  // scrollTop is bounded as a browser bounds it.
  function laidOut(box: HTMLElement) {
    const size = { grown: 0 };
    let top = 0;
    const content = () => {
      let height = 14 + size.grown + box.querySelectorAll(".msg-row").length * ROW;
      for (const child of box.children) height += parseFloat((child as HTMLElement).style.height || "0");
      return height;
    };
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: content });
    Object.defineProperty(box, "clientHeight", { configurable: true, get: () => VIEW });
    Object.defineProperty(box, "clientWidth", { configurable: true, get: () => 500 });
    Object.defineProperty(box, "scrollTop", {
      configurable: true,
      get: () => top,
      set: (value: number) => (top = Math.max(0, Math.min(value, content() - VIEW))),
    });
    return size;
  }
  const chat = (count: number) => Array.from({ length: count }, (_, n) => assistantMessage(`m${n}`, `answer ${n}`));

  function streamed() {
    const messages = chat(60);
    const view = render(<MessageList messages={messages} streamingText="" tools={[]} running />);
    const box = view.container.querySelector<HTMLElement>(".messages")!;
    const size = laidOut(box);
    const grow = (text: string) => {
      size.grown += 300;
      view.rerender(<MessageList messages={messages} streamingText={text} tools={[]} running />);
    };
    const end = () => box.scrollHeight - VIEW;
    const newest = () => screen.queryByRole("button", { name: "↓ Newest" });
    // The browser's animation of a move up: its first frames still leave the box within a few pixels of
    // its end, and the answer grows between them.
    const animateUp = (by: number) => {
      const from = box.scrollTop;
      for (const step of [1, 4, by / 2, by]) {
        box.scrollTop = from - step;
        fireEvent.scroll(box);
        grow("more");
      }
    };
    grow("Hel");
    return { box, grow, end, newest, animateUp };
  }

  it("follows the newest content while the reader is at the end", () => {
    const { box, grow, end, newest } = streamed();
    expect(box.scrollTop).toBe(end());
    grow("Hello");
    expect(box.scrollTop).toBe(end());
    expect(newest()).toBeNull();
  });

  // The reader's own moves up: each stops the following at once, before the browser has moved the box.
  const byHand: [string, (box: HTMLElement) => void][] = [
    ["the wheel", (box) => fireEvent.wheel(box, { deltaY: -120 })],
    ["ArrowUp", (box) => fireEvent.keyDown(box, { key: "ArrowUp" })],
    ["PageUp", (box) => fireEvent.keyDown(box, { key: "PageUp" })],
    ["Shift+Space", (box) => fireEvent.keyDown(box, { key: " ", shiftKey: true })],
    ["Home", (box) => fireEvent.keyDown(box, { key: "Home" })],
    ["the scroll bar", (box) => fireEvent.pointerDown(box, { clientX: 510 })],
  ];
  it.each(byHand)(
    "stays where %s left it, however the browser animates the move, and offers the way down",
    (_how, hand) => {
      const { box, grow, end, newest, animateUp } = streamed();
      hand(box);
      animateUp(120);
      fireEvent.pointerUp(window);
      const left = box.scrollTop;
      expect(end() - left).toBeGreaterThan(100);
      grow("Hello");
      expect(box.scrollTop).toBe(left);
      expect(newest()).not.toBeNull();
      fireEvent.click(newest()!);
      expect(box.scrollTop).toBe(end());
      expect(newest()).toBeNull();
      grow("Hello there");
      expect(box.scrollTop).toBe(end());
    },
  );

  // WebKitGTK draws its scroll bar over the box's content, taking no width: a press near the box's right
  // edge is on the bar, one further left is beside the bubbles.
  it.each<[number, boolean]>([
    [492, true],
    [440, false],
  ])(
    "with a scroll bar drawn over the content, a press on the box %i px from its left leaves the end: %s",
    (x, leaves) => {
      const { box, grow, end, newest } = streamed();
      vi.spyOn(box, "getBoundingClientRect").mockReturnValue(
        DOMRect.fromRect({ x: 0, y: 0, width: 500, height: VIEW }),
      );
      fireEvent.pointerDown(box, { clientX: x });
      fireEvent.pointerUp(window);
      grow("Hello");
      expect(end() - box.scrollTop > 100).toBe(leaves);
      expect(newest() !== null).toBe(leaves);
    },
  );

  // A click at the bottom of the scroll bar's track at the end moves nothing, and the browser reports no
  // scroll: the view is still at the end, where "↓ Newest" would take it nowhere, and the list follows on.
  it("offers no way down after a press on the scroll bar that leaves the view at the end", () => {
    const { box, grow, end, newest } = streamed();
    // The scroll event of the list's own move to the end.
    fireEvent.scroll(box);
    fireEvent.pointerDown(box, { clientX: 510 });
    fireEvent.pointerUp(window);
    expect(newest()).toBeNull();
    grow("Hello");
    expect(box.scrollTop).toBe(end());
    expect(newest()).toBeNull();
  });

  // The browser pulls the box's place back whenever its content is shorter for a moment: a streamed
  // answer that became a stored message is drawn once the list measured it. Nobody moved away.
  it.each<[string, (box: HTMLElement) => void]>([
    ["with no hand on it", () => undefined],
    ["after a wheel turned down at the end", (box) => fireEvent.wheel(box, { deltaY: 120 })],
    [
      "after a press on a message let go",
      (box) => (fireEvent.pointerDown(box.querySelector(".msg")!, { clientX: 100 }), fireEvent.pointerUp(window)),
    ],
  ])("keeps to the end when the box is moved up %s", (_name, before) => {
    const { box, grow, end, newest } = streamed();
    before(box);
    box.scrollTop = 0;
    fireEvent.scroll(box);
    expect(newest()).toBeNull();
    grow("Hello");
    expect(box.scrollTop).toBe(end());
  });

  // The list moved the box to its end itself; the scroll event of that move comes after the reader's
  // wheel, and is not the box coming back down.
  it("stays away when the list's own move is reported after the reader's hand", () => {
    const { box, grow, end, newest } = streamed();
    grow("Hello");
    fireEvent.wheel(box, { deltaY: -120 });
    fireEvent.scroll(box);
    box.scrollTop = end() - 120;
    fireEvent.scroll(box);
    grow("Hello there");
    expect(end() - box.scrollTop).toBeGreaterThan(100);
    expect(newest()).not.toBeNull();
  });

  // A selection carried up past the box's top scrolls it: the reader's move, as a wheel turned up is.
  it("stops following when a press on a message is dragged up", () => {
    const { box, grow, end, newest } = streamed();
    fireEvent.pointerDown(box.querySelector(".msg")!, { clientX: 100 });
    box.scrollTop = end() - 200;
    fireEvent.scroll(box);
    fireEvent.pointerUp(window);
    const left = box.scrollTop;
    grow("Hello");
    expect(box.scrollTop).toBe(left);
    expect(newest()).not.toBeNull();
  });

  it("follows again once the reader scrolls back to the end", () => {
    const { box, grow, end, newest, animateUp } = streamed();
    fireEvent.wheel(box, { deltaY: -120 });
    animateUp(120);
    expect(newest()).not.toBeNull();
    fireEvent.wheel(box, { deltaY: 120 });
    box.scrollTop = end();
    fireEvent.scroll(box);
    expect(newest()).toBeNull();
    grow("Hello");
    expect(box.scrollTop).toBe(end());
  });

  // A list of `messages` laid out in its box.
  function laidOutList(messages: Message[], onView?: (inView: InView) => void) {
    const view = render(
      <MessageList messages={messages} streamingText="" tools={[]} running={false} onView={onView} />,
    );
    const box = view.container.querySelector<HTMLElement>(".messages")!;
    laidOut(box);
    view.rerender(<MessageList messages={messages} streamingText="" tools={[]} running={false} onView={onView} />);
    return { view, box };
  }

  it("goes down to the reader's own message once it is sent, and follows the answer", () => {
    const messages = chat(60);
    const { view, box } = laidOutList(messages);
    fireEvent.keyDown(box, { key: "Home" });
    box.scrollTop = 0;
    fireEvent.scroll(box);
    const sent: Message = { id: "local-1", role: "user", parts: [{ type: "text", text: "and then?" }] };
    view.rerender(<MessageList messages={[...messages, sent]} streamingText="" tools={[]} running />);
    expect(box.scrollTop).toBe(box.scrollHeight - VIEW);
    expect(screen.queryByRole("button", { name: "↓ Newest" })).toBeNull();
  });

  it("draws only the messages in view and around them, and says which are in view and within its reach", () => {
    const seen: InView[] = [];
    const { box } = laidOutList(chat(500), (inView) => seen.push(inView));
    const drawn = [...box.querySelectorAll(".msg-row")].map((row) => row.textContent);
    expect(drawn.length).toBeLessThan(80);
    expect(drawn.at(-1)).toBe("answer 499");
    // It reads ahead 3,000 px: its holder keeps 3,600 px of rows (180) above the view.
    expect(seen.at(-1)).toEqual({ firstId: "m480", lastId: "m499", nearFirstId: "m300", nearLastId: "m499" });
  });
});

// Reading down through a window of the history: newer messages come after those held, and the oldest are
// let go in front. The rows are laid out as a browser lays them out: each ROW px high as measured, the
// box's place cut short, when its content gets shorter, as far as its content still reaches.
describe("MessageList reading a window of the history", () => {
  const ROW = 30;
  const VIEW = 300;
  const EDGE = 7;
  // Rows grown past ROW (a picture shown once loaded), by id.
  const grown = new Map<string, number>();
  const heightOf = (row: HTMLElement) => ROW + (grown.get(row.dataset.id ?? "") ?? 0);
  beforeEach(() => {
    grown.clear();
    vi.useFakeTimers();
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const height = this.classList.contains("msg-row") ? heightOf(this as HTMLElement) : 0;
      return { x: 0, y: 0, top: 0, left: 0, bottom: height, right: 500, width: 500, height, toJSON: () => ({}) };
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const chat = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => assistantMessage(`m${from + i}`, `answer ${from + i}`));
  const spaceAbove = (box: HTMLElement) => parseFloat((box.children[1] as HTMLElement).style.height || "0");

  function held(messages: Message[], asks: { onOlder?: () => void; onNewest?: () => void } = {}) {
    const shown = (next: Message[], atEnd = false) => (
      <MessageList
        messages={next}
        streamingText=""
        tools={[]}
        running={false}
        atStart={false}
        atEnd={atEnd}
        {...asks}
      />
    );
    const view = render(shown(messages));
    const box = view.container.querySelector<HTMLElement>(".messages")!;
    let top = 0;
    const content = () => {
      let height = 2 * EDGE;
      for (const row of box.querySelectorAll<HTMLElement>(".msg-row")) height += heightOf(row);
      for (const child of box.children) height += parseFloat((child as HTMLElement).style.height || "0");
      return height;
    };
    const clamp = (value: number) => Math.max(0, Math.min(value, content() - VIEW));
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: content });
    Object.defineProperty(box, "clientHeight", { configurable: true, get: () => VIEW });
    Object.defineProperty(box, "clientWidth", { configurable: true, get: () => 500 });
    Object.defineProperty(box, "scrollTop", {
      configurable: true,
      get: () => (top = clamp(top)),
      set: (value: number) => (top = clamp(value)),
    });
    view.rerender(shown(messages));
    // The reader's hand: the wheel turned, the box moved by the browser and its scroll event.
    const wheel = (deltaY: number, to: number) => {
      fireEvent.wheel(box, { deltaY });
      box.scrollTop = to;
      fireEvent.scroll(box);
    };
    // The message at the top of the view, and how far its top stands above the view's.
    const inView = () => {
      let rowTop = EDGE + spaceAbove(box);
      for (const row of box.querySelectorAll<HTMLElement>(".msg-row")) {
        if (rowTop + heightOf(row) > box.scrollTop) return { id: row.dataset.id, above: box.scrollTop - rowTop };
        rowTop += heightOf(row);
      }
      return { id: undefined, above: NaN };
    };
    return { box, wheel, inView, rerender: (next: Message[], atEnd = false) => view.rerender(shown(next, atEnd)) };
  }

  it("offers the chat's newest messages while it does not hold them", () => {
    const onNewest = vi.fn();
    held(chat(0, 300), { onNewest });
    fireEvent.click(screen.getByRole("button", { name: "↓ Newest" }));
    expect(onNewest).toHaveBeenCalledTimes(1);
  });

  // Home, or the scroll bar's thumb held at the top, goes on up to the chat's first message: the top of
  // what is held stays in view as each older page comes in front of it, and the next page is asked for.
  it.each<[string, (box: HTMLElement) => void]>([
    ["Home", (box) => fireEvent.keyDown(box, { key: "Home" })],
    ["the thumb", (box) => fireEvent.pointerDown(box, { clientX: 495 })],
  ])("climbs to the first message with %s", (_name, hand) => {
    const onOlder = vi.fn();
    const list = held(chat(3000, 3300), { onOlder });
    hand(list.box);
    list.box.scrollTop = 0;
    fireEvent.scroll(list.box);
    for (const from of [2900, 2800]) {
      const asked = onOlder.mock.calls.length;
      list.rerender(chat(from, 3300));
      expect(list.inView()).toEqual({ id: `m${from}`, above: -EDGE });
      expect(onOlder.mock.calls.length).toBeGreaterThan(asked);
    }
  });

  // Messages that fit in the box leave nothing to scroll: that is the chat's end only when they reach it.
  it("reads on from the top of a few messages that fit in the box when newer ones come after them", () => {
    const list = held(chat(0, 5));
    list.wheel(-120, 0);
    list.rerender(chat(0, 5));
    list.rerender(chat(0, 300));
    expect(list.box.scrollTop).toBe(0);
    expect(list.inView().id).toBe("m0");
  });

  it("reads on from the end of what it holds when newer messages come after it", () => {
    const list = held(chat(0, 300));
    list.wheel(-120, 4000);
    list.wheel(120, list.box.scrollHeight - VIEW);
    const before = list.inView();
    list.rerender(chat(0, 400));
    expect(list.inView()).toEqual(before);
    expect(screen.queryByRole("button", { name: "↓ Newest" })).not.toBeNull();
  });

  // Once the box is at rest, the space above the rows is made to fit what they stand for, and the box moves
  // up with the rows; a box near its end must not be cut short by the shorter content first.
  it("keeps the reader's place when the oldest messages held are let go, and once the box is at rest", () => {
    const list = held(chat(0, 300));
    list.wheel(-120, 4000);
    list.wheel(120, list.box.scrollHeight - VIEW - 40);
    const before = list.inView();
    list.rerender(chat(100, 400));
    expect(list.inView()).toEqual(before);
    list.wheel(120, list.box.scrollHeight - VIEW - 40);
    const [read, top] = [list.inView(), list.box.scrollTop];
    act(() => vi.advanceTimersByTime(1000));
    expect(list.inView()).toEqual(read);
    // The box moved up with the rows, by as much as the messages let go took.
    expect(list.box.scrollTop).toBeLessThan(top - 90 * ROW);
  });

  // Reading down, the list settles: the space above the rows is made to fit them, and the box moves up.
  function settledReadingDown() {
    const list = held(chat(0, 300));
    list.wheel(-120, 4000);
    list.wheel(120, list.box.scrollHeight - VIEW - 40);
    list.rerender(chat(100, 400));
    list.wheel(-120, list.box.scrollTop - 150 * ROW);
    list.wheel(120, list.box.scrollTop + ROW);
    const [read, top] = [list.inView(), list.box.scrollTop];
    act(() => vi.advanceTimersByTime(1000));
    expect(list.box.scrollTop).toBeLessThan(top - 90 * ROW);
    return { list, read, top };
  }

  // Chromium animates the wheel on another thread: a notch turned just as the list settled may start from
  // where the box stood before, and its first step takes the box back there, among the rows' new places.
  it("keeps the reader's place when the browser takes the box back to where it stood before settling", () => {
    const { list, read, top } = settledReadingDown();
    list.box.scrollTop = top;
    fireEvent.scroll(list.box);
    expect(list.inView()).toEqual(read);
    // Once only: the reader's own moves after it are the reader's.
    list.wheel(120, list.box.scrollTop + 3 * ROW);
    expect(list.inView()).toEqual({ id: `m${Number(read.id!.slice(1)) + 3}`, above: read.above });
  });

  // Any other move of the reader's hand than going down by the wheel or a key forgets the settling: a move
  // of its length after it is the reader's own.
  it.each<[string, (box: HTMLElement) => void]>([
    ["the wheel turned up", (box) => fireEvent.wheel(box, { deltaY: -120 })],
    [
      "a press on a message",
      (box) => (fireEvent.pointerDown(box.querySelector(".msg")!, { clientX: 100 }), fireEvent.pointerUp(window)),
    ],
    ["End", (box) => fireEvent.keyDown(box, { key: "End" })],
  ])("takes a move as long as the settling after %s for the reader's own", (_how, hand) => {
    const { list, top } = settledReadingDown();
    hand(list.box);
    list.box.scrollTop = top;
    fireEvent.scroll(list.box);
    expect(list.box.scrollTop).toBe(top);
  });

  // Rows that come in front with no room above them move the box down with them at once; the browser's
  // next step taking the box back by as much is not undone as a settling would be.
  it("remembers only a settling, not a move that made up for rows with no room above", () => {
    const list = held(chat(3000, 3300));
    list.wheel(-120, 100);
    // The rows in front as high as estimated: drawn, they change nothing more.
    for (let n = 2900; n < 3000; n++) grown.set(`m${n}`, 16);
    list.rerender(chat(2900, 3300));
    expect(list.box.scrollTop).toBe(100 + 100 * (ROW + 16));
    list.wheel(120, 100);
    expect(list.box.scrollTop).toBe(100);
  });

  // Chromium's Home animates the box up over several frames: rows that come in front meanwhile must not
  // move it, or it would not end at the top of what is held.
  it("does not move the box under a reader on the way up with Home", () => {
    const list = held(chat(3000, 3300));
    list.wheel(-120, 200);
    fireEvent.keyDown(list.box, { key: "Home" });
    list.box.scrollTop = 100;
    fireEvent.scroll(list.box);
    list.rerender(chat(2900, 3300));
    expect(list.box.scrollTop).toBe(100);
  });

  // Home climbs; the wheel turned down ends the climb: no older page is asked for, and one that comes in
  // front meanwhile with no room above the rows moves nothing (Chromium could take a box moved under its
  // wheel animation back up, against the wheel). Once the box is at rest the list settles, and the
  // browser taking the box back up from there by less than the settling, however far the wheel went
  // meanwhile, is undone: the view never goes up.
  it("going down after Home, reads no older page, moves nothing for one that came, and never goes up", () => {
    const onOlder = vi.fn();
    const list = held(chat(3000, 3300), { onOlder });
    fireEvent.keyDown(list.box, { key: "Home" });
    list.box.scrollTop = 0;
    fireEvent.scroll(list.box);
    fireEvent.keyUp(window, { key: "Home" });
    list.wheel(120, 60);
    const asked = onOlder.mock.calls.length;
    list.wheel(120, 90);
    expect(onOlder.mock.calls.length).toBe(asked);
    const before = list.inView();
    list.rerender(chat(2900, 3300));
    expect([list.box.scrollTop, list.inView()]).toEqual([90, before]);
    act(() => vi.advanceTimersByTime(1000));
    const settled = list.box.scrollTop;
    expect(settled).toBeGreaterThan(90 + 90 * ROW);
    expect(list.inView()).toEqual(before);
    // The wheel's animation from where the box stood before the settling, 10 rows on.
    list.wheel(120, 90 + 10 * ROW);
    expect(list.box.scrollTop).toBe(settled + 10 * ROW);
    expect(list.inView()).toEqual({ id: `m${Number(before.id!.slice(1)) + 10}`, above: before.above });
  });

  // Home's repeats still queued when the wheel turns down (a loaded machine hands them on seconds late)
  // would take the view back to the top: those made before the wheel turned move nothing.
  it("drops the keys going up that were pressed before the wheel turned down", () => {
    const list = held(chat(0, 300));
    const at = <E extends Event>(event: E, time: number) => (
      Object.defineProperty(event, "timeStamp", { value: time }),
      event
    );
    list.box.dispatchEvent(at(new WheelEvent("wheel", { deltaY: 120, bubbles: true }), 2000));
    const early = at(new KeyboardEvent("keydown", { key: "Home", bubbles: true, cancelable: true }), 1000);
    list.box.dispatchEvent(early);
    expect(early.defaultPrevented).toBe(true);
    const late = at(new KeyboardEvent("keydown", { key: "Home", bubbles: true, cancelable: true }), 3000);
    list.box.dispatchEvent(late);
    expect(late.defaultPrevented).toBe(false);
  });

  // A held key moves the box again and again, far apart on a loaded machine: a settling between two of its
  // moves could be undone by the next, which would pass messages. The list settles once the key is let go.
  it("does not settle while a key that scrolls is held", () => {
    const list = held(chat(0, 300));
    list.wheel(-120, 4000);
    list.wheel(120, list.box.scrollHeight - VIEW - 40);
    list.rerender(chat(100, 400));
    fireEvent.keyDown(list.box, { key: "PageDown" });
    list.box.scrollTop += 10 * ROW;
    fireEvent.scroll(list.box);
    const top = list.box.scrollTop;
    act(() => vi.advanceTimersByTime(1000));
    expect(list.box.scrollTop).toBe(top);
    fireEvent.keyUp(window, { key: "PageDown" });
    act(() => vi.advanceTimersByTime(1000));
    expect(list.box.scrollTop).toBeLessThan(top - 90 * ROW);
  });

  // A fast wheel or a held key on a loaded machine moves the box thousands of pixels between two of the
  // page's frames: while the reader's hand moves it the rows are drawn 5,000 px ahead, so that none is
  // passed undrawn; once the key is let go and the wheel still for a second, no further than a box moved
  // by the page needs.
  it.each<[string, (list: ReturnType<typeof held>, to: number) => void]>([
    ["the wheel turns", (list, to) => list.wheel(120, to)],
    [
      "a key is held",
      (list, to) => {
        fireEvent.keyDown(list.box, { key: "PageDown" });
        list.box.scrollTop = to;
        fireEvent.scroll(list.box);
      },
    ],
  ])("draws the rows far ahead of the box while %s", (_, hand) => {
    const list = held(chat(0, 600));
    const drawnBelow = () => {
      const last = Number([...list.box.querySelectorAll<HTMLElement>(".msg-row")].at(-1)!.dataset.id!.slice(1));
      return (last + 1) * ROW - (list.box.scrollTop + VIEW);
    };
    list.wheel(-120, 4000);
    act(() => vi.advanceTimersByTime(2000));
    list.box.scrollTop = 4000 + ROW;
    fireEvent.scroll(list.box);
    expect(drawnBelow()).toBeLessThan(1000);
    hand(list, 4000 + 2 * ROW);
    expect(drawnBelow()).toBeGreaterThanOrEqual(5000 - ROW);
    fireEvent.keyUp(window, { key: "PageDown" });
    act(() => vi.advanceTimersByTime(2000));
    list.box.scrollTop += ROW;
    fireEvent.scroll(list.box);
    expect(drawnBelow()).toBeLessThan(1000);
  });

  // Its load event comes before the grown row is painted: the rows are measured again at once, else what
  // the reader sees would be pushed down for a frame or more.
  it("keeps the reader's place when a picture above the view grows as it loads", () => {
    const list = held(chat(0, 300));
    list.wheel(-120, 4000);
    const before = list.inView();
    const above = [...list.box.querySelectorAll<HTMLElement>(".msg-row")][1];
    grown.set(above.dataset.id!, 80);
    above.dispatchEvent(new Event("load"));
    expect(list.inView()).toEqual(before);
  });

  it("goes on down to the chat's end with End, as newer messages come after those held", () => {
    const list = held(chat(0, 300));
    list.wheel(-120, 4000);
    fireEvent.keyDown(list.box, { key: "End" });
    list.box.scrollTop = list.box.scrollHeight - VIEW;
    fireEvent.scroll(list.box);
    list.rerender(chat(0, 400));
    expect(list.box.scrollTop).toBe(list.box.scrollHeight - VIEW);
    expect([...list.box.querySelectorAll<HTMLElement>(".msg-row")].at(-1)?.dataset.id).toBe("m399");
    // The chat's last messages come: the list is at the chat's end, and follows it.
    list.rerender(chat(0, 450), true);
    expect(list.box.scrollTop).toBe(list.box.scrollHeight - VIEW);
    expect(screen.queryByRole("button", { name: "↓ Newest" })).toBeNull();
  });
});
