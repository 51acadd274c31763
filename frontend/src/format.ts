// Display helpers shared by the views, and the fixed lists of providers and tools.
import { providerIdNames } from "./generated/records";
import type { Choice } from "./Select";
import {
  providerLabels,
  type CostSource,
  type Json,
  type NormalizedUsage,
  type ProviderId,
  type ScopeUsage,
} from "./types";

export { providerLabels };
// The providers in the core's order.
export const providerIds: readonly ProviderId[] = providerIdNames;

// The providers as a drop-down offers them.
export const providerChoices: readonly Choice<ProviderId>[] = providerIds.map((id) => [id, providerLabels[id]]);

export const toolNames: readonly string[] = [
  "fs_read",
  "fs_list",
  "fs_search",
  "fs_write",
  "fs_edit",
  "web_fetch",
  "shell_exec",
  "computer",
];

export function formatUsd(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "$–";
  if (value === 0) return "$0";
  const magnitude = Math.abs(value);
  const decimals = magnitude < 0.01 ? 4 : magnitude < 1 ? 3 : 2;
  return `$${value.toFixed(decimals)}`;
}

export function formatTokens(count: number | null | undefined): string {
  if (typeof count !== "number" || !Number.isFinite(count)) return "–";
  if (count < 1_000) return String(Math.round(count));
  if (count < 1_000_000) return `${(count / 1_000).toFixed(count < 10_000 ? 1 : 0)}k`;
  return `${(count / 1_000_000).toFixed(2)}M`;
}

export function isEstimatedCost(source: CostSource | string | null | undefined): boolean {
  return source === "computed" || source === "estimated";
}

export function formatUsageLine(usage: NormalizedUsage): string {
  const input =
    usage.input_tokens + usage.cached_input_tokens + usage.cache_write_5m_tokens + usage.cache_write_1h_tokens;
  const cached = usage.cached_input_tokens > 0 ? ` (${formatTokens(usage.cached_input_tokens)} cached)` : "";
  const cost = usage.cost_source === "free" ? "free" : formatUsd(usage.cost_usd);
  return `in ${formatTokens(input)}${cached} · out ${formatTokens(usage.output_tokens)} · ${cost}`;
}

export type BudgetLevel = "none" | "ok" | "soft" | "hard";

export function budgetLevel(scope: ScopeUsage): { fraction: number; level: BudgetLevel } {
  const hard = scope.hard_usd;
  if (hard === null || hard === undefined || !(hard > 0)) return { fraction: 0, level: "none" };
  const cost = scope.totals.cost_usd;
  const fraction = Math.min(1, cost / hard);
  let level: BudgetLevel = "ok";
  if (cost >= hard) level = "hard";
  else if (scope.soft_usd !== null && scope.soft_usd !== undefined && cost >= scope.soft_usd) level = "soft";
  return { fraction, level };
}

function isObject(value: Json | undefined): value is { [key: string]: Json } {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function jsonText(value: Json): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

// A coordinate argument counts only as a list of exactly two elements.
function point(value: Json | undefined): string | null {
  if (!Array.isArray(value) || value.length !== 2) return null;
  const [x, y] = value.map((n) => Math.round(Number(n)) || 0);
  return `(${x}, ${y})`;
}

const TYPED_TEXT_SHOWN = 40;

export function describeToolCall(tool: string, args: Json | undefined): string {
  if (tool !== "computer" || !isObject(args)) {
    if (tool === "shell_exec" && isObject(args) && "command" in args) return `$ ${jsonText(args.command)}`;
    return tool;
  }
  const pieces: string[] = [args.action === undefined || args.action === null ? "?" : jsonText(args.action)];
  const start = point(args.start_coordinate);
  const end = point(args.coordinate);
  if (start && end) pieces.push(`${start} → ${end}`);
  else if (end) pieces.push(end);
  if (typeof args.direction === "string") {
    const amount = args.amount;
    const given = amount !== undefined && amount !== null && amount !== 0;
    pieces.push(given ? `${args.direction} ×${jsonText(amount)}` : args.direction);
  }
  if (typeof args.combo === "string") pieces.push(args.combo);
  if (typeof args.text === "string") {
    const chars = Array.from(args.text);
    const cut = chars.length > TYPED_TEXT_SHOWN ? `${chars.slice(0, TYPED_TEXT_SHOWN).join("")}…` : args.text;
    pieces.push(`«${cut.replace(/\r\n|\r|\n/g, "⏎")}»`);
  }
  if (typeof args.ms === "number") pieces.push(`${args.ms} ms`);
  return pieces.join(" ");
}

// A copy of the list with one element moved; an index outside the list gives an unchanged copy.
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const copy = [...list];
  const inside = (i: number) => Number.isInteger(i) && i >= 0 && i < list.length;
  if (!inside(from) || !inside(to)) return copy;
  const [item] = copy.splice(from, 1);
  copy.splice(to, 0, item);
  return copy;
}
