import { forwardRef, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Virtuoso, type ListProps } from "react-virtuoso";
import { formatUsageLine, isEstimatedCost } from "../format";
import type { ToolEntry } from "../runState";
import type { Message, Part } from "../types";
import { Visible } from "../visibleText";
import { MarkdownView } from "./MarkdownView";

export function imageDataUrl(part: Part): string {
  return part.type === "image" ? `data:${part.mime};base64,${part.data_b64}` : "";
}

export function PartView({ part }: { part: Part }) {
  switch (part.type) {
    case "text":
      return <MarkdownView text={part.text} />;
    case "image":
      return <img className="thumb" alt="attached" src={imageDataUrl(part)} />;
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

// One stored message. A message never changes once stored, so a bubble drawn again (scrolled back into
// view, or the list drawn anew for a streamed fragment) is not made again.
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

// How close to the end (in pixels) still counts as reading the newest content.
const AT_END_PX = 32;

// How close to the top of the messages held (in pixels) the reader comes before older ones are read.
const NEAR_TOP_PX = 600;

// The keys that scroll a box up.
const UP_KEYS = new Set(["ArrowUp", "PageUp", "Home"]);

function atEnd(box: HTMLElement): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= AT_END_PX;
}

// Keeps a scrolling box at its end while the reader is there: new messages, a growing streamed answer,
// a picture that finished loading, messages measured once drawn or a box that got shorter keep the
// newest content in view. A reader who scrolled up stays where they are and is offered the way back
// down. A box starts at its end.
//
// Only the reader leaves the end, and only by their own hand: a wheel, a key, a touch or a press on the
// box (its scroll bar). The box also moves up without them: the browser pulls its place back whenever
// the content is shorter for a moment (a streamed answer becomes a stored message, which the list draws
// once it measured it), and that must not count as the reader going away.
function useFollowEnd(onTop?: () => void) {
  const box = useRef<HTMLElement | null>(null);
  // The box the list made, once it made one: the listeners go on it.
  const [shownBox, setShownBox] = useState<HTMLElement | null>(null);
  const following = useRef(true);
  // Where the box stood after the last scroll, its own or the reader's.
  const lastTop = useRef(0);
  // Whether the reader's hand is on the box: a press held, or a wheel turn or key not yet followed by
  // the scroll it makes.
  const held = useRef(false);
  const nudged = useRef(false);
  const [away, setAway] = useState(false);
  // Kept up to date before the layout effects below call it: a render's follow must ask with what
  // that render holds.
  const top = useRef(onTop);
  useLayoutEffect(() => {
    top.current = onTop;
  }, [onTop]);

  const setBox = useCallback((element: HTMLElement | null) => {
    if (element === box.current) return;
    // A new box is another list, which starts at its end: where the last one stood says nothing of it.
    box.current = element;
    lastTop.current = 0;
    following.current = true;
    setAway(false);
    setShownBox(element);
  }, []);
  const toEnd = useCallback(() => {
    const element = box.current;
    if (!element) return;
    element.scrollTop = element.scrollHeight;
    lastTop.current = element.scrollTop;
  }, []);
  // The reader moved the box up from where it stood, by their own hand.
  const readerMovedUp = useCallback((element: HTMLElement) => {
    return (held.current || nudged.current) && element.scrollTop < lastTop.current - 1 && !atEnd(element);
  }, []);
  const follow = useCallback(() => {
    const element = box.current;
    if (!element) return;
    // Messages that do not fill the box: the older ones, if any, fill it.
    if (element.scrollHeight <= element.clientHeight + AT_END_PX) top.current?.();
    if (!following.current) return;
    // A render can come before the scroll event of the reader's move.
    if (readerMovedUp(element)) {
      following.current = false;
      setAway(true);
      return;
    }
    toEnd();
  }, [toEnd, readerMovedUp]);

  // After every render, before it is painted.
  useLayoutEffect(follow);

  useEffect(() => {
    const element = shownBox;
    if (!element) return;
    const onScroll = () => {
      const movedUp = readerMovedUp(element);
      nudged.current = false;
      lastTop.current = element.scrollTop;
      if (atEnd(element)) {
        following.current = true;
      } else if (movedUp) {
        following.current = false;
      } else if (following.current) {
        toEnd();
      }
      setAway(!following.current);
      // The reader near the top of what is held: the older messages come before they reach it. Not a
      // list drawn from its top before the box was put at its end, nor a box the browser pulled up.
      if (!following.current && element.scrollTop < NEAR_TOP_PX) top.current?.();
    };
    // Only what moves the box up: a turn down or a key that keeps the reader at the end is not a move
    // away, and the next move of the box could be the browser's.
    const wheel = (event: WheelEvent) => {
      if (event.deltaY < 0) nudged.current = true;
    };
    const key = (event: KeyboardEvent) => {
      if (UP_KEYS.has(event.key) || (event.key === " " && event.shiftKey)) nudged.current = true;
    };
    const press = () => (held.current = true);
    const release = () => (held.current = false);
    element.addEventListener("scroll", onScroll);
    element.addEventListener("wheel", wheel, { passive: true });
    element.addEventListener("keydown", key);
    element.addEventListener("pointerdown", press);
    element.addEventListener("touchstart", press, { passive: true });
    // A press ends wherever the pointer is then.
    window.addEventListener("pointerup", release);
    window.addEventListener("pointercancel", release);
    window.addEventListener("touchend", release);
    // Pictures change the height without a render; load events do not bubble, so they are caught.
    element.addEventListener("load", follow, true);
    // So does a window that gets narrower or shorter.
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(follow);
    resized?.observe(element);
    return () => {
      element.removeEventListener("scroll", onScroll);
      element.removeEventListener("wheel", wheel);
      element.removeEventListener("keydown", key);
      element.removeEventListener("pointerdown", press);
      element.removeEventListener("touchstart", press);
      window.removeEventListener("pointerup", release);
      window.removeEventListener("pointercancel", release);
      window.removeEventListener("touchend", release);
      element.removeEventListener("load", follow, true);
      resized?.disconnect();
    };
  }, [shownBox, follow, toEnd, readerMovedUp]);

  const backToEnd = () => {
    following.current = true;
    setAway(false);
    toEnd();
  };
  return { setBox, follow, away, backToEnd };
}

// What the end of the list shows besides the stored messages.
interface ListEnd {
  waiting: readonly ToolEntry[];
  streamingText: string;
  // What assistive technology is told of the messages that came in at the end since the list was shown,
  // and how many times it was told: each telling is a new text, also when it reads as the last one did.
  arrived: string;
  told: number;
}

// The drawn messages. Messages come into and out of it as the reader scrolls: that is no news, and it
// is kept out of the list's announcements.
const DrawnMessages = forwardRef<HTMLDivElement, ListProps>(function DrawnMessages(props, ref) {
  return <div {...props} ref={ref} aria-live="off" />;
});

// The pending tool calls, the answer being streamed and the announcement of new messages: below the
// last message, inside the list's polite announcements.
function End({ context }: { context: ListEnd }) {
  const { waiting, streamingText, arrived, told } = context;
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
      <div className="visually-hidden" key={told}>
        {arrived}
      </div>
      <div className="messages-edge" />
    </>
  );
}

function Top() {
  return <div className="messages-edge" />;
}

// What a screen reader is told of messages that arrived: that they did, and from whom. Their text is on
// the page to be read; the answer being streamed, which comes before most of them, is read as it comes.
const FROM: Readonly<Record<Message["role"], string>> = {
  user: "New message from you",
  assistant: "New message from the assistant",
  tool: "New tool result",
  system: "New system message",
};
function spoken(arrived: readonly Message[]): string {
  return arrived.length === 1 ? FROM[arrived[0].role] : `${arrived.length} new messages`;
}

// The page's own copy of a message it sent, shown until the stored one comes.
const PAGE_COPY = "local-";
export function pageCopyId(sent: number): string {
  return `${PAGE_COPY}${sent}`;
}
function isPageCopy(message: Message): boolean {
  return message.id.startsWith(PAGE_COPY);
}

// Virtuoso counts the messages that come in above the first one down from here.
const FIRST_INDEX = 1_000_000_000;

interface Placing {
  // The messages as last drawn; the first and last ids tell what came in at either end.
  shown: readonly Message[];
  firstIndex: number;
  // A new list, not the last one grown: the windowed list starts anew, at the end.
  generation: number;
  arrived: string;
  told: number;
}

// Where the list's messages stand against the last ones drawn. A message held in both keeps its index:
// older messages in front of it move the first index down by their count (the reader's place stays),
// and a message replaced where it stands (the page's own copy of a sent message by the stored one)
// changes nothing else. A list that holds neither end of the last one is another list.
function place(before: Placing, shown: readonly Message[]): Placing {
  const old = before.shown;
  const oldFirst = old[0]?.id;
  const oldLast = old.at(-1)?.id;
  let firstIndex = before.firstIndex;
  let generation = before.generation;
  const first = oldFirst === undefined ? -1 : shown.findIndex((message) => message.id === oldFirst);
  let last = -1;
  if (first < 0 && oldLast !== undefined) {
    last = shown.length - 1;
    while (last >= 0 && shown[last].id !== oldLast) last--;
  }
  if (first >= 0) {
    firstIndex -= first;
  } else if (last >= 0) {
    firstIndex += old.length - 1 - last;
  } else if (old.length > 0 && old.every(isPageCopy)) {
    // A new chat held only the page's copy of its first message: the stored messages take its place.
  } else {
    generation += 1;
    firstIndex = FIRST_INDEX;
  }
  let arrived = before.arrived;
  let told = before.told;
  if (generation === before.generation && oldLast !== undefined && shown.at(-1)?.id !== oldLast) {
    let from = shown.length;
    while (from > 0 && shown[from - 1].id !== oldLast) from--;
    if (from > 0) {
      arrived = spoken(shown.slice(from));
      told += 1;
    }
  }
  return { shown, firstIndex, generation, arrived, told };
}

export function MessageList({
  messages,
  streamingText,
  tools,
  running,
  onOlder,
}: {
  messages: readonly Message[];
  streamingText: string;
  tools: readonly ToolEntry[];
  running: boolean;
  // Asks for the messages before the first one given, when there may be some.
  onOlder?: () => void;
}) {
  const shown = useMemo(() => messages.filter((message) => message.role !== "system"), [messages]);
  const [placing, setPlacing] = useState<Placing>(() => ({
    shown,
    firstIndex: FIRST_INDEX,
    generation: 0,
    arrived: "",
    told: 0,
  }));
  let current = placing;
  if (placing.shown !== shown) {
    current = place(placing, shown);
    setPlacing(current);
  }
  const waiting = useMemo(() => (running ? tools.filter((entry) => !entry.result) : []), [running, tools]);
  const end = useMemo<ListEnd>(
    () => ({ waiting, streamingText, arrived: current.arrived, told: current.told }),
    [waiting, streamingText, current.arrived, current.told],
  );
  const { setBox, follow, away, backToEnd } = useFollowEnd(onOlder);
  const scroller = useCallback(
    (element: HTMLElement | Window | null) => {
      setBox(element instanceof HTMLElement ? element : null);
    },
    [setBox],
  );
  return (
    <div className="messages-frame">
      <Virtuoso<Message, ListEnd>
        key={current.generation}
        className="messages"
        aria-live="polite"
        data={shown}
        context={end}
        firstItemIndex={current.firstIndex}
        computeItemKey={(_index, message) => message.id}
        itemContent={(_index, message) => (
          <div className="msg-row">
            <Bubble message={message} />
          </div>
        )}
        components={{ List: DrawnMessages, Header: Top, Footer: End }}
        increaseViewportBy={{ top: 300, bottom: 200 }}
        totalListHeightChanged={follow}
        scrollerRef={scroller}
      />
      {away && (
        <button type="button" className="to-newest" onClick={backToEnd}>
          ↓ Newest
        </button>
      )}
    </div>
  );
}
