import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../commands";
import { formatUsd } from "../format";
import { ActionLog } from "../messages/ActionLog";
import { MessageList } from "../messages/MessageList";
import { UsagePanel } from "../messages/UsagePanel";
import { emptyRunState, type RunViewState } from "../runState";
import type { RunTracker } from "../runTracker";
import type { ChainEntry, ImageInput, Message, ModelListing, SessionSummary, UsageSummary } from "../types";
import { ModelPicker } from "./ModelPicker";
import { outcomeText, readFileAsBase64, sessionTitle } from "./chatHelpers";

const IMAGE_TYPES = "image/png,image/jpeg,image/webp,image/gif";

export function StopButton({ runId, disabled }: { runId: string | null; disabled: boolean }) {
  return (
    <button
      type="button"
      className="stop"
      title="Stop this run"
      disabled={disabled}
      onClick={() => {
        if (runId) commands.stopRun(runId).catch(() => undefined);
      }}
    >
      Stop
    </button>
  );
}

function shownMessages(loaded: readonly Message[], run: RunViewState): Message[] {
  if (!run.running) return [...loaded];
  const ids = new Set(loaded.map((message) => message.id));
  return [...loaded, ...run.messages.filter((message) => !ids.has(message.id))];
}

export function ChatView({
  estop,
  priceTableAsOf,
  tracker,
}: {
  estop: boolean;
  priceTableAsOf: string;
  tracker: RunTracker;
}) {
  // A run that is still going when the tab is opened again is shown again, with its session.
  const [resumed] = useState(() => tracker.runningFold());
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [loaded, setLoaded] = useState<Message[]>([]);
  const [run, setRun] = useState<RunViewState>(() => resumed?.state ?? emptyRunState());
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ImageInput[]>([]);
  const [choice, setChoice] = useState<ChainEntry | null>(null);
  const [listings, setListings] = useState<ModelListing[]>([]);
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const sendingRef = useRef(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const reloadSessions = useCallback(
    () =>
      commands
        .listSessions()
        .then(setSessions)
        .catch(() => undefined),
    [],
  );

  const selectSession = useCallback((id: string) => {
    setSelectedId(id);
    commands
      .usageSummary(id, null, null)
      .then(setUsage)
      .catch(() => undefined);
    return commands
      .loadSession(id)
      .then(setLoaded)
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    void reloadSessions();
    commands
      .listModels()
      .then(setListings)
      .catch(() => undefined);
    if (resumed) void selectSession(resumed.sessionId);
  }, [reloadSessions, selectSession, resumed]);

  // Every event of a run started here: the view shows the fold, refreshes usage and, at the end,
  // reloads the run's session.
  useEffect(
    () =>
      tracker.subscribe(({ state, event, sessionId }) => {
        setRun(state);
        if (event?.type === "usage" || event?.type === "run_finished") {
          commands
            .usageSummary(sessionId, state.runId, state.lastMessageId)
            .then(setUsage)
            .catch(() => undefined);
        }
        if (event?.type === "run_finished") {
          sendingRef.current = false;
          setSending(false);
          commands
            .loadSession(sessionId)
            .then(setLoaded)
            .catch(() => undefined);
        }
      }),
    [tracker],
  );

  const send = async () => {
    if (run.running || sendingRef.current || estop) return;
    if (text.trim() === "" && attachments.length === 0) return;
    // One message per press: a second press before the run has started sends nothing.
    sendingRef.current = true;
    setSending(true);
    const failed = (error: unknown) => {
      sendingRef.current = false;
      setSending(false);
      setSendError(String(error));
    };
    setSendError(null);
    let sessionId = selectedId;
    if (sessionId === null) {
      try {
        const created = await commands.createSession(sessionTitle(text));
        sessionId = created.id;
        await selectSession(created.id);
        await reloadSessions();
      } catch (error) {
        failed(error);
        return;
      }
    }
    const sentText = text;
    const sentImages = attachments;
    setText("");
    setAttachments([]);
    const optimistic: Message = { id: `local-${Date.now()}`, role: "user", parts: [{ type: "text", text: sentText }] };
    setLoaded((messages) => [...messages, optimistic]);
    const model = choice && choice.model.trim() !== "" ? choice : null;
    const fold = tracker.begin(sessionId);
    try {
      await commands.sendMessage(sessionId, sentText, sentImages, model, fold.onEvent);
    } catch (error) {
      fold.abandon();
      failed(error);
    }
  };

  const attach = async (files: FileList | null) => {
    const chosen = Array.from(files ?? []);
    if (fileInput.current) fileInput.current.value = "";
    const added: ImageInput[] = [];
    for (const file of chosen) {
      try {
        added.push({ mime: file.type, data_b64: await readFileAsBase64(file) });
      } catch (error) {
        setSendError(String(error));
      }
    }
    setAttachments((list) => [...list, ...added]);
  };

  const newChat = () => {
    setSelectedId(null);
    setLoaded([]);
    setRun(emptyRunState());
    setUsage(null);
  };

  const removeSession = (session: SessionSummary) => {
    if (!window.confirm(`Delete "${session.title}"?`)) return;
    commands
      .deleteSession(session.id)
      .then(() => {
        if (selectedId === session.id) setSelectedId(null);
        return reloadSessions();
      })
      .catch((error) => setSendError(String(error)));
  };

  const outcome = run.outcome ? outcomeText(run.outcome) : null;
  const warnings = run.budgetWarning?.filter((status) => status.level !== "ok") ?? [];

  return (
    <div className="chat">
      <nav className="sessions" aria-label="Sessions">
        <button type="button" className="primary" onClick={newChat}>
          + New chat
        </button>
        <ul>
          {sessions.map((session) => (
            <li key={session.id} className={session.id === selectedId ? "active" : undefined}>
              <button type="button" className="link" onClick={() => void selectSession(session.id)}>
                {session.title}
              </button>
              <button
                type="button"
                className="small"
                aria-label="Delete session"
                onClick={() => removeSession(session)}
              >
                ✕
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <div className="chat-column">
        <div className="chat-header">
          <ModelPicker listings={listings} choice={choice} onChange={setChoice} />
          {run.running && (
            <span className="status">
              Step {run.step} · {run.model ?? "…"}
              {run.fallbackReason && <span className="chip warn">fallback — {run.fallbackReason}</span>}
            </span>
          )}
          <StopButton runId={run.runId} disabled={!run.running || !run.runId} />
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
        {sendError !== null && <div className="banner danger">{sendError}</div>}
        {run.running && run.errors.length > 0 && (
          <div className="banner warn small">{run.errors[run.errors.length - 1]}</div>
        )}
        <MessageList
          messages={shownMessages(loaded, run)}
          streamingText={run.streamingText}
          tools={run.tools}
          running={run.running}
        />
        <ActionLog run={run} estop={estop} />
        <div className="composer">
          {attachments.length > 0 && (
            <div className="attachments">
              {attachments.map((image, i) => (
                <img
                  key={i}
                  className="thumb"
                  alt="attachment"
                  src={`data:${image.mime};base64,${image.data_b64}`}
                  onClick={() => setAttachments((list) => list.filter((_, j) => j !== i))}
                />
              ))}
            </div>
          )}
          <div className="composer-row">
            <textarea
              value={text}
              disabled={estop}
              placeholder={
                estop ? "Emergency stop is active — click Resume first." : "Ask Tolvar Agent… (Ctrl+Enter to send)"
              }
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && e.ctrlKey) {
                  e.preventDefault();
                  void send();
                }
              }}
            />
            <button
              type="button"
              title="Attach image"
              aria-label="Attach image"
              onClick={() => fileInput.current?.click()}
            >
              📎
            </button>
            <input
              ref={fileInput}
              type="file"
              multiple
              accept={IMAGE_TYPES}
              hidden
              onChange={(e) => void attach(e.target.files)}
            />
            <button
              type="button"
              className="primary"
              disabled={run.running || estop || sending}
              onClick={() => void send()}
            >
              Send
            </button>
          </div>
        </div>
      </div>
      <UsagePanel usage={usage} priceTableAsOf={priceTableAsOf} />
    </div>
  );
}
