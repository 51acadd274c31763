/// <reference types="vite/client" />
// The core's golden files, read through the guards written from the records' descriptions
// (generated/records.ts): a writer that no longer writes what its description says fails here, and so
// does a guard that lets through what the records do not hold.
import { describe, expect, it } from "vitest";
import { providerIds } from "./format";
import {
  agentEvent,
  appInfo,
  appSettings,
  approvalRequest,
  computerInfoReply,
  dailyCost,
  keyStatus,
  message,
  modelListing,
  openRouterKeyInfo,
  part,
  providerId,
  runStatus,
  runWatchMessage,
  sessionSummary,
  usageSummary,
  vaultState,
} from "./generated/records";
import { array, differences, type Guard } from "./recordCheck";

// Every file of the records' test data, as parsed JSON, by file name.
const goldenFiles = Object.fromEntries(
  Object.entries(import.meta.glob("../../records/testdata/*.json", { eager: true, import: "default" })).map(
    ([path, json]) => [path.slice(path.lastIndexOf("/") + 1), json],
  ),
);

// The record each golden file holds. A new file needs its guard here.
const guardOfFile: Record<string, Guard<unknown>> = {
  "default_app_settings.json": appSettings,
  "agent_events.json": array(agentEvent),
  "approval_requests.json": array(approvalRequest),
  "messages.json": array(message),
  "run_watch_messages.json": array(runWatchMessage),
  "run_status.json": array(runStatus),
  "usage_summaries.json": array(usageSummary),
  "daily_costs.json": array(dailyCost),
  "key_status.json": keyStatus,
  "vault_states.json": array(vaultState),
  "provider_ids.json": array(providerId),
  "app_infos.json": array(appInfo),
  "model_listings.json": array(modelListing),
  "sessions.json": array(sessionSummary),
  "computer_info_replies.json": array(computerInfoReply),
  "openrouter_key_infos.json": array(openRouterKeyInfo),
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
    expect(differences(guardOfFile[name], goldenFiles[name])).toBeNull();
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

describe("an event that differs from its record", () => {
  it.each<[string, (events: Golden[]) => void, string]>([
    [
      "an unknown kind",
      (e) => (e[0].type = "run_begun"),
      "AgentEvent.type at $[0].type: expected one of run_started, step_started",
    ],
    [
      "a dropped member",
      (e) => delete e[1].fallback_reason,
      "AgentEventStepStarted.fallback_reason at $[1].fallback_reason: expected a string",
    ],
    [
      "a member of a nested record",
      (e) => (e[8].error.status = "429"),
      "ProviderErrorInfo.status at $[8].error.status: expected an integer of 0 or more",
    ],
    [
      "an unknown outcome",
      (e) => (e[e.length - 1].outcome.kind = "crashed"),
      ".outcome.kind: expected one of completed",
    ],
    [
      "a member beside the tag",
      (e) => (e[17].why = "x"),
      "AgentEventResumed.why at $[17].why: not a member of the record",
    ],
    ["a negative step", (e) => (e[11].step = -1), "$[11].step: expected an integer of 0 or more"],
    ["a fraction of a step", (e) => (e[11].step = 1.5), "$[11].step: expected an integer of 0 or more"],
  ])("%s is named with its record and path", (_name, change, problem) => {
    const events = golden("agent_events.json") as Golden[];
    change(events);
    expect(differences(array(agentEvent), events)).toContain(problem);
  });
});

// A union's variant is either a record of its own with the tag among its members (a text part), or a
// record that stands alone elsewhere too, with the tag beside its members (a tool call in a message).
describe("both forms of a union's variant", () => {
  const call = { type: "tool_call", id: "c1", name: "fs_read", args: { path: "a" } };
  it.each<[string, unknown, string | null]>([
    ["a variant record", { type: "text", text: "hi" }, null],
    ["a variant record missing a member", { type: "text" }, "PartText.text at $.text: expected a string"],
    ["a variant record with a member too many", { type: "text", text: "", x: 1 }, "PartText.x at $.x: not a member"],
    ["a member left out when absent", { type: "image", mime: "image/png", data_b64: "" }, null],
    [
      "null for a member left out when absent",
      { type: "image", mime: "image/png", data_b64: "", width: null },
      "PartImage.width at $.width: expected an integer of 0 or more",
    ],
    ["a record beside the tag", call, null],
    ["a record beside the tag, with its optional member", { ...call, provider_meta: [1] }, null],
    [
      "a record beside the tag, missing a member",
      { ...call, name: undefined },
      "ToolCall.name at $.name: expected a string",
    ],
    ["a record beside the tag, with a member too many", { ...call, step: 1 }, "ToolCall.step at $.step: not a member"],
    [
      "a record beside the tag, nested in a variant record",
      { type: "tool_result", call_id: "c1", name: "fs_read", is_error: false, parts: [{ ...call, id: 7 }] },
      "ToolCall.id at $.parts[0].id: expected a string",
    ],
    ["no tag", { text: "hi" }, "Part.type at $.type: expected one of text, image, tool_call, tool_result"],
    ["a tag of another type", { type: ["text"], text: "" }, "Part.type at $.type: expected one of"],
    ["no object", "text", "$: expected an object"],
  ])("%s", (_name, value, problem) => {
    const found = differences(part, value);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });
});

describe("a settings record that differs from its record", () => {
  // The golden record as plain JSON, for changes the type would not allow.
  type Settings = Golden;

  it.each<[string, (s: Settings) => void, string]>([
    [
      "a renamed member",
      (s) => {
        s.shell.cwd = s.shell.default_cwd;
        delete s.shell.default_cwd;
      },
      "ShellConfig.cwd at $.shell.cwd: not a member of the record",
    ],
    [
      "a missing member",
      (s) => delete s.computer.takeover_px,
      "ComputerConfig.takeover_px at $.computer.takeover_px: expected an integer of 0 or more",
    ],
    [
      "a member of another type",
      (s) => (s.max_steps = "50"),
      "AppSettings.max_steps at $.max_steps: expected an integer of 0 or more",
    ],
    [
      "null where none is allowed",
      (s) => (s.estop_hotkey = null),
      "AppSettings.estop_hotkey at $.estop_hotkey: expected a string",
    ],
    [
      "an unknown name of an enumeration",
      (s) => (s.budgets[3].scope = "week"),
      "Budget.scope at $.budgets[3].scope: expected one of message, run, session, day, month, provider_limit",
    ],
    [
      "a member of a map's record",
      (s) => (s.providers.gemini.enabled = 1),
      "ProviderSettings.enabled at $.providers.gemini.enabled: expected true or false",
    ],
    [
      "an unknown key of a map keyed by an enumeration",
      (s) => (s.providers.mistral = s.providers.gemini),
      "AppSettings.providers at $.providers.mistral: expected one of openrouter, openai, anthropic, gemini, ollama",
    ],
    [
      "an element of a list",
      (s) => (s.fallback.chain[1] = { provider: "openrouter" }),
      "ChainEntry.model at $.fallback.chain[1].model: expected a string",
    ],
    [
      "an object for a list",
      (s) => (s.workspace_roots = {}),
      "AppSettings.workspace_roots at $.workspace_roots: expected an array",
    ],
    [
      "a member named like an object's own",
      (s) => (s.approvals.constructor = {}),
      "ApprovalPolicy.constructor at $.approvals.constructor: not a member of the record",
    ],
  ])("%s is named with its record and path", (_name, change, problem) => {
    const settings = golden("default_app_settings.json");
    change(settings);
    expect(differences(appSettings, settings)).toBe(problem);
  });

  it("takes a map keyed by an enumeration with some of its keys", () => {
    const settings = golden("default_app_settings.json");
    delete settings.providers.gemini;
    expect(differences(appSettings, settings)).toBeNull();
  });

  it("leaves the value as it was", () => {
    const settings = golden("default_app_settings.json");
    const before = structuredClone(settings);
    expect(differences(appSettings, settings)).toBeNull();
    expect(settings).toEqual(before);
  });
});

describe("a value nested deeper than the page's stack", () => {
  it("is refused, not thrown", () => {
    let nested: unknown = { type: "text", text: "" };
    for (let i = 0; i < 100_000; i++)
      nested = { type: "tool_result", call_id: "c", name: "t", parts: [nested], is_error: false };
    expect(differences(part, nested)).toBe("$: nested too deeply to be checked");
  });
});

describe("a member missing from a record", () => {
  it.each<[string, Guard<unknown>, unknown, string]>([
    [
      "of a reply",
      runStatus,
      { run_id: "r", running: true, step: 1 },
      "RunStatus.paused at $.paused: expected a string",
    ],
    [
      "in an object's prototype",
      runStatus,
      JSON.parse('{"run_id":"r","running":true,"step":1,"paused":null,"__proto__":{}}'),
      "RunStatus.__proto__ at $.__proto__: not a member",
    ],
  ])("%s is named", (_name, guard, value, problem) => {
    expect(differences(guard, value)).toContain(problem);
  });
});
