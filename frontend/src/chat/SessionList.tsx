// The chats to start, switch to or delete. In narrow windows the list is hidden and, once opened
// from the header, laid over the chat until one is chosen or it is closed: while it is open it holds
// the keyboard focus (the emergency stop stays reachable), and Escape closes it.
import { useRef } from "react";
import { useFocusTrap } from "../approval/focusTrap";
import type { SessionSummary } from "../types";

export function SessionList({
  id,
  sessions,
  selectedId,
  open,
  onClose,
  onShow,
  onDelete,
}: {
  id: string;
  sessions: readonly SessionSummary[];
  selectedId: string | null;
  open: boolean;
  onClose: () => void;
  // Shows a session, or none for a new chat.
  onShow: (sessionId: string | null) => void;
  // Called once the user has confirmed the deletion.
  onDelete: (session: SessionSummary) => void;
}) {
  const drawer = useRef<HTMLElement>(null);
  useFocusTrap(drawer, { active: open, focusFirst: true, onEscape: onClose });
  return (
    <>
      {open && <div className="sessions-scrim" onClick={onClose} />}
      <nav id={id} ref={drawer} className={open ? "sessions open" : "sessions"} aria-label="Sessions">
        <button type="button" className="primary" onClick={() => onShow(null)}>
          + New chat
        </button>
        <ul>
          {sessions.map((session) => (
            <li key={session.id} className={session.id === selectedId ? "active" : undefined}>
              <button type="button" className="link" onClick={() => onShow(session.id)}>
                {session.title}
              </button>
              <button
                type="button"
                className="small"
                aria-label="Delete session"
                onClick={() => {
                  if (window.confirm(`Delete "${session.title}"?`)) onDelete(session);
                }}
              >
                ✕
              </button>
            </li>
          ))}
        </ul>
      </nav>
    </>
  );
}
