// Guards of the records in types.ts: each says whether a JSON value has exactly the record's shape
// (every member present with its type, none beyond them) and, when not, where it differs. A guard of
// a record lists one guard per member of the TypeScript type, so a member renamed in types.ts fails
// to compile here, and a member renamed in the core's JSON fails the tests that read the core's
// golden files (recordGuards.test.ts).
import {
  providerLabels,
  type AgentEvent,
  type AppInfo,
  type AppSettings,
  type ApprovalDetail,
  type ApprovalPoint,
  type ApprovalPolicy,
  type ApprovalRequest,
  type Budget,
  type BudgetStatus,
  type BudgetScope,
  type ChainEntry,
  type ComputerConfig,
  type ComputerInfo,
  type ComputerInfoReply,
  type CostSource,
  type DailyCost,
  type FallbackConfig,
  type ImagePart,
  type Json,
  type KeyPresence,
  type LiveRun,
  type Message,
  type ModelListing,
  type ModelPrice,
  type MonitorInfo,
  type NormalizedUsage,
  type OpenRouterKeyInfo,
  type Part,
  type PermissionClass,
  type PreviewImage,
  type PriceTier,
  type ProviderErrorInfo,
  type ProviderErrorKind,
  type ProviderId,
  type ProviderSettings,
  type RunOutcome,
  type RunStatus,
  type RunWatchMessage,
  type ScopeUsage,
  type SessionPlatform,
  type SessionSummary,
  type ShellConfig,
  type SoftAction,
  type SupportLevel,
  type ToolCall,
  type UsageSummary,
  type UsageTotals,
  type VaultState,
} from "./types";

// Null when the value holds, else the path of the first difference and what was expected there.
export interface Guard<T> {
  (value: unknown, at?: string): string | null;
  // Only for the compiler: ties the guard to the type it checks.
  readonly checks?: T;
}

const guard =
  <T>(check: (value: unknown, at: string) => string | null): Guard<T> =>
  (value, at = "$") =>
    check(value, at);

const expected = (what: string, at: string) => `${at}: expected ${what}`;

export const string: Guard<string> = guard((value, at) =>
  typeof value === "string" ? null : expected("a string", at),
);
export const number: Guard<number> = guard((value, at) =>
  typeof value === "number" && Number.isFinite(value) ? null : expected("a number", at),
);
export const boolean: Guard<boolean> = guard((value, at) =>
  typeof value === "boolean" ? null : expected("true or false", at),
);

// Any JSON value.
export const json: Guard<Json> = guard((value, at) => {
  if (value === null || typeof value === "string" || typeof value === "boolean") return null;
  if (typeof value === "number") return Number.isFinite(value) ? null : expected("a JSON value", at);
  if (Array.isArray(value)) {
    for (const [i, element] of value.entries()) {
      const problem = json(element, `${at}[${i}]`);
      if (problem !== null) return problem;
    }
    return null;
  }
  if (typeof value === "object") {
    for (const [name, element] of Object.entries(value)) {
      const problem = json(element, `${at}.${name}`);
      if (problem !== null) return problem;
    }
    return null;
  }
  return expected("a JSON value", at);
});

// Exactly this text (the tag of a union's variant).
export function literal<T extends string>(text: T): Guard<T> {
  return guard((value, at) => (value === text ? null : expected(JSON.stringify(text), at)));
}

// One of the names of a string union; the object lists every name, so a name added to the union must
// be added here too.
export function oneOf<T extends string>(names: Record<T, unknown>): Guard<T> {
  const known = Object.keys(names);
  return guard((value, at) =>
    typeof value === "string" && known.includes(value) ? null : expected(`one of ${known.join(", ")}`, at),
  );
}

export function nullable<T>(inner: Guard<T>): Guard<T | null> {
  return guard((value, at) => (value === null ? null : inner(value, at)));
}

// A member that may be missing.
export function optional<T>(inner: Guard<T>): Guard<T | undefined> {
  return guard((value, at) => (value === undefined ? null : inner(value, at)));
}

export function arrayOf<T>(item: Guard<T>): Guard<T[]> {
  return guard((value, at) => {
    if (!Array.isArray(value)) return expected("an array", at);
    for (const [i, element] of value.entries()) {
      const problem = item(element, `${at}[${i}]`);
      if (problem !== null) return problem;
    }
    return null;
  });
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// An object of any member names, each member's value checked by one guard.
export function dictionaryOf<T>(member: Guard<T>): Guard<{ [name: string]: T }> {
  return guard((value, at) => {
    if (!isObject(value)) return expected("an object", at);
    for (const [name, element] of Object.entries(value)) {
      const problem = member(element, `${at}.${name}`);
      if (problem !== null) return problem;
    }
    return null;
  });
}

// A record: exactly the listed members. A member whose guard takes undefined may be missing.
export function recordOf<T>(members: { [K in keyof T]-?: Guard<T[K]> }): Guard<T> {
  const entries = Object.entries(members) as [string, Guard<unknown>][];
  return guard((value, at) => {
    if (!isObject(value)) return expected("an object", at);
    for (const name of Object.keys(value)) {
      if (!Object.hasOwn(members, name)) return `${at}.${name}: not a member of the record`;
    }
    for (const [name, member] of entries) {
      const problem = member(value[name], `${at}.${name}`);
      if (problem !== null) return problem;
    }
    return null;
  });
}

// A tagged union: the member `tag` names the variant, whose record guard checks the whole object.
export function taggedUnion<T extends { [K in Tag]: string }, Tag extends string>(
  tag: Tag,
  variants: { [V in T[Tag]]: Guard<Extract<T, { [K in Tag]: V }>> },
): Guard<T> {
  const byName = variants as Record<string, Guard<unknown>>;
  const names = Object.keys(byName);
  return guard((value, at) => {
    if (!isObject(value)) return expected("an object", at);
    const name = value[tag];
    if (typeof name !== "string" || !Object.hasOwn(byName, name))
      return expected(`one of ${names.join(", ")}`, `${at}.${tag}`);
    return byName[name](value, at);
  });
}

export function is<T>(check: Guard<T>, value: unknown): value is T {
  return check(value) === null;
}

// The value as the record, or an error that says where it differs.
export function decode<T>(check: Guard<T>, value: unknown): T {
  const problem = check(value);
  if (problem !== null) throw new TypeError(problem);
  return value as T;
}

export const providerId = oneOf<ProviderId>(providerLabels);
export const vaultState = oneOf<VaultState>({ new: true, locked: true, unlocked: true });

export const chainEntry = recordOf<ChainEntry>({ provider: providerId, model: string });

export const providerSettings = recordOf<ProviderSettings>({
  enabled: boolean,
  base_url: nullable(string),
  attribution: boolean,
});

export const approvalPolicy = recordOf<ApprovalPolicy>({
  global: oneOf<ApprovalPolicy["global"]>({ ask_always: true, auto_safe: true, bypass_all: true }),
  per_tool: dictionaryOf(
    oneOf<ApprovalPolicy["per_tool"][string]>({ inherit: true, ask: true, auto: true, deny: true }),
  ),
  allowlisted_domains: arrayOf(string),
  hard_guard_enabled: boolean,
  always_allow: arrayOf(recordOf<ApprovalPolicy["always_allow"][number]>({ tool: string, key: string })),
});

export const budgetScope = oneOf<BudgetScope>({
  message: true,
  run: true,
  session: true,
  day: true,
  month: true,
  provider_limit: true,
});

export const budget = recordOf<Budget>({
  scope: budgetScope,
  provider: nullable(providerId),
  hard_usd: number,
  soft_pct: number,
  action_on_soft: oneOf<SoftAction>({ warn: true, downgrade: true, warn_and_downgrade: true }),
  enabled: boolean,
});

export const fallbackConfig = recordOf<FallbackConfig>({
  chain: arrayOf(chainEntry),
  downgrade_on_soft: boolean,
  fallback_on_error: boolean,
  openrouter_server_fallback: boolean,
  openrouter_cheapest: boolean,
  deny_data_collection: boolean,
  next_on_moderation: boolean,
});

export const computerConfig = recordOf<ComputerConfig>({
  enabled: boolean,
  step_mode: boolean,
  settle_ms: number,
  max_long_edge: number,
  jpeg_quality: number,
  png: boolean,
  monitor: number,
  confirm_each_action: boolean,
  takeover_guard: boolean,
  takeover_px: number,
  sensitive_windows: arrayOf(string),
});

export const shellConfig = recordOf<ShellConfig>({
  enabled: boolean,
  default_timeout_s: number,
  max_timeout_s: number,
  output_cap_bytes: number,
  default_cwd: nullable(string),
});

export const appSettings = recordOf<AppSettings>({
  providers: dictionaryOf(providerSettings),
  approvals: approvalPolicy,
  budgets: arrayOf(budget),
  fallback: fallbackConfig,
  workspace_roots: arrayOf(string),
  max_steps: number,
  max_tokens: number,
  computer: computerConfig,
  shell: shellConfig,
  estop_hotkey: string,
});

// --- The records of replies, events and the run watch ------------------------------------------

export const costSource = oneOf<CostSource>({
  provider_reported: true,
  computed: true,
  estimated: true,
  free: true,
  unknown: true,
});

export const normalizedUsage = recordOf<NormalizedUsage>({
  input_tokens: number,
  cached_input_tokens: number,
  cache_write_5m_tokens: number,
  cache_write_1h_tokens: number,
  output_tokens: number,
  reasoning_tokens: number,
  image_count: number,
  cost_usd: nullable(number),
  cost_source: costSource,
});

export const toolCall = recordOf<ToolCall>({ id: string, name: string, args: json, provider_meta: optional(json) });

// A picture: a part of a message, and what a tool's images event carries.
export const imagePart = recordOf<ImagePart>({
  type: literal("image"),
  mime: string,
  data_b64: string,
  width: optional(number),
  height: optional(number),
});

export const part: Guard<Part> = taggedUnion<Part, "type">("type", {
  text: recordOf({ type: literal("text"), text: string }),
  image: imagePart,
  tool_call: recordOf({
    type: literal("tool_call"),
    id: string,
    name: string,
    args: json,
    provider_meta: optional(json),
  }),
  tool_result: recordOf({
    type: literal("tool_result"),
    call_id: string,
    name: string,
    // A result's parts are parts again.
    parts: guard<Part[]>((value, at) => arrayOf(part)(value, at)),
    is_error: boolean,
  }),
});

export const message = recordOf<Message>({
  id: string,
  role: oneOf<Message["role"]>({ system: true, user: true, assistant: true, tool: true }),
  parts: arrayOf(part),
  model_requested: optional(string),
  model_actual: optional(string),
  provider: optional(providerId),
  fallback_reason: optional(string),
  usage: optional(normalizedUsage),
});

export const permissionClass = oneOf<PermissionClass>({
  read_only: true,
  write: true,
  execute: true,
  network: true,
  control: true,
});

export const previewImage = recordOf<PreviewImage>({ mime: string, data_b64: string, width: number, height: number });
export const approvalPoint = recordOf<ApprovalPoint>({ x: number, y: number, phys_x: number, phys_y: number });

export const approvalDetail: Guard<ApprovalDetail> = taggedUnion<ApprovalDetail, "kind">("kind", {
  command: recordOf({
    kind: literal("command"),
    command: string,
    cwd: nullable(string),
    timeout_s: nullable(number),
    runs_as: nullable(string),
    shell: nullable(string),
  }),
  diff: recordOf({ kind: literal("diff"), path: string, diff: string, new_file: boolean }),
  url: recordOf({ kind: literal("url"), url: string, resolved_ip: nullable(string), allowlisted: boolean }),
  generic: recordOf({ kind: literal("generic"), args: json }),
  computer: recordOf({
    kind: literal("computer"),
    action: string,
    params: dictionaryOf(json),
    image: nullable(previewImage),
    points: arrayOf(approvalPoint),
    monitor: nullable(string),
    text: nullable(string),
    keys: arrayOf(string),
    notes: arrayOf(string),
  }),
});

export const approvalRequest = recordOf<ApprovalRequest>({
  id: string,
  run_id: string,
  step: number,
  call_id: string,
  tool: string,
  risk: permissionClass,
  model: string,
  summary: string,
  reason: string,
  detail: approvalDetail,
  session_grant_allowed: boolean,
  always_allow_allowed: boolean,
  run_grant_allowed: boolean,
});

export const softAction = oneOf<SoftAction>({ warn: true, downgrade: true, warn_and_downgrade: true });

export const budgetStatus = recordOf<BudgetStatus>({
  scope: budgetScope,
  provider: nullable(providerId),
  spent_usd: number,
  projected_usd: number,
  soft_usd: number,
  hard_usd: number,
  level: oneOf<BudgetStatus["level"]>({ ok: true, soft: true, hard: true }),
  action_on_soft: softAction,
});

export const providerErrorKind = oneOf<ProviderErrorKind>({
  rate_limited: true,
  overloaded: true,
  insufficient_credits: true,
  spend_limit: true,
  context_too_long: true,
  unsupported: true,
  auth: true,
  server: true,
  network: true,
  timeout: true,
  interrupted: true,
  moderation: true,
  bad_request: true,
  cancelled: true,
  decode: true,
});

export const providerErrorInfo = recordOf<ProviderErrorInfo>({
  kind: providerErrorKind,
  capability: optional(oneOf<"tools" | "vision">({ tools: true, vision: true })),
  message: string,
  status: nullable(number),
  retry_after_ms: nullable(number),
  generation_id: nullable(string),
});

export const runOutcome: Guard<RunOutcome> = taggedUnion<RunOutcome, "kind">("kind", {
  completed: recordOf({ kind: literal("completed") }),
  max_steps: recordOf({ kind: literal("max_steps") }),
  cancelled: recordOf({ kind: literal("cancelled") }),
  e_stopped: recordOf({ kind: literal("e_stopped") }),
  budget_reached: recordOf({ kind: literal("budget_reached"), detail: string }),
  no_model: recordOf({ kind: literal("no_model"), detail: string }),
  paused: recordOf({ kind: literal("paused"), reason: string }),
});

export const agentEvent: Guard<AgentEvent> = taggedUnion<AgentEvent, "type">("type", {
  run_started: recordOf({ type: literal("run_started"), run_id: string, session_id: string }),
  step_started: recordOf({
    type: literal("step_started"),
    step: number,
    provider: providerId,
    model: string,
    fallback_reason: nullable(string),
  }),
  model_switched: recordOf({
    type: literal("model_switched"),
    from: nullable(string),
    to: string,
    reason: nullable(string),
  }),
  text_delta: recordOf({ type: literal("text_delta"), text: string }),
  reasoning_delta: recordOf({ type: literal("reasoning_delta"), text: string }),
  stream_reset: recordOf({ type: literal("stream_reset"), reason: string }),
  provider_error: recordOf({
    type: literal("provider_error"),
    provider: providerId,
    model: string,
    error: providerErrorInfo,
    action: string,
  }),
  budget_warning: recordOf({ type: literal("budget_warning"), statuses: arrayOf(budgetStatus) }),
  tool_call_requested: recordOf({ type: literal("tool_call_requested"), step: number, call: toolCall }),
  approval_pending: recordOf({ type: literal("approval_pending"), request: approvalRequest }),
  tool_decision: recordOf({
    type: literal("tool_decision"),
    call_id: string,
    tool: string,
    decision: oneOf<"allow" | "deny">({ allow: true, deny: true }),
    by: nullable(string),
  }),
  tool_result: recordOf({
    type: literal("tool_result"),
    call_id: string,
    tool: string,
    is_error: boolean,
    summary: string,
    duration_ms: number,
  }),
  usage: recordOf({
    type: literal("usage"),
    message_id: string,
    provider: providerId,
    model_requested: string,
    model_actual: string,
    usage: normalizedUsage,
  }),
  message_done: recordOf({ type: literal("message_done"), message }),
  run_finished: recordOf({ type: literal("run_finished"), run_id: string, outcome: runOutcome }),
  paused: recordOf({ type: literal("paused"), reason: string }),
  resumed: recordOf({ type: literal("resumed") }),
  tool_images: recordOf({
    type: literal("tool_images"),
    step: number,
    call_id: string,
    tool: string,
    images: arrayOf(imagePart),
  }),
  policy_changed: recordOf({ type: literal("policy_changed"), policy: approvalPolicy }),
});

export const liveRun = recordOf<LiveRun>({ run_id: string, session_id: string, events: arrayOf(agentEvent) });

export const runWatchMessage: Guard<RunWatchMessage> = taggedUnion<RunWatchMessage, "kind">("kind", {
  live_runs: recordOf({ kind: literal("live_runs"), runs: arrayOf(liveRun) }),
  run_event: recordOf({ kind: literal("run_event"), run_id: string, session_id: string, event: agentEvent }),
});

export const runStatus = recordOf<RunStatus>({
  run_id: string,
  running: boolean,
  step: number,
  paused: nullable(string),
});

export const usageTotals = recordOf<UsageTotals>({
  calls: number,
  input_tokens: number,
  cached_input_tokens: number,
  cache_write_tokens: number,
  output_tokens: number,
  reasoning_tokens: number,
  cost_usd: number,
  has_estimates: boolean,
  unknown_cost_calls: number,
});

export const scopeUsage = recordOf<ScopeUsage>({
  scope: budgetScope,
  totals: usageTotals,
  hard_usd: nullable(number),
  soft_usd: nullable(number),
});

export const usageSummary = recordOf<UsageSummary>({
  message: nullable(scopeUsage),
  run: nullable(scopeUsage),
  session: scopeUsage,
  day: scopeUsage,
  month: scopeUsage,
});

export const dailyCost = recordOf<DailyCost>({ day: string, cost_usd: number, calls: number });

export const keyPresence = recordOf<KeyPresence>({ present: boolean, last4: nullable(string) });

// The key_status reply: an entry for every provider and for nothing else.
export const keyStatus: Guard<Record<ProviderId, KeyPresence>> = guard((value, at) => {
  const problem = dictionaryOf(keyPresence)(value, at);
  if (problem !== null) return problem;
  const names = Object.keys(value as object);
  const missing = Object.keys(providerLabels).find((id) => !names.includes(id));
  if (missing !== undefined) return expected("an entry", `${at}.${missing}`);
  const extra = names.find((name) => !Object.hasOwn(providerLabels, name));
  return extra === undefined ? null : `${at}.${extra}: not a provider`;
});

export const appInfo = recordOf<AppInfo>({
  version: string,
  data_dir: string,
  secrets_backend: string,
  secrets_warning: nullable(string),
  price_table_as_of: string,
  openrouter_models_fetched_at: nullable(string),
  estop_latched: boolean,
  platform: string,
  vault_state: nullable(vaultState),
  computer_available: boolean,
  estop_hotkey: nullable(string),
});

export const priceTier = recordOf<PriceTier>({
  min_prompt_tokens: nullable(number),
  utc_start: optional(string),
  utc_end: optional(string),
  in: nullable(number),
  out: nullable(number),
  cached_in: nullable(number),
  cache_write_5m: nullable(number),
});

export const modelPrice = recordOf<ModelPrice>({
  in: number,
  out: number,
  cached_in: nullable(number),
  cache_write_5m: nullable(number),
  cache_write_1h: nullable(number),
  cache_read_ratio: nullable(number),
  per_image: nullable(number),
  per_request: nullable(number),
  tiers: arrayOf(priceTier),
  context: nullable(number),
  max_out: nullable(number),
  tools: nullable(boolean),
  vision: nullable(boolean),
});

export const modelListing = recordOf<ModelListing>({
  provider: providerId,
  model: string,
  price: modelPrice,
  source: string,
});

export const sessionSummary = recordOf<SessionSummary>({
  id: string,
  title: string,
  created_at: string,
  updated_at: string,
});

const supportLevel = oneOf<SupportLevel>({ full: true, partial: true, none: true });

export const computerInfo = recordOf<ComputerInfo>({
  session: oneOf<SessionPlatform>({
    windows: true,
    x11: true,
    wayland: true,
    mac_os: true,
    android: true,
    headless: true,
  }),
  backend: string,
  screenshot: supportLevel,
  input: supportLevel,
  takeover_guard: boolean,
  notes: arrayOf(string),
});

export const monitorInfo = recordOf<MonitorInfo>({
  index: number,
  name: string,
  rect: recordOf<MonitorInfo["rect"]>({ x: number, y: number, w: number, h: number }),
  scale_factor: number,
  primary: boolean,
});

export const computerInfoReply = recordOf<ComputerInfoReply>({
  available: boolean,
  info: nullable(computerInfo),
  monitors: arrayOf(monitorInfo),
  error: nullable(string),
  estop_hotkey: nullable(string),
  estop_hotkey_error: nullable(string),
});

export const openRouterKeyInfo = recordOf<OpenRouterKeyInfo>({
  label: nullable(string),
  limit: nullable(number),
  limit_remaining: nullable(number),
  limit_reset: nullable(string),
  usage: nullable(number),
  usage_daily: nullable(number),
  usage_weekly: nullable(number),
  usage_monthly: nullable(number),
  is_free_tier: nullable(boolean),
});
