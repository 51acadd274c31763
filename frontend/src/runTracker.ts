// Keeps the fold of every run started from the chat view for as long as the run goes on, outside
// the view: the chat tab is unmounted while another tab is open, yet its run may ask for an approval
// then, and that question must still reach the user. The shell shows the approval dialog from here
// on every tab, and a chat view mounted again picks up a run that is still going. Each fold belongs
// to the session its message went to; the chat view shows only the fold of the session it shows.
import { emptyRunState, reduceRunEvent, type RunViewState } from "./runState";
import type { AgentEvent, ApprovalRequest } from "./types";

export interface RunUpdate {
  state: RunViewState;
  // The event just folded, or null when the state changed without one (an answered approval).
  event: AgentEvent | null;
  sessionId: string;
}

interface Fold {
  state: RunViewState;
  sessionId: string;
}

export class RunTracker {
  private nextSend = 1;
  // The folds of sends whose run has not finished yet.
  private readonly live = new Map<number, Fold>();
  private latest: Fold | null = null;
  private readonly listeners = new Set<(update: RunUpdate) => void>();
  private approvals: ApprovalRequest[] = [];
  private readonly watchers = new Set<() => void>();

  // Starts the fold of one send; the returned handler takes the run's events in channel order.
  begin(sessionId: string): { onEvent: (event: AgentEvent) => void; abandon: () => void } {
    const id = this.nextSend++;
    const fold: Fold = { state: emptyRunState(), sessionId };
    this.live.set(id, fold);
    return {
      onEvent: (event) => {
        fold.state = reduceRunEvent(fold.state, event);
        if (event.type === "run_finished") this.live.delete(id);
        this.publish(fold, event);
      },
      abandon: () => {
        this.live.delete(id);
        this.refreshApprovals();
      },
    };
  }

  // The state last published, when its run is still going.
  runningFold(): { state: RunViewState; sessionId: string } | null {
    return this.latest && this.latest.state.running ? { ...this.latest } : null;
  }

  // The fold of a send to this session that has not finished (its run may not have started yet).
  liveIn(sessionId: string): RunViewState | null {
    for (const fold of this.live.values()) if (fold.sessionId === sessionId) return fold.state;
    return null;
  }

  // Questions of every live run that wait for the user, oldest run first.
  pendingApprovals(): ApprovalRequest[] {
    return this.approvals;
  }

  // After the core took the answer: the question is closed without waiting for the run's decision,
  // in the fold itself, so that no later event of the run brings the answered question back.
  clearPending(requestId: string): void {
    for (const fold of this.live.values()) {
      if (fold.state.pendingApproval?.id === requestId) {
        fold.state = { ...fold.state, pendingApproval: null };
        this.publish(fold, null);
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

  private publish(fold: Fold, event: AgentEvent | null): void {
    this.latest = fold;
    this.refreshApprovals();
    const update = { state: fold.state, event, sessionId: fold.sessionId };
    for (const listener of [...this.listeners]) listener(update);
  }

  private refreshApprovals(): void {
    const pending = [...this.live.values()].flatMap((fold) =>
      fold.state.pendingApproval ? [fold.state.pendingApproval] : [],
    );
    const same =
      pending.length === this.approvals.length && pending.every((request, i) => request === this.approvals[i]);
    if (same) return;
    this.approvals = pending;
    for (const watcher of [...this.watchers]) watcher();
  }
}
