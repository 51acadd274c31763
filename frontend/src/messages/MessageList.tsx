import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { formatUsageLine, isEstimatedCost } from "../format";
import type { ToolEntry } from "../runState";
import type { Message, Part } from "../types";
import { Visible } from "../visibleText";
import { EndFollower, scrollKey, type UpMove } from "./endFollower";
import { type Box, type Frame, type Hold, type InView, ListLayout, NO_FRAME, sameFrame } from "./listLayout";
import { MarkdownView } from "./MarkdownView";
import { Thumbnail } from "./Thumbnail";

export function imageDataUrl(part: Part): string {
  return part.type === "image" ? `data:${part.mime};base64,${part.data_b64}` : "";
}

export function PartView({ part }: { part: Part }) {
  switch (part.type) {
    case "text":
      return <MarkdownView text={part.text} />;
    case "image":
      return <Thumbnail part={part} />;
    case "tool_call":
      return (
        <details className="tool-card">
          <summary>
            🔧 <code>{part.name}</code>
          </summary>
          <pre>
            <Visible text={JSON.stringify(part.args, null, 2)} keep={"\n"} />
          </pre>
        </details>
      );
    case "tool_result":
      return (
        <details className={part.is_error ? "tool-card result error" : "tool-card result"}>
          <summary>
            {part.is_error ? "⚠" : "✓"} result of <code>{part.name}</code>
          </summary>
          {(part.parts ?? []).map((inner, i) =>
            inner.type === "text" ? <pre key={i}>{inner.text}</pre> : <PartView key={i} part={inner} />,
          )}
        </details>
      );
    default:
      return null;
  }
}

export function MessageFooter({ message }: { message: Message }) {
  const usage = message.usage;
  if (message.role !== "assistant" || !usage) return null;
  const answeredBy =
    message.model_actual && message.model_actual !== message.model_requested
      ? ` → answered by ${message.model_actual}`
      : "";
  return (
    <div className="msg-footer">
      <span className={isEstimatedCost(usage.cost_source) ? "estimated" : undefined}>{formatUsageLine(usage)}</span>
      {` · ${message.model_requested ?? ""} via ${message.provider ?? ""}${answeredBy}`}
      {message.fallback_reason && <span className="chip warn">fallback — {message.fallback_reason}</span>}
    </div>
  );
}

// One stored message. A message never changes once stored, so a bubble that stays drawn is not made
// again when the list is drawn anew (for a streamed fragment, or a scroll).
const Bubble = memo(function Bubble({ message }: { message: Message }) {
  return (
    <div className={`msg ${message.role}`}>
      {message.parts.map((part, i) => (
        <PartView key={i} part={part} />
      ))}
      <MessageFooter message={message} />
    </div>
  );
});

// How close to the end (in pixels) still counts as showing the newest content.
const AT_END_PX = 2;
// How close to the first or last message held (in pixels) the reader comes before more are read.
const NEAR_EDGE_PX = 3000;
// What the holder keeps around the view, whatever its bound: further than the list reads ahead, so that
// messages let go on one side never bring the reader near that side's edge, which would read them again
// and let go of the other side's (a window of large messages would swing to and fro as the reader goes).
const KEPT_NEAR_PX = NEAR_EDGE_PX + 600;
// How long the box stays still before the space above the drawn rows is made to fit them again.
const SETTLE_MS = 150;
// How far a move of the box's may stray from undoing the last settling and still be taken for that: a
// step of a wheel's animation.
const UNDONE_SLACK_PX = 150;
// Layout passes one change may take before the page is painted (a row measured, then the space above
// it made up): more means the layout does not settle, and the rest waits for the next change.
const MAX_PASSES = 8;
// Rows drawn, at most, while the layout has not yet said which.
const FIRST_ROWS = 40;

// How wide a scroll bar drawn over the box's content is at most (WebKitGTK's overlay bar, widened under
// the pointer): such a bar takes no room of its own.
const OVERLAY_BAR_PX = 16;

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

// The drawn rows' ids and heights, top to bottom.
function drawnRows(rows: HTMLElement | null): [string, number][] {
  if (!rows) return [];
  return [...rows.children].map((row) => [(row as HTMLElement).dataset.id ?? "", row.getBoundingClientRect().height]);
}

// The messages the frame draws: those from its first to its last, and those that came after its last
// when it reached the end. A frame made for other messages (some left or came) draws what it still
// names, or the last few while it names none.
function drawnRange(shown: readonly Message[], frame: Frame): [number, number] {
  const count = shown.length;
  if (count === 0) return [0, -1];
  let first = frame.firstId === null ? -1 : shown.findIndex((message) => message.id === frame.firstId);
  let last = -1;
  if (frame.lastId !== null)
    for (let i = count - 1; i >= 0 && last < 0; i--) if (shown[i].id === frame.lastId) last = i;
  if (first < 0 && last < 0) return [Math.max(0, count - FIRST_ROWS), count - 1];
  if (first < 0) first = Math.max(0, last - FIRST_ROWS);
  if (last < 0) last = Math.min(count - 1, first + FIRST_ROWS);
  else if (frame.toEnd) last = Math.min(count - 1, last + FIRST_ROWS);
  return last < first ? [first, first] : [first, last];
}

// What the end of the list shows besides the stored messages.
interface ListEnd {
  waiting: readonly ToolEntry[];
  streamingText: string;
}

// The pending tool calls and the answer being streamed: below the last message, inside the list's polite
// announcements.
function End({ waiting, streamingText }: ListEnd) {
  return (
    <>
      {waiting.length > 0 && (
        <div className="msg-row">
          <div className="msg tool">
            {waiting.map((entry) => (
              <div key={entry.callId} className="tool-card pending">
                ⏳ <code>{entry.tool}</code> {entry.decision ? `(${entry.decision})` : "(waiting for approval)"}
              </div>
            ))}
          </div>
        </div>
      )}
      {streamingText !== "" && (
        <div className="msg-row">
          <div className="msg assistant streaming">
            <MarkdownView text={streamingText} keep={false} />
          </div>
        </div>
      )}
    </>
  );
}

// What a screen reader is told of messages that arrived: that they did, and from whom. Their text is on
// the page to be read; the answer being streamed, which comes before most of them, is read as it comes.
// System messages are never shown, so never told of.
const FROM: Readonly<Record<Exclude<Message["role"], "system">, string>> = {
  user: "New message from you",
  assistant: "New message from the assistant",
  tool: "New tool result",
};
function spoken(arrived: readonly Message[]): string {
  const [only] = arrived;
  return arrived.length === 1 && only.role !== "system" ? FROM[only.role] : `${arrived.length} new messages`;
}

// The page's own copy of a message it sent, shown until the stored one comes.
const PAGE_COPY = "local-";
export function pageCopyId(sent: number): string {
  return `${PAGE_COPY}${sent}`;
}
export function isPageCopy(message: Message): boolean {
  return message.id.startsWith(PAGE_COPY);
}

// The messages as last shown, and what was told of those that came in at the end, and how many times it
// was told: each telling is a new text, also when it reads as the last one did. Messages read in front
// of the first, or after the last while the list did not hold the chat's end, are no news.
interface Telling {
  shown: readonly Message[];
  atEnd: boolean;
  arrived: string;
  told: number;
}

function tell(before: Telling, shown: readonly Message[], atEnd: boolean): Telling {
  const oldLast = before.shown.at(-1)?.id;
  let { arrived, told } = before;
  if (before.atEnd && atEnd && oldLast !== undefined && shown.at(-1)?.id !== oldLast) {
    let from = shown.length;
    while (from > 0 && shown[from - 1].id !== oldLast) from--;
    if (from > 0) {
      arrived = spoken(shown.slice(from));
      told += 1;
    }
  }
  return { shown, atEnd, arrived, told };
}

// The conversation, drawn a screen at a time: only the messages in view and a little around them are
// rows of the page (see listLayout.ts), which keeps a long chat as quick as a short one. The messages
// given are those the page holds: `atStart` and `atEnd` say whether they reach the chat's first and last
// message; the list asks for older and newer ones as the reader comes near either end of them.
export function MessageList({
  messages,
  streamingText,
  tools,
  running,
  atStart = true,
  atEnd = true,
  onOlder,
  onNewer,
  onNewest,
  onView,
}: {
  messages: readonly Message[];
  streamingText: string;
  tools: readonly ToolEntry[];
  running: boolean;
  atStart?: boolean;
  atEnd?: boolean;
  // Asks for the messages before the first one given, or after the last, when there may be some.
  onOlder?: () => void;
  onNewer?: () => void;
  // Asks for the chat's last messages in place of those given, which do not reach them.
  onNewest?: () => void;
  onView?: (seen: InView) => void;
}) {
  const shown = useMemo(() => messages.filter((message) => message.role !== "system"), [messages]);
  const [telling, setTelling] = useState<Telling>(() => ({ shown, atEnd, arrived: "", told: 0 }));
  let current = telling;
  if (telling.shown !== shown || telling.atEnd !== atEnd) {
    current = tell(telling, shown, atEnd);
    setTelling(current);
  }
  const waiting = useMemo(() => (running ? tools.filter((entry) => !entry.result) : []), [running, tools]);

  const [frame, setFrame] = useState<Frame>(NO_FRAME);
  const [away, setAway] = useState(false);
  // A layout pass asked for by something other than a render: the box resized, a picture loaded, a row
  // opened, the box at rest.
  const [passCount, setPass] = useState(0);
  const [layout] = useState(() => new ListLayout());
  const [follower] = useState(() => new EndFollower());
  const box = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  // What the listeners need of the latest render.
  const latest = useRef({ shown, frame, atStart, atEnd, onOlder, onNewer, onNewest, onView });
  // Where the list puts the box once the frame it just made is drawn: set before the frame changes the
  // space above the rows, as the browser may have cut the box's place short meanwhile (a frame with less
  // space above is shorter, and the box near its end would stand past it).
  const pendingTop = useRef<number | null>(null);
  const settleNext = useRef(false);
  // How far the last settling moved the box, until the reader's hand does something else than go down by
  // the wheel or a key, and where the box stood at the last scroll event or move of the list's. A
  // browser that scrolls on another thread (Chromium) may start the reader's next wheel animation from
  // where the box stood before the settling reached it, and take the box back there, in the rows'
  // new places: the reader would see the list skip by the settling's length.
  const settledBy = useRef<number | null>(null);
  const boxTop = useRef(0);
  const passes = useRef(0);
  const seen = useRef<InView | null>(null);
  // The page's own copy of a message it sent that the list last went down to.
  const sent = useRef<string | null>(null);

  // After a move or a layout: more messages when the reader nears either end of those held, and what
  // is in view for their holder.
  const afterMove = useRef((element: HTMLElement) => {
    const { atStart: allOlder, atEnd: allNewer, onOlder: older, onNewer: newer, onView: view } = latest.current;
    const { top, height } = boxOf(element);
    const reach = layout.reach(top, height);
    if (!allOlder && reach.above < NEAR_EDGE_PX) older?.();
    if (!allNewer && reach.below < NEAR_EDGE_PX) newer?.();
    const inView = layout.inView(top, height, KEPT_NEAR_PX);
    const before = seen.current;
    if (
      inView &&
      (inView.firstId !== before?.firstId ||
        inView.lastId !== before?.lastId ||
        inView.nearFirstId !== before?.nearFirstId ||
        inView.nearLastId !== before?.nearLastId)
    ) {
      seen.current = inView;
      view?.(inView);
    }
  });
  const holdAt = useRef((element: HTMLElement): Hold => {
    // End, or the scroll bar, brought the reader down to the chat's end: from there the list follows it.
    if (follower.atBottom && latest.current.atEnd) follower.backToEnd();
    if (follower.following || follower.atBottom) return "end";
    return follower.atTop(element.scrollTop) ? "top" : "anchor";
  });
  // The box to be put at `top` once the frame about to be drawn is: see pendingTop.
  const moveAfterFrame = useRef((element: HTMLElement, scrollBy: number) => {
    pendingTop.current = (pendingTop.current ?? element.scrollTop) + scrollBy;
  });

  // After every render, before it is painted: the rows just drawn are measured, and the frame drawn
  // again until what the reader sees stands where it stood.
  useLayoutEffect(() => {
    latest.current = { shown, frame, atStart, atEnd, onOlder, onNewer, onNewest, onView };
    const element = box.current;
    if (!element) return;
    const drawn = drawnRows(rows.current);
    layout.measured(drawn);
    if (pendingTop.current !== null) {
      // Only a box not where it must be is moved: WebKit ends the reader's scroll animation at a move.
      if (Math.abs(element.scrollTop - pendingTop.current) >= 0.5) follower.moved(element, pendingTop.current);
      pendingTop.current = null;
    }
    let view = boxOf(element);
    if (atEnd && element.scrollHeight <= element.clientHeight + AT_END_PX) follower.backToEnd();
    // The reader's own message, just sent: the list goes down to it and follows the answer.
    const last = shown.at(-1);
    if (last !== undefined && isPageCopy(last) && last.id !== sent.current) {
      sent.current = last.id;
      follower.backToEnd();
    }
    if (!follower.following && !layout.hasAnchor()) layout.keepDrawnPlace(drawn, frame.topSpace, view.top, view.height);
    const hold = holdAt.current(element);
    const arranged = layout.arrange(shown, view, hold, settleNext.current, follower.keepsBox);
    if (arranged.scrollBy !== 0) settledBy.current = settleNext.current ? arranged.scrollBy : null;
    settleNext.current = false;
    if (!sameFrame(arranged.frame, frame) && passes.current < MAX_PASSES) {
      passes.current += 1;
      moveAfterFrame.current(element, arranged.scrollBy);
      setFrame(arranged.frame);
      return;
    }
    passes.current = 0;
    if (arranged.scrollBy !== 0) follower.moved(element, element.scrollTop + arranged.scrollBy);
    if (hold === "end") follower.moved(element, element.scrollHeight);
    view = boxOf(element);
    boxTop.current = view.top;
    layout.keepPlace(view.top, view.height);
    layout.forgetAllBut(shown);
    setAway(!follower.following);
    afterMove.current(element);
    // What the end shows (a streamed answer growing) moves the end the list follows.
  }, [
    shown,
    frame,
    atStart,
    atEnd,
    onOlder,
    onNewer,
    onNewest,
    onView,
    layout,
    follower,
    passCount,
    streamingText,
    waiting,
  ]);

  // The reader's hand on the box, and the box's own moves.
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    let settleTimer: ReturnType<typeof setTimeout> | undefined;
    const pass = () => {
      passes.current = 0;
      setPass((n) => n + 1);
    };
    // Once the box has been still for a moment, the space above the drawn rows is made to fit them and
    // the box moved with it: nobody sees it, and no animation of the reader's is cut short.
    const settleLater = () => {
      clearTimeout(settleTimer);
      settleTimer = setTimeout(() => {
        if (follower.pressing || !layout.unsettled()) return;
        settleNext.current = true;
        pass();
      }, SETTLE_MS);
    };
    const onScroll = () => {
      // The settling undone by the browser (see settledBy): one scroll event that moves the box back by
      // its length, give or take a step of the wheel's animation. The box goes where the reader's move
      // takes it in the rows' new places.
      const by = settledBy.current;
      const jump = element.scrollTop - boxTop.current;
      if (by !== null && Math.abs(by) > 2 * UNDONE_SLACK_PX && Math.abs(jump + by) < UNDONE_SLACK_PX) {
        settledBy.current = null;
        follower.moved(element, element.scrollTop + by);
      }
      const view = boxOf(element);
      follower.scrolled(view.top, atEndOf(element), latest.current.atEnd);
      const hold = holdAt.current(element);
      if (hold === "anchor") layout.keepPlace(view.top, view.height);
      const arranged = layout.arrange(latest.current.shown, view, hold, false, follower.keepsBox);
      passes.current = 0;
      if (!sameFrame(arranged.frame, latest.current.frame)) {
        moveAfterFrame.current(element, arranged.scrollBy);
        flushSync(() => setFrame(arranged.frame));
      } else if (arranged.scrollBy !== 0) {
        follower.moved(element, element.scrollTop + arranged.scrollBy);
      }
      if (follower.following && !atEndOf(element)) follower.moved(element, element.scrollHeight);
      setAway(!follower.following);
      boxTop.current = element.scrollTop;
      afterMove.current(element);
      settleLater();
    };
    const movedUp = (how: UpMove) => {
      settledBy.current = null;
      follower.movedUp(how);
      setAway(true);
    };
    const wheel = (event: WheelEvent) => {
      if (event.deltaY < 0) movedUp("step");
      else if (event.deltaY > 0) follower.movedDown("step");
    };
    const key = (event: KeyboardEvent) => {
      const move = scrollKey(event);
      if (move === null) return;
      if ("up" in move) movedUp(move.up);
      else {
        if (move.down !== "step") settledBy.current = null;
        follower.movedDown(move.down);
      }
    };
    const press = (event: PointerEvent) => {
      settledBy.current = null;
      follower.pressed();
      if (onScrollBar(element, event)) movedUp("bar");
    };
    const touch = () => follower.pressed();
    const release = () => {
      if (!follower.pressing) return;
      follower.released();
      settleLater();
    };
    element.addEventListener("scroll", onScroll);
    element.addEventListener("wheel", wheel, { passive: true });
    element.addEventListener("keydown", key);
    element.addEventListener("pointerdown", press);
    element.addEventListener("touchstart", touch, { passive: true });
    // A press ends wherever the pointer is then.
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    window.addEventListener("touchend", release);
    // Pictures change a row's height without a render; load events do not bubble, so they are caught. The
    // rows are measured again before the grown picture is painted: a picture above the view would
    // otherwise push what the reader sees down for a frame or more.
    const loaded = () => flushSync(pass);
    element.addEventListener("load", loaded, true);
    // So do a window made narrower or shorter, and a tool card opened.
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(pass);
    resized?.observe(element);
    if (rows.current) resized?.observe(rows.current);
    return () => {
      clearTimeout(settleTimer);
      element.removeEventListener("scroll", onScroll);
      element.removeEventListener("wheel", wheel);
      element.removeEventListener("keydown", key);
      element.removeEventListener("pointerdown", press);
      element.removeEventListener("touchstart", touch);
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      window.removeEventListener("touchend", release);
      element.removeEventListener("load", loaded, true);
      resized?.disconnect();
    };
  }, [layout, follower]);

  // Also offered while the messages held do not reach the chat's end: the list comes down to it a page at
  // a time as the reader does, and the button goes there at once.
  const backToEnd = () => {
    follower.backToEnd();
    setAway(false);
    passes.current = 0;
    if (!latest.current.atEnd) latest.current.onNewest?.();
    setPass((n) => n + 1);
  };

  const [first, last] = drawnRange(shown, frame);
  return (
    <div className="messages-frame">
      <div ref={box} className="messages" role="log" aria-label="Messages" aria-live="polite" tabIndex={0}>
        <div className="messages-edge" />
        <div style={{ height: frame.topSpace }} />
        {/* Messages come into and out of it as the reader scrolls: that is no news. */}
        <div ref={rows} aria-live="off">
          {shown.slice(first, last + 1).map((message) => (
            <div key={message.id} className="msg-row" data-id={message.id}>
              <Bubble message={message} />
            </div>
          ))}
        </div>
        <div style={{ height: frame.bottomSpace }} />
        {atEnd && <End waiting={waiting} streamingText={streamingText} />}
        {/* Stays while the list holds other messages than the chat's last: drawn again, its text would be
            told again. */}
        <div className="visually-hidden" key={current.told}>
          {current.arrived}
        </div>
        <div className="messages-edge" />
      </div>
      {(away || (!atEnd && shown.length > 0)) && (
        <button type="button" className="to-newest" onClick={backToEnd}>
          ↓ Newest
        </button>
      )}
    </div>
  );
}
