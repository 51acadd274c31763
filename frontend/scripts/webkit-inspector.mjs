// The page of a WebKitGTK window, reached as playwright reaches Chromium's: through the engine's own
// remote inspector. A program started with WEBKIT_INSPECTOR_HTTP_SERVER=<host:port> in its environment
// lists its web views at that address, and each is driven over a WebSocket in WebKit's inspector
// protocol, where a page's commands travel inside the messages of its target. Used by the probes of the
// program's own windows; the program itself never sets that variable.
import bundle from "playwright-core/lib/utilsBundle";
import { within } from "./page-checks.mjs";

// playwright-core's copy of the ws package: Node.js has no WebSocket client of its own before version 22.
const { ws: WebSocket } = bundle;

// The web views the inspector lists: each one's title, address and WebSocket path.
export async function inspectorTargets(address) {
  const page = await (await fetch(`http://${address}/`)).text();
  const found = [];
  const row = /class="targetname">(.*?)<\/div><div class="targeturl">(.*?)<\/div>.*?'(\/socket\/[^']+)'/g;
  for (const [, title, url, socket] of page.matchAll(row)) found.push({ title, url, socket });
  return found;
}

// Connects to the first web view that `wanted({ title, url })` accepts, waiting up to `ms` for the
// inspector to list one. Resolves with `evaluate(expression)`, which resolves with the expression's value
// (a JSON value) or rejects with what the page threw, and `close()`.
export async function inspectPage(address, wanted, ms) {
  let target;
  const listed = await within(ms, async () => {
    target = (await inspectorTargets(address).catch(() => [])).find(wanted);
    return target !== undefined;
  });
  if (!listed) throw new Error(`probe: the inspector at ${address} lists no such web view`);
  const socket = new WebSocket(`ws://${address}${target.socket}`);
  const replies = new Map();
  let pageTarget = null;
  let next = 1;
  socket.on("message", (data) => {
    const message = JSON.parse(String(data));
    if (message.method === "Target.targetCreated" && message.params.targetInfo.type === "page")
      pageTarget = message.params.targetInfo.targetId;
    if (message.method !== "Target.dispatchMessageFromTarget") return;
    const reply = JSON.parse(message.params.message);
    replies.get(reply.id)?.(reply);
    replies.delete(reply.id);
  });
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  if (!(await within(ms, () => pageTarget !== null))) throw new Error("probe: the inspector names no page");

  const send = (method, params) =>
    new Promise((resolve) => {
      const id = next++;
      replies.set(id, resolve);
      socket.send(
        JSON.stringify({
          id,
          method: "Target.sendMessageToTarget",
          params: { targetId: pageTarget, message: JSON.stringify({ id, method, params }) },
        }),
      );
    });
  return {
    async evaluate(expression) {
      const reply = await send("Runtime.evaluate", { expression, returnByValue: true });
      if (reply.error) throw new Error(`probe: the inspector refused: ${reply.error.message}`);
      const { result, wasThrown } = reply.result;
      if (wasThrown) throw new Error(`probe: the page threw: ${result.description ?? result.value}`);
      return result.value;
    },
    close: () => socket.close(),
  };
}
