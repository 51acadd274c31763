// The records that come from the core, as the front end reads them (their JSON forms).

// Every provider, in the order the core lists them, with the name the views show: the one list of
// providers in the front end.
export const providerLabels = {
  openrouter: "OpenRouter",
  openai: "OpenAI",
  anthropic: "Anthropic",
  gemini: "Gemini",
  ollama: "Ollama",
} as const;
export type ProviderId = keyof typeof providerLabels;
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export type CostSource = "provider_reported" | "computed" | "estimated" | "free" | "unknown";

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

export interface TextPart {
  type: "text";
  text: string;
}
export interface ImagePart {
  type: "image";
  mime: string;
  data_b64: string;
  width?: number;
  height?: number;
}
export interface ToolCallPart {
  type: "tool_call";
  id: string;
  name: string;
  args: Json;
  provider_meta?: Json;
}
export interface ToolResultPart {
  type: "tool_result";
  call_id: string;
  name: string;
  parts: Part[];
  is_error: boolean;
}
export type Part = TextPart | ImagePart | ToolCallPart | ToolResultPart;

export interface Message {
  id: string;
  role: "system" | "user" | "assistant" | "tool";
  parts: Part[];
  model_requested?: string;
  model_actual?: string;
  provider?: ProviderId;
  fallback_reason?: string;
  usage?: NormalizedUsage;
}

export interface ToolCall {
  id: string;
  name: string;
  args: Json;
  provider_meta?: Json;
}

export interface ImageInput {
  mime: string;
  data_b64: string;
}

export interface ChainEntry {
  provider: ProviderId;
  model: string;
}

export type PermissionClass = "read_only" | "write" | "execute" | "network" | "control";

export interface PreviewImage {
  mime: string;
  data_b64: string;
  width: number;
  height: number;
}

export interface ApprovalPoint {
  x: number;
  y: number;
  phys_x: number;
  phys_y: number;
}

export type ApprovalDetail =
  | {
      kind: "command";
      command: string;
      cwd: string | null;
      timeout_s: number | null;
      runs_as: string | null;
      shell: string | null;
    }
  | { kind: "diff"; path: string; diff: string; new_file: boolean }
  | { kind: "url"; url: string; resolved_ip: string | null; allowlisted: boolean }
  | { kind: "generic"; args: Json }
  | ComputerDetail;

export interface ComputerDetail {
  kind: "computer";
  action: string;
  params: { [key: string]: Json };
  image: PreviewImage | null;
  points: ApprovalPoint[];
  monitor: string | null;
  text: string | null;
  keys: string[];
  notes: string[];
}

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

export type ApprovalResponse =
  { response: "approve_once" } | { response: "approve_session" } | { response: "deny"; feedback: string | null };

export interface ApprovalPolicy {
  global: "ask_always" | "auto_safe" | "bypass_all";
  per_tool: { [tool: string]: "inherit" | "ask" | "auto" | "deny" };
  allowlisted_domains: string[];
  hard_guard_enabled: boolean;
  always_allow: { tool: string; key: string }[];
}

export type BudgetScope = "message" | "run" | "session" | "day" | "month" | "provider_limit";
export type BudgetLevelName = "ok" | "soft" | "hard";

export interface BudgetStatus {
  scope: BudgetScope;
  provider: ProviderId | null;
  spent_usd: number;
  projected_usd: number;
  soft_usd: number;
  hard_usd: number;
  level: BudgetLevelName;
  action_on_soft: SoftAction;
}

export type ProviderErrorKind =
  | "rate_limited"
  | "overloaded"
  | "insufficient_credits"
  | "spend_limit"
  | "context_too_long"
  | "unsupported"
  | "auth"
  | "server"
  | "network"
  | "timeout"
  | "interrupted"
  | "moderation"
  | "bad_request"
  | "cancelled"
  | "decode";

export interface ProviderErrorInfo {
  kind: ProviderErrorKind;
  // The capability the model lacks, only with the kind "unsupported".
  capability?: "tools" | "vision";
  message: string;
  status: number | null;
  retry_after_ms: number | null;
  generation_id: string | null;
}

export type RunOutcome =
  | { kind: "completed" }
  | { kind: "max_steps" }
  | { kind: "cancelled" }
  | { kind: "e_stopped" }
  | { kind: "budget_reached"; detail: string }
  | { kind: "no_model"; detail: string }
  | { kind: "paused"; reason: string };

export type AgentEvent =
  | { type: "run_started"; run_id: string; session_id: string }
  | {
      type: "step_started";
      step: number;
      provider: ProviderId;
      model: string;
      fallback_reason: string | null;
    }
  | { type: "model_switched"; from: string | null; to: string; reason: string | null }
  | { type: "text_delta"; text: string }
  | { type: "reasoning_delta"; text: string }
  | { type: "stream_reset"; reason: string }
  | {
      type: "provider_error";
      provider: ProviderId;
      model: string;
      error: ProviderErrorInfo;
      action: string;
    }
  | { type: "budget_warning"; statuses: BudgetStatus[] }
  | { type: "tool_call_requested"; step: number; call: ToolCall }
  | { type: "approval_pending"; request: ApprovalRequest }
  | { type: "tool_decision"; call_id: string; tool: string; decision: "allow" | "deny"; by: string | null }
  | {
      type: "tool_result";
      call_id: string;
      tool: string;
      is_error: boolean;
      summary: string;
      duration_ms: number;
    }
  | {
      type: "usage";
      message_id: string;
      provider: ProviderId;
      model_requested: string;
      model_actual: string;
      usage: NormalizedUsage;
    }
  | { type: "message_done"; message: Message }
  | { type: "run_finished"; run_id: string; outcome: RunOutcome }
  | { type: "paused"; reason: string }
  | { type: "resumed" }
  | { type: "tool_images"; step: number; call_id: string; tool: string; images: ImagePart[] }
  | { type: "policy_changed"; policy: ApprovalPolicy };

// A run going on when the page started watching: the events that rebuild what it shows now.
export interface LiveRun {
  run_id: string;
  session_id: string;
  events: AgentEvent[];
}

// What the run watch sends: every live run first, then every event of every live run.
export type RunWatchMessage =
  { kind: "live_runs"; runs: LiveRun[] } | { kind: "run_event"; run_id: string; session_id: string; event: AgentEvent };

export interface RunStatus {
  run_id: string;
  running: boolean;
  step: number;
  paused: string | null;
}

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

export interface ScopeUsage {
  scope: BudgetScope;
  totals: UsageTotals;
  hard_usd: number | null;
  soft_usd: number | null;
}

export interface UsageSummary {
  message: ScopeUsage | null;
  run: ScopeUsage | null;
  session: ScopeUsage;
  day: ScopeUsage;
  month: ScopeUsage;
}

// A price that overrides the model's own from a prompt size on, or in a window of the UTC day.
export interface PriceTier {
  min_prompt_tokens: number | null;
  utc_start?: string;
  utc_end?: string;
  in: number | null;
  out: number | null;
  cached_in: number | null;
  cache_write_5m: number | null;
}

// USD per million tokens, except per image and per request.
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

export interface ModelListing {
  provider: ProviderId;
  model: string;
  price: ModelPrice;
  source: string;
}

export interface SessionSummary {
  id: string;
  title: string;
  created_at: string;
  updated_at: string;
}

export interface DailyCost {
  day: string;
  cost_usd: number;
  calls: number;
}

export type VaultState = "new" | "locked" | "unlocked";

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

export type SoftAction = "warn" | "downgrade" | "warn_and_downgrade";

export interface Budget {
  scope: BudgetScope;
  provider: ProviderId | null;
  hard_usd: number;
  soft_pct: number;
  action_on_soft: SoftAction;
  enabled: boolean;
}

export interface FallbackConfig {
  chain: ChainEntry[];
  downgrade_on_soft: boolean;
  fallback_on_error: boolean;
  openrouter_server_fallback: boolean;
  openrouter_cheapest: boolean;
  deny_data_collection: boolean;
  next_on_moderation: boolean;
}

export interface ProviderSettings {
  enabled: boolean;
  base_url: string | null;
  attribution: boolean;
}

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

export interface ShellConfig {
  enabled: boolean;
  default_timeout_s: number;
  max_timeout_s: number;
  output_cap_bytes: number;
  default_cwd: string | null;
}

// The whole configuration; the views that edit it pass every field they do not show through unchanged.
export interface AppSettings {
  providers: { [provider: string]: ProviderSettings };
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

export interface KeyPresence {
  present: boolean;
  last4: string | null;
}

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

export type SupportLevel = "full" | "partial" | "none";

export type SessionPlatform = "windows" | "x11" | "wayland" | "mac_os" | "android" | "headless";

export interface ComputerInfo {
  session: SessionPlatform;
  backend: string;
  screenshot: SupportLevel;
  input: SupportLevel;
  takeover_guard: boolean;
  notes: string[];
}

export interface MonitorInfo {
  index: number;
  name: string;
  rect: { x: number; y: number; w: number; h: number };
  scale_factor: number;
  primary: boolean;
}

export interface ComputerInfoReply {
  available: boolean;
  info: ComputerInfo | null;
  monitors: MonitorInfo[];
  error: string | null;
  estop_hotkey: string | null;
  estop_hotkey_error: string | null;
}

// What the phone's control plugin reports about the permissions phone control needs.
export interface PhoneStatus {
  notificationsGranted: boolean;
  accessibilityEnabled: boolean;
  restrictedSettingsLikely: boolean;
  captureActive: boolean;
  batteryUnrestricted: boolean;
  sdkInt?: number | null;
}
