// A stand-in for the host module in view tests: commands answer from handlers the test sets, and the
// test emits application events and channel messages itself. The events a test emits are checked as
// the host checks them (a test's event of the wrong shape fails the test); replies are not, so that a
// test may answer only what its view reads.
import { vi } from "vitest";
import { channelArgumentPrefix } from "../generated/records";
import type { EventHandler } from "../host";
import { problemText, type Guard } from "../recordCheck";

type Handler = (args: Record<string, unknown>) => unknown;

// The host's own texts, which views compare with and show as they are.
const { INTERRUPTED, UNREACHABLE } = await vi.importActual<typeof import("../host")>("../host");

export class FakeChannel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  ondelta: ((text: string, reasoning: boolean) => void) | null = null;
  closed = false;
  constructor(readonly id: number) {}
  toJSON() {
    return `${channelArgumentPrefix}${this.id}`;
  }
  close() {
    this.closed = true;
  }
}

export const fake = {
  inside: true,
  desktop: false,
  handlers: new Map<string, Handler>(),
  calls: [] as { command: string; args: Record<string, unknown> }[],
  listeners: new Map<string, Set<EventHandler<unknown>>>(),
  nextChannel: 1,
  // What the host's channelsRefused answers: why a call with a channel would not be made now.
  channelsRefused: null as string | null,
  reopenListeners: new Set<() => void>(),
  refusedListeners: new Set<(refusal: string | null) => void>(),
  refusedMessageListeners: new Set<(text: string) => void>(),

  reset() {
    this.reopenListeners.clear();
    this.refusedListeners.clear();
    this.refusedMessageListeners.clear();
    this.inside = true;
    this.channelsRefused = null;
    this.desktop = false;
    this.handlers.clear();
    this.calls = [];
    this.listeners.clear();
    this.nextChannel = 1;
  },
  // A handler returns the result; a thrown text or a rejected promise is the command's error.
  on(command: string, handler: Handler) {
    this.handlers.set(command, handler);
  },
  emit(event: string, payload: unknown) {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ payload });
  },
  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  },
  // A message or event the host would have refused, with its text.
  refuseMessage(text: string) {
    for (const listener of [...this.refusedMessageListeners]) listener(text);
  },
  // The event stream opened again after a drop.
  reopen() {
    for (const listener of [...this.reopenListeners]) listener();
  },
  // The program refuses the page an event stream (with its text), or gives it one again (null).
  refuseStream(refusal: string | null) {
    for (const listener of [...this.refusedListeners]) listener(refusal);
  },
  callsOf(command: string) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  },
};

// A page of a chat's history as the core answers load_session with a `limit`: the messages right before
// `beforeId` (before the end when null) or right after `afterId`, `limit` of them at most; none before or
// after an unknown message.
function historyPage(messages: readonly { id: string }[], args: Record<string, unknown>) {
  const limit = args.limit as number;
  if (typeof args.afterId === "string") {
    const at = messages.findIndex((m) => m.id === args.afterId);
    return at < 0 ? [] : messages.slice(at + 1, at + 1 + limit);
  }
  const end =
    args.beforeId === null || args.beforeId === undefined
      ? messages.length
      : messages.findIndex((m) => m.id === args.beforeId);
  return end < 0 ? [] : messages.slice(Math.max(0, end - limit), end);
}

// A test answers load_session with the whole history; a page of it is cut from that.
async function answered(command: string, args: Record<string, unknown>, answer: unknown) {
  if (command !== "load_session" || typeof args.limit !== "number") return answer;
  const whole = await answer;
  return Array.isArray(whole) ? historyPage(whole as { id: string }[], args) : whole;
}

export const hostModule = {
  INTERRUPTED,
  UNREACHABLE,
  get isInsideHost() {
    return fake.inside;
  },
  get isDesktopWindow() {
    return fake.desktop;
  },
  invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}, _reply?: Guard<unknown>) => {
    fake.calls.push({ command, args });
    const handler = fake.handlers.get(command);
    return handler ? answered(command, args, handler(args)) : null;
  }),
  listen: async (event: string, payload: Guard<unknown>, handler: EventHandler<unknown>) => {
    let set = fake.listeners.get(event);
    if (!set) fake.listeners.set(event, (set = new Set()));
    const entry: EventHandler<unknown> = (e) => {
      const problem = payload(e.payload);
      if (problem !== null)
        throw new TypeError(`the test's event ${event} is not of its record: ${problemText(problem)}`);
      handler(e);
    };
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  },
  channel: (_guard: Guard<unknown>) => new FakeChannel(fake.nextChannel++),
  onRefusedMessage: (listener: (text: string) => void) => {
    fake.refusedMessageListeners.add(listener);
    return () => {
      fake.refusedMessageListeners.delete(listener);
    };
  },
  onReopen: (listener: () => void) => {
    fake.reopenListeners.add(listener);
    return () => {
      fake.reopenListeners.delete(listener);
    };
  },
  channelsRefused: async () => fake.channelsRefused,
  onStreamRefused: (listener: (refusal: string | null) => void) => {
    fake.refusedListeners.add(listener);
    return () => {
      fake.refusedListeners.delete(listener);
    };
  },
};
