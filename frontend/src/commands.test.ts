import { beforeEach, describe, expect, it, vi } from "vitest";
import { commands } from "./commands";
import { fake, FakeChannel } from "./testing/fakeHost";
import type { AgentEvent, RunWatchMessage } from "./types";

vi.mock("./host", async () => (await import("./testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

const settings = { max_steps: 5 } as never;
const approve = { response: "approve_once" } as const;

describe("commands", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["appInfo", () => commands.appInfo(), "app_info", {}],
    ["getSettings", () => commands.getSettings(), "get_settings", {}],
    ["saveSettings", () => commands.saveSettings(settings), "save_settings", { settings }],
    ["keyStatus", () => commands.keyStatus(), "key_status", {}],
    ["setApiKey", () => commands.setApiKey("openai", "sk-1"), "set_api_key", { provider: "openai", key: "sk-1" }],
    ["deleteApiKey", () => commands.deleteApiKey("gemini"), "delete_api_key", { provider: "gemini" }],
    ["testConnection", () => commands.testConnection("ollama"), "test_connection", { provider: "ollama" }],
    ["listModels", () => commands.listModels(), "list_models", {}],
    ["refreshOpenRouterModels", () => commands.refreshOpenRouterModels(), "refresh_openrouter_models", {}],
    ["listSessions", () => commands.listSessions(), "list_sessions", {}],
    ["createSession", () => commands.createSession("Hi"), "create_session", { title: "Hi" }],
    ["loadSession", () => commands.loadSession("s1"), "load_session", { sessionId: "s1" }],
    ["deleteSession", () => commands.deleteSession("s1"), "delete_session", { sessionId: "s1" }],
    ["stopRun", () => commands.stopRun("r1"), "stop_run", { runId: "r1" }],
    ["emergencyStop", () => commands.emergencyStop(), "emergency_stop", {}],
    ["resumeAfterEstop", () => commands.resumeAfterEstop(), "resume_after_estop", {}],
    [
      "respondApproval",
      () => commands.respondApproval("q1", approve),
      "respond_approval",
      { id: "q1", response: approve },
    ],
    [
      "usageSummary",
      () => commands.usageSummary("s1", null, "m2"),
      "usage_summary",
      { sessionId: "s1", runId: null, lastMessageId: "m2" },
    ],
    ["dailyCosts", () => commands.dailyCosts(30), "daily_costs", { days: 30 }],
    ["pauseRun", () => commands.pauseRun("r1"), "pause_run", { runId: "r1" }],
    ["resumeRun", () => commands.resumeRun("r1"), "resume_run", { runId: "r1" }],
    ["computerInfo", () => commands.computerInfo(), "computer_info", {}],
    ["vaultStatus", () => commands.vaultStatus(), "vault_status", {}],
    ["unlockVault", () => commands.unlockVault("pw"), "unlock_vault", { passphrase: "pw" }],
    ["openRouterKeyInfo", () => commands.openRouterKeyInfo(true), "openrouter_key_info", { refresh: true }],
  ])("%s calls %s with its keys", async (_name, call, command, args) => {
    fake.on(command, () => "result");
    await expect(call()).resolves.toBe("result");
    expect(fake.calls).toEqual([{ command, args }]);
  });

  it("passes the core's error text through as the rejection", async () => {
    fake.on("stop_run", () => Promise.reject("invalid args `runId` for command `stop_run`: missing"));
    await expect(commands.stopRun("")).rejects.toBe("invalid args `runId` for command `stop_run`: missing");
  });
});

describe("sendMessage", () => {
  it("delivers the run's events to the handler after the reply, and closes the channel at the end", async () => {
    fake.on("send_message", () => "run-1");
    const seen: string[] = [];
    await expect(
      commands.sendMessage("s1", "hi", [], { provider: "openai", model: "m" }, (e) => seen.push(e.type)),
    ).resolves.toBe("run-1");
    const [args] = fake.callsOf("send_message");
    expect(Object.keys(args)).toEqual(["sessionId", "text", "images", "model", "onEvent"]);
    expect(JSON.parse(JSON.stringify(args))).toEqual({
      sessionId: "s1",
      text: "hi",
      images: [],
      model: { provider: "openai", model: "m" },
      onEvent: "__CHANNEL__:1",
    });
    const channel = args.onEvent as FakeChannel<AgentEvent>;
    channel.onmessage({ type: "run_started", run_id: "run-1", session_id: "s1" });
    channel.ondelta?.("Hm", true);
    channel.ondelta?.("Hel", false);
    channel.onmessage({ type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    expect(seen).toEqual(["run_started", "reasoning_delta", "text_delta", "run_finished"]);
    expect(channel.closed).toBe(true);
  });

  it("closes the channel when the core refuses the send", async () => {
    fake.on("send_message", () => Promise.reject("emergency stop is active"));
    await expect(commands.sendMessage("s1", "hi", [], null, () => {})).rejects.toBe("emergency stop is active");
    expect((fake.callsOf("send_message")[0].onEvent as FakeChannel).closed).toBe(true);
  });
});

describe("watchRuns", () => {
  it("hands every message of its channel to the handler until it is stopped", async () => {
    fake.on("watch_runs", () => null);
    const seen: RunWatchMessage[] = [];
    const stop = await commands.watchRuns((message) => seen.push(message));
    const [args] = fake.callsOf("watch_runs");
    expect(Object.keys(args)).toEqual(["onEvent"]);
    const channel = args.onEvent as FakeChannel<RunWatchMessage>;
    channel.onmessage({ kind: "live_runs", runs: [] });
    expect(seen).toEqual([{ kind: "live_runs", runs: [] }]);
    stop();
    expect(channel.closed).toBe(true);
  });

  it("gives each delta to the run of the latest run_event, and drops those no run_event preceded", async () => {
    fake.on("watch_runs", () => null);
    const seen: RunWatchMessage[] = [];
    await commands.watchRuns((message) => seen.push(message));
    const channel = fake.callsOf("watch_runs")[0].onEvent as FakeChannel<RunWatchMessage>;
    const started = (run_id: string): RunWatchMessage => ({
      kind: "run_event",
      run_id,
      session_id: `s-${run_id}`,
      event: { type: "run_started", run_id, session_id: `s-${run_id}` },
    });
    channel.onmessage({ kind: "live_runs", runs: [] });
    channel.ondelta?.("lost", false);
    channel.onmessage(started("r1"));
    channel.ondelta?.("Hel", false);
    channel.onmessage(started("r2"));
    channel.ondelta?.("Hm", true);
    channel.onmessage({ kind: "live_runs", runs: [] });
    channel.ondelta?.("lost", false);
    expect(seen.filter((m) => m.kind === "run_event" && m.event.type.endsWith("_delta"))).toEqual([
      { kind: "run_event", run_id: "r1", session_id: "s-r1", event: { type: "text_delta", text: "Hel" } },
      { kind: "run_event", run_id: "r2", session_id: "s-r2", event: { type: "reasoning_delta", text: "Hm" } },
    ]);
  });

  it("closes the channel when the core refuses the watch", async () => {
    fake.on("watch_runs", () => Promise.reject("Command watch_runs not allowed by ACL"));
    await expect(commands.watchRuns(() => {})).rejects.toBe("Command watch_runs not allowed by ACL");
    expect((fake.callsOf("watch_runs")[0].onEvent as FakeChannel).closed).toBe(true);
  });
});
