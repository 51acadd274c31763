// The chat an approval question comes from. The shell shows the questions of every live run over
// whichever tab and chat is on screen, so the dialog names the chat each belongs to: the run tracker
// tells the session of each fold as it publishes it, and the session list its title.
import { useEffect, useState } from "react";
import { commands } from "../commands";
import type { RunTracker } from "../runTracker";
import type { ApprovalRequest } from "../types";

export interface ChatOfQuestion {
  sessionId: string;
  // Undefined while the session list is read; null when it could not be read or does not hold the
  // session.
  title: string | null | undefined;
}

export function useQuestionChat(tracker: RunTracker, request: ApprovalRequest | null): ChatOfQuestion | null {
  // The session of every question seen waiting, by the question's id.
  const [sessionOf, setSessionOf] = useState<ReadonlyMap<string, string>>(() => new Map());
  useEffect(
    () =>
      tracker.subscribe(({ state, sessionId }) => {
        const asked = state.pendingApproval;
        if (asked === null) return;
        setSessionOf((known) => (known.get(asked.id) === sessionId ? known : new Map(known).set(asked.id, sessionId)));
      }),
    [tracker],
  );
  const sessionId = request === null ? null : (sessionOf.get(request.id) ?? null);

  const [found, setFound] = useState<{ sessionId: string; title: string | null } | null>(null);
  useEffect(() => {
    if (sessionId === null) return;
    let current = true;
    commands.listSessions().then(
      (sessions) => {
        const title = sessions.find((session) => session.id === sessionId)?.title ?? null;
        if (current) setFound({ sessionId, title });
      },
      () => {
        if (current) setFound({ sessionId, title: null });
      },
    );
    return () => {
      current = false;
    };
  }, [sessionId]);

  if (sessionId === null) return null;
  return { sessionId, title: found?.sessionId === sessionId ? found.title : undefined };
}
