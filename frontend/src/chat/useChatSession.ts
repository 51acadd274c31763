// The state of the chat tab: the list of sessions, the session shown with its stored messages, its
// usage and the fold of its run, and the one failure shown above the messages. Every answer of a
// command and every run event is compared against the session shown when it arrives: one for a
// session the user has left changes nothing on screen, its failure included.
import { useCallback, useEffect, useEffectEvent, useMemo, useRef, useState } from "react";
import { commands } from "../commands";
import { channelsRefused, onReopen, onStreamRefused } from "../host";
import { maxMessagePage } from "../generated/records";
import { readWithoutPictures } from "../messages/leftOutPictures";
import type { InView } from "../messages/listLayout";
import { isPageCopy, pageCopyId } from "../messages/MessageList";
import { nothing } from "../recordCheck";
import { emptyRunState } from "../runState";
import type { RunTracker } from "../runTracker";
import { useListen } from "../shell/useListen";
import type { ChainEntry, ImageInput, Message, ModelListing, SessionSummary, UsageSummary } from "../types";
import { sessionTitle } from "./chatHelpers";
import {
  bounded,
  type HistoryWindow,
  NO_HISTORY,
  placeToAsk,
  shownMessages,
  withNewer,
  withOlder,
  withTail,
} from "./historyWindow";

// What the composer hands over with one press of "Send".
export interface Draft {
  text: string;
  images: ImageInput[];
}

// How a draft leaves the composer: `taken` once it is on its way, `returned` when it did not get there.
export interface DraftHandover {
  taken: () => void;
  returned: () => void;
}

// Failures of commands, as the banner shows them: what could not be done, then the core's text.
const failed = (what: string) => (error: unknown) => `${what}: ${String(error)}`;
const LIST_FAILED = failed("The chats could not be listed");
const MODELS_FAILED = failed("The model list could not be loaded");
const LOAD_FAILED = failed("The chat could not be loaded");
const USAGE_FAILED = failed("The chat's usage could not be loaded");
const DELETE_FAILED = failed("The chat could not be deleted");
const STOP_FAILED = failed("The run could not be stopped");
const NOT_SENT = "The message was not sent.";

// A chat is read from its end: first its last messages, which the reader sees first, then older ones a
// page at a time as the reader scrolls up, so that a chat of any length opens at once. The first page
// is small; the others are as large as the core makes a page. At a run's end the chat's last page is
// read again: what the run stored goes where the store put it, also where other messages were added
// after the run's earlier ones. Pages come without their pictures' data: a picture is read with its
// message when the list draws it (leftOutPictures.ts).
const TAIL_PAGE = 50;

export function useChatSession(tracker: RunTracker) {
  // The tab shows again what it showed when it was left; opened for the first time, the session of a
  // run that waits for an answer, or else of the newest live run.
  const [initial] = useState(() => {
    const last = tracker.lastShown();
    return last !== undefined ? last : tracker.preferredSession();
  });
  const [sessions, setSessions] = useState<SessionSummary[]>([]);
  const [listings, setListings] = useState<ModelListing[]>([]);
  // The session shown. The ref is what callbacks of commands and runs compare against.
  const [selectedId, setSelectedId] = useState(initial);
  const selectedRef = useRef(selectedId);
  // Whether a session (or a new chat) was chosen; until then, a page that has just loaded shows the
  // session of a live run as soon as the run watch reports one.
  const chosenRef = useRef(initial !== null || tracker.lastShown() !== undefined);
  const [history, setHistory] = useState<HistoryWindow>(NO_HISTORY);
  // The window as last changed: what the callbacks of commands, runs and the list read of it, also
  // before the page has drawn the change. Every change goes through changeHistory.
  const historyRef = useRef(history);
  const changeHistory = useCallback((change: (held: HistoryWindow) => HistoryWindow) => {
    historyRef.current = change(historyRef.current);
    setHistory(historyRef.current);
  }, []);
  // The message before which an older page, and after which a newer one, is being read (or failed to be).
  const readingOlder = useRef<string | null>(null);
  const readingNewer = useRef<string | null>(null);
  // The messages in view, as the list last said: the window keeps them and those around them.
  const seen = useRef<InView | null>(null);
  // Where the store has the first message of a run that the window does not hold: the id of the message
  // before it (null for one not stored), asked once.
  const [storedBefore, setStoredBefore] = useState<ReadonlyMap<string, string | null>>(() => new Map());
  const askedBefore = useRef(new Set<string>());
  const [run, setRun] = useState(() => (initial !== null ? tracker.liveIn(initial) : null) ?? emptyRunState());
  const [usage, setUsage] = useState<UsageSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  // What became of the chat that was shown: that it was deleted, here or on another page.
  const [notice, setNotice] = useState<string | null>(null);
  // The sessions as last listed, for the title of one that is gone.
  const sessionsRef = useRef<SessionSummary[]>([]);
  // Set while a send creates its session; afterwards the tracker's fold of the send says it is busy.
  const [creating, setCreating] = useState(false);
  const creatingRef = useRef(false);

  const whileShown = useCallback(
    <T>(sessionId: string, apply: (value: T) => void) =>
      (value: T) => {
        if (selectedRef.current === sessionId) apply(value);
      },
    [],
  );
  // Shows a failure of the session's command while that session is shown.
  const failedWhileShown = useCallback(
    (sessionId: string, describe: (error: unknown) => string) =>
      whileShown(sessionId, (error: unknown) => setError(describe(error))),
    [whileShown],
  );

  // Reads a message of the chat shown whole, its pictures' data with it, by its id: as the page of one
  // message right after the one before it in the window, or right before the one after it (the window's
  // first has none before it; a message a run stored between them since is not the one asked for). One
  // read at a time per message.
  const readingWhole = useRef(new Map<string, Promise<Message | null>>());
  const readWhole = useCallback((messageId: string): Promise<Message | null> => {
    const id = selectedRef.current;
    const held = historyRef.current.messages;
    const at = held.findIndex((message) => message.id === messageId);
    if (id === null || at < 0) return Promise.resolve(null);
    const reading = readingWhole.current.get(messageId);
    if (reading) return reading;
    const around = [
      ...(at > 0 ? [{ afterId: held[at - 1].id, limit: 1 }] : []),
      { beforeId: at + 1 < held.length ? held[at + 1].id : null, limit: 1 },
    ];
    const read = async () => {
      for (const page of around) {
        const found = (await commands.loadSession(id, page)).find((message) => message.id === messageId);
        if (found) return found;
      }
      return null;
    };
    const whole = read().finally(() => readingWhole.current.delete(messageId));
    readingWhole.current.set(messageId, whole);
    return whole;
  }, []);
  // A page of the chat's messages, without their pictures' data.
  const readPage = useCallback(
    (id: string, page: ({ beforeId: string | null } | { afterId: string }) & { limit: number }) =>
      commands.loadSession(id, { ...page, pictures: false }).then((messages) => {
        readWithoutPictures(messages, readWhole);
        return messages;
      }),
    [readWhole],
  );

  // Reads the last `limit` messages of the session shown and puts them in place of those they cover.
  // Resolves once they are in place; `failed` turns a failure into what the page shows of it.
  const readTail = useCallback(
    (id: string, limit: number, failed: (error: unknown) => void) =>
      readPage(id, { beforeId: null, limit }).then(
        whileShown(id, (tail: Message[]) =>
          changeHistory((held) => bounded(withTail(held, tail), seen.current, "front")),
        ),
        failed,
      ),
    [whileShown, changeHistory, readPage],
  );

  // Reads the last messages and the usage of the session shown.
  const load = useCallback(
    (id: string) => {
      commands.usageSummary(id, null, null).then(whileShown(id, setUsage), failedWhileShown(id, USAGE_FAILED));
      return readTail(id, TAIL_PAGE, failedWhileShown(id, LOAD_FAILED));
    },
    [whileShown, failedWhileShown, readTail],
  );

  // Reads the page of messages before the first one held (older) or after the last (newer), when there
  // may be some; each page once while it is on its way: one that could not be read is read again when
  // the chat is opened again. The window lets go of messages on the other side to stay within its
  // bounds, so a page read and let go is read again as the reader comes back to it.
  const loadPage = useCallback(
    (side: "older" | "newer") => {
      const id = selectedRef.current;
      const held = historyRef.current;
      const older = side === "older";
      const edge = older ? held.messages[0]?.id : held.messages.at(-1)?.id;
      const reading = older ? readingOlder : readingNewer;
      if (id === null || (older ? held.atStart : held.atEnd) || edge === undefined || reading.current === edge) return;
      reading.current = edge;
      const page = older ? { beforeId: edge, limit: maxMessagePage } : { afterId: edge, limit: maxMessagePage };
      readPage(id, page).then(
        whileShown(id, (messages: Message[]) => {
          if (reading.current === edge) reading.current = null;
          changeHistory((now) =>
            older
              ? bounded(withOlder(now, edge, messages), seen.current, "end")
              : bounded(withNewer(now, edge, messages), seen.current, "front"),
          );
        }),
        failedWhileShown(id, LOAD_FAILED),
      );
    },
    [whileShown, failedWhileShown, changeHistory, readPage],
  );
  const loadOlder = useCallback(() => loadPage("older"), [loadPage]);
  const loadNewer = useCallback(() => loadPage("newer"), [loadPage]);

  // The chat's last messages in place of a window that does not reach them: the reader asked for the
  // newest. Resolves once they are in place.
  const loadNewest = useCallback(() => {
    const id = selectedRef.current;
    if (id === null || historyRef.current.atEnd) return Promise.resolve();
    return readTail(id, TAIL_PAGE, failedWhileShown(id, LOAD_FAILED));
  }, [readTail, failedWhileShown]);

  const onView = useCallback((inView: InView) => {
    seen.current = inView;
  }, []);

  // The number of list reads sent, and how many had been sent when the session shown was chosen: a list
  // read after that which does not hold it says that the session is gone.
  const listReads = useRef(0);
  const shownAfterRead = useRef(0);

  // Shows a session (or none, for a new chat): its stored messages, its usage and, while a send to it
  // is going on, that run. Nothing of the session shown before stays on screen.
  const show = useCallback(
    (id: string | null) => {
      chosenRef.current = true;
      tracker.remember(id);
      selectedRef.current = id;
      shownAfterRead.current = listReads.current;
      setSelectedId(id);
      readingOlder.current = null;
      readingNewer.current = null;
      seen.current = null;
      askedBefore.current.clear();
      setStoredBefore(new Map());
      changeHistory(() => NO_HISTORY);
      setUsage(null);
      setError(null);
      setNotice(null);
      setRun((id !== null ? tracker.liveIn(id) : null) ?? emptyRunState());
      return id === null ? Promise.resolve() : load(id);
    },
    [tracker, load, changeHistory],
  );

  // The chat shown was deleted: it leaves the screen with its messages, and the screen says so.
  const showDeleted = useCallback(
    (id: string) => {
      const title = sessionsRef.current.find((session) => session.id === id)?.title;
      void show(null);
      setNotice(title !== undefined ? `The chat "${title}" was deleted.` : "The chat was deleted.");
    },
    [show],
  );

  // The list as the latest read of it answered; an answer that a later read overtook is dropped. Other
  // pages make and delete chats too: a session shown here that another page deleted leaves the screen
  // as one deleted here does.
  const reloadSessions = useCallback(() => {
    const read = ++listReads.current;
    return commands.listSessions().then(
      (listed) => {
        if (read !== listReads.current) return;
        const shown = selectedRef.current;
        if (shown !== null && read > shownAfterRead.current && !listed.some((session) => session.id === shown))
          showDeleted(shown);
        sessionsRef.current = listed;
        setSessions(listed);
      },
      (reason: unknown) => {
        if (read === listReads.current) setError(LIST_FAILED(reason));
      },
    );
  }, [showDeleted]);

  useEffect(() => {
    void reloadSessions();
    commands.listModels().then(setListings, (reason: unknown) => setError(MODELS_FAILED(reason)));
    if (initial !== null) {
      tracker.remember(initial);
      void load(initial);
    }
  }, [reloadSessions, load, initial, tracker]);

  // Chats that other pages make or delete; and those of a time without an event stream, whose events
  // never came.
  useListen("sessions-changed", nothing, () => void reloadSessions());
  useEffect(() => onReopen(() => void reloadSessions()), [reloadSessions]);

  // A page that has just loaded, with nothing chosen yet, shows the session of a live run once the run
  // watch has reported the runs: the question a run waits on comes with its chat.
  const showLiveRun = useEffectEvent(() => {
    if (chosenRef.current) return;
    const preferred = tracker.preferredSession();
    if (preferred !== null) void show(preferred);
  });
  useEffect(() => tracker.onLiveRuns(showLiveRun), [tracker]);

  // Every event of every live run. Only the runs of the session shown reach the screen: the view
  // shows the fold, refreshes usage and, at the end, reloads the session.
  useEffect(
    () =>
      tracker.subscribe(({ state, event, sessionId, ended }) => {
        if (sessionId !== selectedRef.current) return;
        setRun(state);
        if (event?.type === "usage" || ended) {
          commands
            .usageSummary(sessionId, state.runId, state.lastMessageId)
            .then(whileShown(sessionId, setUsage), failedWhileShown(sessionId, USAGE_FAILED));
        }
        // A window that does not hold the chat's end has nothing there to put in place.
        if (ended && historyRef.current.atEnd)
          void readTail(sessionId, maxMessagePage, failedWhileShown(sessionId, LOAD_FAILED));
      }),
    [tracker, whileShown, failedWhileShown, readTail],
  );

  // The refusal of an event stream that holds now, which the shell shows above every tab.
  const refusal = useRef<string | null>(null);
  useEffect(
    () =>
      onStreamRefused((text) => {
        refusal.current = text;
      }),
    [],
  );
  const sendFailure = (reason: unknown) => (reason === refusal.current ? NOT_SENT : String(reason));

  // One message per press, and one run per session at a time: while a send to the session shown has
  // not finished (or its session is being created), a press sends nothing.
  const busy = run.running || creating || (selectedId !== null && tracker.liveIn(selectedId) !== null);

  // Sends the draft to the session shown, creating the session first when none is. `taken` is called
  // once the draft leaves the composer, and `returned` when the core did not take it after all (the
  // program is gone, or refused it): a draft is never lost to a failed send, and a message the core
  // does not hold is not shown as sent. When the session cannot be created the draft never leaves,
  // and no session is created for a message that could not go out (the page has no event stream).
  // A failure shows as its text, the core's refusal as it came; one because the page has no event
  // stream (the program cannot be reached, or the page is one too many) says only that the message was
  // not sent, the same whether the chat was new or not: the shell says why above every tab.
  const send = async (draft: Draft, model: ChainEntry | null, { taken, returned }: DraftHandover) => {
    let sessionId = selectedRef.current;
    if (run.running || creatingRef.current) return;
    if (sessionId !== null && tracker.liveIn(sessionId) !== null) return;
    setError(null);
    setNotice(null);
    // What the chat showed of its last run stays if the message does not go: a run's answer cut off
    // when the program stopped is all the user has of it.
    let shownRun = run;
    if (sessionId === null) {
      creatingRef.current = true;
      setCreating(true);
      try {
        const refused = await channelsRefused();
        if (refused !== null) throw refused;
        const created = await commands.createSession(sessionTitle(draft.text));
        sessionId = created.id;
        await show(created.id);
        await reloadSessions();
        shownRun = emptyRunState();
      } catch (reason) {
        setError(sendFailure(reason));
        return;
      } finally {
        creatingRef.current = false;
        setCreating(false);
      }
    }
    // The message goes at the chat's end, which the window may have let go of while the reader read up.
    if (!historyRef.current.atEnd) await loadNewest();
    taken();
    const optimistic: Message = {
      id: pageCopyId(Date.now()),
      role: "user",
      parts: [{ type: "text", text: draft.text }],
    };
    changeHistory((held) => ({ ...held, messages: [...held.messages, optimistic] }));
    const fold = tracker.begin(sessionId);
    const cleared = emptyRunState();
    setRun(cleared);
    try {
      await commands.sendMessage(sessionId, draft.text, draft.images, model, fold.onEvent);
    } catch (reason) {
      fold.abandon();
      returned();
      if (selectedRef.current !== sessionId) return;
      setError(sendFailure(reason));
      setRun((now) => (now === cleared ? shownRun : now));
      // What the core holds shows again: without the message, unless it was stored before the failure.
      // A reload that fails too leaves the send's failure on screen, the one that matters.
      changeHistory((held) => ({ ...held, messages: held.messages.filter((message) => message !== optimistic) }));
      void readTail(sessionId, TAIL_PAGE, () => undefined);
    }
  };

  const remove = (session: SessionSummary) =>
    commands.deleteSession(session.id).then(
      () => {
        if (selectedRef.current === session.id) showDeleted(session.id);
        return reloadSessions();
      },
      (reason: unknown) => setError(DELETE_FAILED(reason)),
    );

  const stop = () => {
    const { runId } = run;
    const sessionId = selectedRef.current;
    if (!runId) return;
    commands.stopRun(runId).catch((reason: unknown) => {
      if (selectedRef.current === sessionId) setError(STOP_FAILED(reason));
    });
  };

  // Made again only when the held messages or the run's finished ones change, not for every fragment of
  // a streamed answer: a long chat holds many.
  const runMessages = run.messages;
  const before = useCallback((id: string) => storedBefore.get(id), [storedBefore]);
  const messages = useMemo(
    () => shownMessages(history, runMessages, isPageCopy, before),
    [history, runMessages, before],
  );
  // A run's message that follows none the window holds goes where the store has it: the message before
  // it is read once.
  const toAsk = useMemo(() => placeToAsk(history, runMessages, isPageCopy, before), [history, runMessages, before]);
  useEffect(() => {
    const id = selectedRef.current;
    if (toAsk === null || id === null || askedBefore.current.has(toAsk)) return;
    askedBefore.current.add(toAsk);
    commands.loadSession(id, { beforeId: toAsk, limit: 1 }).then(
      whileShown(id, (page: Message[]) => setStoredBefore((known) => new Map(known).set(toAsk, page[0]?.id ?? null))),
      failedWhileShown(id, LOAD_FAILED),
    );
  }, [toAsk, whileShown, failedWhileShown]);

  return {
    sessions,
    listings,
    selectedId,
    messages,
    atStart: history.atStart,
    atEnd: history.atEnd,
    loadOlder,
    loadNewer,
    loadNewest,
    onView,
    run,
    usage,
    error,
    notice,
    busy,
    show,
    send,
    remove,
    stop,
    // A failure the views met themselves (an attachment that could not be read).
    showError: setError,
  };
}
