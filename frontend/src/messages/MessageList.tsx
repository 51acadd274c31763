import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { formatUsageLine, isEstimatedCost } from "../format";
import type { ToolEntry } from "../runState";
import type { Message, Part } from "../types";
import { Visible } from "../visibleText";
import { type Frame, type InView, NO_FRAME } from "./listLayout";
import { useBoxMoves, useReaderHand } from "./listListeners";
import { ListScroller } from "./listScroller";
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

// Rows drawn, at most, while the layout has not yet said which.
const FIRST_ROWS = 40;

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
  const [scroller] = useState(() => new ListScroller(() => setPass((n) => n + 1)));
  const box = useRef<HTMLDivElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const showAway = useCallback(() => setAway(scroller.away(box.current)), [scroller]);

  // After every render, before it is painted: the rows just drawn are measured, and the frame drawn
  // again until what the reader sees stands where it stood. What the end shows (a streamed answer
  // growing) moves the end the list follows.
  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const last = shown.at(-1);
    const sentCopy = last !== undefined && isPageCopy(last) ? last.id : null;
    const state = { shown, frame, atStart, atEnd, sentCopy, onOlder, onNewer, onView };
    scroller.rendered(element, drawnRows(rows.current), state, setFrame);
    showAway();
  }, [shown, frame, atStart, atEnd, onOlder, onNewer, onView, scroller, showAway, passCount, streamingText, waiting]);

  useReaderHand(box, scroller, showAway);
  useBoxMoves(box, rows, scroller, setFrame, showAway);

  // Also offered while the messages held do not reach the chat's end: the list comes down to it a page at
  // a time as the reader does, and the button goes there at once.
  const toNewest = () => {
    scroller.toNewest(onNewest);
    showAway();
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
        <button type="button" className="to-newest" onClick={toNewest}>
          ↓ Newest
        </button>
      )}
    </div>
  );
}
