// `commands`: one promise-returning function per command of the core. Each resolves with the
// command's JSON result or rejects with its error text, a plain string the views show as it is.
import { channel, invoke } from "./host";
import type {
  AgentEvent,
  AppInfo,
  AppSettings,
  ApprovalResponse,
  ChainEntry,
  ComputerInfoReply,
  DailyCost,
  ImageInput,
  KeyPresence,
  Message,
  ModelListing,
  OpenRouterKeyInfo,
  PhoneStatus,
  ProviderId,
  RunWatchMessage,
  SessionSummary,
  UsageSummary,
  VaultState,
} from "./types";
import { windowStop } from "./windowStop";

export const commands = {
  appInfo: () => invoke<AppInfo>("app_info"),
  getSettings: () => invoke<AppSettings>("get_settings"),
  saveSettings: (settings: AppSettings) => invoke<null>("save_settings", { settings }),
  keyStatus: () => invoke<Record<ProviderId, KeyPresence>>("key_status"),
  setApiKey: (provider: ProviderId, key: string) => invoke<KeyPresence>("set_api_key", { provider, key }),
  deleteApiKey: (provider: ProviderId) => invoke<null>("delete_api_key", { provider }),
  testConnection: (provider: ProviderId) => invoke<number>("test_connection", { provider }),
  listModels: () => invoke<ModelListing[]>("list_models"),
  refreshOpenRouterModels: () => invoke<number>("refresh_openrouter_models"),
  listSessions: () => invoke<SessionSummary[]>("list_sessions"),
  createSession: (title: string) => invoke<SessionSummary>("create_session", { title }),
  loadSession: (sessionId: string) => invoke<Message[]>("load_session", { sessionId }),
  deleteSession: (sessionId: string) => invoke<null>("delete_session", { sessionId }),
  // The handler receives every event of the run, in order, also after the promise has resolved.
  sendMessage: async (
    sessionId: string,
    text: string,
    images: ImageInput[],
    model: ChainEntry | null,
    onEvent: (event: AgentEvent) => void,
  ): Promise<string> => {
    const events = channel<AgentEvent>();
    events.onmessage = (event) => {
      onEvent(event);
      // The run sends nothing after its last event.
      if (event.type === "run_finished") events.close();
    };
    events.ondelta = (text, reasoning) => onEvent({ type: reasoning ? "reasoning_delta" : "text_delta", text });
    try {
      return await invoke<string>("send_message", { sessionId, text, images, model, onEvent: events });
    } catch (error) {
      events.close();
      throw error;
    }
  },
  stopRun: (runId: string) => invoke<boolean>("stop_run", { runId }),
  // In the program's own windows the stop does not take the loopback connection (windowStop.ts).
  emergencyStop: () => windowStop() ?? invoke<null>("emergency_stop"),
  resumeAfterEstop: () => invoke<null>("resume_after_estop"),
  respondApproval: (id: string, response: ApprovalResponse) => invoke<boolean>("respond_approval", { id, response }),
  usageSummary: (sessionId: string, runId: string | null, lastMessageId: string | null) =>
    invoke<UsageSummary>("usage_summary", { sessionId, runId, lastMessageId }),
  dailyCosts: (days: number) => invoke<DailyCost[]>("daily_costs", { days }),
  pauseRun: (runId: string) => invoke<boolean>("pause_run", { runId }),
  resumeRun: (runId: string) => invoke<boolean>("resume_run", { runId }),
  computerInfo: () => invoke<ComputerInfoReply>("computer_info"),
  vaultStatus: () => invoke<VaultState | null>("vault_status"),
  unlockVault: (passphrase: string) => invoke<VaultState>("unlock_vault", { passphrase }),
  openRouterKeyInfo: (refresh: boolean) => invoke<OpenRouterKeyInfo | null>("openrouter_key_info", { refresh }),
  // The handler receives every live run first, then every event of every live run, until the page
  // watches again; the returned function stops the delivery.
  watchRuns: async (onMessage: (message: RunWatchMessage) => void): Promise<() => void> => {
    const messages = channel<RunWatchMessage>();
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
      await invoke<null>("watch_runs", { onEvent: messages });
    } catch (error) {
      messages.close();
      throw error;
    }
    return () => messages.close();
  },
};

export type Commands = typeof commands;

// The phone's control plugin, present only in the phone build; the desktop grants none of these.
const phone = <T>(command: string, args?: Record<string, unknown>) =>
  invoke<T>(`plugin:tolvar-android|${command}`, args);

export const phoneCommands = {
  status: () => phone<PhoneStatus>("status"),
  openAccessibilitySettings: () => phone<null>("open_accessibility_settings"),
  openAppInfo: () => phone<null>("open_app_info"),
  openBatterySettings: () => phone<null>("open_battery_settings"),
  openNotificationSettings: () => phone<null>("open_notification_settings"),
  requestCapture: () => phone<{ granted: boolean; singleApp: boolean }>("request_capture"),
  stopCapture: () => phone<null>("stop_capture"),
  requestPermissions: () => phone<unknown>("request_permissions"),
};
