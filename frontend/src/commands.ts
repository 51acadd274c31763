// `commands`: one promise-returning function per command of the core. Each resolves with the
// command's JSON result or rejects with its error text, a plain string the views show as it is.
import * as records from "./generated/records";
import { channel, invoke } from "./host";
import * as check from "./recordCheck";
import type {
  AgentEvent,
  ApprovalResponse,
  ChainEntry,
  ImageInput,
  PhoneStatus,
  ProviderId,
  RunWatchMessage,
} from "./types";
import { windowStop } from "./windowStop";

const nothing = check.nothing;

export const commands = {
  appInfo: () => invoke("app_info", {}, records.appInfo),
  getSettings: () => invoke("get_settings", {}, records.appSettings),
  saveSettings: (settings: records.AppSettings) => invoke("save_settings", { settings }, nothing),
  keyStatus: () => invoke("key_status", {}, records.keyStatus),
  setApiKey: (provider: ProviderId, key: string) => invoke("set_api_key", { provider, key }, records.keyPresence),
  deleteApiKey: (provider: ProviderId) => invoke("delete_api_key", { provider }, nothing),
  testConnection: (provider: ProviderId) => invoke("test_connection", { provider }, check.count),
  listModels: () => invoke("list_models", {}, check.array(records.modelListing)),
  refreshOpenRouterModels: () => invoke("refresh_openrouter_models", {}, check.count),
  listSessions: () => invoke("list_sessions", {}, check.array(records.sessionSummary)),
  createSession: (title: string) => invoke("create_session", { title }, records.sessionSummary),
  // The chat's whole history; or, given a page, at most `limit` messages (up to maxMessagePage) right
  // before the message `beforeId` (before the chat's end when null) or right after the message `afterId`,
  // in stored order, none before the first message or after the last. The core also ends a page once it
  // holds about a megabyte (or has read 16 MiB), so a page may hold fewer while more remain. A page asked
  // for without `pictures` has every picture's data empty.
  loadSession: (
    sessionId: string,
    page?: ({ beforeId: string | null } | { afterId: string }) & { limit: number; pictures?: boolean },
  ) => invoke("load_session", page ? { sessionId, ...page } : { sessionId }, check.array(records.message)),
  deleteSession: (sessionId: string) => invoke("delete_session", { sessionId }, nothing),
  // The handler receives every event of the run, in order, also after the promise has resolved.
  sendMessage: async (
    sessionId: string,
    text: string,
    images: ImageInput[],
    model: ChainEntry | null,
    onEvent: (event: AgentEvent) => void,
  ): Promise<string> => {
    const events = channel(records.agentEvent);
    events.onmessage = (event) => {
      onEvent(event);
      // The run sends nothing after its last event.
      if (event.type === "run_finished") events.close();
    };
    events.ondelta = (text, reasoning) => onEvent({ type: reasoning ? "reasoning_delta" : "text_delta", text });
    try {
      return await invoke("send_message", { sessionId, text, images, model, onEvent: events }, check.string);
    } catch (error) {
      events.close();
      throw error;
    }
  },
  stopRun: (runId: string) => invoke("stop_run", { runId }, check.boolean),
  // In the program's own windows the stop does not take the loopback connection (windowStop.ts).
  emergencyStop: () => windowStop() ?? invoke("emergency_stop", {}, nothing),
  resumeAfterEstop: () => invoke("resume_after_estop", {}, nothing),
  respondApproval: (id: string, response: ApprovalResponse) =>
    invoke("respond_approval", { id, response }, check.boolean),
  usageSummary: (sessionId: string, runId: string | null, lastMessageId: string | null) =>
    invoke("usage_summary", { sessionId, runId, lastMessageId }, records.usageSummary),
  dailyCosts: (days: number) => invoke("daily_costs", { days }, check.array(records.dailyCost)),
  pauseRun: (runId: string) => invoke("pause_run", { runId }, check.boolean),
  resumeRun: (runId: string) => invoke("resume_run", { runId }, check.boolean),
  computerInfo: () => invoke("computer_info", {}, records.computerInfoReply),
  vaultStatus: () => invoke("vault_status", {}, check.nullable(records.vaultState)),
  unlockVault: (passphrase: string) => invoke("unlock_vault", { passphrase }, records.vaultState),
  openRouterKeyInfo: (refresh: boolean) =>
    invoke("openrouter_key_info", { refresh }, check.nullable(records.openRouterKeyInfo)),
  // The handler receives every live run first, then every event of every live run, until the page
  // watches again; the returned function stops the delivery.
  watchRuns: async (onMessage: (message: RunWatchMessage) => void): Promise<() => void> => {
    const messages = channel(records.runWatchMessage);
    // A delta on the watch belongs to the run of the latest run_event.
    let run: { run_id: string; session_id: string } | null = null;
    messages.onmessage = (message) => {
      run = message.kind === "run_event" ? { run_id: message.run_id, session_id: message.session_id } : null;
      onMessage(message);
    };
    messages.ondelta = (text, reasoning) => {
      if (run === null) return;
      onMessage({ kind: "run_event", ...run, event: { type: reasoning ? "reasoning_delta" : "text_delta", text } });
    };
    try {
      await invoke("watch_runs", { onEvent: messages }, nothing);
    } catch (error) {
      messages.close();
      throw error;
    }
    return () => messages.close();
  },
};

export type Commands = typeof commands;

// The phone's control plugin, present only in the phone build; the desktop grants none of these. Its
// records are the plugin's own, not the core's.
const phone = <T>(command: string, reply: check.Guard<T>, args: Record<string, unknown> = {}) =>
  invoke(`plugin:tolvar-android|${command}`, args, reply);

const phoneStatus = check.record<PhoneStatus>("PhoneStatus", {
  notificationsGranted: check.boolean,
  accessibilityEnabled: check.boolean,
  restrictedSettingsLikely: check.boolean,
  captureActive: check.boolean,
  batteryUnrestricted: check.boolean,
  sdkInt: check.optional(check.nullable(check.integer)),
});
const captureGrant = check.record<{ granted: boolean; singleApp: boolean }>("CaptureGrant", {
  granted: check.boolean,
  singleApp: check.boolean,
});

export const phoneCommands = {
  status: () => phone("status", phoneStatus),
  openAccessibilitySettings: () => phone("open_accessibility_settings", nothing),
  openAppInfo: () => phone("open_app_info", nothing),
  openBatterySettings: () => phone("open_battery_settings", nothing),
  openNotificationSettings: () => phone("open_notification_settings", nothing),
  requestCapture: () => phone("request_capture", captureGrant),
  stopCapture: () => phone("stop_capture", nothing),
  requestPermissions: () => phone("request_permissions", check.json),
};
