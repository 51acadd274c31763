// The chat an approval question comes from. The shell shows the questions of every live run over
// whichever tab and chat is on screen, so the dialog names the chat each belongs to: the run tracker
// tells the session of the run that asks, and the session list its title.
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
  // Read as the shell renders each change of the pending questions, from the folds they are read from.
  const sessionId = request === null ? null : tracker.sessionOfQuestion(request.id);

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
