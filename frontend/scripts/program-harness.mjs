// What the probes against the real program share: the program started headless on a home of its own,
// its commands called as its main window's page calls them, the model's stream chunks, and the few
// steps a probe takes in the page.
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { createInterface } from "node:readline";

export function check(condition, what) {
  if (!condition) throw new Error(`probe: ${what}`);
}

// One chunk of an OpenAI-compatible chat-completions stream, and the usage chunk that ends a turn.
export function chunk(delta, finish = null) {
  return {
    id: "gen-1",
    object: "chat.completion.chunk",
    created: 1700000000,
    model: "probe-model",
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
}
export const usage = (input, output) => ({
  id: "gen-1",
  object: "chat.completion.chunk",
  model: "probe-model",
  choices: [],
  usage: { prompt_tokens: input, completion_tokens: output, total_tokens: input + output },
});
export const toolTurn = (id, name, args) => [
  chunk({
    role: "assistant",
    content: "",
    tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }],
  }),
  chunk({}, "tool_calls"),
  usage(1200, 40),
];
export const text = (content) => chunk({ content });

// The program, with a home and data folder of its own and no session bus to find a Secret Service on,
// and `extraEnv` added to its environment; resolves with the two windows' addresses. Headless, unless
// `windows`: then it opens its own windows on the display, and prints the addresses all the same.
export async function startProgram(program, home, extraEnv = {}, { windows = false } = {}) {
  // A session bus that is not there: no Secret Service answers, while the display stays for the computer
  // tool's screenshots.
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_RUNTIME_DIR: join(home, "run"),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, "no-bus")}`,
    ...extraEnv,
  };
  delete env.TOLVAR_AGENT_FORCE_VAULT;
  const args = [windows ? "--print-address" : "--headless", "--hud-address"];
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const main = (await lines.next()).value;
  const hud = (await lines.next()).value;
  check(main?.includes("#token=") && hud?.includes("#token="), "the program prints both addresses");
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, main, hud, exited };
}

export async function stopProgram({ child, exited }) {
  child.kill("SIGTERM");
  const ended = await exited;
  check(ended.code === 0, `the program ends cleanly on SIGTERM (${JSON.stringify(ended)})`);
}

// The commands of the window whose page address is `address`, called directly.
export function commands(address) {
  const url = new URL(address);
  const token = new URLSearchParams(url.hash.slice(1)).get("token");
  return async (command, args = {}) => {
    const reply = await fetch(`${url.origin}/ipc/${command}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json", Origin: url.origin },
      body: JSON.stringify(args),
    });
    const body = await reply.json();
    check(reply.ok, `${command}: ${reply.status} ${JSON.stringify(body)}`);
    return body;
  };
}

export { within } from "./page-checks.mjs";

// The processes below `pid` (a browser's renderers, its network service and the rest).
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // Gone meanwhile.
    }
  }
  const found = [];
  for (const next = [pid]; next.length > 0;) {
    const current = next.pop();
    found.push(current);
    next.push(...(children.get(current) ?? []));
  }
  return found;
}

// Watches the message list of `page` from now on while it is read, every animation frame: the messages
// drawn (rows of the list), every time the message at the top of the view is one before the last seen
// there (`backs`: the two numbers, and where the box was scrolled to and how high its content was, then
// and the frame before), every time it is one after the last seen at the bottom of the view while the
// box moved less than its height (`passed`: messages went by unseen, the same figures), and the last
// message in view (`bottom`). A message is known by the number that ends its id. `readingSeen` answers
// what was seen so far, its `drawn` a list.
export async function watchReading(page) {
  await page.evaluate(() => {
    const box = document.querySelector(".messages");
    const number = (row) => Number(row.dataset.id.slice(row.dataset.id.lastIndexOf("-") + 1));
    const read = { drawn: new Set(), backs: [], passed: [], top: -1, bottom: -1, box: null, startedAt: Date.now() };
    window.readingWatched = read;
    const note = () => {
      for (const row of box.querySelectorAll(".msg-row")) read.drawn.add(number(row));
    };
    new MutationObserver(note).observe(box, { childList: true, subtree: true });
    note();
    const watch = () => {
      const at = box.getBoundingClientRect();
      const shown = [...box.querySelectorAll(".msg-row")].filter((row) => {
        const rect = row.getBoundingClientRect();
        return rect.bottom > at.top + 1 && rect.top < at.bottom - 1;
      });
      const place = [box.scrollTop, box.scrollHeight];
      if (shown.length > 0) {
        const top = number(shown[0]);
        if (top < read.top) read.backs.push({ from: read.top, to: top, box: place, before: read.box, at: Date.now() });
        const moved = read.box ? Math.abs(place[0] - read.box[0]) : 0;
        if (read.bottom >= 0 && top > read.bottom && moved < box.clientHeight)
          read.passed.push({ from: read.bottom, to: top, box: place, before: read.box });
        read.top = top;
        read.bottom = number(shown.at(-1));
      }
      read.box = place;
      requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
}
export function readingSeen(page) {
  return page.evaluate(() => ({ ...window.readingWatched, drawn: [...window.readingWatched.drawn] }));
}

// The X server's input, as a user gives it (xdotool on DISPLAY).
export const xdotool = (...args) => execFileSync("xdotool", args.map(String));

// Where the page's top left corner is on the X server's screen: read off a pointer move into it, as the
// window's frame and bars depend on the browser and on whether a window manager runs.
export async function pageOrigin(page) {
  await page.evaluate(() => {
    window.probeOrigin = null;
    document.addEventListener("mousemove", (event) => {
      window.probeOrigin = [event.screenX - event.clientX, event.screenY - event.clientY];
    });
  });
  for (let tries = 0; tries < 50; tries++) {
    xdotool("mousemove", 400 + (tries % 2), 400);
    const origin = await page.evaluate(() => window.probeOrigin);
    if (origin) return origin;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("probe: the page saw no pointer move");
}

// A model server on loopback in the OpenAI-compatible dialect: its model list names "probe-model", and
// each chat request is answered by `answer(messages, send)`, where `send` writes one chunk of the
// server-sent events; the stream ends once `answer` has resolved. Resolves once it listens.
export function serveModel(answer) {
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (piece) => (body += piece));
    request.on("end", async () => {
      if (request.method === "GET" && request.url === "/v1/models") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: [{ id: "probe-model", object: "model" }] }));
        return;
      }
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      await answer(JSON.parse(body).messages ?? [], (piece) => response.write(`data: ${JSON.stringify(piece)}\n\n`));
      response.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Points the program's fallback chain at `server` (from serveModel) as its local Ollama, with `more`
// applied to the settings before they are saved.
export async function pointAtModelServer(call, server, more = () => {}) {
  const settings = await call("get_settings");
  settings.providers.ollama = {
    ...settings.providers.ollama,
    enabled: true,
    base_url: `http://127.0.0.1:${server.address().port}/v1`,
  };
  settings.fallback.chain = [{ provider: "ollama", model: "probe-model" }];
  more(settings);
  await call("save_settings", { settings });
}

// The tab buttons of the top bar, or of the bottom navigation in narrow windows.
export async function openTab(page, label) {
  await page.getByRole("button", { name: label, exact: true }).filter({ visible: true }).first().click();
}

// Opens the Settings page afresh (it reads the stored settings and key status on every visit).
export async function openSettings(page) {
  await openTab(page, "Chat");
  await openTab(page, "Settings");
  await page.getByRole("button", { name: "Save settings" }).waitFor();
}

// Sends `text` from a new chat.
export async function send(page, text) {
  await page.getByRole("button", { name: "+ New chat" }).click();
  await page.locator(".composer textarea").fill(text);
  await page.locator(".composer textarea").press("Control+Enter");
}
