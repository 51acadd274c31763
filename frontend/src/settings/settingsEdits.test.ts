import { describe, expect, it, vi } from "vitest";
import { appSettings } from "../testing/fixtures";
import type { AppSettings } from "../types";
import { fieldOfError, sameJson, SettingsEdits } from "./settingsEdits";

describe("sameJson", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["objects whose keys come in another order", { a: 1, b: [1, { c: null }] }, { b: [1, { c: null }], a: 1 }, true],
    ["lists in another order", [1, 2], [2, 1], false],
    ["a key missing on one side", { a: 1 }, { a: 1, b: 2 }, false],
    ["an absent key and one set to undefined", { a: 1, b: undefined }, { a: 1 }, true],
    ["null and an empty object", null, {}, false],
    ["a list and an object with index keys", [1], { 0: 1 }, false],
    ["a number and its text", 1, "1", false],
  ])("%s: %s", (_name, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});

describe("SettingsEdits", () => {
  it("keeps an edit until it is discarded, saved, or matches the stored settings again", () => {
    const edits = new SettingsEdits();
    const changed = vi.fn();
    edits.subscribe(changed);
    const stored = appSettings();
    edits.stored(stored);
    edits.edit({ ...stored, max_steps: 12 });
    expect(edits.snapshot().edited?.max_steps).toBe(12);
    // A fresh read of unchanged settings keeps the edit.
    edits.stored(appSettings());
    expect(edits.snapshot().edited?.max_steps).toBe(12);
    edits.edit({ ...stored, max_steps: 50 });
    expect(edits.snapshot().edited).toBeNull();
    edits.edit({ ...stored, max_steps: 13 });
    edits.discard();
    expect(edits.snapshot()).toEqual({ stored: appSettings(), edited: null });
    const saved = { ...stored, max_steps: 14 };
    edits.edit(saved);
    edits.stored(saved);
    expect(edits.snapshot()).toEqual({ stored: saved, edited: null });
    expect(changed).toHaveBeenCalled();
    // Nothing to discard: the watchers (the shell and the page) are not woken.
    changed.mockClear();
    edits.discard();
    expect(changed).not.toHaveBeenCalled();
  });
});

describe("fieldOfError", () => {
  const withBudgets = (): AppSettings => {
    const settings = appSettings();
    // 0 message, 1 run, 2 session, 3 day, 4 month, then a provider's day budget and a second any-provider day.
    settings.budgets.push({ ...settings.budgets[3], provider: "openai" }, { ...settings.budgets[3] });
    return settings;
  };
  it.each<[string, string | null]>([
    ["max_steps must be at least 1", "max_steps"],
    ["max_tokens must be at least 1", "max_tokens"],
    ["computer.settle_ms must be at most 2000", "computer.settle_ms"],
    ["providers.gemini.base_url: only https", "providers.gemini.base_url"],
    ["invalid shortcut `Ctrl+Q+`: empty key", "estop_hotkey"],
    ["could not register Ctrl+Q: taken", "estop_hotkey"],
    ["budgets[1].soft_pct must be between 0 and 100", "budgets.run.soft_pct"],
    ["budgets[3].hard_usd must be an amount above 0 USD", "budgets.day.hard_usd"],
    // Budgets the page has no row for: a provider's, a second one of a scope, one past the list's end.
    ["budgets[5].hard_usd must be an amount above 0 USD", null],
    ["budgets[6].hard_usd must be an amount above 0 USD", null],
    ["budgets[9].hard_usd must be an amount above 0 USD", null],
    ["usage store: lock poisoned", null],
    ["the max_steps field is wrong", null],
  ])("%s names %s", (text, field) => {
    expect(fieldOfError(text, withBudgets())).toBe(field);
  });
});
