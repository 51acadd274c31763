/// <reference types="vite/client" />
// The core's golden files, read through the guards of the records they hold: a member renamed, added
// or dropped on either side fails here.
import { describe, expect, it } from "vitest";
import { appSettings, type Guard } from "./recordGuards";

// Every file of the records' test data, as parsed JSON, by file name.
const goldenFiles = Object.fromEntries(
  Object.entries(import.meta.glob("../../records/testdata/*.json", { eager: true, import: "default" })).map(
    ([path, json]) => [path.slice(path.lastIndexOf("/") + 1), json],
  ),
);

// The record each golden file holds. A new file needs its guard here.
const guardOfFile: Record<string, Guard<unknown>> = {
  "default_app_settings.json": appSettings,
};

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

describe("a settings record that differs from the type", () => {
  // The golden record as plain JSON, for changes the type would not allow.
  type Settings = Record<string, any>;
  const golden = () => structuredClone(goldenFiles["default_app_settings.json"]) as Settings;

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
    const settings = golden();
    change(settings);
    expect(appSettings(settings)).toBe(problem);
  });
});
