import { useEffect, useEffectEvent, useId, useRef, useState } from "react";
import type { ApprovalDetail, ApprovalRequest, ApprovalResponse, PermissionClass } from "../types";
import { CommandBox } from "./CommandBox";
import { ComputerPreview } from "./ComputerPreview";
import { DiffView } from "./DiffView";
import { useFocusTrap } from "./focusTrap";
import { SummaryText, Visible } from "../visibleText";

export const riskLabels: Readonly<Record<PermissionClass, string>> = {
  read_only: "read-only",
  write: "write",
  execute: "execute",
  network: "network",
  control: "computer control",
};

function isCtrlEnter(event: KeyboardEvent | React.KeyboardEvent): boolean {
  return event.key === "Enter" && event.ctrlKey;
}

function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement || target.isContentEditable;
}

// The summary of a file write names its action and path already ("Modify /w/a.txt"): the diff's own
// line would say the same again.
function summaryNamesPath(summary: string, path: string): boolean {
  return path !== "" && summary.endsWith(` ${path}`);
}

function DetailView({ detail, summary }: { detail: ApprovalDetail; summary: string }) {
  switch (detail.kind) {
    case "command":
      return (
        <>
          <CommandBox command={detail.command} />
          <p className="muted">
            {detail.shell ? `${detail.shell} · ` : ""}cwd {detail.cwd ?? "(workspace)"} · timeout{" "}
            {detail.timeout_s ?? "default"} s{detail.runs_as ? ` · runs as ${detail.runs_as}` : ""}
          </p>
        </>
      );
    case "diff":
      return (
        <>
          {!summaryNamesPath(summary, detail.path) && (
            <p className="muted path-line">
              {detail.new_file ? "New file" : "Modify"}{" "}
              <code>
                <Visible text={detail.path} />
              </code>
            </p>
          )}
          {detail.diff === "" ? (
            <p className="boxed no-change">
              {detail.new_file ? "The new file is empty." : "No change: the file already has this content."}
            </p>
          ) : (
            <DiffView diff={detail.diff} />
          )}
        </>
      );
    case "url":
      return (
        <>
          <pre className="boxed url">
            <Visible text={detail.url} />
          </pre>
          <p className="muted">
            resolves to {detail.resolved_ip ?? "unknown"} · {detail.allowlisted ? "allowlisted" : "not allowlisted"}
          </p>
        </>
      );
    case "generic":
      return (
        <pre className="boxed">
          <Visible text={JSON.stringify(detail.args, null, 2)} keep={"\n"} />
        </pre>
      );
    case "computer":
      return <ComputerPreview detail={detail} />;
    default:
      return null;
  }
}

// The chat a question comes from: questions of every live run reach the user over whichever chat or
// tab is on screen, so the dialog says whose question it is.
export interface QuestionChat {
  // The chat's title; undefined while it is being read, null when it could not be.
  title: string | null | undefined;
  // The chat tab shows this chat under the dialog.
  onScreen: boolean;
}

function ChatLine({ chat }: { chat: QuestionChat }) {
  return (
    <p className="chat-line">
      Chat:{" "}
      {chat.title === undefined ? (
        "…"
      ) : chat.title === null ? (
        "(title not known)"
      ) : (
        <b>{chat.title === "" ? "(untitled)" : <Visible text={chat.title} />}</b>
      )}
      {!chat.onScreen && <span className="chip warn">not the chat on screen</span>}
    </p>
  );
}

export function ApprovalDialog({
  request,
  onAnswer,
  error = null,
  chat = null,
}: {
  request: ApprovalRequest;
  onAnswer: (response: ApprovalResponse) => void;
  // Why the last answer did not go through; the question stays open for another one.
  error?: string | null;
  chat?: QuestionChat | null;
}) {
  const [feedbackMode, setFeedbackMode] = useState(false);
  const [feedback, setFeedback] = useState("");
  const headingId = useId();
  const dialogRef = useRef<HTMLDivElement>(null);
  useFocusTrap(dialogRef);
  const approveOnce = useEffectEvent(() => onAnswer({ response: "approve_once" }));

  // Ctrl+Enter approves from anywhere in the window, except from a text field outside this dialog:
  // there the chord was meant to send a message, and a held chord (auto-repeat) is no answer either.
  useEffect(() => {
    if (feedbackMode) return;
    const onKey = (event: KeyboardEvent) => {
      if (!isCtrlEnter(event) || event.repeat) return;
      const target = event.target;
      if (isTextField(target) && !dialogRef.current?.contains(target as Node)) return;
      event.preventDefault();
      approveOnce();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [feedbackMode]);

  const detail = request.detail;
  // The header and the answers stay in view; what lies between scrolls, however large the preview.
  return (
    <div className="modal-backdrop">
      <div
        ref={dialogRef}
        className={detail.kind === "computer" ? "modal wide" : "modal"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={headingId}
      >
        <div className="modal-header">
          <h2 id={headingId}>
            Approve <code>{request.tool}</code>?
          </h2>
          <span className={`risk risk-${request.risk}`}>{riskLabels[request.risk] ?? request.risk}</span>
        </div>
        <div className="modal-body">
          {chat !== null && <ChatLine chat={chat} />}
          <p className="muted">
            Step {request.step} · requested by <b>{request.model}</b> · {request.reason}
          </p>
          <p className="summary">
            <b>
              <SummaryText text={request.summary} />
            </b>
          </p>
          <DetailView detail={detail} summary={request.summary} />
        </div>
        {error !== null && (
          <p className="banner danger small answer-error" role="alert">
            {error}
          </p>
        )}
        {feedbackMode ? (
          <div className="answers feedback">
            <textarea
              autoFocus
              placeholder="Tell the agent what to do instead…"
              value={feedback}
              onChange={(e) => setFeedback(e.target.value)}
              onKeyDown={(e) => {
                if (!isCtrlEnter(e)) return;
                e.preventDefault();
                if (!e.repeat) onAnswer({ response: "deny", feedback });
              }}
            />
            <div className="buttons">
              <button type="button" onClick={() => setFeedbackMode(false)}>
                Back
              </button>
              <button type="button" className="danger" onClick={() => onAnswer({ response: "deny", feedback })}>
                Deny and send
              </button>
            </div>
          </div>
        ) : (
          <div className="answers buttons">
            <button
              type="button"
              className="primary"
              title="Ctrl+Enter"
              onClick={() => onAnswer({ response: "approve_once" })}
            >
              Approve once
            </button>
            {request.session_grant_allowed && (
              <button type="button" onClick={() => onAnswer({ response: "approve_session" })}>
                Approve for session
              </button>
            )}
            <button type="button" className="danger" onClick={() => onAnswer({ response: "deny", feedback: null })}>
              Deny
            </button>
            <button type="button" onClick={() => setFeedbackMode(true)}>
              Deny and tell the agent…
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
