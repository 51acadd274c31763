import { describe, expect, it } from "vitest";
import { emptyRunState, reduceRunEvent, trimToolImages, type RunViewState, type ToolEntry } from "./runState";
import {
  approvalRequest,
  assistantMessage,
  decided,
  image,
  providerError,
  started,
  toolRequested,
  toolResult,
  usageEvent,
} from "./testing/fixtures";
import type { AgentEvent, ApprovalPolicy, BudgetStatus } from "./types";

function fold(events: AgentEvent[], from: RunViewState = emptyRunState()): RunViewState {
  return events.reduce(reduceRunEvent, from);
}

function imagesEvent(callId: string, count: number, tag: string): AgentEvent {
  return {
    type: "tool_images",
    step: 1,
    call_id: callId,
    tool: "computer",
    images: Array.from({ length: count }, (_, i) => image(`${tag}${i}`)),
  };
}

const tags = (entry: ToolEntry) => entry.images?.map((part) => part.data_b64);

describe("reduceRunEvent", () => {
  it("run_started resets everything left by an earlier run", () => {
    const finished = fold([
      started("old"),
      providerError("slow", "rate_limited"),
      toolRequested("c1"),
      { type: "run_finished", run_id: "old", outcome: { kind: "cancelled" } },
    ]);
    const next = reduceRunEvent(finished, started("new"));
    expect(next).toEqual({ ...emptyRunState(), runId: "new", running: true });
  });

  it("text deltas build the streamed answer until an assistant message takes it", () => {
    const streaming = fold([started(), { type: "text_delta", text: "Hel" }, { type: "text_delta", text: "lo" }]);
    expect(streaming.streamingText).toBe("Hello");
    const done = reduceRunEvent(streaming, { type: "message_done", message: assistantMessage("m1", "Hello") });
    expect(done.streamingText).toBe("");
    expect(done.messages.map((m) => m.id)).toEqual(["m1"]);
  });

  it("a tool message keeps the streamed text", () => {
    const state = fold([
      started(),
      { type: "text_delta", text: "partial" },
      { type: "message_done", message: { id: "t1", role: "tool", parts: [] } },
    ]);
    expect(state.streamingText).toBe("partial");
  });

  it.each<[string, AgentEvent]>([
    ["step_started", { type: "step_started", step: 2, provider: "openai", model: "m", fallback_reason: null }],
    ["stream_reset", { type: "stream_reset", reason: "retry" }],
  ])("%s empties the streamed text and reasoning", (_name, event) => {
    const state = fold([started(), { type: "text_delta", text: "a" }, { type: "reasoning_delta", text: "b" }, event]);
    expect([state.streamingText, state.reasoning]).toEqual(["", ""]);
  });

  it("step_started names the model and a null fallback reason clears the last switch", () => {
    const state = fold([
      started(),
      { type: "model_switched", from: null, to: "openai:m", reason: "rate limited" },
      { type: "step_started", step: 3, provider: "anthropic", model: "claude-x", fallback_reason: null },
    ]);
    expect(state).toMatchObject({ step: 3, model: "anthropic:claude-x", fallbackReason: null });
  });

  it("provider errors are kept as lines, oldest first", () => {
    const error = (message: string) => providerError(message, "server", "openrouter", "m", "next model");
    const state = fold([started(), error("first"), error("second")]);
    expect(state.errors).toEqual([
      "openrouter:m — server: first → next model",
      "openrouter:m — server: second → next model",
    ]);
  });

  it.each<[string, AgentEvent, boolean]>([
    ["the matching decision", decided("call-1", "allow"), false],
    ["a decision for another call", decided("call-2", "allow"), true],
    ["the matching result", toolResult("call-1", "ok", false), false],
    ["the end of the run", { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } }, false],
  ])("a pending approval after %s stays: %s", (_name, event, stays) => {
    const state = fold([
      started(),
      toolRequested("call-1"),
      toolRequested("call-2"),
      { type: "approval_pending", request: approvalRequest() },
      event,
    ]);
    expect(state.pendingApproval !== null).toBe(stays);
  });

  it("tool entries collect their decision and result", () => {
    const state = fold([
      started(),
      toolRequested("c1", "shell_exec", 4),
      decided("c1", "deny"),
      toolResult("c1", "denied", true),
    ]);
    expect(state.tools).toEqual([
      {
        callId: "c1",
        tool: "shell_exec",
        args: { path: "a.txt" },
        step: 4,
        decision: "deny",
        result: { isError: true, summary: "denied", durationMs: 3 },
      },
    ]);
  });

  it.each<[string, AgentEvent]>([
    ["decision", decided("nope", "allow")],
    ["result", toolResult("nope", "", false)],
    ["images", imagesEvent("nope", 1, "x")],
  ])("a %s for an unknown call changes no entry", (_name, event) => {
    const before = fold([started(), toolRequested("c1")]);
    expect(reduceRunEvent(before, event).tools).toEqual(before.tools);
  });

  it("pause, resume, usage, budget and policy events set their fields", () => {
    const policy: ApprovalPolicy = {
      global: "ask_always",
      per_tool: {},
      allowlisted_domains: [],
      hard_guard_enabled: true,
      always_allow: [],
    };
    const statuses: BudgetStatus[] = [
      {
        scope: "run",
        provider: null,
        spent_usd: 1,
        projected_usd: 1.2,
        soft_usd: 0.8,
        hard_usd: 2,
        level: "soft",
        action_on_soft: "warn",
      },
    ];
    const paused = fold([
      started(),
      { type: "paused", reason: "user moved the mouse" },
      usageEvent("m7"),
      { type: "budget_warning", statuses },
      { type: "policy_changed", policy },
    ]);
    expect(paused).toMatchObject({
      paused: "user moved the mouse",
      lastMessageId: "m7",
      budgetWarning: statuses,
      policyChanged: policy,
    });
    expect(reduceRunEvent(paused, { type: "resumed" }).paused).toBeNull();
    const finished = reduceRunEvent(paused, { type: "run_finished", run_id: "run-1", outcome: { kind: "max_steps" } });
    expect(finished).toMatchObject({ running: false, paused: null, outcome: { kind: "max_steps" }, runId: "run-1" });
  });

  it("never changes the state it is given", () => {
    const before = fold([started(), toolRequested("c1"), imagesEvent("c1", 2, "a")]);
    const snapshot = structuredClone(before);
    const events: AgentEvent[] = [
      { type: "text_delta", text: "x" },
      decided("c1", "allow"),
      imagesEvent("c1", 1, "b"),
      { type: "message_done", message: assistantMessage("m", "x") },
      { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } },
    ];
    for (const event of events) reduceRunEvent(before, event);
    expect(before).toEqual(snapshot);
  });

  it("ignores an event of an unknown kind", () => {
    const before = fold([started()]);
    expect(reduceRunEvent(before, { type: "something_new" } as unknown as AgentEvent)).toEqual(before);
  });
});

describe("screenshots held by the state", () => {
  const threeEntries = [started(), toolRequested("a"), toolRequested("b"), toolRequested("c")];

  it.each<[string, AgentEvent[], string[][]]>([
    [
      "three entries of five images each: the oldest keeps its last two",
      [imagesEvent("a", 5, "a"), imagesEvent("b", 5, "b"), imagesEvent("c", 5, "c")],
      [
        ["a3", "a4"],
        ["b0", "b1", "b2", "b3", "b4"],
        ["c0", "c1", "c2", "c3", "c4"],
      ],
    ],
    [
      "a thirteenth image drops the oldest remaining one of the oldest entry",
      [imagesEvent("a", 5, "a"), imagesEvent("b", 5, "b"), imagesEvent("c", 2, "c"), imagesEvent("c", 1, "d")],
      [
        ["a1", "a2", "a3", "a4"],
        ["b0", "b1", "b2", "b3", "b4"],
        ["c0", "c1", "d0"],
      ],
    ],
  ])("%s", (_name, events, kept) => {
    expect(fold([...threeEntries, ...events]).tools.map(tags)).toEqual(kept);
  });

  it("an entry past the budget loses its images and entries without images cost nothing", () => {
    const entry = (callId: string, count: number): ToolEntry => ({
      callId,
      tool: "computer",
      args: null,
      step: 1,
      ...(count >= 0 ? { images: Array.from({ length: count }, (_, i) => image(`${callId}${i}`)) } : {}),
    });
    const trimmed = trimToolImages([entry("old", 3), entry("none", -1), entry("empty", 0), entry("new", 12)]);
    expect(trimmed.map((e) => ("images" in e ? e.images?.length : "absent"))).toEqual(["absent", "absent", 0, 12]);
  });
});
