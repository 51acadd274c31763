import type { RunOutcome } from "../types";

// `stopLatched`: whether the emergency stop still holds. Once it is released, a run it stopped is said
// to have been stopped, without asking for the Resume that has been given.
export function outcomeText(outcome: RunOutcome, stopLatched = true): string | null {
  switch (outcome.kind) {
    case "completed":
      return null;
    case "max_steps":
      return "Stopped: maximum number of steps reached.";
    case "cancelled":
      return "Stopped.";
    case "e_stopped":
      return stopLatched ? "Emergency stop: nothing runs until you click Resume." : "Stopped by the emergency stop.";
    case "budget_reached":
      return `Budget reached (${outcome.detail}). Raise the budget or use a free/local model.`;
    case "no_model":
      return `No usable model: ${outcome.detail}. Check keys and the fallback chain in Settings.`;
    case "paused":
      return `Paused: ${outcome.reason}`;
    default:
      return null;
  }
}

// The Base64 payload of a chosen file: what follows the first comma of its data address.
export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error?.message ?? "the file could not be read");
    reader.readAsDataURL(file);
  });
}

// The title of a session created by its first message: its first 60 characters as typed.
export function sessionTitle(text: string): string {
  return Array.from(text).slice(0, 60).join("");
}
