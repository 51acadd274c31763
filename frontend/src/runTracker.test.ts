import { describe, expect, it, vi } from "vitest";
import { RunTracker, type RunUpdate } from "./runTracker";
import { approvalRequest, decided, liveRun, started, stepStarted } from "./testing/fixtures";
import type { AgentEvent } from "./types";

const watched = (runId: string, sessionId: string, event: AgentEvent) =>
  ({ kind: "run_event", run_id: runId, session_id: sessionId, event }) as const;

describe("RunTracker", () => {
  it("keeps the questions of every live run until they are answered, decided or the run ends", () => {
    const tracker = new RunTracker();
    const changed = vi.fn();
    tracker.watchApprovals(changed);
    const a = tracker.begin("s1");
    const b = tracker.begin("s2");
    a.onEvent(started("ra"));
    b.onEvent(started("rb"));
    a.onEvent({ type: "approval_pending", request: approvalRequest({ id: "qa", call_id: "ca" }) });
    b.onEvent({ type: "approval_pending", request: approvalRequest({ id: "qb", call_id: "cb" }) });
    // Events of the other run do not hide the first run's question.
    b.onEvent({ type: "text_delta", text: "x" });
    expect(tracker.pendingApprovals().map((r) => r.id)).toEqual(["qa", "qb"]);

    tracker.clearPending("qa");
    a.onEvent({ type: "text_delta", text: "y" });
    expect(tracker.pendingApprovals().map((r) => r.id)).toEqual(["qb"]);
    b.onEvent({ type: "run_finished", run_id: "rb", outcome: { kind: "cancelled" } });
    expect(tracker.pendingApprovals()).toEqual([]);
    expect(changed).toHaveBeenCalledTimes(4);
  });

  it("tells the chat of each question while it waits: none once answered, or once its run ended", () => {
    const tracker = new RunTracker();
    const a = tracker.begin("s1");
    a.onEvent(started("ra"));
    a.onEvent({ type: "approval_pending", request: approvalRequest({ id: "qa", call_id: "ca" }) });
    tracker.receive(watched("rb", "s2", started("rb")));
    tracker.receive(
      watched("rb", "s2", { type: "approval_pending", request: approvalRequest({ id: "qb", run_id: "rb" }) }),
    );
    const sessions = () => ["qa", "qb", "qc"].map((id) => tracker.sessionOfQuestion(id));
    expect(sessions()).toEqual(["s1", "s2", null]);
    tracker.clearPending("qa");
    a.onEvent({ type: "approval_pending", request: approvalRequest({ id: "qc", call_id: "cc" }) });
    expect(sessions()).toEqual([null, "s2", "s1"]);
    tracker.receive(watched("rb", "s2", { type: "run_finished", run_id: "rb", outcome: { kind: "completed" } }));
    a.onEvent({ type: "run_finished", run_id: "ra", outcome: { kind: "cancelled" } });
    expect(sessions()).toEqual([null, null, null]);
  });

  it("forgets a send the core refused, and offers only a run that is still going", () => {
    const tracker = new RunTracker();
    const send = tracker.begin("s1");
    send.onEvent(started());
    expect(tracker.liveIn("s1")).toMatchObject({ running: true });
    expect(tracker.preferredSession()).toBe("s1");
    send.onEvent({ type: "approval_pending", request: approvalRequest() });
    send.abandon();
    expect(tracker.pendingApprovals()).toEqual([]);
    const next = tracker.begin("s2");
    next.onEvent(started("r2"));
    next.onEvent({ type: "run_finished", run_id: "r2", outcome: { kind: "completed" } });
    expect(tracker.preferredSession()).toBeNull();
  });

  it("gives each session the fold of its own send, from the press until the run has finished", () => {
    const tracker = new RunTracker();
    const a = tracker.begin("s-a");
    expect(tracker.liveIn("s-a")).toMatchObject({ running: false });
    const b = tracker.begin("s-b");
    a.onEvent(started("ra"));
    b.onEvent(started("rb"));
    a.onEvent({ type: "text_delta", text: "in a" });
    expect(tracker.liveIn("s-a")).toMatchObject({ runId: "ra", streamingText: "in a" });
    expect(tracker.liveIn("s-b")).toMatchObject({ runId: "rb", streamingText: "" });
    a.onEvent({ type: "run_finished", run_id: "ra", outcome: { kind: "completed" } });
    b.abandon();
    expect([tracker.liveIn("s-a"), tracker.liveIn("s-b"), tracker.liveIn("s-c")]).toEqual([null, null, null]);
  });

  it("takes the live runs a watch reports, with their questions, and follows them to their end", () => {
    const tracker = new RunTracker();
    const updates: RunUpdate[] = [];
    tracker.subscribe((update) => updates.push(update));
    const reported = vi.fn();
    tracker.onLiveRuns(reported);
    tracker.receive({
      kind: "live_runs",
      runs: [
        liveRun("r1", "s1", stepStarted(2), { type: "text_delta", text: "Hel" }),
        liveRun("r2", "s2", stepStarted(4), {
          type: "approval_pending",
          request: approvalRequest({ id: "q2", run_id: "r2" }),
        }),
        liveRun("r3", "s3"),
      ],
    });
    expect(reported).toHaveBeenCalledTimes(1);
    expect(tracker.liveIn("s1")).toMatchObject({ runId: "r1", running: true, step: 2, streamingText: "Hel" });
    expect(tracker.pendingApprovals().map((request) => request.id)).toEqual(["q2"]);
    // The question's chat comes first; without questions, the newest run's.
    expect(tracker.preferredSession()).toBe("s2");

    tracker.receive(watched("r1", "s1", { type: "text_delta", text: "lo" }));
    tracker.receive(watched("r2", "s2", decided("call-1", "allow", "fs_write")));
    expect(tracker.liveIn("s1")?.streamingText).toBe("Hello");
    expect(tracker.pendingApprovals()).toEqual([]);
    expect(tracker.preferredSession()).toBe("s3");

    tracker.receive(watched("r1", "s1", { type: "run_finished", run_id: "r1", outcome: { kind: "completed" } }));
    expect(tracker.liveIn("s1")).toBeNull();
    expect(updates.at(-1)).toMatchObject({ sessionId: "s1", ended: true, event: { type: "run_finished" } });
    // A run started elsewhere later is followed too; events of runs not live here change nothing.
    tracker.receive(watched("r1", "s1", { type: "text_delta", text: "late" }));
    tracker.receive(watched("r4", "s4", { type: "run_started", run_id: "r4", session_id: "s4" }));
    expect(tracker.liveIn("s1")).toBeNull();
    expect(tracker.liveIn("s4")).toMatchObject({ runId: "r4", running: true });
  });

  it("folds a run started here from its own channel until a watch that starts again lists it", () => {
    const tracker = new RunTracker();
    const send = tracker.begin("s1");
    send.onEvent(started("r1"));
    tracker.receive(watched("r1", "s1", started("r1")));
    send.onEvent({ type: "text_delta", text: "a" });
    tracker.receive(watched("r1", "s1", { type: "text_delta", text: "a" }));
    expect(tracker.liveIn("s1")?.streamingText).toBe("a");
    // A watch that starts again (the stream came back) reports what the run shows now.
    tracker.receive({
      kind: "live_runs",
      runs: [liveRun("r1", "s1", stepStarted(3), { type: "text_delta", text: "abc" })],
    });
    expect(tracker.liveIn("s1")).toMatchObject({ step: 3, streamingText: "abc" });
    send.onEvent({ type: "text_delta", text: "d" });
    expect(tracker.liveIn("s1")?.streamingText).toBe("abcd");
    // The send's channel went with the stream it was opened on: from the watch that started again the
    // program sends the run's events to this page through the watch.
    tracker.receive(watched("r1", "s1", { type: "text_delta", text: "e" }));
    expect(tracker.liveIn("s1")?.streamingText).toBe("abcde");
  });

  it("ends a run the watch no longer lists, and keeps a send whose run has not started", () => {
    const tracker = new RunTracker();
    const updates: RunUpdate[] = [];
    tracker.subscribe((update) => updates.push(update));
    const gone = tracker.begin("s1");
    gone.onEvent(started("r1"));
    gone.onEvent({ type: "approval_pending", request: approvalRequest() });
    tracker.begin("s2");
    tracker.receive({ kind: "live_runs", runs: [] });
    expect(tracker.liveIn("s1")).toBeNull();
    expect(tracker.pendingApprovals()).toEqual([]);
    expect(updates.at(-1)).toMatchObject({ sessionId: "s1", ended: true, event: null, state: { running: false } });
    expect(tracker.liveIn("s2")).toMatchObject({ running: false, runId: null });
  });

  it("remembers the session the chat view showed", () => {
    const tracker = new RunTracker();
    expect(tracker.lastShown()).toBeUndefined();
    tracker.remember(null);
    expect(tracker.lastShown()).toBeNull();
    tracker.remember("s1");
    expect(tracker.lastShown()).toBe("s1");
  });
});
