import { describe, expect, it, vi } from "vitest";
import { RunTracker } from "./runTracker";
import { approvalRequest, started } from "./testing/fixtures";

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

  it("forgets a send the core refused, and offers only a run that is still going", () => {
    const tracker = new RunTracker();
    const send = tracker.begin("s1");
    send.onEvent(started());
    expect(tracker.runningFold()).toMatchObject({ sessionId: "s1", state: { running: true } });
    send.onEvent({ type: "approval_pending", request: approvalRequest() });
    send.abandon();
    expect(tracker.pendingApprovals()).toEqual([]);
    const next = tracker.begin("s2");
    next.onEvent(started("r2"));
    next.onEvent({ type: "run_finished", run_id: "r2", outcome: { kind: "completed" } });
    expect(tracker.runningFold()).toBeNull();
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
});
