// Keeps the fold of every live run for as long as the run goes on, outside the chat view: the chat
// tab is unmounted while another tab is open, yet its run may ask for an approval then, and that
// question must still reach the user. The shell shows the approval dialog from here on every tab, and
// a chat view mounted again picks up the runs of the session it shows.
//
// A run is folded from one of two sources: the channel of the send that started it from this page, or
// the run watch, which tells a page every live run when it starts watching and then every event of
// every run that the page does not hear on a send's channel, so that a run started before a reload (or
// in another tab) is shown like one started here. The program sends each event to a page once, on one
// of the two. A watch that starts again (the page's event stream dropped and came back) lists every
// live run; from then on the watch is the source of each, since the channel of a send went with the
// stream it was opened on. Each fold belongs to the session its run works in.
import { emptyRunState, reduceRunEvent, type RunViewState } from "./runState";
import type { AgentEvent, ApprovalRequest, RunWatchMessage } from "./types";

export interface RunUpdate {
  state: RunViewState;
  // The event just folded, or null when the state changed without one (an answered approval, or the
  // state the run watch reported).
  event: AgentEvent | null;
  sessionId: string;
  // The run is over: its run_finished arrived, or the run watch no longer lists it (its end passed
  // while the page had no event stream).
  ended: boolean;
}

interface Fold {
  state: RunViewState;
  sessionId: string;
  // Folded from the send's own channel rather than from the run watch.
  own: boolean;
}

export class RunTracker {
  // The folds of runs that have not finished, in the order they began; a send's fold also before its
  // run has started.
  private readonly live = new Set<Fold>();
  private readonly listeners = new Set<(update: RunUpdate) => void>();
  private approvals: ApprovalRequest[] = [];
  private readonly watchers = new Set<() => void>();
  private readonly liveRunListeners = new Set<() => void>();
  // The session the chat view showed last (null for a new chat); undefined until it showed one.
  private shown: string | null | undefined = undefined;

  // Starts the fold of one send; the returned handler takes the run's events in channel order.
  begin(sessionId: string): { onEvent: (event: AgentEvent) => void; abandon: () => void } {
    const fold: Fold = { state: emptyRunState(), sessionId, own: true };
    this.live.add(fold);
    return {
      onEvent: (event) => {
        // A watch that began between the launch and the run's start may have reported the run already.
        if (event.type === "run_started") {
          const watched = this.foldOf(event.run_id);
          if (watched && !watched.own) this.live.delete(watched);
        }
        this.fold(fold, event);
      },
      abandon: () => {
        this.live.delete(fold);
        this.refreshApprovals();
      },
    };
  }

  // A message of the run watch.
  receive(message: RunWatchMessage): void {
    if (message.kind === "run_event") {
      const fold = this.foldOf(message.run_id);
      if (fold?.own) return;
      if (fold) {
        this.fold(fold, message.event);
      } else if (message.event.type === "run_started") {
        const started: Fold = { state: emptyRunState(), sessionId: message.session_id, own: false };
        this.live.add(started);
        this.fold(started, message.event);
      }
      // Other events of a run not live here belong to one whose end this page has seen already.
      return;
    }
    const listed = new Set<string>();
    for (const run of message.runs) {
      listed.add(run.run_id);
      const state = run.events.reduce(reduceRunEvent, emptyRunState());
      const fold = this.foldOf(run.run_id);
      if (fold) {
        // What the run shows now; the messages it finished stay shown until the session is read again.
        fold.state = { ...state, messages: fold.state.messages };
        fold.own = false;
        this.publish(fold, null, false);
      } else {
        const watched: Fold = { state, sessionId: run.session_id, own: false };
        this.live.add(watched);
        this.publish(watched, null, false);
      }
    }
    for (const fold of [...this.live]) {
      const runId = fold.state.runId;
      if (runId === null || listed.has(runId) || !fold.state.running) continue;
      fold.state = { ...fold.state, running: false, pendingApproval: null, paused: null };
      this.live.delete(fold);
      this.publish(fold, null, true);
    }
    for (const listener of [...this.liveRunListeners]) listener();
  }

  // The fold of a run of this session that has not finished (a send's, also before its run started).
  liveIn(sessionId: string): RunViewState | null {
    for (const fold of this.live) if (fold.sessionId === sessionId) return fold.state;
    return null;
  }

  // The session to show when the user has chosen none: that of the oldest run waiting for an answer,
  // else of the newest live run; null without live runs.
  preferredSession(): string | null {
    const folds = [...this.live];
    const asking = folds.find((fold) => fold.state.pendingApproval !== null);
    return (asking ?? folds.at(-1))?.sessionId ?? null;
  }

  // The session the chat view showed last, kept across its unmounting; undefined before it showed one.
  lastShown(): string | null | undefined {
    return this.shown;
  }

  remember(sessionId: string | null): void {
    this.shown = sessionId;
  }

  // The session of the live run whose question `requestId` waits for the user; null when none does. A
  // question of pendingApprovals() always has one: both are read from the same live folds.
  sessionOfQuestion(requestId: string): string | null {
    for (const fold of this.live) if (fold.state.pendingApproval?.id === requestId) return fold.sessionId;
    return null;
  }

  // Questions of every live run that wait for the user, oldest run first.
  pendingApprovals(): ApprovalRequest[] {
    return this.approvals;
  }

  // After the core took the answer: the question is closed without waiting for the run's decision,
  // in the fold itself, so that no later event of the run brings the answered question back.
  clearPending(requestId: string): void {
    for (const fold of this.live) {
      if (fold.state.pendingApproval?.id === requestId) {
        fold.state = { ...fold.state, pendingApproval: null };
        this.publish(fold, null, false);
      }
    }
  }

  subscribe(listener: (update: RunUpdate) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  // Called whenever the list of pending approvals changes.
  watchApprovals(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => {
      this.watchers.delete(watcher);
    };
  }

  // Called each time the run watch has reported the live runs.
  onLiveRuns(listener: () => void): () => void {
    this.liveRunListeners.add(listener);
    return () => {
      this.liveRunListeners.delete(listener);
    };
  }

  private foldOf(runId: string): Fold | null {
    for (const fold of this.live) if (fold.state.runId === runId) return fold;
    return null;
  }

  private fold(fold: Fold, event: AgentEvent): void {
    fold.state = reduceRunEvent(fold.state, event);
    const ended = event.type === "run_finished";
    if (ended) this.live.delete(fold);
    this.publish(fold, event, ended);
  }

  private publish(fold: Fold, event: AgentEvent | null, ended: boolean): void {
    this.refreshApprovals();
    const update = { state: fold.state, event, sessionId: fold.sessionId, ended };
    for (const listener of [...this.listeners]) listener(update);
  }

  private refreshApprovals(): void {
    const pending = [...this.live].flatMap((fold) => (fold.state.pendingApproval ? [fold.state.pendingApproval] : []));
    const same =
      pending.length === this.approvals.length && pending.every((request, i) => request === this.approvals[i]);
    if (same) return;
    this.approvals = pending;
    for (const watcher of [...this.watchers]) watcher();
  }
}
