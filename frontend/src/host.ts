// The host layer: the only module that knows how the page reaches the core. The program serves the
// page and the commands from one loopback HTTP server; the window's secret token authorises every
// request. It reaches the page in the tab's session storage, which lives as long as the tab, survives a
// reload and is never written to disk by the program's own windows (their web views keep no data):
//   - the program's windows put it there themselves before the page's first script runs;
//   - in a browser the user opens the printed address, whose fragment (#token=…) carries it; the page
//     moves it into session storage and takes the fragment out of the address bar and the tab's back and
//     forward list (the browser's own history of visited addresses keeps the address as it was opened).
//     An address pasted later into the same tab with another token replaces it and reloads the page.
//
//   invoke(command, args, reply)   POST /ipc/<command> with the JSON argument object
//   Channel                        a per-call channel, sent as "__CHANNEL__:<n>", fed from the event stream
//   listen(event, payload, handler) application events from the same stream
//
// Every reply, channel message and event is checked against its record (the guards of
// generated/records.ts) before anything else sees it: a reply of another shape fails its call with a
// text naming the record and member where it differs; a message or event of another shape is dropped
// and its text goes to onRefusedMessage, which the main window shows. The check walks the parsed value
// once and copies nothing.
//
// One event stream per page load (POST /ipc/events, Server-Sent Events framing read with fetch, since
// EventSource cannot send the Authorization header). The program names it in the "X-Event-Stream"
// header of its response, and every command of the page carries that name in a header of its own: the
// channels of a call reach this page and no other, also when the window is open in several tabs. It is
// opened before the first command goes out, so no message of a channel created by that command can
// pass unseen, and opened again after a drop, naming the stream before so that the program lets it go
// at once. A command whose answer or channels needed the stream it named, refused because that stream
// has ended meanwhile (409), ran nothing, and is sent again once the page has its new stream; one
// answered in its reply (the emergency stop) runs all the same.
//
// A command's answer comes back in the reply of its request, or, for a command that may wait long (on
// a provider, the key store, the desktop), on a reply channel that the call names in the request's
// "X-Reply-Channel" header: the program then answers the request at once (202) and sends
// {"ok":true,"value":…} or {"ok":false,"error":"…"} on that channel later. A browser holds only six
// connections to one site, and every page's event stream takes one: requests left waiting would take
// the rest, and the emergency stop would wait behind them. An answer that was to come on the stream
// while the stream dropped is lost: such a call fails with the text below rather than wait for ever.
// Channel numbers start at a random place on every page load.
//
// The program serves a few pages of one window at once. When a page needs a place and none is free, the
// program asks the pages on their streams whether they still read them (a "check" frame, answered with
// POST /ipc/alive); a page that does not answer in time (a frozen background tab, a stopped browser) has
// its stream ended with a last "ended" frame that says why: it says so through onStreamRefused when it
// runs again, and opens a stream again. A page refused its stream because every other page answered
// says so the same way until a place is free. A page whose program cannot be reached at all (it
// stopped) says that the same way too, until a stream opens again.

import { channelArgumentPrefix } from "./generated/records";
import { differences, type Guard } from "./recordCheck";

export type EventHandler<T> = (event: { payload: T }) => void;
export type UnlistenFn = () => void;

// The session-storage key of the token; the program's windows (app/desktop/windows.cpp) write the same.
export const TOKEN_KEY = "tolvar-agent.token";
// The session-storage key of the tab's last event stream, with the name of the tab that opened it: a
// reloaded page names that stream, so that the program lets the stream of the page before go at once
// rather than count it against the window.
//
// Only the tab's own page may name it. A duplicate of the tab (Chromium's "Duplicate tab") starts with a
// copy of the tab's session storage, and its load reads as a "back_forward" navigation, as a return to
// an earlier page of the tab does: naming the stream it finds would end the live stream of the tab it
// was copied from, and that page's answers with it. The window's name tells the two apart: a reload and
// the tab's back and forward keep it, while a duplicate, like a window opened by a page, starts without
// it. So a page names its tab there once (TAB_NAME_PREFIX and a random part), and names the stored
// stream only when the tab that stored it is its own.
const STREAM_KEY = "tolvar-agent.stream";
const TAB_NAME_PREFIX = "tolvar-agent.tab:";
// Waits before re-opening a dropped event stream: quick at first, then every few seconds.
const RECONNECT_DELAYS_MS = [250, 1000, 2000, 5000];
// While the program refuses the page a stream because too many pages are open, it asks again this often.
const REFUSED_RETRY_MS = 5000;
const REPLY_CHANNEL_HEADER = "X-Reply-Channel";
const STREAM_HEADER = "X-Event-Stream";
export const INTERRUPTED = "request failed: the connection to Tolvar Agent was interrupted before the answer came";
const OUTSIDE = "not running inside Tolvar Agent";
export const UNREACHABLE =
  "Tolvar Agent cannot be reached: it may have stopped. Start it again and open the address it prints.";

export interface HostEnv {
  fetch: typeof fetch;
  location: { hash: string; pathname: string; search: string; reload(): void };
  history: { replaceState(data: unknown, unused: string, url?: string): void };
  // The window, for its name (window.name): the tab's across page loads, not copied into a duplicate.
  window: { name: string };
  // The tab's session storage. Either call may throw (storage turned off): the token then lives in
  // memory only, until the next reload.
  session: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  // Called when the address's fragment changes without a reload (an address pasted into the tab).
  onHashChange(listener: () => void): void;
  setTimeout: (fn: () => void, ms: number) => unknown;
  // The number of the page's first channel (1 when not given). A run keeps sending on the channel of
  // the page that started it after that page is reloaded: numbers that differ from one page load to
  // the next keep its messages away from the new page's own channels.
  firstChannel?: number;
}

// An answer sent on a call's reply channel.
type ChannelReply = { ok: true; value: unknown } | { ok: false; error: unknown };

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};
  // A delta frame of the channel: the next fragment of an answer, or of the model's reasoning. Its
  // message is the channel's to make (a run's text_delta, or the watched run's); none drops it.
  ondelta: ((text: string, reasoning: boolean) => void) | null = null;
  private readonly owner: Host;
  private readonly guard: Guard<T>;

  constructor(owner: Host, id: number, guard: Guard<T>) {
    this.owner = owner;
    this.id = id;
    this.guard = guard;
  }

  // A message of the stream for this channel: passed on when it has the shape of the channel's record.
  receive(message: unknown): void {
    const problem = differences(this.guard, message);
    if (problem === null) this.onmessage(message as T);
    else this.owner.refuseMessage(`a message of a call's channel is not of its record: ${problem}`);
  }

  // How the channel travels inside a command's arguments.
  toJSON(): string {
    return `${channelArgumentPrefix}${this.id}`;
  }

  // Stops delivery; later messages of this channel are dropped.
  close(): void {
    this.owner.dropChannel(this.id);
  }
}

// One frame of the event stream after its fields were gathered.
interface StreamFrame {
  event: string;
  data: string;
}

// Splits Server-Sent Events text into frames. Lines end with CRLF, LF or CR; a blank line ends a frame;
// a line starting with ":" is a comment (the keep-alive); "data" lines of one frame are joined by LF.
// Each character is looked at once, however the text is cut into chunks: a line that arrives in many
// pieces (a screenshot, a long answer, megabytes in one line) is kept as its pieces and joined once.
export class SseParser {
  private partial: string[] = [];
  private event = "";
  private data: string[] = [];
  private pendingCr = false;

  push(text: string): StreamFrame[] {
    const frames: StreamFrame[] = [];
    let start = 0;
    // A CR at the end of the previous chunk may be the first half of a CRLF.
    if (this.pendingCr && text.startsWith("\n")) start = 1;
    this.pendingCr = false;
    const lineEnd = /\r\n|\r|\n/g;
    lineEnd.lastIndex = start;
    for (;;) {
      const match = lineEnd.exec(text);
      if (!match) break;
      let line = text.slice(start, match.index);
      if (this.partial.length > 0) {
        this.partial.push(line);
        line = this.partial.join("");
        this.partial = [];
      }
      start = match.index + match[0].length;
      if (match[0] === "\r" && start === text.length) this.pendingCr = true;
      this.line(line, frames);
    }
    if (start < text.length) this.partial.push(text.slice(start));
    return frames;
  }

  private line(line: string, frames: StreamFrame[]): void {
    if (line === "") {
      if (this.data.length > 0) frames.push({ event: this.event || "message", data: this.data.join("\n") });
      this.event = "";
      this.data = [];
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.event = value;
    else if (field === "data") this.data.push(value);
  }
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// What a refused request says: the program sends its text as a JSON string; anything else (a proxy's
// page, an object) gives the status alone.
function failureText(status: number, body: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    parsed = undefined;
  }
  return typeof parsed === "string" ? parsed : `request failed: HTTP ${status}`;
}

export class Host {
  readonly isInsideHost: boolean;
  private readonly env: HostEnv;
  private readonly token: string | null;
  private nextChannel: number;
  private readonly channels = new Map<number, Channel<unknown>>();
  private readonly listeners = new Map<string, Set<EventHandler<unknown>>>();
  private readonly reopenListeners = new Set<() => void>();
  private readonly refusedListeners = new Set<(refusal: string | null) => void>();
  private readonly refusedMessageListeners = new Set<(text: string) => void>();
  private streamOpened: Promise<void> | null = null;
  // The name of the page's stream, as the program gave it; kept after a drop, and in the tab across a
  // reload, so that the next stream can name it. Null before the tab's first stream opened.
  private streamName: string | null = null;
  private readonly tabName: string;
  private refusal: string | null = null;
  private drops = 0;
  private attempts = 0;
  // Whether an event stream is open now, and how many have been opened: an answer on a reply channel
  // can only arrive through the stream that was open while the command ran.
  private streamUp = false;
  private streamGeneration = 0;
  // Calls whose answer is to come on their reply channel, by channel number: failed when the stream drops.
  private readonly awaitingChannel = new Map<number, (error: string) => void>();
  // Calls waiting for a new stream before they are sent again.
  private readonly streamWaiters: (() => void)[] = [];

  constructor(env: HostEnv) {
    this.env = env;
    this.nextChannel = env.firstChannel ?? 1;
    this.token = Host.addressToken(env) ?? Host.stored(env, TOKEN_KEY);
    this.tabName = Host.nameTab(env);
    this.streamName = Host.streamOfTab(env, this.tabName);
    this.isInsideHost = this.token !== null;
    env.onHashChange(() => {
      const token = Host.addressToken(env);
      // The page's state belongs to the token it started with: a new one starts the page afresh.
      if (token !== null && token !== this.token) env.location.reload();
    });
  }

  // The token in the address's fragment, if any: kept for the tab and taken out of the address bar and
  // the tab's back and forward list.
  private static addressToken(env: HostEnv): string | null {
    const hash = env.location.hash.startsWith("#") ? env.location.hash.slice(1) : env.location.hash;
    const token = new URLSearchParams(hash).get("token");
    if (!token) return null;
    env.history.replaceState(null, "", env.location.pathname + env.location.search);
    try {
      env.session.setItem(TOKEN_KEY, token);
    } catch {
      // Kept in memory only.
    }
    return token;
  }

  // The tab's name, given to its window on the tab's first page load.
  private static nameTab(env: HostEnv): string {
    if (env.window.name.startsWith(TAB_NAME_PREFIX)) return env.window.name;
    const name = TAB_NAME_PREFIX + Math.random().toString(36).slice(2);
    env.window.name = name;
    return name;
  }

  // The stream the tab's page before this one opened; null when there was none, or when the storage
  // holds another tab's (this tab is a copy of it).
  private static streamOfTab(env: HostEnv, tab: string): string | null {
    let parsed: unknown;
    try {
      parsed = JSON.parse(Host.stored(env, STREAM_KEY) ?? "null");
    } catch {
      return null;
    }
    if (typeof parsed !== "object" || parsed === null) return null;
    const { tab: owner, stream } = parsed as Record<string, unknown>;
    return owner === tab && typeof stream === "string" && stream !== "" ? stream : null;
  }

  private static stored(env: HostEnv, key: string): string | null {
    try {
      return env.session.getItem(key) || null;
    } catch {
      return null;
    }
  }

  // A channel whose messages are checked by `guard`.
  channel<T>(guard: Guard<T>): Channel<T> {
    const channel = new Channel<T>(this, this.nextChannel++, guard);
    this.channels.set(channel.id, channel as Channel<unknown>);
    return channel;
  }

  dropChannel(id: number): void {
    this.channels.delete(id);
  }

  // Application events `event` whose payload has the shape `payload` checks.
  async listen<T>(event: string, payload: Guard<T>, handler: EventHandler<T>): Promise<UnlistenFn> {
    let handlers = this.listeners.get(event);
    if (!handlers) {
      handlers = new Set();
      this.listeners.set(event, handlers);
    }
    // Each registration is its own, even for the same function registered twice.
    const entry: EventHandler<unknown> = (e) => {
      const problem = differences(payload, e.payload);
      if (problem === null) handler(e as { payload: T });
      else this.refuseMessage(`the event ${event} is not of its record: ${problem}`);
    };
    handlers.add(entry);
    if (this.isInsideHost) await this.openStream();
    return () => {
      handlers.delete(entry);
    };
  }

  // Called each time the event stream opens again after a drop: what channels carried meanwhile is lost.
  onReopen(listener: () => void): UnlistenFn {
    this.reopenListeners.add(listener);
    return () => {
      this.reopenListeners.delete(listener);
    };
  }

  // Called with the program's text when it refuses the page an event stream (too many pages of the
  // window are open), with UNREACHABLE when an attempt at one cannot reach the program, and with null
  // once the page has one again; at once with a refusal that holds.
  onStreamRefused(listener: (refusal: string | null) => void): UnlistenFn {
    this.refusedListeners.add(listener);
    if (this.refusal !== null) listener(this.refusal);
    return () => {
      this.refusedListeners.delete(listener);
    };
  }

  // Called with the text of each channel message or event that the page dropped because it is not of
  // its record.
  onRefusedMessage(listener: (text: string) => void): UnlistenFn {
    this.refusedMessageListeners.add(listener);
    return () => {
      this.refusedMessageListeners.delete(listener);
    };
  }

  refuseMessage(text: string): void {
    for (const listener of [...this.refusedMessageListeners]) listener(text);
  }

  // Calls `command`; its answer is checked by `reply` (null when the program answers nothing).
  async invoke<T>(command: string, args: Record<string, unknown>, reply: Guard<T>): Promise<T> {
    if (!this.isInsideHost) throw OUTSIDE;
    await this.openStream();
    let response = await this.post<T>(command, args, reply);
    // The stream the call named ended before the call arrived; nothing of it ran. Once more on the new one.
    if (response.kind === "stream-ended") {
      await this.streamAfter(response.generation);
      response = await this.post<T>(command, args, reply);
    }
    if (response.kind === "stream-ended") throw INTERRUPTED;
    return response.result;
  }

  // One request of `command`: its result, or word that the stream it named had ended.
  private async post<T>(
    command: string,
    args: Record<string, unknown>,
    guard: Guard<T>,
  ): Promise<{ kind: "answered"; result: Promise<T> } | { kind: "stream-ended"; generation: number }> {
    const generation = this.streamGeneration;
    const headers = this.headers();
    // Without a stream there is no channel to answer on: the answer then comes in the request's reply.
    const stream = this.streamUp ? this.streamName : null;
    // A call whose channel could not reach the page is not made: a run would go on unseen.
    if (stream === null && Object.values(args).some((value) => value instanceof Channel))
      throw this.unreachedChannels();
    if (stream !== null) headers[STREAM_HEADER] = stream;
    // Listening before the request goes out: a quick answer may come on the stream before the 202.
    // Whatever comes there is answered: replyOn reads the answer and checks its value.
    const reply = this.channel<unknown>(() => null);
    const answer = this.replyOn<T>(reply, (value) => this.checked(command, guard, value));
    if (stream !== null) headers[REPLY_CHANNEL_HEADER] = String(reply.id);
    let response: Response;
    try {
      response = await this.env.fetch(`/ipc/${command}`, {
        method: "POST",
        headers,
        body: JSON.stringify(args),
      });
    } catch (error) {
      answer.drop();
      throw `request failed: ${errorText(error)}`;
    }
    // A reply that breaks off before its end (a long result sent in pieces whose making failed) is
    // no reply: null, never the part that came.
    const body = await response.text().catch(() => null);
    if (response.status === 409 && stream !== null) {
      answer.drop();
      return { kind: "stream-ended", generation };
    }
    return { kind: "answered", result: this.resultOf<T>(command, guard, response, body, answer, generation) };
  }

  private async resultOf<T>(
    command: string,
    guard: Guard<T>,
    response: Response,
    body: string | null,
    answer: { promise: Promise<T>; fail: (error: string) => void; drop: () => void },
    generation: number,
  ): Promise<T> {
    if (response.status === 202) {
      // The answer can only come through the stream that was open when the call went out.
      if (!this.streamUp || generation !== this.streamGeneration) answer.fail(INTERRUPTED);
      return answer.promise;
    }
    answer.drop();
    if (body === null) throw `request failed: the reply of ${command} broke off`;
    if (!response.ok) throw failureText(response.status, body);
    let value: unknown = null;
    if (body.trim() !== "") {
      try {
        value = JSON.parse(body);
      } catch {
        throw `request failed: the reply of ${command} is not JSON`;
      }
    }
    return this.checked(command, guard, value);
  }

  // The reply of `command` as its record, or the text that says where it differs.
  private checked<T>(command: string, guard: Guard<T>, value: unknown): T {
    const problem = differences(guard, value);
    if (problem !== null) throw `request failed: the reply of ${command} is not of its record: ${problem}`;
    return value as T;
  }

  // The answer that may come on `reply`: settled by the first message, or failed when the stream drops.
  // `drop` lets go of it when the answer came in the request's own response instead.
  private replyOn<T>(reply: Channel<unknown>, check: (value: unknown) => T) {
    let fail: (error: string) => void = () => {};
    const settle = () => {
      this.awaitingChannel.delete(reply.id);
      reply.close();
    };
    const promise = new Promise<T>((resolve, reject) => {
      fail = (error) => {
        settle();
        reject(error);
      };
      reply.onmessage = (sent) => {
        settle();
        if (typeof sent !== "object" || sent === null) {
          reject("request failed: the answer is not understood");
          return;
        }
        const message = sent as ChannelReply;
        if (!message.ok)
          reject(typeof message.error === "string" ? message.error : "request failed: the answer is not understood");
        else {
          try {
            resolve(check(message.value));
          } catch (error) {
            reject(error);
          }
        }
      };
    });
    // Nobody awaits it when the answer came in the response.
    promise.catch(() => undefined);
    this.awaitingChannel.set(reply.id, fail);
    return { promise, fail, drop: settle };
  }

  private headers(): Record<string, string> {
    return { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" };
  }

  // Resolves once a stream newer than `generation` has opened, or an attempt at one has failed.
  private streamAfter(generation: number): Promise<void> {
    if (this.streamGeneration !== generation && this.streamUp) return Promise.resolve();
    return new Promise<void>((settled) => this.streamWaiters.push(settled));
  }

  private settleStreamWaiters(): void {
    for (const settled of this.streamWaiters.splice(0)) settled();
  }

  private setRefusal(refusal: string | null): void {
    if (refusal === this.refusal) return;
    this.refusal = refusal;
    for (const listener of [...this.refusedListeners]) listener(refusal);
  }

  // Why a call with a channel would not be made now (the program's refusal of a stream, or INTERRUPTED
  // while the page has none), or null while the page has its stream; waits for a stream on its way, as
  // such a call would. A step that comes before such a call (a chat made for a message) asks first.
  async channelsRefused(): Promise<string | null> {
    if (!this.isInsideHost) return OUTSIDE;
    await this.openStream();
    return this.streamUp ? null : this.unreachedChannels();
  }

  private unreachedChannels(): string {
    return this.refusal ?? INTERRUPTED;
  }

  // Resolves once the stream's reply has arrived (or its attempt failed, so commands still go out).
  private openStream(): Promise<void> {
    if (!this.streamOpened) this.streamOpened = this.connect();
    return this.streamOpened;
  }

  private connect(): Promise<void> {
    let refused = false;
    // Why the program ended this stream, when it said so in the stream's last frame.
    let ended: string | null = null;
    // Whether this attempt opened its stream: the calls waiting for a new stream were let go then, and
    // those that came to wait while it was open wait for the next attempt, not for its end.
    let up = false;
    // Whatever came before this stream (a stream that dropped, a refused or failed attempt) carried
    // nothing to this page meanwhile.
    const reopen = this.attempts++ > 0;
    return new Promise<void>((opened) => {
      const body = this.streamName === null ? {} : { replaces: this.streamName };
      this.env
        .fetch("/ipc/events", { method: "POST", headers: this.headers(), body: JSON.stringify(body) })
        .catch((error: unknown) => {
          // No answer at all: the program is gone, and what the page shows of it is past.
          this.setRefusal(UNREACHABLE);
          throw error;
        })
        .then(async (response) => {
          if (response.status === 503) {
            refused = true;
            this.setRefusal(failureText(response.status, await response.text().catch(() => "")));
            return;
          }
          const name = response.headers.get(STREAM_HEADER);
          if (!response.ok || !response.body || !name) throw new Error(`HTTP ${response.status}`);
          this.drops = 0;
          this.streamName = name;
          try {
            this.env.session.setItem(STREAM_KEY, JSON.stringify({ tab: this.tabName, stream: name }));
          } catch {
            // A reload then opens its stream without naming this one, which the program ends all the same
            // once it sees the page gone.
          }
          this.streamUp = true;
          up = true;
          this.streamGeneration += 1;
          this.setRefusal(null);
          opened();
          this.settleStreamWaiters();
          if (reopen) for (const listener of [...this.reopenListeners]) listener();
          return this.read(response.body, name, (reason) => {
            ended = reason;
          });
        })
        .catch(() => undefined)
        .finally(() => {
          this.streamUp = false;
          if (ended !== null) this.setRefusal(ended);
          // Answers still to come on the stream that ended are lost with it.
          for (const fail of [...this.awaitingChannel.values()]) fail(INTERRUPTED);
          opened();
          if (!up) this.settleStreamWaiters();
          this.reconnect(refused);
        });
    });
  }

  private reconnect(refused: boolean): void {
    const delay = refused
      ? REFUSED_RETRY_MS
      : RECONNECT_DELAYS_MS[Math.min(this.drops, RECONNECT_DELAYS_MS.length - 1)];
    this.drops += 1;
    this.env.setTimeout(() => {
      this.streamOpened = this.connect();
    }, delay);
  }

  private async read(body: ReadableStream<Uint8Array>, stream: string, ended: (reason: string) => void): Promise<void> {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    const parser = new SseParser();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      for (const frame of parser.push(decoder.decode(value, { stream: true }))) this.dispatch(frame, stream, ended);
    }
  }

  // Tells the program that the page still reads its stream `stream`, with the check it sent there.
  private answerCheck(stream: string, check: string): void {
    this.env
      .fetch("/ipc/alive", {
        method: "POST",
        headers: { ...this.headers(), [STREAM_HEADER]: stream },
        body: JSON.stringify({ check }),
      })
      .then((response) => response.text())
      .catch(() => undefined);
  }

  private dispatch(frame: StreamFrame, stream: string, ended: (reason: string) => void): void {
    let data: unknown;
    try {
      data = JSON.parse(frame.data);
    } catch {
      return;
    }
    if (typeof data !== "object" || data === null) return;
    if (frame.event === "message" && Array.isArray(data)) {
      // A delta: [channel, text] or [channel, text, 1] for reasoning.
      const [id, text, kind] = data as unknown[];
      const channel = typeof id === "number" ? this.channels.get(id) : undefined;
      if (typeof text === "string") channel?.ondelta?.(text, kind === 1);
      return;
    }
    const record = data as Record<string, unknown>;
    if (frame.event === "channel") {
      const channel = typeof record.channel === "number" ? this.channels.get(record.channel) : undefined;
      channel?.receive(record.message);
    } else if (frame.event === "app" && typeof record.event === "string") {
      for (const handler of [...(this.listeners.get(record.event) ?? [])]) {
        handler({ payload: record.payload });
      }
    } else if (frame.event === "check" && typeof record.check === "string") {
      this.answerCheck(stream, record.check);
    } else if (frame.event === "ended" && typeof record.reason === "string") {
      ended(record.reason);
    }
  }
}

function browserHost(): Host {
  if (typeof window === "undefined") {
    return new Host({
      fetch: () => Promise.reject(new Error("no window")),
      location: { hash: "", pathname: "/", search: "", reload: () => {} },
      history: { replaceState: () => {} },
      window: { name: "" },
      session: { getItem: () => null, setItem: () => {} },
      onHashChange: () => {},
      setTimeout: () => undefined,
    });
  }
  return new Host({
    fetch: window.fetch.bind(window),
    location: window.location,
    history: window.history,
    window,
    // Read through the window each time: merely touching sessionStorage throws where storage is off.
    session: {
      getItem: (key) => window.sessionStorage.getItem(key),
      setItem: (key, value) => window.sessionStorage.setItem(key, value),
    },
    onHashChange: (listener) => window.addEventListener("hashchange", listener),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    firstChannel: 1 + Math.floor(Math.random() * 2 ** 40),
  });
}

export const host = browserHost();
export const isInsideHost = host.isInsideHost;
// Whether the page is shown in one of the program's own windows (their web views carry the window's
// script message handler), where the desktop's tray and hotkey are at hand, rather than in a browser.
export const isDesktopWindow =
  typeof window !== "undefined" &&
  (window as unknown as { webkit?: { messageHandlers?: Record<string, unknown> } }).webkit?.messageHandlers
    ?.tolvarWindow !== undefined;
export const invoke = <T>(command: string, args: Record<string, unknown>, reply: Guard<T>) =>
  host.invoke<T>(command, args, reply);
export const listen = <T>(event: string, payload: Guard<T>, handler: EventHandler<T>) =>
  host.listen<T>(event, payload, handler);
export const channel = <T>(guard: Guard<T>) => host.channel<T>(guard);
export const onRefusedMessage = (listener: (text: string) => void) => host.onRefusedMessage(listener);
export const onReopen = (listener: () => void) => host.onReopen(listener);
export const onStreamRefused = (listener: (refusal: string | null) => void) => host.onStreamRefused(listener);
export const channelsRefused = () => host.channelsRefused();
