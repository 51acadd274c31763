// What the probes against the real program share: the program started headless on a home of its own,
// its commands called as its main window's page calls them, the model's stream chunks, and the few
// steps a probe takes in the page.
import { spawn } from "node:child_process";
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
// and `extraEnv` added to its environment; resolves with the two windows' addresses.
export async function startProgram(program, home, extraEnv = {}) {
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
  const child = spawn(program, ["--headless", "--hud-address"], { env, stdio: ["ignore", "pipe", "inherit"] });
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
