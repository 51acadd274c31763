// Records as the core sends them, for the tests.
import type {
  AgentEvent,
  AppInfo,
  AppSettings,
  ApprovalDetail,
  ApprovalRequest,
  PartImage,
  LiveRun,
  Message,
  ProviderErrorKind,
  ProviderId,
  ScopeUsage,
  UsageSummary,
} from "../types";
import { appSettings as appSettingsGuard } from "../generated/records";
import { decode } from "../recordCheck";
import defaultAppSettings from "../../../records/testdata/default_app_settings.json";

export function approvalRequest(change: Partial<ApprovalRequest> = {}): ApprovalRequest {
  return {
    id: "req-1",
    run_id: "run-1",
    step: 2,
    call_id: "call-1",
    tool: "fs_write",
    risk: "write",
    model: "openai:gpt-x",
    summary: "Write notes.txt",
    reason: "writes need approval",
    detail: { kind: "diff", path: "notes.txt", diff: "@@ -0,0 +1 @@\n+hello", new_file: true },
    session_grant_allowed: true,
    always_allow_allowed: false,
    run_grant_allowed: false,
    ...change,
  };
}

export function commandDetail(change: Partial<Extract<ApprovalDetail, { kind: "command" }>> = {}): ApprovalDetail {
  return { kind: "command", command: "ls -la", cwd: null, timeout_s: null, runs_as: null, shell: null, ...change };
}

// The Base64 of a PNG's header of the given size: what the page reads of a picture before it decodes it.
export function pngData(width: number, height: number): string {
  const be32 = (n: number) => [(n >>> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255];
  const bytes = [137, 80, 78, 71, 13, 10, 26, 10, ...be32(13), 73, 72, 68, 82, ...be32(width), ...be32(height), 8, 6];
  return btoa(String.fromCharCode(...bytes, 0, 0, 0));
}

export function image(tag: string): PartImage {
  return { type: "image", mime: "image/png", data_b64: tag, width: 10, height: 10 };
}

export function assistantMessage(id: string, text: string, change: Partial<Message> = {}): Message {
  return { id, role: "assistant", parts: [{ type: "text", text }], ...change };
}

export const started = (runId = "run-1"): AgentEvent => ({ type: "run_started", run_id: runId, session_id: "s-1" });

export const stepStarted = (step: number): AgentEvent => ({
  type: "step_started",
  step,
  provider: "openai",
  model: "m",
  fallback_reason: null,
});

// A run the run watch reports as going on, from its start to `events`.
export const liveRun = (runId: string, sessionId: string, ...events: AgentEvent[]): LiveRun => ({
  run_id: runId,
  session_id: sessionId,
  events: [{ type: "run_started", run_id: runId, session_id: sessionId }, ...events],
});

export const toolRequested = (callId: string, name = "fs_read", step = 1): AgentEvent => ({
  type: "tool_call_requested",
  step,
  call: { id: callId, name, args: { path: "a.txt" } },
});

export const decided = (callId: string, decision: "allow" | "deny" = "allow", tool = "fs_read"): AgentEvent => ({
  type: "tool_decision",
  call_id: callId,
  tool,
  decision,
  by: "user",
});

export const toolResult = (callId: string, summary = "ok", isError = false, tool = "fs_read"): AgentEvent => ({
  type: "tool_result",
  call_id: callId,
  tool,
  is_error: isError,
  summary,
  duration_ms: 3,
});

export const usageEvent = (messageId: string): AgentEvent => ({
  type: "usage",
  message_id: messageId,
  provider: "openai",
  model_requested: "m",
  model_actual: "m",
  usage: {
    input_tokens: 10,
    cached_input_tokens: 0,
    cache_write_5m_tokens: 0,
    cache_write_1h_tokens: 0,
    output_tokens: 2,
    reasoning_tokens: 0,
    image_count: 0,
    cost_usd: 0.001,
    cost_source: "provider_reported",
  },
});

export const providerError = (
  message: string,
  kind: ProviderErrorKind = "server",
  provider: ProviderId = "openai",
  model = "m",
  action = "retry",
): AgentEvent => ({
  type: "provider_error",
  provider,
  model,
  error: { kind, message, status: null, retry_after_ms: null, generation_id: null },
  action,
});

export function scopeUsage(cost: number, hard: number | null = null, soft: number | null = null): ScopeUsage {
  return {
    scope: "session",
    totals: {
      calls: 2,
      input_tokens: 1000,
      cached_input_tokens: 0,
      cache_write_tokens: 0,
      output_tokens: 200,
      reasoning_tokens: 0,
      cost_usd: cost,
      has_estimates: false,
      unknown_cost_calls: 0,
    },
    hard_usd: hard,
    soft_usd: soft,
  };
}

export function usageSummary(change: Partial<UsageSummary> = {}): UsageSummary {
  return {
    message: null,
    run: null,
    session: scopeUsage(0.01),
    day: { ...scopeUsage(0.02), scope: "day" },
    month: { ...scopeUsage(0.5), scope: "month" },
    ...change,
  };
}

// The settings of a fresh installation, as get_settings answers them.
// The program's own defaults, as the records' tests pin them: a page test sees what a fresh install sends.
export function appSettings(): AppSettings {
  return decode(appSettingsGuard, structuredClone(defaultAppSettings));
}

export function appInfo(change: Partial<AppInfo> = {}): AppInfo {
  return {
    version: "0.1.0",
    data_dir: "/home/user/.local/share/com.ostrel.tolvaragent",
    secrets_backend: "windows-credential-manager",
    secrets_warning: null,
    price_table_as_of: "2026-11-30",
    openrouter_models_fetched_at: null,
    estop_latched: false,
    platform: "linux",
    vault_state: null,
    computer_available: true,
    estop_hotkey: "Ctrl+Alt+Shift+X",
    ...change,
  };
}
