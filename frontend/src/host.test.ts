// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Host, INTERRUPTED, SseParser, TOKEN_KEY, UNREACHABLE, type HostEnv } from "./host";
import { agentEvent, estopEvent, runStatus } from "./generated/records";
import { array, type Guard } from "./recordCheck";

// A guard that lets everything pass, for the tests of what does not concern the shape of replies.
const unchecked: Guard<any> = () => null;

const encoder = new TextEncoder();

// The program's side of the bridge: replies per command and one event stream per open.
function fakeServer() {
  const requests: { url: string; init: RequestInit }[] = [];
  const streams: ReadableStreamDefaultController<Uint8Array>[] = [];
  const replies = new Map<string, () => Response | Promise<Response>>();
  let refusal: string | null = null;
  let gone = false;
  const fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    requests.push({ url, init: init ?? {} });
    if (gone) throw new TypeError("Failed to fetch");
    if (url === "/ipc/events") {
      if (refusal !== null) return new Response(JSON.stringify(refusal), { status: 503 });
      const name = `stream-${streams.length}`;
      const body = new ReadableStream<Uint8Array>({ start: (controller) => void streams.push(controller) });
      return new Response(body, {
        status: 200,
        headers: { "Content-Type": "text/event-stream", "X-Event-Stream": name },
      });
    }
    const reply = replies.get(url);
    if (!reply) return new Response(JSON.stringify(`Command ${url} not found`), { status: 404 });
    return reply();
  });
  return {
    requests,
    replies,
    fetch: fetch as unknown as typeof globalThis.fetch,
    send: (text: string) => streams[streams.length - 1].enqueue(encoder.encode(text)),
    drop: () => streams[streams.length - 1].close(),
    streamCount: () => streams.length,
    // Streams are refused with `text` from now on, as when too many pages are open; null gives them again.
    refuseStreams: (text: string | null) => {
      refusal = text;
    },
    // The program stops (every stream ends and no request reaches it), or runs again.
    stop: () => {
      gone = true;
      for (const stream of streams) stream.close();
    },
    start: () => {
      gone = false;
    },
  };
}

// One browser tab: its address, its session storage and its window's name, which outlive a page load of
// the tab. A page load is `tab.load()`; pasting an address into the tab changes the fragment and fires
// "hashchange". A duplicate of the tab starts with a copy of its session storage, and a window of no name.
function tabWith(server: ReturnType<typeof fakeServer>, hash = "#token=secret-1", copied = new Map<string, string>()) {
  const stored = new Map(copied);
  const frame = { name: "" };
  const hashListeners: (() => void)[] = [];
  const location = { hash, pathname: "/index.html", search: "?hud=1", reload: vi.fn() };
  const replaceState = vi.fn((_data: unknown, _unused: string, url?: string) => {
    if (url !== undefined) location.hash = new URL(url, "http://127.0.0.1").hash;
  });
  const tab = {
    location,
    replaceState,
    stored,
    storageFails: false,
    load(firstChannel?: number): Host {
      hashListeners.length = 0;
      const env: HostEnv = {
        fetch: server.fetch,
        location,
        history: { replaceState },
        window: frame,
        session: {
          getItem: (key) => {
            if (tab.storageFails) throw new Error("SecurityError");
            return stored.get(key) ?? null;
          },
          setItem: (key, value) => {
            if (tab.storageFails) throw new Error("SecurityError");
            stored.set(key, value);
          },
        },
        onHashChange: (listener) => void hashListeners.push(listener),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        firstChannel,
      };
      return new Host(env);
    },
    paste(newHash: string) {
      location.hash = newHash;
      for (const listener of hashListeners) listener();
    },
    duplicate() {
      return tabWith(server, location.hash, stored);
    },
  };
  return tab;
}

function hostWith(server: ReturnType<typeof fakeServer>, hash = "#token=secret-1") {
  const tab = tabWith(server, hash);
  return { host: tab.load(), replaceState: tab.replaceState };
}

const json = (value: unknown, status = 200) =>
  new Response(JSON.stringify(value), { status, headers: { "Content-Type": "application/json" } });

// Lets the stream reader take what was enqueued.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

const tokenOf = (request: { init: RequestInit }) => (request.init.headers as Record<string, string>).Authorization;

describe("the window token", () => {
  it("is taken from the fragment, which then leaves the address, and kept for the tab", () => {
    const tab = tabWith(fakeServer(), "#token=abc%2B1");
    expect(tab.load().isInsideHost).toBe(true);
    expect(tab.replaceState).toHaveBeenCalledWith(null, "", "/index.html?hud=1");
    expect(tab.location.hash).toBe("");
    expect([...tab.stored]).toEqual([[TOKEN_KEY, "abc+1"]]);
  });

  it("survives a reload of the tab and is the one every call carries", async () => {
    const server = fakeServer();
    server.replies.set("/ipc/app_info", () => json({}));
    const tab = tabWith(server);
    tab.load();
    const reloaded = tab.load();
    expect(tab.location.hash).toBe("");
    expect(reloaded.isInsideHost).toBe(true);
    await reloaded.invoke("app_info", {}, unchecked);
    expect(server.requests.map(tokenOf)).toEqual(["Bearer secret-1", "Bearer secret-1"]);
  });

  it("is what the program's window put into the tab before the page started", () => {
    const tab = tabWith(fakeServer(), "");
    tab.stored.set(TOKEN_KEY, "from-the-window");
    const host = tab.load();
    expect(host.isInsideHost).toBe(true);
    expect(tab.replaceState).not.toHaveBeenCalled();
  });

  it("of a newly opened address replaces the one the tab kept", () => {
    const tab = tabWith(fakeServer(), "#token=old");
    tab.load();
    tab.location.hash = "#token=new";
    tab.load();
    expect(tab.stored.get(TOKEN_KEY)).toBe("new");
  });

  it.each([
    ["another token", "#token=new", "new", 1],
    ["the same token", "#token=secret-1", "secret-1", 0],
    ["no token", "#other=1", "secret-1", 0],
  ])(
    "pasted into the same tab with %s: kept, out of the address, and the page restarts for a new one",
    (_name, pasted, kept, reloads) => {
      const tab = tabWith(fakeServer());
      tab.load();
      tab.paste(pasted);
      expect(tab.stored.get(TOKEN_KEY)).toBe(kept);
      if (pasted.startsWith("#token=")) expect(tab.location.hash).toBe("");
      expect(tab.location.reload).toHaveBeenCalledTimes(reloads);
    },
  );

  it("pasted into a tab that had none starts the page inside the program", () => {
    const tab = tabWith(fakeServer(), "");
    expect(tab.load().isInsideHost).toBe(false);
    tab.paste("#token=fresh");
    expect(tab.location.reload).toHaveBeenCalledTimes(1);
    expect(tab.load().isInsideHost).toBe(true);
  });

  it("stays in memory for the page when the tab's storage is off", async () => {
    const server = fakeServer();
    server.replies.set("/ipc/app_info", () => json({}));
    const tab = tabWith(server);
    tab.storageFails = true;
    const host = tab.load();
    expect(host.isInsideHost).toBe(true);
    expect(tab.location.hash).toBe("");
    await host.invoke("app_info", {}, unchecked);
    expect(tokenOf(server.requests[1])).toBe("Bearer secret-1");
  });

  it.each(["", "#", "#token=", "#other=1"])(
    "a page without one (%j) is outside the host and calls nothing",
    async (hash) => {
      const server = fakeServer();
      const { host, replaceState } = hostWith(server, hash);
      expect(host.isInsideHost).toBe(false);
      expect(replaceState).not.toHaveBeenCalled();
      await expect(host.invoke("app_info", {}, unchecked)).rejects.toBe("not running inside Tolvar Agent");
      expect(server.requests).toEqual([]);
    },
  );
});

describe("invoke", () => {
  it("opens the event stream first, then posts the arguments with the token", async () => {
    const server = fakeServer();
    server.replies.set("/ipc/send_message", () => json("run-9"));
    const { host } = hostWith(server);
    const events = host.channel(unchecked);
    const reply = await host.invoke(
      "send_message",
      { sessionId: "s", images: [], model: null, onEvent: events },
      unchecked,
    );
    expect(reply).toBe("run-9");
    expect(server.requests.map((r) => r.url)).toEqual(["/ipc/events", "/ipc/send_message"]);
    const call = server.requests[1].init;
    expect(call.method).toBe("POST");
    expect(call.headers).toEqual({
      Authorization: "Bearer secret-1",
      "Content-Type": "application/json",
      "X-Event-Stream": "stream-0",
      "X-Reply-Channel": "2",
    });
    expect(JSON.parse(String(call.body))).toEqual({
      sessionId: "s",
      images: [],
      model: null,
      onEvent: "__CHANNEL__:1",
    });
    expect(server.requests[0].init.body).toBe("{}");
  });

  it.each<[string, () => Response | Promise<Response>, { value?: unknown; error?: string }]>([
    ["a JSON result", () => json({ version: "1" }), { value: { version: "1" } }],
    ["null for no result", () => json(null), { value: null }],
    ["an empty body", () => new Response("", { status: 200 }), { value: null }],
    [
      "a command error",
      () => json("invalid args `runId` for command `stop_run`: missing", 400),
      { error: "invalid args `runId` for command `stop_run`: missing" },
    ],
    [
      "a refusal",
      () => json("Command save_settings not allowed by ACL", 403),
      { error: "Command save_settings not allowed by ACL" },
    ],
    [
      "an error page",
      () => new Response("<html>bad gateway</html>", { status: 502 }),
      { error: "request failed: HTTP 502" },
    ],
    ["an error object", () => json({ message: "x" }, 500), { error: "request failed: HTTP 500" }],
    [
      "a broken reply",
      () => new Response("{", { status: 200 }),
      { error: "request failed: the reply of cmd is not JSON" },
    ],
    [
      "a failed connection",
      () => Promise.reject(new TypeError("Failed to fetch")),
      { error: "request failed: Failed to fetch" },
    ],
    [
      // A long result sent in pieces whose making failed: what came of it is no result.
      "a reply that breaks off",
      () =>
        new Response(
          new ReadableStream<Uint8Array>({
            start(controller) {
              controller.enqueue(new TextEncoder().encode('[{"id":"m1"}'));
              controller.error(new TypeError("network error"));
            },
          }),
          { status: 200 },
        ),
      { error: "request failed: the reply of cmd broke off" },
    ],
  ])("%s", async (_name, reply, expected) => {
    const server = fakeServer();
    server.replies.set("/ipc/cmd", reply);
    const { host } = hostWith(server);
    const result = host.invoke("cmd", {}, unchecked);
    if (expected.error !== undefined) await expect(result).rejects.toBe(expected.error);
    else await expect(result).resolves.toEqual(expected.value);
  });
});

// A command that may wait long is taken on at once (202) and answered on the call's reply channel.
describe("an answer on the reply channel", () => {
  const replyChannelOf = (request: { init: RequestInit }) =>
    Number((request.init.headers as Record<string, string>)["X-Reply-Channel"]);
  const answer = (server: ReturnType<typeof fakeServer>, message: unknown) => {
    const channel = replyChannelOf(server.requests[server.requests.length - 1]);
    server.send(`event: channel\ndata: ${JSON.stringify({ channel, message })}\n\n`);
  };

  it.each<[string, unknown, { value?: unknown; error?: string }]>([
    ["a result", { ok: true, value: 12 }, { value: 12 }],
    ["null for no result", { ok: true, value: null }, { value: null }],
    ["an error text", { ok: false, error: "Network: connection refused" }, { error: "Network: connection refused" }],
    [
      "an answer not understood",
      { ok: false, error: { x: 1 } },
      { error: "request failed: the answer is not understood" },
    ],
    ["no answer in the frame", undefined, { error: "request failed: the answer is not understood" }],
  ])("%s", async (_name, message, expected) => {
    const server = fakeServer();
    server.replies.set("/ipc/test_connection", () => new Response("null", { status: 202 }));
    const { host } = hostWith(server);
    const result = host.invoke("test_connection", { provider: "ollama" }, unchecked);
    await settle();
    await settle();
    answer(server, message);
    if (expected.error !== undefined) await expect(result).rejects.toBe(expected.error);
    else await expect(result).resolves.toEqual(expected.value);
  });

  it("every call names a channel of its own, and the channel is let go of after the answer", async () => {
    const server = fakeServer();
    server.replies.set("/ipc/app_info", () => json({ version: "1" }));
    server.replies.set("/ipc/key_status", () => new Response("null", { status: 202 }));
    const { host } = hostWith(server);
    await host.invoke("app_info", {}, unchecked);
    const slow = host.invoke("key_status", {}, unchecked);
    await settle();
    await settle();
    answer(server, { ok: true, value: {} });
    await expect(slow).resolves.toEqual({});
    expect(server.requests.slice(1).map(replyChannelOf)).toEqual([1, 2]);
    // A second answer on the same channel reaches nothing.
    answer(server, { ok: true, value: { late: true } });
    await settle();
  });

  it("takes an answer that comes on the stream before the request's own reply", async () => {
    const server = fakeServer();
    let taken: (response: Response) => void = () => {};
    server.replies.set("/ipc/set_api_key", () => new Promise<Response>((resolve) => (taken = resolve)));
    const { host } = hostWith(server);
    const result = host.invoke("set_api_key", { provider: "openai", key: "k" }, unchecked);
    await settle();
    await settle();
    answer(server, { ok: true, value: { present: true, last4: "cdef" } });
    await settle();
    taken(new Response("null", { status: 202 }));
    await expect(result).resolves.toEqual({ present: true, last4: "cdef" });
  });

  it("fails the calls still waiting when the stream drops, instead of waiting for ever", async () => {
    const server = fakeServer();
    server.replies.set("/ipc/test_connection", () => new Response("null", { status: 202 }));
    const { host } = hostWith(server);
    const waiting = host.invoke("test_connection", { provider: "openai" }, unchecked);
    await settle();
    await settle();
    server.drop();
    await expect(waiting).rejects.toBe(INTERRUPTED);
  });

  it("fails a call taken on while no stream is open", async () => {
    const server = fakeServer();
    const { host } = hostWith(server);
    await host.listen("estop", unchecked, () => undefined);
    server.drop();
    await settle();
    server.replies.set("/ipc/test_connection", () => new Response("null", { status: 202 }));
    await expect(host.invoke("test_connection", { provider: "openai" }, unchecked)).rejects.toBe(INTERRUPTED);
  });
});

describe("the event stream", () => {
  it("hands channel messages to their channel in order and application events to their listeners", async () => {
    const server = fakeServer();
    const { host } = hostWith(server);
    const first = host.channel<{ n: number }>(unchecked);
    const second = host.channel<{ n: number }>(unchecked);
    const got: string[] = [];
    first.onmessage = (m) => got.push(`first ${m.n}`);
    second.onmessage = (m) => got.push(`second ${m.n}`);
    const estop: unknown[] = [];
    const unlisten = await host.listen<{ latched: boolean }>("estop", unchecked, (e) => estop.push(e.payload));
    server.send(': ping\n\nevent: channel\ndata: {"channel":1,"message":{"n":1}}\n\nevent: chan');
    server.send(
      'nel\r\ndata: {"channel":2,"message":{"n":7}}\r\n\r\nevent: channel\ndata: {"channel":1,"message":{"n":2}}\n\n',
    );
    server.send('event: app\ndata: {"event":"estop","payload":{"latched":true}}\n\n');
    server.send('event: channel\ndata: {"channel":99,"message":{"n":0}}\n\nevent: app\ndata: not json\n\n');
    await settle();
    expect(got).toEqual(["first 1", "second 7", "first 2"]);
    expect(estop).toEqual([{ latched: true }]);

    unlisten();
    first.close();
    server.send('event: app\ndata: {"event":"estop","payload":{"latched":false}}\n\n');
    server.send('event: channel\ndata: {"channel":1,"message":{"n":3}}\n\n');
    await settle();
    expect(estop).toEqual([{ latched: true }]);
    expect(got).toEqual(["first 1", "second 7", "first 2"]);
  });

  it("hands a delta frame to its channel's delta handler, in order with the channel's messages", async () => {
    const server = fakeServer();
    const { host } = hostWith(server);
    const run = host.channel<{ n: number }>(unchecked);
    const plain = host.channel<{ n: number }>(unchecked);
    const got: string[] = [];
    run.onmessage = (m) => got.push(`message ${m.n}`);
    run.ondelta = (text, reasoning) => got.push(`${reasoning ? "reasoning" : "text"} ${text}`);
    plain.onmessage = (m) => got.push(`plain ${m.n}`);
    await host.listen("estop", unchecked, () => {});
    server.send('data: [1,"Hm",1]\n\nevent: channel\ndata: {"channel":1,"message":{"n":1}}\n\ndata: [1,"a\\nb"]\n\n');
    // Another channel's, one without a delta handler, and frames that are no delta.
    server.send(
      'data: [2,"x"]\n\ndata: [9,"x"]\n\ndata: [1,5]\n\ndata: {"channel":1}\n\nevent: app\ndata: [1,"x"]\n\n',
    );
    await settle();
    expect(got).toEqual(["reasoning Hm", "message 1", "text a\nb"]);
  });

  it("carries a run of the page before a reload to none of the new page's channels", async () => {
    const server = fakeServer();
    const tab = tabWith(server);
    const before = tab.load(1);
    expect(JSON.stringify(before.channel(unchecked))).toBe('"__CHANNEL__:1"');
    const after = tab.load(5_000_001);
    const channel = after.channel<{ n: number }>(unchecked);
    expect(JSON.stringify(channel)).toBe('"__CHANNEL__:5000001"');
    const got: number[] = [];
    channel.onmessage = (m) => got.push(m.n);
    await after.listen("estop", unchecked, () => {});
    server.send('event: channel\ndata: {"channel":1,"message":{"n":1}}\n\n');
    server.send('event: channel\ndata: {"channel":5000001,"message":{"n":2}}\n\n');
    await settle();
    expect(got).toEqual([2]);
  });

  describe("after a drop", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it("tells who asked each time it is open again, not the first time", async () => {
      const server = fakeServer();
      const { host } = hostWith(server);
      const reopened = vi.fn();
      host.onReopen(reopened);
      await host.listen("run-status", unchecked, () => {});
      expect(reopened).not.toHaveBeenCalled();
      server.drop();
      await vi.advanceTimersByTimeAsync(250);
      expect(reopened).toHaveBeenCalledTimes(1);
    });

    it("names the stream it lost, and its calls name the new one", async () => {
      const server = fakeServer();
      server.replies.set("/ipc/app_info", () => json({ version: "1" }));
      const { host } = hostWith(server);
      await host.invoke("app_info", {}, unchecked);
      server.drop();
      await vi.advanceTimersByTimeAsync(250);
      await host.invoke("app_info", {}, unchecked);
      const urls = server.requests.map((r) => r.url);
      expect(urls).toEqual(["/ipc/events", "/ipc/app_info", "/ipc/events", "/ipc/app_info"]);
      expect(server.requests[2].init.body).toBe(JSON.stringify({ replaces: "stream-0" }));
      const streamOf = (i: number) => (server.requests[i].init.headers as Record<string, string>)["X-Event-Stream"];
      expect([streamOf(1), streamOf(3)]).toEqual(["stream-0", "stream-1"]);
    });

    it("names the tab's stream before a reload when the reloaded page opens its own", async () => {
      const server = fakeServer();
      const tab = tabWith(server);
      await tab.load().listen("estop", unchecked, () => {});
      await tab.load().listen("estop", unchecked, () => {});
      const opens = server.requests.filter((r) => r.url === "/ipc/events").map((r) => r.init.body);
      expect(opens).toEqual(["{}", JSON.stringify({ replaces: "stream-0" })]);
    });

    it("names none in a duplicate of the tab, whose storage holds the stream of the tab it copies", async () => {
      const server = fakeServer();
      const tab = tabWith(server);
      await tab.load().listen("estop", unchecked, () => {});
      const copy = tab.duplicate();
      await copy.load().listen("estop", unchecked, () => {});
      // Each tab's reload names its own stream.
      await copy.load().listen("estop", unchecked, () => {});
      await tab.load().listen("estop", unchecked, () => {});
      const opens = server.requests.filter((r) => r.url === "/ipc/events").map((r) => r.init.body);
      expect(opens).toEqual([
        "{}",
        "{}",
        JSON.stringify({ replaces: "stream-1" }),
        JSON.stringify({ replaces: "stream-0" }),
      ]);
    });

    it("sends a call again on its new stream when the stream it named had ended", async () => {
      const server = fakeServer();
      let first = true;
      server.replies.set("/ipc/stop_run", () => {
        if (!first) return json(true);
        first = false;
        // The program ended the stream before the call came (the page had stopped reading, say).
        server.drop();
        return json("request refused: the event stream that X-Event-Stream names has ended", 409);
      });
      const { host } = hostWith(server);
      const result = host.invoke("stop_run", { runId: "r1" }, unchecked);
      await vi.advanceTimersByTimeAsync(250);
      await expect(result).resolves.toBe(true);
      const calls = server.requests.filter((r) => r.url === "/ipc/stop_run");
      expect(calls.map((r) => (r.init.headers as Record<string, string>)["X-Event-Stream"])).toEqual([
        "stream-0",
        "stream-1",
      ]);
    });

    it.each([
      ["a call answered in its reply", "stop_run", () => ({ runId: "r1" })],
      ["a call with a channel", "send_message", (host: Host) => ({ sessionId: "s", onEvent: host.channel(unchecked) })],
    ])(
      "sends %s again on its new stream when the refusal is read before the stream it named has closed",
      async (_name, command, args) => {
        const server = fakeServer();
        let first = true;
        server.replies.set(`/ipc/${command}`, () => {
          if (!first) return json("done");
          first = false;
          return json("request refused: the event stream that X-Event-Stream names has ended", 409);
        });
        const { host } = hostWith(server);
        const result = host.invoke(command, args(host), unchecked);
        await vi.advanceTimersByTimeAsync(0);
        // The page reads the end of the stream only now, after the refusal.
        server.drop();
        await vi.advanceTimersByTimeAsync(250);
        await expect(result).resolves.toBe("done");
        const calls = server.requests.filter((r) => r.url === `/ipc/${command}`);
        expect(calls.map((r) => (r.init.headers as Record<string, string>)["X-Event-Stream"])).toEqual([
          "stream-0",
          "stream-1",
        ]);
      },
    );

    it("says when the program refuses the page a stream, asks again, and says when it has one", async () => {
      const server = fakeServer();
      const refusal = "request refused: 4 pages of the main window are open already";
      server.refuseStreams(refusal);
      server.replies.set("/ipc/test_connection", () => json(3));
      const { host } = hostWith(server);
      const said: (string | null)[] = [];
      host.onStreamRefused((text) => said.push(text));
      const reopened = vi.fn();
      host.onReopen(reopened);
      // Without a stream a call still goes out, and is answered in its own reply; one whose channel
      // could not reach the page does not, and says why.
      await expect(host.invoke("test_connection", { provider: "ollama" }, unchecked)).resolves.toBe(3);
      await expect(host.invoke("watch_runs", { onEvent: host.channel(unchecked) }, unchecked)).rejects.toBe(refusal);
      expect(server.requests.filter((r) => r.url === "/ipc/watch_runs")).toEqual([]);
      const call = server.requests.find((r) => r.url === "/ipc/test_connection");
      expect(call?.init.headers).not.toHaveProperty("X-Reply-Channel");
      expect(said).toEqual([refusal]);
      expect(host.onStreamRefused(() => {})).toBeTypeOf("function");

      await vi.advanceTimersByTimeAsync(5000);
      expect(server.streamCount()).toBe(0);
      server.refuseStreams(null);
      await vi.advanceTimersByTimeAsync(5000);
      expect(server.streamCount()).toBe(1);
      expect(said).toEqual([refusal, null]);
      // What the page missed meanwhile is asked for again, as after a drop.
      expect(reopened).toHaveBeenCalledTimes(1);
    });

    it("says when the program cannot be reached, and no more once the page has a stream again", async () => {
      const server = fakeServer();
      const { host } = hostWith(server);
      const said: (string | null)[] = [];
      host.onStreamRefused((text) => said.push(text));
      const reopened = vi.fn();
      host.onReopen(reopened);
      await host.listen("estop", unchecked, () => {});
      server.stop();
      await vi.advanceTimersByTimeAsync(250);
      expect(said).toEqual([UNREACHABLE]);
      // A call whose channel could not reach the page says why.
      await expect(host.invoke("watch_runs", { onEvent: host.channel(unchecked) }, unchecked)).rejects.toBe(
        UNREACHABLE,
      );
      // The attempts that fail after the first say nothing new.
      await vi.advanceTimersByTimeAsync(1000 + 2000);
      expect(said).toEqual([UNREACHABLE]);
      server.start();
      await vi.advanceTimersByTimeAsync(5000);
      expect(server.streamCount()).toBe(2);
      expect(said).toEqual([UNREACHABLE, null]);
      expect(reopened).toHaveBeenCalledTimes(1);
    });

    it("answers a check of the program on its stream, naming the stream", async () => {
      const server = fakeServer();
      server.replies.set("/ipc/alive", () => json(null));
      const { host } = hostWith(server);
      await host.listen("estop", unchecked, () => {});
      server.send('event: check\ndata: {"check":"0a1b"}\n\n');
      await vi.advanceTimersByTimeAsync(0);
      const answers = server.requests.filter((r) => r.url === "/ipc/alive");
      expect(answers).toHaveLength(1);
      expect(answers[0].init.method).toBe("POST");
      expect(answers[0].init.headers).toMatchObject({ Authorization: "Bearer secret-1", "X-Event-Stream": "stream-0" });
      expect(JSON.parse(String(answers[0].init.body))).toEqual({ check: "0a1b" });
    });

    it("says why the program ended its stream, comes back, and says no more once it has one", async () => {
      const server = fakeServer();
      const { host } = hostWith(server);
      const said: (string | null)[] = [];
      host.onStreamRefused((text) => said.push(text));
      const reopened = vi.fn();
      host.onReopen(reopened);
      await host.listen("estop", unchecked, () => {});
      const reason = "This page did not answer Tolvar Agent in time";
      server.send(`event: ended\ndata: ${JSON.stringify({ reason })}\n\n`);
      server.drop();
      await vi.advanceTimersByTimeAsync(0);
      expect(said).toEqual([reason]);
      await vi.advanceTimersByTimeAsync(250);
      expect(server.streamCount()).toBe(2);
      expect(said).toEqual([reason, null]);
      expect(reopened).toHaveBeenCalledTimes(1);
      // It names the stream it lost, as after any drop.
      expect(JSON.parse(String(server.requests.filter((r) => r.url === "/ipc/events")[1].init.body))).toEqual({
        replaces: "stream-0",
      });
    });

    it("is opened again and keeps delivering", async () => {
      const server = fakeServer();
      const { host } = hostWith(server);
      const got: unknown[] = [];
      await host.listen("run-status", unchecked, (e) => got.push(e.payload));
      server.drop();
      await vi.advanceTimersByTimeAsync(0);
      expect(server.streamCount()).toBe(1);
      await vi.advanceTimersByTimeAsync(250);
      expect(server.streamCount()).toBe(2);
      server.send('event: app\ndata: {"event":"run-status","payload":{"step":4}}\n\n');
      await vi.advanceTimersByTimeAsync(0);
      expect(got).toEqual([{ step: 4 }]);
    });
  });
});

// Every reply, channel message and event is checked against its record before the page takes it.
describe("a reply or event of the wrong shape", () => {
  const status = { run_id: "r1", running: true, step: 3, paused: null };

  it.each<[string, () => Response, { value?: unknown; error?: string }]>([
    ["a reply of its record", () => json([status]), { value: [status] }],
    [
      "a reply with a member of another type",
      () => json([status, { ...status, step: "3" }]),
      {
        error:
          "request failed: the reply of run_status is not of its record: " +
          "RunStatus.step at $[1].step: expected an integer of 0 or more",
      },
    ],
    [
      "a reply missing a member",
      () => json([{ run_id: "r1", running: true, step: 3 }]),
      {
        error:
          "request failed: the reply of run_status is not of its record: " +
          "RunStatus.paused at $[0].paused: expected a string",
      },
    ],
    [
      "no reply where one is due",
      () => new Response("", { status: 200 }),
      { error: "request failed: the reply of run_status is not of its record: $: expected an array" },
    ],
  ])("%s", async (_name, reply, expected) => {
    const server = fakeServer();
    server.replies.set("/ipc/run_status", reply);
    const { host } = hostWith(server);
    const result = host.invoke("run_status", {}, array(runStatus));
    if (expected.error !== undefined) await expect(result).rejects.toBe(expected.error);
    else await expect(result).resolves.toEqual(expected.value);
  });

  it("is refused when it comes on the reply channel", async () => {
    const server = fakeServer();
    server.replies.set("/ipc/run_status", () => new Response("null", { status: 202 }));
    const { host } = hostWith(server);
    const result = host.invoke("run_status", {}, runStatus);
    await settle();
    await settle();
    const channel = Number((server.requests[1].init.headers as Record<string, string>)["X-Reply-Channel"]);
    server.send(
      `event: channel\ndata: ${JSON.stringify({ channel, message: { ok: true, value: { ...status, extra: 1 } } })}\n\n`,
    );
    await expect(result).rejects.toBe(
      "request failed: the reply of run_status is not of its record: RunStatus.extra at $.extra: not a member of the record",
    );
  });

  it("is dropped on a call's channel and reported, and the next message is delivered", async () => {
    const server = fakeServer();
    const { host } = hostWith(server);
    const refused: string[] = [];
    host.onRefusedMessage((text) => refused.push(text));
    const events = host.channel(agentEvent);
    const got: unknown[] = [];
    events.onmessage = (event) => got.push(event);
    await host.listen("estop", estopEvent, () => {});
    const send = (message: unknown) =>
      server.send(`event: channel\ndata: ${JSON.stringify({ channel: events.id, message })}\n\n`);
    send({ type: "text_delta", text: 5 });
    send({ type: "text_delta", text: "Hel" });
    await settle();
    expect(got).toEqual([{ type: "text_delta", text: "Hel" }]);
    expect(refused).toEqual([
      "a message of a call's channel is not of its record: AgentEventTextDelta.text at $.text: expected a string",
    ]);
  });

  it("is dropped as an application event and reported", async () => {
    const server = fakeServer();
    const { host } = hostWith(server);
    const refused: string[] = [];
    host.onRefusedMessage((text) => refused.push(text));
    const got: unknown[] = [];
    await host.listen("estop", estopEvent, (e) => got.push(e.payload));
    server.send('event: app\ndata: {"event":"estop","payload":{"latched":"yes"}}\n\n');
    server.send('event: app\ndata: {"event":"estop","payload":{"latched":true,"source":"tray"}}\n\n');
    await settle();
    expect(got).toEqual([{ latched: true, source: "tray" }]);
    expect(refused).toEqual([
      "the event estop is not of its record: EstopEvent.latched at $.latched: expected true or false",
    ]);
  });
});

describe("SseParser", () => {
  it.each<[string, string[], { event: string; data: string }[]]>([
    ["one frame", ["event: app\ndata: 1\n\n"], [{ event: "app", data: "1" }]],
    ["several data lines", ["data: a\ndata: b\n\n"], [{ event: "message", data: "a\nb" }]],
    ["CRLF split between chunks", ["event: x\r", "\ndata: 2\r", "\n\r", "\n"], [{ event: "x", data: "2" }]],
    ["bare CR line ends", ["event: x\rdata: 3\r\r"], [{ event: "x", data: "3" }]],
    ["comments only", [": ping\n\n: ping\n\n"], []],
    ["a frame without data", ["event: app\n\n"], []],
    ["no space after the colon", ["event:app\ndata:{}\n\n"], [{ event: "app", data: "{}" }]],
    ["an unfinished frame", ["event: app\ndata: 1\n"], []],
    ["a line in many pieces", ["event: ap", "p\ndata: 1", "2", "3", "\r", "\n\n"], [{ event: "app", data: "123" }]],
  ])("%s", (_name, chunks, frames) => {
    const parser = new SseParser();
    expect(chunks.flatMap((chunk) => parser.push(chunk))).toEqual(frames);
  });
});
