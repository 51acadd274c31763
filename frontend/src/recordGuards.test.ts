/// <reference types="vite/client" />
// The core's golden files, read through the guards of the records they hold: a member renamed, added
// or dropped on either side fails here.
import { describe, expect, it } from "vitest";
import { providerIds } from "./format";
import {
  agentEvent,
  appInfo,
  appSettings,
  approvalRequest,
  arrayOf,
  computerInfoReply,
  dailyCost,
  keyStatus,
  message,
  modelListing,
  openRouterKeyInfo,
  providerId,
  runStatus,
  runWatchMessage,
  sessionSummary,
  usageSummary,
  vaultState,
  type Guard,
} from "./recordGuards";

// Every file of the records' test data, as parsed JSON, by file name.
const goldenFiles = Object.fromEntries(
  Object.entries(import.meta.glob("../../records/testdata/*.json", { eager: true, import: "default" })).map(
    ([path, json]) => [path.slice(path.lastIndexOf("/") + 1), json],
  ),
);

// The record each golden file holds. A new file needs its guard here.
const guardOfFile: Record<string, Guard<unknown>> = {
  "default_app_settings.json": appSettings,
  "agent_events.json": arrayOf(agentEvent),
  "approval_requests.json": arrayOf(approvalRequest),
  "messages.json": arrayOf(message),
  "run_watch_messages.json": arrayOf(runWatchMessage),
  "run_status.json": arrayOf(runStatus),
  "usage_summaries.json": arrayOf(usageSummary),
  "daily_costs.json": arrayOf(dailyCost),
  "key_status.json": keyStatus,
  "vault_states.json": arrayOf(vaultState),
  "provider_ids.json": arrayOf(providerId),
  "app_infos.json": arrayOf(appInfo),
  "model_listings.json": arrayOf(modelListing),
  "sessions.json": arrayOf(sessionSummary),
  "computer_info_replies.json": arrayOf(computerInfoReply),
  "openrouter_key_infos.json": arrayOf(openRouterKeyInfo),
};

type Golden = Record<string, any>;
const golden = (name: string) => structuredClone(goldenFiles[name]) as Golden;

describe("the records' golden files", () => {
  it("are all known here", () => {
    expect(Object.keys(goldenFiles).length).toBeGreaterThan(0);
    expect(Object.keys(goldenFiles).filter((name) => !(name in guardOfFile))).toEqual([]);
  });

  it.each(Object.keys(guardOfFile))("%s reads as its record", (name) => {
    expect(goldenFiles[name], `${name} is gone from records/testdata`).toBeDefined();
    expect(guardOfFile[name](goldenFiles[name])).toBeNull();
  });
});

describe("the golden files reach", () => {
  it("every kind of event, every outcome and every kind of question", () => {
    const events = golden("agent_events.json") as Golden[];
    expect(new Set(events.map((event) => event.type))).toEqual(
      new Set([
        "run_started",
        "step_started",
        "model_switched",
        "text_delta",
        "reasoning_delta",
        "stream_reset",
        "provider_error",
        "budget_warning",
        "tool_call_requested",
        "approval_pending",
        "tool_decision",
        "tool_result",
        "usage",
        "message_done",
        "run_finished",
        "paused",
        "resumed",
        "tool_images",
        "policy_changed",
      ]),
    );
    const outcomes = events.filter((event) => event.type === "run_finished").map((event) => event.outcome.kind);
    expect(new Set(outcomes)).toEqual(
      new Set(["completed", "max_steps", "cancelled", "e_stopped", "budget_reached", "no_model", "paused"]),
    );
    const details = (golden("approval_requests.json") as Golden[]).map((request) => request.detail.kind);
    expect(new Set(details)).toEqual(new Set(["command", "diff", "url", "generic", "computer"]));
    const parts = (golden("messages.json") as Golden[]).flatMap((m) => m.parts.map((p: Golden) => p.type));
    expect(new Set(parts)).toEqual(new Set(["text", "image", "tool_call", "tool_result"]));
  });

  it("the providers in the order the front end lists them", () => {
    expect(goldenFiles["provider_ids.json"]).toEqual(providerIds);
  });
});

describe("an event that differs from the type", () => {
  it.each<[string, (events: Golden[]) => void, string]>([
    ["an unknown kind", (e) => (e[0].type = "run_begun"), "$[0].type: expected one of run_started, step_started"],
    ["a dropped member", (e) => delete e[1].fallback_reason, "$[1].fallback_reason: expected a string"],
    ["a member of a nested record", (e) => (e[8].error.status = "429"), "$[8].error.status: expected a number"],
    [
      "an unknown outcome",
      (e) => (e[e.length - 1].outcome.kind = "crashed"),
      ".outcome.kind: expected one of completed",
    ],
  ])("%s is named with its path", (_name, change, problem) => {
    const events = golden("agent_events.json") as Golden[];
    change(events);
    expect(arrayOf(agentEvent)(events)).toContain(problem);
  });
});

describe("a settings record that differs from the type", () => {
  // The golden record as plain JSON, for changes the type would not allow.
  type Settings = Golden;

  it.each<[string, (s: Settings) => void, string]>([
    [
      "a renamed member",
      (s) => {
        s.shell.cwd = s.shell.default_cwd;
        delete s.shell.default_cwd;
      },
      "$.shell.cwd: not a member of the record",
    ],
    ["a missing member", (s) => delete s.computer.takeover_px, "$.computer.takeover_px: expected a number"],
    ["a member of another type", (s) => (s.max_steps = "50"), "$.max_steps: expected a number"],
    ["null where none is allowed", (s) => (s.estop_hotkey = null), "$.estop_hotkey: expected a string"],
    [
      "an unknown name of a union",
      (s) => (s.budgets[3].scope = "week"),
      "$.budgets[3].scope: expected one of message, run, session, day, month, provider_limit",
    ],
    [
      "a member of a dictionary's record",
      (s) => (s.providers.gemini.enabled = 1),
      "$.providers.gemini.enabled: expected true or false",
    ],
    [
      "an element of a list",
      (s) => (s.fallback.chain[1] = { provider: "openrouter" }),
      "$.fallback.chain[1].model: expected a string",
    ],
    ["an object for a list", (s) => (s.workspace_roots = {}), "$.workspace_roots: expected an array"],
    [
      "a member named like an object's own",
      (s) => (s.approvals.constructor = {}),
      "$.approvals.constructor: not a member of the record",
    ],
  ])("%s is named with its path", (_name, change, problem) => {
    const settings = golden("default_app_settings.json");
    change(settings);
    expect(appSettings(settings)).toBe(problem);
  });
});
