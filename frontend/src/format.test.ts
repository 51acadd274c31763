import { describe, expect, it } from "vitest";
import {
  budgetLevel,
  describeToolCall,
  formatTokens,
  formatUsageLine,
  formatUsd,
  isEstimatedCost,
  moveItem,
} from "./format";
import { scopeUsage } from "./testing/fixtures";
import type { Json, NormalizedUsage, ScopeUsage } from "./types";

describe("formatUsd", () => {
  it.each([
    [undefined, "$–"],
    [null, "$–"],
    [Number.NaN, "$–"],
    [Number.POSITIVE_INFINITY, "$–"],
    [0, "$0"],
    [0.0042, "$0.0042"],
    [0.5, "$0.500"],
    [12.5, "$12.50"],
    [-0.002, "$-0.0020"],
    [-3, "$-3.00"],
    [0.01, "$0.010"],
    [1, "$1.00"],
  ])("%s shows %s", (value, shown) => {
    expect(formatUsd(value)).toBe(shown);
  });
});

describe("formatTokens", () => {
  it.each([
    [Number.NaN, "–"],
    [0, "0"],
    [12.4, "12"],
    [999, "999"],
    [1_000, "1.0k"],
    [9_999, "10.0k"],
    [10_000, "10k"],
    [999_999, "1000k"],
    [1_000_000, "1.00M"],
    [2_345_678, "2.35M"],
  ])("%s shows %s", (count, shown) => {
    expect(formatTokens(count)).toBe(shown);
  });
});

describe("formatUsageLine", () => {
  const base: NormalizedUsage = {
    input_tokens: 1200,
    cached_input_tokens: 0,
    cache_write_5m_tokens: 0,
    cache_write_1h_tokens: 0,
    output_tokens: 340,
    reasoning_tokens: 0,
    image_count: 0,
    cost_usd: 0.0123,
    cost_source: "provider_reported",
  };
  it.each<[string, Partial<NormalizedUsage>, string]>([
    ["plain", {}, "in 1.2k · out 340 · $0.012"],
    [
      "cache reads and writes count as input",
      { cached_input_tokens: 800, cache_write_5m_tokens: 500, cache_write_1h_tokens: 500 },
      "in 3.0k (800 cached) · out 340 · $0.012",
    ],
    ["free calls", { cost_source: "free", cost_usd: 0 }, "in 1.2k · out 340 · free"],
    ["unknown cost", { cost_source: "unknown", cost_usd: null }, "in 1.2k · out 340 · $–"],
  ])("%s", (_name, change, shown) => {
    expect(formatUsageLine({ ...base, ...change })).toBe(shown);
  });
});

describe("isEstimatedCost", () => {
  it.each([
    ["computed", true],
    ["estimated", true],
    ["provider_reported", false],
    ["free", false],
    ["unknown", false],
  ])("%s gives %s", (source, estimated) => {
    expect(isEstimatedCost(source)).toBe(estimated);
  });
});

describe("budgetLevel", () => {
  it.each<[string, ScopeUsage, number, string]>([
    ["no budget", scopeUsage(5, null, null), 0, "none"],
    ["a zero budget", scopeUsage(5, 0, null), 0, "none"],
    ["a negative budget", scopeUsage(5, -1, null), 0, "none"],
    ["below the soft limit", scopeUsage(0.5, 2, 1.6), 0.25, "ok"],
    ["at the soft limit", scopeUsage(1.6, 2, 1.6), 0.8, "soft"],
    ["without a soft limit", scopeUsage(1.9, 2, null), 0.95, "ok"],
    ["exactly at the hard limit", scopeUsage(2, 2, 1.6), 1, "hard"],
    ["over the hard limit", scopeUsage(3, 2, 1.6), 1, "hard"],
  ])("%s", (_name, usage, fraction, level) => {
    const result = budgetLevel(usage);
    expect(result.level).toBe(level);
    expect(result.fraction).toBeCloseTo(fraction);
  });
});

describe("describeToolCall", () => {
  it.each<[string, string, Json | undefined, string]>([
    ["a shell command", "shell_exec", { command: "dir" }, "$ dir"],
    ["a shell call without a command", "shell_exec", { cwd: "x" }, "shell_exec"],
    ["a shell call whose arguments are not an object", "shell_exec", "dir", "shell_exec"],
    ["another tool", "fs_read", { path: "a.txt" }, "fs_read"],
    ["a computer call without an object", "computer", null, "computer"],
    ["a computer call without an action", "computer", {}, "?"],
    [
      "a drag",
      "computer",
      { action: "left_click_drag", start_coordinate: [10.4, 20], coordinate: [30, 40.6] },
      "left_click_drag (10, 20) → (30, 41)",
    ],
    ["a click", "computer", { action: "left_click", coordinate: [5, 6] }, "left_click (5, 6)"],
    [
      "a start coordinate alone",
      "computer",
      { action: "left_click_drag", start_coordinate: [1, 2] },
      "left_click_drag",
    ],
    ["a coordinate of three numbers", "computer", { action: "mouse_move", coordinate: [1, 2, 3] }, "mouse_move"],
    ["a scroll", "computer", { action: "scroll", direction: "down", amount: 5 }, "scroll down ×5"],
    ["a scroll of amount 0", "computer", { action: "scroll", direction: "up", amount: 0 }, "scroll up"],
    ["a key combination", "computer", { action: "key", combo: "ctrl+s" }, "key ctrl+s"],
    ["typed lines", "computer", { action: "type", text: "one\ntwo\r\nthree" }, "type «one⏎two⏎three»"],
    ["long typed text", "computer", { action: "type", text: "x".repeat(45) }, `type «${"x".repeat(40)}…»`],
    ["a wait", "computer", { action: "wait", ms: 500 }, "wait 500 ms"],
  ])("%s", (_name, tool, args, shown) => {
    expect(describeToolCall(tool, args)).toBe(shown);
  });
});

describe("moveItem", () => {
  it.each<[string, number, number, string[]]>([
    ["first to last", 0, 2, ["b", "c", "a"]],
    ["last to first", 2, 0, ["c", "a", "b"]],
    ["target outside", 0, 3, ["a", "b", "c"]],
    ["source outside", -1, 1, ["a", "b", "c"]],
  ])("%s", (_name, from, to, order) => {
    const list = ["a", "b", "c"];
    const moved = moveItem(list, from, to);
    expect(moved).toEqual(order);
    expect(moved).not.toBe(list);
    expect(list).toEqual(["a", "b", "c"]);
  });
});
