import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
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

// How close to the end (in pixels) still counts as reading the newest content.
const AT_END_PX = 32;

function atEnd(box: HTMLElement): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= AT_END_PX;
}

// Keeps a scrolling box at its end while the reader is there: new messages, a growing streamed answer,
// a picture that finished loading or a box that got shorter keep the newest content in view. A reader
// who scrolled up stays where they are and is offered the way back down. A box starts at its end.
function useFollowEnd() {
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  // Where the box stood after the last scroll, its own or the reader's. A render can come before the
  // scroll event of a reader's move: a box above that place, and not at its end, was moved by the reader.
  const lastTop = useRef(0);
  const [away, setAway] = useState(false);

  const toEnd = useCallback(() => {
    const element = box.current;
    if (!element) return;
    element.scrollTop = element.scrollHeight;
    lastTop.current = element.scrollTop;
  }, []);
  const follow = useCallback(() => {
    const element = box.current;
    if (!element || !following.current) return;
    if (element.scrollTop < lastTop.current - 1 && !atEnd(element)) {
      following.current = false;
      setAway(true);
      return;
    }
    toEnd();
  }, [toEnd]);

  // After every render, before it is painted.
  useLayoutEffect(follow);

  useEffect(() => {
    const element = box.current;
    if (!element) return;
    // Pictures change the height without a render; load events do not bubble, so they are caught.
    element.addEventListener("load", follow, true);
    // So does a window that gets narrower or shorter.
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(follow);
    resized?.observe(element);
    return () => {
      element.removeEventListener("load", follow, true);
      resized?.disconnect();
    };
  }, [follow]);

  const onScroll = () => {
    const element = box.current;
    if (!element) return;
    // Only the reader moves the box up. A box that scrolled otherwise (the browser keeping a line in
    // place while the layout changed) keeps a reader who was at the end there.
    const movedUp = element.scrollTop < lastTop.current - 1;
    lastTop.current = element.scrollTop;
    if (atEnd(element)) {
      following.current = true;
    } else if (movedUp) {
      following.current = false;
    } else if (following.current) {
      toEnd();
    }
    setAway(!following.current);
  };
  const backToEnd = () => {
    following.current = true;
    setAway(false);
    toEnd();
  };
  return { box, onScroll, away, backToEnd };
}

export function MessageList({
  messages,
  streamingText,
  tools,
  running,
}: {
  messages: readonly Message[];
  streamingText: string;
  tools: readonly ToolEntry[];
  running: boolean;
}) {
  const waiting = running ? tools.filter((entry) => !entry.result) : [];
  const { box, onScroll, away, backToEnd } = useFollowEnd();
  return (
    <div className="messages-frame">
      <div className="messages" aria-live="polite" ref={box} onScroll={onScroll}>
        {messages
          .filter((message) => message.role !== "system")
          .map((message) => (
            <div key={message.id} className={`msg ${message.role}`}>
              {message.parts.map((part, i) => (
                <PartView key={i} part={part} />
              ))}
              <MessageFooter message={message} />
            </div>
          ))}
        {waiting.length > 0 && (
          <div className="msg tool">
            {waiting.map((entry) => (
              <div key={entry.callId} className="tool-card pending">
                ⏳ <code>{entry.tool}</code> {entry.decision ? `(${entry.decision})` : "(waiting for approval)"}
              </div>
            ))}
          </div>
        )}
        {streamingText !== "" && (
          <div className="msg assistant streaming">
            <MarkdownView text={streamingText} />
          </div>
        )}
      </div>
      {away && (
        <button type="button" className="to-newest" onClick={backToEnd}>
          ↓ Newest
        </button>
      )}
    </div>
  );
}
