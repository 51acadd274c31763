import { useCallback, useEffect, useId, useRef, useState } from "react";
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

// The stored messages and those of the session's run not stored among them yet. A finished run's
// messages stay until the session's reload has them, so the answer does not vanish for a moment.
function shownMessages(loaded: readonly Message[], run: RunViewState): Message[] {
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
  // The session shown. The ref is what callbacks of commands and runs compare against: an answer that
  // arrives for a session the user has left changes nothing on screen.
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const selectedRef = useRef<string | null>(null);
  const [loaded, setLoaded] = useState<Message[]>([]);
  const [run, setRun] = useState<RunViewState>(emptyRunState);
  const [text, setText] = useState("");
  const [attachments, setAttachments] = useState<ImageInput[]>([]);
  const [choice, setChoice] = useState<ChainEntry | null>(null);
  const [listings, setListings] = useState<ModelListing[]>([]);
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [sendError, setSendError] = useState<string | null>(null);
  // Set while a send creates its session; afterwards the tracker's fold of the send says it is busy.
  const [creating, setCreating] = useState(false);
  const creatingRef = useRef(false);
  // The session list laid over the chat in narrow windows, where it is otherwise hidden.
  const [sessionsOpen, setSessionsOpen] = useState(false);
  const sessionsId = useId();
  const fileInput = useRef<HTMLInputElement>(null);

  const reloadSessions = useCallback(
    () =>
      commands
        .listSessions()
        .then(setSessions)
        .catch(() => undefined),
    [],
  );

  const whileShown = useCallback(
    <T,>(sessionId: string, apply: (value: T) => void) =>
      (value: T) => {
        if (selectedRef.current === sessionId) apply(value);
      },
    [],
  );

  // Shows a session (or none, for a new chat): its stored messages, its usage and, while a send to it
  // is going on, that run. Nothing of the session shown before stays on screen.
  const showSession = useCallback(
    (id: string | null) => {
      selectedRef.current = id;
      setSelectedId(id);
      setLoaded([]);
      setUsage(null);
      setSendError(null);
      setRun((id !== null ? tracker.liveIn(id) : null) ?? emptyRunState());
      setSessionsOpen(false);
      if (id === null) return Promise.resolve();
      commands
        .usageSummary(id, null, null)
        .then(whileShown(id, setUsage))
        .catch(() => undefined);
      return commands
        .loadSession(id)
        .then(whileShown(id, setLoaded))
        .catch(() => undefined);
    },
    [tracker, whileShown],
  );

  useEffect(() => {
    void reloadSessions();
    commands
      .listModels()
      .then(setListings)
      .catch(() => undefined);
    if (resumed) void showSession(resumed.sessionId);
  }, [reloadSessions, showSession, resumed]);

  // Every event of a run started here. Only the runs of the session shown reach the screen: the view
  // shows the fold, refreshes usage and, at the end, reloads the session.
  useEffect(
    () =>
      tracker.subscribe(({ state, event, sessionId }) => {
        if (sessionId !== selectedRef.current) return;
        setRun(state);
        if (event?.type === "usage" || event?.type === "run_finished") {
          commands
            .usageSummary(sessionId, state.runId, state.lastMessageId)
            .then(whileShown(sessionId, setUsage))
            .catch(() => undefined);
        }
        if (event?.type === "run_finished") {
          commands
            .loadSession(sessionId)
            .then(whileShown(sessionId, setLoaded))
            .catch(() => undefined);
        }
      }),
    [tracker, whileShown],
  );

  // One message per press, and one run per session at a time: while a send to the session shown has
  // not finished (or its session is being created), a press sends nothing.
  const busy = creating || (selectedId !== null && tracker.liveIn(selectedId) !== null);

  const send = async () => {
    let sessionId = selectedRef.current;
    if (run.running || estop || creatingRef.current) return;
    if (sessionId !== null && tracker.liveIn(sessionId) !== null) return;
    if (text.trim() === "" && attachments.length === 0) return;
    setSendError(null);
    if (sessionId === null) {
      creatingRef.current = true;
      setCreating(true);
      try {
        const created = await commands.createSession(sessionTitle(text));
        sessionId = created.id;
        await showSession(created.id);
        await reloadSessions();
      } catch (error) {
        setSendError(String(error));
        return;
      } finally {
        creatingRef.current = false;
        setCreating(false);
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
    setRun(emptyRunState());
    try {
      await commands.sendMessage(sessionId, sentText, sentImages, model, fold.onEvent);
    } catch (error) {
      fold.abandon();
      if (selectedRef.current === sessionId) setSendError(String(error));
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

  const removeSession = (session: SessionSummary) => {
    if (!window.confirm(`Delete "${session.title}"?`)) return;
    commands
      .deleteSession(session.id)
      .then(() => {
        // The deleted session leaves the screen with its messages.
        if (selectedRef.current === session.id) void showSession(null);
        return reloadSessions();
      })
      .catch((error) => setSendError(String(error)));
  };

  const outcome = run.outcome ? outcomeText(run.outcome) : null;
  const warnings = run.budgetWarning?.filter((status) => status.level !== "ok") ?? [];

  return (
    <div className="chat">
      {sessionsOpen && <div className="sessions-scrim" onClick={() => setSessionsOpen(false)} />}
      <nav
        id={sessionsId}
        className={sessionsOpen ? "sessions open" : "sessions"}
        aria-label="Sessions"
        onKeyDown={(event) => {
          if (event.key === "Escape") setSessionsOpen(false);
        }}
      >
        <button type="button" className="primary" onClick={() => void showSession(null)}>
          + New chat
        </button>
        <ul>
          {sessions.map((session) => (
            <li key={session.id} className={session.id === selectedId ? "active" : undefined}>
              <button type="button" className="link" onClick={() => void showSession(session.id)}>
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
          key={selectedId ?? ""}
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
              disabled={run.running || estop || busy}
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
