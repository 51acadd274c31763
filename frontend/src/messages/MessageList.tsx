import { formatUsageLine, isEstimatedCost } from "../format";
import type { ToolEntry } from "../runState";
import type { Message, Part } from "../types";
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
          <pre>{JSON.stringify(part.args, null, 2)}</pre>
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
  return (
    <div className="messages" aria-live="polite">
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
  );
}
