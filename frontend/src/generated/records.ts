// Written by records/typescript from the records' JSON descriptions (base/json/describe.h); do not
// edit. Every type is the JSON form the core writes; every guard checks a value against it.
import * as check from "../recordCheck";
import type { Json } from "../recordCheck";

export type VaultState = "new" | "locked" | "unlocked";
export const vaultStateNames = ["new", "locked", "unlocked"] as const;
export const vaultState: check.Guard<VaultState> = check.oneOf(vaultStateNames);

export interface AppInfo {
  version: string;
  data_dir: string;
  secrets_backend: string;
  secrets_warning: string | null;
  price_table_as_of: string;
  openrouter_models_fetched_at: string | null;
  estop_latched: boolean;
  platform: string;
  vault_state: VaultState | null;
  computer_available: boolean;
  estop_hotkey: string | null;
}
export const appInfo: check.Guard<AppInfo> = check.record<AppInfo>("AppInfo", {
  version: check.string,
  data_dir: check.string,
  secrets_backend: check.string,
  secrets_warning: check.nullable(check.string),
  price_table_as_of: check.string,
  openrouter_models_fetched_at: check.nullable(check.string),
  estop_latched: check.boolean,
  platform: check.string,
  vault_state: check.nullable(vaultState),
  computer_available: check.boolean,
  estop_hotkey: check.nullable(check.string),
});

export interface ProviderSettings {
  enabled: boolean;
  base_url: string | null;
  attribution: boolean;
}
export const providerSettings: check.Guard<ProviderSettings> = check.record<ProviderSettings>("ProviderSettings", {
  enabled: check.boolean,
  base_url: check.nullable(check.string),
  attribution: check.boolean,
});

export type ProviderId = "openrouter" | "openai" | "anthropic" | "gemini" | "ollama";
export const providerIdNames = ["openrouter", "openai", "anthropic", "gemini", "ollama"] as const;
export const providerId: check.Guard<ProviderId> = check.oneOf(providerIdNames);

export type GlobalMode = "ask_always" | "auto_safe" | "bypass_all";
export const globalModeNames = ["ask_always", "auto_safe", "bypass_all"] as const;
export const globalMode: check.Guard<GlobalMode> = check.oneOf(globalModeNames);

export type ToolRule = "inherit" | "ask" | "auto" | "deny";
export const toolRuleNames = ["inherit", "ask", "auto", "deny"] as const;
export const toolRule: check.Guard<ToolRule> = check.oneOf(toolRuleNames);

export interface AlwaysAllow {
  tool: string;
  key: string;
}
export const alwaysAllow: check.Guard<AlwaysAllow> = check.record<AlwaysAllow>("AlwaysAllow", {
  tool: check.string,
  key: check.string,
});

export interface ApprovalPolicy {
  global: GlobalMode;
  per_tool: { [key: string]: ToolRule };
  allowlisted_domains: string[];
  hard_guard_enabled: boolean;
  always_allow: AlwaysAllow[];
}
export const approvalPolicy: check.Guard<ApprovalPolicy> = check.record<ApprovalPolicy>("ApprovalPolicy", {
  global: globalMode,
  per_tool: check.dictionary(toolRule),
  allowlisted_domains: check.array(check.string),
  hard_guard_enabled: check.boolean,
  always_allow: check.array(alwaysAllow),
});

export type BudgetScope = "message" | "run" | "session" | "day" | "month" | "provider_limit";
export const budgetScopeNames = ["message", "run", "session", "day", "month", "provider_limit"] as const;
export const budgetScope: check.Guard<BudgetScope> = check.oneOf(budgetScopeNames);

export type SoftAction = "warn" | "downgrade" | "warn_and_downgrade";
export const softActionNames = ["warn", "downgrade", "warn_and_downgrade"] as const;
export const softAction: check.Guard<SoftAction> = check.oneOf(softActionNames);

export interface Budget {
  scope: BudgetScope;
  provider: ProviderId | null;
  hard_usd: number;
  soft_pct: number;
  action_on_soft: SoftAction;
  enabled: boolean;
}
export const budget: check.Guard<Budget> = check.record<Budget>("Budget", {
  scope: budgetScope,
  provider: check.nullable(providerId),
  hard_usd: check.number,
  soft_pct: check.number,
  action_on_soft: softAction,
  enabled: check.boolean,
});

export interface ChainEntry {
  provider: ProviderId;
  model: string;
}
export const chainEntry: check.Guard<ChainEntry> = check.record<ChainEntry>("ChainEntry", {
  provider: providerId,
  model: check.string,
});

export interface FallbackConfig {
  chain: ChainEntry[];
  downgrade_on_soft: boolean;
  fallback_on_error: boolean;
  openrouter_server_fallback: boolean;
  openrouter_cheapest: boolean;
  deny_data_collection: boolean;
  next_on_moderation: boolean;
}
export const fallbackConfig: check.Guard<FallbackConfig> = check.record<FallbackConfig>("FallbackConfig", {
  chain: check.array(chainEntry),
  downgrade_on_soft: check.boolean,
  fallback_on_error: check.boolean,
  openrouter_server_fallback: check.boolean,
  openrouter_cheapest: check.boolean,
  deny_data_collection: check.boolean,
  next_on_moderation: check.boolean,
});

export interface ComputerConfig {
  enabled: boolean;
  step_mode: boolean;
  settle_ms: number;
  max_long_edge: number;
  jpeg_quality: number;
  png: boolean;
  monitor: number;
  confirm_each_action: boolean;
  takeover_guard: boolean;
  takeover_px: number;
  sensitive_windows: string[];
}
export const computerConfig: check.Guard<ComputerConfig> = check.record<ComputerConfig>("ComputerConfig", {
  enabled: check.boolean,
  step_mode: check.boolean,
  settle_ms: check.count,
  max_long_edge: check.count,
  jpeg_quality: check.count,
  png: check.boolean,
  monitor: check.count,
  confirm_each_action: check.boolean,
  takeover_guard: check.boolean,
  takeover_px: check.count,
  sensitive_windows: check.array(check.string),
});

export interface ShellConfig {
  enabled: boolean;
  default_timeout_s: number;
  max_timeout_s: number;
  output_cap_bytes: number;
  default_cwd: string | null;
}
export const shellConfig: check.Guard<ShellConfig> = check.record<ShellConfig>("ShellConfig", {
  enabled: check.boolean,
  default_timeout_s: check.count,
  max_timeout_s: check.count,
  output_cap_bytes: check.count,
  default_cwd: check.nullable(check.string),
});

export interface AppSettings {
  providers: { [key in ProviderId]?: ProviderSettings };
  approvals: ApprovalPolicy;
  budgets: Budget[];
  fallback: FallbackConfig;
  workspace_roots: string[];
  max_steps: number;
  max_tokens: number;
  computer: ComputerConfig;
  shell: ShellConfig;
  estop_hotkey: string;
}
export const appSettings: check.Guard<AppSettings> = check.record<AppSettings>("AppSettings", {
  providers: check.keyedBy(providerId, providerSettings),
  approvals: approvalPolicy,
  budgets: check.array(budget),
  fallback: fallbackConfig,
  workspace_roots: check.array(check.string),
  max_steps: check.count,
  max_tokens: check.count,
  computer: computerConfig,
  shell: shellConfig,
  estop_hotkey: check.string,
});

export interface KeyPresence {
  present: boolean;
  last4: string | null;
}
export const keyPresence: check.Guard<KeyPresence> = check.record<KeyPresence>("KeyPresence", {
  present: check.boolean,
  last4: check.nullable(check.string),
});

export type KeyStatus = { [key in ProviderId]?: KeyPresence };
export const keyStatus: check.Guard<KeyStatus> = check.keyedBy(providerId, keyPresence);

export interface PriceTier {
  min_prompt_tokens: number | null;
  utc_start?: string;
  utc_end?: string;
  in: number | null;
  out: number | null;
  cached_in: number | null;
  cache_write_5m: number | null;
}
export const priceTier: check.Guard<PriceTier> = check.record<PriceTier>("PriceTier", {
  min_prompt_tokens: check.nullable(check.count),
  utc_start: check.optional(check.string),
  utc_end: check.optional(check.string),
  in: check.nullable(check.number),
  out: check.nullable(check.number),
  cached_in: check.nullable(check.number),
  cache_write_5m: check.nullable(check.number),
});

export interface ModelPrice {
  in: number;
  out: number;
  cached_in: number | null;
  cache_write_5m: number | null;
  cache_write_1h: number | null;
  cache_read_ratio: number | null;
  per_image: number | null;
  per_request: number | null;
  tiers: PriceTier[];
  context: number | null;
  max_out: number | null;
  tools: boolean | null;
  vision: boolean | null;
}
export const modelPrice: check.Guard<ModelPrice> = check.record<ModelPrice>("ModelPrice", {
  in: check.number,
  out: check.number,
  cached_in: check.nullable(check.number),
  cache_write_5m: check.nullable(check.number),
  cache_write_1h: check.nullable(check.number),
  cache_read_ratio: check.nullable(check.number),
  per_image: check.nullable(check.number),
  per_request: check.nullable(check.number),
  tiers: check.array(priceTier),
  context: check.nullable(check.count),
  max_out: check.nullable(check.count),
  tools: check.nullable(check.boolean),
  vision: check.nullable(check.boolean),
});

export interface ModelListing {
  provider: ProviderId;
  model: string;
  price: ModelPrice;
  source: string;
}
export const modelListing: check.Guard<ModelListing> = check.record<ModelListing>("ModelListing", {
  provider: providerId,
  model: check.string,
  price: modelPrice,
  source: check.string,
});

export interface SessionSummary {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
}
export const sessionSummary: check.Guard<SessionSummary> = check.record<SessionSummary>("SessionSummary", {
  id: check.string,
  title: check.string,
  created_at: check.string,
  updated_at: check.string,
});

export type Role = "system" | "user" | "assistant" | "tool";
export const roleNames = ["system", "user", "assistant", "tool"] as const;
export const role: check.Guard<Role> = check.oneOf(roleNames);

export interface PartText {
  type: "text";
  text: string;
}
export const partText: check.Guard<PartText> = check.record<PartText>("PartText", {
  type: check.literal("text"),
  text: check.string,
});

export interface PartImage {
  type: "image";
  mime: string;
  data_b64: string;
  width?: number;
  height?: number;
}
export const partImage: check.Guard<PartImage> = check.record<PartImage>("PartImage", {
  type: check.literal("image"),
  mime: check.string,
  data_b64: check.string,
  width: check.optional(check.count),
  height: check.optional(check.count),
});

export interface ToolCall {
  id: string;
  name: string;
  args: Json;
  provider_meta?: Json;
}
export const toolCall: check.Guard<ToolCall> = check.record<ToolCall>("ToolCall", {
  id: check.string,
  name: check.string,
  args: check.json,
  provider_meta: check.optional(check.json),
});

export interface PartToolResult {
  type: "tool_result";
  call_id: string;
  name: string;
  parts: Part[];
  is_error: boolean;
}
export const partToolResult: check.Guard<PartToolResult> = check.record<PartToolResult>("PartToolResult", {
  type: check.literal("tool_result"),
  call_id: check.string,
  name: check.string,
  parts: check.array(check.later(() => part)),
  is_error: check.boolean,
});

export type Part =
  | PartText
  | PartImage
  | ({ type: "tool_call" } & ToolCall)
  | PartToolResult;
export const part: check.Guard<Part> = check.taggedUnion<Part>("Part", "type", {
  text: partText,
  image: partImage,
  tool_call: toolCall,
  tool_result: partToolResult,
});

export type CostSource = "provider_reported" | "computed" | "estimated" | "free" | "unknown";
export const costSourceNames = ["provider_reported", "computed", "estimated", "free", "unknown"] as const;
export const costSource: check.Guard<CostSource> = check.oneOf(costSourceNames);

export interface NormalizedUsage {
  input_tokens: number;
  cached_input_tokens: number;
  cache_write_5m_tokens: number;
  cache_write_1h_tokens: number;
  output_tokens: number;
  reasoning_tokens: number;
  image_count: number;
  cost_usd: number | null;
  cost_source: CostSource;
}
export const normalizedUsage: check.Guard<NormalizedUsage> = check.record<NormalizedUsage>("NormalizedUsage", {
  input_tokens: check.count,
  cached_input_tokens: check.count,
  cache_write_5m_tokens: check.count,
  cache_write_1h_tokens: check.count,
  output_tokens: check.count,
  reasoning_tokens: check.count,
  image_count: check.count,
  cost_usd: check.nullable(check.number),
  cost_source: costSource,
});

export interface Message {
  id: string;
  role: Role;
  parts: Part[];
  model_requested?: string;
  model_actual?: string;
  provider?: ProviderId;
  fallback_reason?: string;
  usage?: NormalizedUsage;
}
export const message: check.Guard<Message> = check.record<Message>("Message", {
  id: check.string,
  role: role,
  parts: check.array(part),
  model_requested: check.optional(check.string),
  model_actual: check.optional(check.string),
  provider: check.optional(providerId),
  fallback_reason: check.optional(check.string),
  usage: check.optional(normalizedUsage),
});

export interface UsageTotals {
  calls: number;
  input_tokens: number;
  cached_input_tokens: number;
  cache_write_tokens: number;
  output_tokens: number;
  reasoning_tokens: number;
  cost_usd: number;
  has_estimates: boolean;
  unknown_cost_calls: number;
}
export const usageTotals: check.Guard<UsageTotals> = check.record<UsageTotals>("UsageTotals", {
  calls: check.count,
  input_tokens: check.count,
  cached_input_tokens: check.count,
  cache_write_tokens: check.count,
  output_tokens: check.count,
  reasoning_tokens: check.count,
  cost_usd: check.number,
  has_estimates: check.boolean,
  unknown_cost_calls: check.count,
});

export interface ScopeUsage {
  scope: BudgetScope;
  totals: UsageTotals;
  hard_usd: number | null;
  soft_usd: number | null;
}
export const scopeUsage: check.Guard<ScopeUsage> = check.record<ScopeUsage>("ScopeUsage", {
  scope: budgetScope,
  totals: usageTotals,
  hard_usd: check.nullable(check.number),
  soft_usd: check.nullable(check.number),
});

export interface UsageSummary {
  message: ScopeUsage | null;
  run: ScopeUsage | null;
  session: ScopeUsage;
  day: ScopeUsage;
  month: ScopeUsage;
}
export const usageSummary: check.Guard<UsageSummary> = check.record<UsageSummary>("UsageSummary", {
  message: check.nullable(scopeUsage),
  run: check.nullable(scopeUsage),
  session: scopeUsage,
  day: scopeUsage,
  month: scopeUsage,
});

export interface DailyCost {
  day: string;
  cost_usd: number;
  calls: number;
}
export const dailyCost: check.Guard<DailyCost> = check.record<DailyCost>("DailyCost", {
  day: check.string,
  cost_usd: check.number,
  calls: check.count,
});

export type SessionPlatform = "windows" | "x11" | "wayland" | "mac_os" | "android" | "headless";
export const sessionPlatformNames = ["windows", "x11", "wayland", "mac_os", "android", "headless"] as const;
export const sessionPlatform: check.Guard<SessionPlatform> = check.oneOf(sessionPlatformNames);

export type SupportLevel = "full" | "partial" | "none";
export const supportLevelNames = ["full", "partial", "none"] as const;
export const supportLevel: check.Guard<SupportLevel> = check.oneOf(supportLevelNames);

export interface ComputerInfo {
  session: SessionPlatform;
  backend: string;
  screenshot: SupportLevel;
  input: SupportLevel;
  takeover_guard: boolean;
  notes: string[];
}
export const computerInfo: check.Guard<ComputerInfo> = check.record<ComputerInfo>("ComputerInfo", {
  session: sessionPlatform,
  backend: check.string,
  screenshot: supportLevel,
  input: supportLevel,
  takeover_guard: check.boolean,
  notes: check.array(check.string),
});

export interface ScreenRect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export const screenRect: check.Guard<ScreenRect> = check.record<ScreenRect>("ScreenRect", {
  x: check.integer,
  y: check.integer,
  w: check.count,
  h: check.count,
});

export interface MonitorInfo {
  index: number;
  name: string;
  rect: ScreenRect;
  scale_factor: number;
  primary: boolean;
}
export const monitorInfo: check.Guard<MonitorInfo> = check.record<MonitorInfo>("MonitorInfo", {
  index: check.count,
  name: check.string,
  rect: screenRect,
  scale_factor: check.number,
  primary: check.boolean,
});

export interface ComputerInfoReply {
  available: boolean;
  info: ComputerInfo | null;
  monitors: MonitorInfo[];
  error: string | null;
  estop_hotkey: string | null;
  estop_hotkey_error: string | null;
}
export const computerInfoReply: check.Guard<ComputerInfoReply> = check.record<ComputerInfoReply>("ComputerInfoReply", {
  available: check.boolean,
  info: check.nullable(computerInfo),
  monitors: check.array(monitorInfo),
  error: check.nullable(check.string),
  estop_hotkey: check.nullable(check.string),
  estop_hotkey_error: check.nullable(check.string),
});

export interface OpenRouterKeyInfo {
  label: string | null;
  limit: number | null;
  limit_remaining: number | null;
  limit_reset: string | null;
  usage: number | null;
  usage_daily: number | null;
  usage_weekly: number | null;
  usage_monthly: number | null;
  is_free_tier: boolean | null;
}
export const openRouterKeyInfo: check.Guard<OpenRouterKeyInfo> = check.record<OpenRouterKeyInfo>("OpenRouterKeyInfo", {
  label: check.nullable(check.string),
  limit: check.nullable(check.number),
  limit_remaining: check.nullable(check.number),
  limit_reset: check.nullable(check.string),
  usage: check.nullable(check.number),
  usage_daily: check.nullable(check.number),
  usage_weekly: check.nullable(check.number),
  usage_monthly: check.nullable(check.number),
  is_free_tier: check.nullable(check.boolean),
});

export interface AgentEventRunStarted {
  type: "run_started";
  run_id: string;
  session_id: string;
}
export const agentEventRunStarted: check.Guard<AgentEventRunStarted> = check.record<AgentEventRunStarted>("AgentEventRunStarted", {
  type: check.literal("run_started"),
  run_id: check.string,
  session_id: check.string,
});

export interface AgentEventStepStarted {
  type: "step_started";
  step: number;
  provider: ProviderId;
  model: string;
  fallback_reason: string | null;
}
export const agentEventStepStarted: check.Guard<AgentEventStepStarted> = check.record<AgentEventStepStarted>("AgentEventStepStarted", {
  type: check.literal("step_started"),
  step: check.count,
  provider: providerId,
  model: check.string,
  fallback_reason: check.nullable(check.string),
});

export interface AgentEventModelSwitched {
  type: "model_switched";
  from: string | null;
  to: string;
  reason: string | null;
}
export const agentEventModelSwitched: check.Guard<AgentEventModelSwitched> = check.record<AgentEventModelSwitched>("AgentEventModelSwitched", {
  type: check.literal("model_switched"),
  from: check.nullable(check.string),
  to: check.string,
  reason: check.nullable(check.string),
});

export interface AgentEventTextDelta {
  type: "text_delta";
  text: string;
}
export const agentEventTextDelta: check.Guard<AgentEventTextDelta> = check.record<AgentEventTextDelta>("AgentEventTextDelta", {
  type: check.literal("text_delta"),
  text: check.string,
});

export interface AgentEventReasoningDelta {
  type: "reasoning_delta";
  text: string;
}
export const agentEventReasoningDelta: check.Guard<AgentEventReasoningDelta> = check.record<AgentEventReasoningDelta>("AgentEventReasoningDelta", {
  type: check.literal("reasoning_delta"),
  text: check.string,
});

export interface AgentEventStreamReset {
  type: "stream_reset";
  reason: string;
}
export const agentEventStreamReset: check.Guard<AgentEventStreamReset> = check.record<AgentEventStreamReset>("AgentEventStreamReset", {
  type: check.literal("stream_reset"),
  reason: check.string,
});

export type ProviderErrorKind = "rate_limited" | "overloaded" | "insufficient_credits" | "spend_limit" | "context_too_long" | "unsupported" | "auth" | "server" | "network" | "timeout" | "interrupted" | "moderation" | "bad_request" | "cancelled" | "decode";
export const providerErrorKindNames = ["rate_limited", "overloaded", "insufficient_credits", "spend_limit", "context_too_long", "unsupported", "auth", "server", "network", "timeout", "interrupted", "moderation", "bad_request", "cancelled", "decode"] as const;
export const providerErrorKind: check.Guard<ProviderErrorKind> = check.oneOf(providerErrorKindNames);

export type Capability = "tools" | "vision";
export const capabilityNames = ["tools", "vision"] as const;
export const capability: check.Guard<Capability> = check.oneOf(capabilityNames);

export interface ProviderErrorInfo {
  kind: ProviderErrorKind;
  capability?: Capability;
  message: string;
  status: number | null;
  retry_after_ms: number | null;
  generation_id: string | null;
}
export const providerErrorInfo: check.Guard<ProviderErrorInfo> = check.record<ProviderErrorInfo>("ProviderErrorInfo", {
  kind: providerErrorKind,
  capability: check.optional(capability),
  message: check.string,
  status: check.nullable(check.count),
  retry_after_ms: check.nullable(check.count),
  generation_id: check.nullable(check.string),
});

export interface AgentEventProviderError {
  type: "provider_error";
  provider: ProviderId;
  model: string;
  error: ProviderErrorInfo;
  action: string;
}
export const agentEventProviderError: check.Guard<AgentEventProviderError> = check.record<AgentEventProviderError>("AgentEventProviderError", {
  type: check.literal("provider_error"),
  provider: providerId,
  model: check.string,
  error: providerErrorInfo,
  action: check.string,
});

export type BudgetLevel = "ok" | "soft" | "hard";
export const budgetLevelNames = ["ok", "soft", "hard"] as const;
export const budgetLevel: check.Guard<BudgetLevel> = check.oneOf(budgetLevelNames);

export interface BudgetStatus {
  scope: BudgetScope;
  provider: ProviderId | null;
  spent_usd: number;
  projected_usd: number;
  soft_usd: number;
  hard_usd: number;
  level: BudgetLevel;
  action_on_soft: SoftAction;
}
export const budgetStatus: check.Guard<BudgetStatus> = check.record<BudgetStatus>("BudgetStatus", {
  scope: budgetScope,
  provider: check.nullable(providerId),
  spent_usd: check.number,
  projected_usd: check.number,
  soft_usd: check.number,
  hard_usd: check.number,
  level: budgetLevel,
  action_on_soft: softAction,
});

export interface AgentEventBudgetWarning {
  type: "budget_warning";
  statuses: BudgetStatus[];
}
export const agentEventBudgetWarning: check.Guard<AgentEventBudgetWarning> = check.record<AgentEventBudgetWarning>("AgentEventBudgetWarning", {
  type: check.literal("budget_warning"),
  statuses: check.array(budgetStatus),
});

export interface AgentEventToolCallRequested {
  type: "tool_call_requested";
  step: number;
  call: ToolCall;
}
export const agentEventToolCallRequested: check.Guard<AgentEventToolCallRequested> = check.record<AgentEventToolCallRequested>("AgentEventToolCallRequested", {
  type: check.literal("tool_call_requested"),
  step: check.count,
  call: toolCall,
});

export type PermissionClass = "read_only" | "write" | "execute" | "network" | "control";
export const permissionClassNames = ["read_only", "write", "execute", "network", "control"] as const;
export const permissionClass: check.Guard<PermissionClass> = check.oneOf(permissionClassNames);

export interface ApprovalDetailCommand {
  kind: "command";
  command: string;
  cwd: string | null;
  timeout_s: number | null;
  runs_as: string | null;
  shell: string | null;
}
export const approvalDetailCommand: check.Guard<ApprovalDetailCommand> = check.record<ApprovalDetailCommand>("ApprovalDetailCommand", {
  kind: check.literal("command"),
  command: check.string,
  cwd: check.nullable(check.string),
  timeout_s: check.nullable(check.count),
  runs_as: check.nullable(check.string),
  shell: check.nullable(check.string),
});

export interface ApprovalDetailDiff {
  kind: "diff";
  path: string;
  diff: string;
  new_file: boolean;
}
export const approvalDetailDiff: check.Guard<ApprovalDetailDiff> = check.record<ApprovalDetailDiff>("ApprovalDetailDiff", {
  kind: check.literal("diff"),
  path: check.string,
  diff: check.string,
  new_file: check.boolean,
});

export interface ApprovalDetailUrl {
  kind: "url";
  url: string;
  resolved_ip: string | null;
  allowlisted: boolean;
}
export const approvalDetailUrl: check.Guard<ApprovalDetailUrl> = check.record<ApprovalDetailUrl>("ApprovalDetailUrl", {
  kind: check.literal("url"),
  url: check.string,
  resolved_ip: check.nullable(check.string),
  allowlisted: check.boolean,
});

export interface ApprovalDetailGeneric {
  kind: "generic";
  args: Json;
}
export const approvalDetailGeneric: check.Guard<ApprovalDetailGeneric> = check.record<ApprovalDetailGeneric>("ApprovalDetailGeneric", {
  kind: check.literal("generic"),
  args: check.json,
});

export interface PreviewImage {
  mime: string;
  data_b64: string;
  width: number;
  height: number;
}
export const previewImage: check.Guard<PreviewImage> = check.record<PreviewImage>("PreviewImage", {
  mime: check.string,
  data_b64: check.string,
  width: check.count,
  height: check.count,
});

export interface ApprovalPoint {
  x: number;
  y: number;
  phys_x: number;
  phys_y: number;
}
export const approvalPoint: check.Guard<ApprovalPoint> = check.record<ApprovalPoint>("ApprovalPoint", {
  x: check.integer,
  y: check.integer,
  phys_x: check.integer,
  phys_y: check.integer,
});

export interface ApprovalDetailComputer {
  kind: "computer";
  action: string;
  params: Json;
  image: PreviewImage | null;
  points: ApprovalPoint[];
  monitor: string | null;
  text: string | null;
  keys: string[];
  notes: string[];
}
export const approvalDetailComputer: check.Guard<ApprovalDetailComputer> = check.record<ApprovalDetailComputer>("ApprovalDetailComputer", {
  kind: check.literal("computer"),
  action: check.string,
  params: check.json,
  image: check.nullable(previewImage),
  points: check.array(approvalPoint),
  monitor: check.nullable(check.string),
  text: check.nullable(check.string),
  keys: check.array(check.string),
  notes: check.array(check.string),
});

export type ApprovalDetail =
  | ApprovalDetailCommand
  | ApprovalDetailDiff
  | ApprovalDetailUrl
  | ApprovalDetailGeneric
  | ApprovalDetailComputer;
export const approvalDetail: check.Guard<ApprovalDetail> = check.taggedUnion<ApprovalDetail>("ApprovalDetail", "kind", {
  command: approvalDetailCommand,
  diff: approvalDetailDiff,
  url: approvalDetailUrl,
  generic: approvalDetailGeneric,
  computer: approvalDetailComputer,
});

export interface ApprovalRequest {
  id: string;
  run_id: string;
  step: number;
  call_id: string;
  tool: string;
  risk: PermissionClass;
  model: string;
  summary: string;
  reason: string;
  detail: ApprovalDetail;
  session_grant_allowed: boolean;
  always_allow_allowed: boolean;
  run_grant_allowed: boolean;
}
export const approvalRequest: check.Guard<ApprovalRequest> = check.record<ApprovalRequest>("ApprovalRequest", {
  id: check.string,
  run_id: check.string,
  step: check.count,
  call_id: check.string,
  tool: check.string,
  risk: permissionClass,
  model: check.string,
  summary: check.string,
  reason: check.string,
  detail: approvalDetail,
  session_grant_allowed: check.boolean,
  always_allow_allowed: check.boolean,
  run_grant_allowed: check.boolean,
});

export interface AgentEventApprovalPending {
  type: "approval_pending";
  request: ApprovalRequest;
}
export const agentEventApprovalPending: check.Guard<AgentEventApprovalPending> = check.record<AgentEventApprovalPending>("AgentEventApprovalPending", {
  type: check.literal("approval_pending"),
  request: approvalRequest,
});

export interface AgentEventToolDecision {
  type: "tool_decision";
  call_id: string;
  tool: string;
  decision: string;
  by: string | null;
}
export const agentEventToolDecision: check.Guard<AgentEventToolDecision> = check.record<AgentEventToolDecision>("AgentEventToolDecision", {
  type: check.literal("tool_decision"),
  call_id: check.string,
  tool: check.string,
  decision: check.string,
  by: check.nullable(check.string),
});

export interface AgentEventToolResult {
  type: "tool_result";
  call_id: string;
  tool: string;
  is_error: boolean;
  summary: string;
  duration_ms: number;
}
export const agentEventToolResult: check.Guard<AgentEventToolResult> = check.record<AgentEventToolResult>("AgentEventToolResult", {
  type: check.literal("tool_result"),
  call_id: check.string,
  tool: check.string,
  is_error: check.boolean,
  summary: check.string,
  duration_ms: check.count,
});

export interface AgentEventUsage {
  type: "usage";
  message_id: string;
  provider: ProviderId;
  model_requested: string;
  model_actual: string;
  usage: NormalizedUsage;
}
export const agentEventUsage: check.Guard<AgentEventUsage> = check.record<AgentEventUsage>("AgentEventUsage", {
  type: check.literal("usage"),
  message_id: check.string,
  provider: providerId,
  model_requested: check.string,
  model_actual: check.string,
  usage: normalizedUsage,
});

export interface AgentEventMessageDone {
  type: "message_done";
  message: Message;
}
export const agentEventMessageDone: check.Guard<AgentEventMessageDone> = check.record<AgentEventMessageDone>("AgentEventMessageDone", {
  type: check.literal("message_done"),
  message: message,
});

export interface RunOutcomeCompleted {
  kind: "completed";
}
export const runOutcomeCompleted: check.Guard<RunOutcomeCompleted> = check.record<RunOutcomeCompleted>("RunOutcomeCompleted", {
  kind: check.literal("completed"),
});

export interface RunOutcomeMaxSteps {
  kind: "max_steps";
}
export const runOutcomeMaxSteps: check.Guard<RunOutcomeMaxSteps> = check.record<RunOutcomeMaxSteps>("RunOutcomeMaxSteps", {
  kind: check.literal("max_steps"),
});

export interface RunOutcomeCancelled {
  kind: "cancelled";
}
export const runOutcomeCancelled: check.Guard<RunOutcomeCancelled> = check.record<RunOutcomeCancelled>("RunOutcomeCancelled", {
  kind: check.literal("cancelled"),
});

export interface RunOutcomeEStopped {
  kind: "e_stopped";
}
export const runOutcomeEStopped: check.Guard<RunOutcomeEStopped> = check.record<RunOutcomeEStopped>("RunOutcomeEStopped", {
  kind: check.literal("e_stopped"),
});

export interface RunOutcomeBudgetReached {
  kind: "budget_reached";
  detail: string;
}
export const runOutcomeBudgetReached: check.Guard<RunOutcomeBudgetReached> = check.record<RunOutcomeBudgetReached>("RunOutcomeBudgetReached", {
  kind: check.literal("budget_reached"),
  detail: check.string,
});

export interface RunOutcomeNoModel {
  kind: "no_model";
  detail: string;
}
export const runOutcomeNoModel: check.Guard<RunOutcomeNoModel> = check.record<RunOutcomeNoModel>("RunOutcomeNoModel", {
  kind: check.literal("no_model"),
  detail: check.string,
});

export interface RunOutcomePaused {
  kind: "paused";
  reason: string;
}
export const runOutcomePaused: check.Guard<RunOutcomePaused> = check.record<RunOutcomePaused>("RunOutcomePaused", {
  kind: check.literal("paused"),
  reason: check.string,
});

export type RunOutcome =
  | RunOutcomeCompleted
  | RunOutcomeMaxSteps
  | RunOutcomeCancelled
  | RunOutcomeEStopped
  | RunOutcomeBudgetReached
  | RunOutcomeNoModel
  | RunOutcomePaused;
export const runOutcome: check.Guard<RunOutcome> = check.taggedUnion<RunOutcome>("RunOutcome", "kind", {
  completed: runOutcomeCompleted,
  max_steps: runOutcomeMaxSteps,
  cancelled: runOutcomeCancelled,
  e_stopped: runOutcomeEStopped,
  budget_reached: runOutcomeBudgetReached,
  no_model: runOutcomeNoModel,
  paused: runOutcomePaused,
});

export interface AgentEventRunFinished {
  type: "run_finished";
  run_id: string;
  outcome: RunOutcome;
}
export const agentEventRunFinished: check.Guard<AgentEventRunFinished> = check.record<AgentEventRunFinished>("AgentEventRunFinished", {
  type: check.literal("run_finished"),
  run_id: check.string,
  outcome: runOutcome,
});

export interface AgentEventPaused {
  type: "paused";
  reason: string;
}
export const agentEventPaused: check.Guard<AgentEventPaused> = check.record<AgentEventPaused>("AgentEventPaused", {
  type: check.literal("paused"),
  reason: check.string,
});

export interface AgentEventResumed {
  type: "resumed";
}
export const agentEventResumed: check.Guard<AgentEventResumed> = check.record<AgentEventResumed>("AgentEventResumed", {
  type: check.literal("resumed"),
});

export interface AgentEventToolImages {
  type: "tool_images";
  step: number;
  call_id: string;
  tool: string;
  images: Part[];
}
export const agentEventToolImages: check.Guard<AgentEventToolImages> = check.record<AgentEventToolImages>("AgentEventToolImages", {
  type: check.literal("tool_images"),
  step: check.count,
  call_id: check.string,
  tool: check.string,
  images: check.array(part),
});

export interface AgentEventPolicyChanged {
  type: "policy_changed";
  policy: ApprovalPolicy;
}
export const agentEventPolicyChanged: check.Guard<AgentEventPolicyChanged> = check.record<AgentEventPolicyChanged>("AgentEventPolicyChanged", {
  type: check.literal("policy_changed"),
  policy: approvalPolicy,
});

export type AgentEvent =
  | AgentEventRunStarted
  | AgentEventStepStarted
  | AgentEventModelSwitched
  | AgentEventTextDelta
  | AgentEventReasoningDelta
  | AgentEventStreamReset
  | AgentEventProviderError
  | AgentEventBudgetWarning
  | AgentEventToolCallRequested
  | AgentEventApprovalPending
  | AgentEventToolDecision
  | AgentEventToolResult
  | AgentEventUsage
  | AgentEventMessageDone
  | AgentEventRunFinished
  | AgentEventPaused
  | AgentEventResumed
  | AgentEventToolImages
  | AgentEventPolicyChanged;
export const agentEvent: check.Guard<AgentEvent> = check.taggedUnion<AgentEvent>("AgentEvent", "type", {
  run_started: agentEventRunStarted,
  step_started: agentEventStepStarted,
  model_switched: agentEventModelSwitched,
  text_delta: agentEventTextDelta,
  reasoning_delta: agentEventReasoningDelta,
  stream_reset: agentEventStreamReset,
  provider_error: agentEventProviderError,
  budget_warning: agentEventBudgetWarning,
  tool_call_requested: agentEventToolCallRequested,
  approval_pending: agentEventApprovalPending,
  tool_decision: agentEventToolDecision,
  tool_result: agentEventToolResult,
  usage: agentEventUsage,
  message_done: agentEventMessageDone,
  run_finished: agentEventRunFinished,
  paused: agentEventPaused,
  resumed: agentEventResumed,
  tool_images: agentEventToolImages,
  policy_changed: agentEventPolicyChanged,
});

export interface LiveRun {
  run_id: string;
  session_id: string;
  events: AgentEvent[];
}
export const liveRun: check.Guard<LiveRun> = check.record<LiveRun>("LiveRun", {
  run_id: check.string,
  session_id: check.string,
  events: check.array(agentEvent),
});

export interface RunWatchMessageLiveRuns {
  kind: "live_runs";
  runs: LiveRun[];
}
export const runWatchMessageLiveRuns: check.Guard<RunWatchMessageLiveRuns> = check.record<RunWatchMessageLiveRuns>("RunWatchMessageLiveRuns", {
  kind: check.literal("live_runs"),
  runs: check.array(liveRun),
});

export interface RunWatchMessageRunEvent {
  kind: "run_event";
  run_id: string;
  session_id: string;
  event: AgentEvent;
}
export const runWatchMessageRunEvent: check.Guard<RunWatchMessageRunEvent> = check.record<RunWatchMessageRunEvent>("RunWatchMessageRunEvent", {
  kind: check.literal("run_event"),
  run_id: check.string,
  session_id: check.string,
  event: agentEvent,
});

export type RunWatchMessage =
  | RunWatchMessageLiveRuns
  | RunWatchMessageRunEvent;
export const runWatchMessage: check.Guard<RunWatchMessage> = check.taggedUnion<RunWatchMessage>("RunWatchMessage", "kind", {
  live_runs: runWatchMessageLiveRuns,
  run_event: runWatchMessageRunEvent,
});

export interface RunStatus {
  run_id: string;
  running: boolean;
  step: number;
  paused: string | null;
}
export const runStatus: check.Guard<RunStatus> = check.record<RunStatus>("RunStatus", {
  run_id: check.string,
  running: check.boolean,
  step: check.count,
  paused: check.nullable(check.string),
});

export interface EstopEvent {
  latched: boolean;
  source?: string;
}
export const estopEvent: check.Guard<EstopEvent> = check.record<EstopEvent>("EstopEvent", {
  latched: check.boolean,
  source: check.optional(check.string),
});

export interface ApprovalResponseApproveOnce {
  response: "approve_once";
}
export const approvalResponseApproveOnce: check.Guard<ApprovalResponseApproveOnce> = check.record<ApprovalResponseApproveOnce>("ApprovalResponseApproveOnce", {
  response: check.literal("approve_once"),
});

export interface ApprovalResponseApproveSession {
  response: "approve_session";
}
export const approvalResponseApproveSession: check.Guard<ApprovalResponseApproveSession> = check.record<ApprovalResponseApproveSession>("ApprovalResponseApproveSession", {
  response: check.literal("approve_session"),
});

export interface ApprovalResponseApproveRun {
  response: "approve_run";
}
export const approvalResponseApproveRun: check.Guard<ApprovalResponseApproveRun> = check.record<ApprovalResponseApproveRun>("ApprovalResponseApproveRun", {
  response: check.literal("approve_run"),
});

export interface ApprovalResponseApproveAlways {
  response: "approve_always";
}
export const approvalResponseApproveAlways: check.Guard<ApprovalResponseApproveAlways> = check.record<ApprovalResponseApproveAlways>("ApprovalResponseApproveAlways", {
  response: check.literal("approve_always"),
});

export interface ApprovalResponseDeny {
  response: "deny";
  feedback: string | null;
}
export const approvalResponseDeny: check.Guard<ApprovalResponseDeny> = check.record<ApprovalResponseDeny>("ApprovalResponseDeny", {
  response: check.literal("deny"),
  feedback: check.nullable(check.string),
});

export type ApprovalResponse =
  | ApprovalResponseApproveOnce
  | ApprovalResponseApproveSession
  | ApprovalResponseApproveRun
  | ApprovalResponseApproveAlways
  | ApprovalResponseDeny;
export const approvalResponse: check.Guard<ApprovalResponse> = check.taggedUnion<ApprovalResponse>("ApprovalResponse", "response", {
  approve_once: approvalResponseApproveOnce,
  approve_session: approvalResponseApproveSession,
  approve_run: approvalResponseApproveRun,
  approve_always: approvalResponseApproveAlways,
  deny: approvalResponseDeny,
});

export interface ImageInput {
  mime: string;
  data_b64: string;
}
export const imageInput: check.Guard<ImageInput> = check.record<ImageInput>("ImageInput", {
  mime: check.string,
  data_b64: check.string,
});

// A per-call channel among a command's arguments: this prefix, then the channel's number.
export const channelArgumentPrefix = "__CHANNEL__:";

// The most messages one page of a chat's history (load_session) may ask for.
export const maxMessagePage = 1000;
