// The state of one run as the views show it, folded from the run's events in channel order.
import type {
  AgentEvent,
  ApprovalPolicy,
  ApprovalRequest,
  BudgetStatus,
  PartImage,
  Json,
  Message,
  RunOutcome,
} from "./types";

export interface ToolEntry {
  callId: string;
  tool: string;
  args: Json;
  step: number;
  // "allow" or "deny".
  decision?: string;
  result?: { isError: boolean; summary: string; durationMs: number };
  images?: PartImage[];
}

export interface RunViewState {
  runId: string | null;
  running: boolean;
  step: number;
  model: string | null;
  fallbackReason: string | null;
  streamingText: string;
  reasoning: string;
  messages: Message[];
  tools: ToolEntry[];
  pendingApproval: ApprovalRequest | null;
  budgetWarning: BudgetStatus[] | null;
  errors: string[];
  outcome: RunOutcome | null;
  lastMessageId: string | null;
  paused: string | null;
  policyChanged: ApprovalPolicy | null;
}

// Screenshots are large; the state keeps only the newest ones across all entries.
export const MAX_TOOL_IMAGES = 12;

export function emptyRunState(): RunViewState {
  return {
    runId: null,
    running: false,
    step: 0,
    model: null,
    fallbackReason: null,
    streamingText: "",
    reasoning: "",
    messages: [],
    tools: [],
    pendingApproval: null,
    budgetWarning: null,
    errors: [],
    outcome: null,
    lastMessageId: null,
    paused: null,
    policyChanged: null,
  };
}

export function trimToolImages(tools: readonly ToolEntry[]): ToolEntry[] {
  let budget = MAX_TOOL_IMAGES;
  const kept = [...tools];
  for (let i = kept.length - 1; i >= 0; i--) {
    const images = kept[i].images;
    if (!images || images.length === 0) continue;
    if (budget === 0) {
      const { images: _dropped, ...rest } = kept[i];
      kept[i] = rest;
    } else if (images.length > budget) {
      kept[i] = { ...kept[i], images: images.slice(images.length - budget) };
      budget = 0;
    } else {
      budget -= images.length;
    }
  }
  return kept;
}

function updateEntry(tools: ToolEntry[], callId: string, change: (entry: ToolEntry) => ToolEntry): ToolEntry[] {
  const index = tools.findIndex((entry) => entry.callId === callId);
  if (index < 0) return tools;
  const next = [...tools];
  next[index] = change(tools[index]);
  return next;
}

function clearMatchingApproval(pending: ApprovalRequest | null, callId: string): ApprovalRequest | null {
  return pending !== null && pending.call_id === callId ? null : pending;
}

export function reduceRunEvent(state: RunViewState, event: AgentEvent): RunViewState {
  switch (event.type) {
    case "run_started":
      return { ...emptyRunState(), runId: event.run_id, running: true };
    case "step_started":
      return {
        ...state,
        step: event.step,
        model: `${event.provider}:${event.model}`,
        fallbackReason: event.fallback_reason ?? null,
        streamingText: "",
        reasoning: "",
      };
    case "model_switched":
      return { ...state, fallbackReason: event.reason };
    case "text_delta":
      return { ...state, streamingText: state.streamingText + event.text };
    case "reasoning_delta":
      return { ...state, reasoning: state.reasoning + event.text };
    case "stream_reset":
      return { ...state, streamingText: "", reasoning: "" };
    case "provider_error": {
      const line = `${event.provider}:${event.model} — ${event.error.kind}: ${event.error.message} → ${event.action}`;
      return { ...state, errors: [...state.errors, line] };
    }
    case "budget_warning":
      return { ...state, budgetWarning: event.statuses };
    case "tool_call_requested":
      return {
        ...state,
        tools: [
          ...state.tools,
          { callId: event.call.id, tool: event.call.name, args: event.call.args, step: event.step },
        ],
      };
    case "approval_pending":
      return { ...state, pendingApproval: event.request };
    case "tool_decision":
      return {
        ...state,
        pendingApproval: clearMatchingApproval(state.pendingApproval, event.call_id),
        tools: updateEntry(state.tools, event.call_id, (entry) => ({ ...entry, decision: event.decision })),
      };
    case "tool_result":
      return {
        ...state,
        pendingApproval: clearMatchingApproval(state.pendingApproval, event.call_id),
        tools: updateEntry(state.tools, event.call_id, (entry) => ({
          ...entry,
          result: { isError: event.is_error, summary: event.summary, durationMs: event.duration_ms },
        })),
      };
    case "usage":
      return { ...state, lastMessageId: event.message_id };
    case "message_done":
      return {
        ...state,
        messages: [...state.messages, event.message],
        streamingText: event.message.role === "assistant" ? "" : state.streamingText,
      };
    case "run_finished":
      return { ...state, running: false, pendingApproval: null, paused: null, outcome: event.outcome };
    case "paused":
      return { ...state, paused: event.reason };
    case "resumed":
      return { ...state, paused: null };
    case "tool_images": {
      if (!state.tools.some((entry) => entry.callId === event.call_id)) return state;
      const tools = updateEntry(state.tools, event.call_id, (entry) => ({
        ...entry,
        images: [...(entry.images ?? []), ...event.images.filter((part): part is PartImage => part.type === "image")],
      }));
      return { ...state, tools: trimToolImages(tools) };
    }
    case "policy_changed":
      return { ...state, policyChanged: event.policy };
    default:
      // An unknown kind leaves the state as it was.
      return state;
  }
}
