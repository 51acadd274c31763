// The records that come from the core, as the front end reads them (their JSON forms): written from the
// core's own descriptions into generated/records.ts. What stays here belongs to the front end alone.
import type { ProviderId } from "./generated/records";

export type * from "./generated/records";
export type { Json } from "./recordCheck";

// Every provider, in the order the core lists them, with the name the views show: the one list of
// providers in the front end. A provider the core adds fails to compile here until it has its name.
export const providerLabels: { readonly [id in ProviderId]: string } = {
  openrouter: "OpenRouter",
  openai: "OpenAI",
  anthropic: "Anthropic",
  gemini: "Gemini",
  ollama: "Ollama",
};

// What the phone's control plugin reports about the permissions phone control needs.
export interface PhoneStatus {
  notificationsGranted: boolean;
  accessibilityEnabled: boolean;
  restrictedSettingsLikely: boolean;
  captureActive: boolean;
  batteryUnrestricted: boolean;
  sdkInt?: number | null;
}
