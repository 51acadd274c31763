// The "Chat" tab: the sessions, the header with the model picker and the run's status, the banners,
// the messages, the action log, the composer and the usage panel. Its state lives in useChatSession.
import { useId, useState } from "react";
import { formatUsd } from "../format";
import { ActionLog } from "../messages/ActionLog";
import { MessageList } from "../messages/MessageList";
import { UsagePanel } from "../messages/UsagePanel";
import type { RunTracker } from "../runTracker";
import type { ChainEntry } from "../types";
import { outcomeText } from "./chatHelpers";
import { Composer } from "./Composer";
import { ModelPicker } from "./ModelPicker";
import { SessionList } from "./SessionList";
import { useChatSession } from "./useChatSession";

export function ChatView({
  estop,
  priceTableAsOf,
  tracker,
}: {
  estop: boolean;
  priceTableAsOf: string;
  tracker: RunTracker;
}) {
  const session = useChatSession(tracker);
  const { run } = session;
  const [choice, setChoice] = useState<ChainEntry | null>(null);
  // The session list laid over the chat in narrow windows, where it is otherwise hidden.
  const [sessionsOpen, setSessionsOpen] = useState(false);
  const sessionsId = useId();

  const show = (sessionId: string | null) => {
    setSessionsOpen(false);
    void session.show(sessionId);
  };

  const outcome = run.outcome ? outcomeText(run.outcome, estop) : null;
  const warnings = run.budgetWarning?.filter((status) => status.level !== "ok") ?? [];

  return (
    <div className="chat">
      <SessionList
        id={sessionsId}
        sessions={session.sessions}
        selectedId={session.selectedId}
        open={sessionsOpen}
        onClose={() => setSessionsOpen(false)}
        onShow={show}
        onDelete={(deleted) => void session.remove(deleted)}
      />
      <div className="chat-column">
        <div className="chat-header">
          <button
            type="button"
            className="sessions-toggle"
            title="Start, switch or delete chats"
            aria-controls={sessionsId}
            aria-expanded={sessionsOpen}
            onClick={() => setSessionsOpen((open) => !open)}
          >
            ☰ Chats
          </button>
          <ModelPicker listings={session.listings} choice={choice} onChange={setChoice} />
          {run.running && (
            <span className="status">
              Step {run.step} · {run.model ?? "…"}
              {run.fallbackReason && <span className="chip warn">fallback — {run.fallbackReason}</span>}
            </span>
          )}
          <button
            type="button"
            className="stop"
            title="Stop this run"
            disabled={!run.running || !run.runId}
            onClick={session.stop}
          >
            Stop
          </button>
        </div>
        {run.budgetWarning && (
          <div className="banner warn">
            Budget warning:{" "}
            {warnings.map((s) => `${s.scope} ${formatUsd(s.spent_usd)} of ${formatUsd(s.hard_usd)}`).join(", ")}
          </div>
        )}
        {run.outcome && outcome !== null && (
          <div className={run.outcome.kind === "e_stopped" ? "banner danger" : "banner info"}>{outcome}</div>
        )}
        {session.notice !== null && <div className="banner info">{session.notice}</div>}
        {session.error !== null && <div className="banner danger">{session.error}</div>}
        {run.running && run.errors.length > 0 && (
          <div className="banner warn small">{run.errors[run.errors.length - 1]}</div>
        )}
        <MessageList
          key={session.selectedId ?? ""}
          messages={session.messages}
          streamingText={run.streamingText}
          tools={run.tools}
          running={run.running}
          atStart={session.atStart}
          atEnd={session.atEnd}
          onOlder={session.loadOlder}
          onNewer={session.loadNewer}
          onNewest={session.loadNewest}
          onView={session.onView}
        />
        <ActionLog run={run} estop={estop} />
        <Composer
          estop={estop}
          busy={session.busy}
          onSend={(draft, handover) => {
            setSessionsOpen(false);
            // A model id of spaces alone leaves the choice to the fallback chain.
            const model = choice && choice.model.trim() !== "" ? choice : null;
            return session.send(draft, model, handover);
          }}
          onError={session.showError}
        />
      </div>
      <UsagePanel usage={session.usage} priceTableAsOf={priceTableAsOf} />
    </div>
  );
}
