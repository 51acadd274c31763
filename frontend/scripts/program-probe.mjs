// Program probe: the real program (`tolvar-agent --headless`) in Debian's Chromium, with a model server
// on loopback speaking the OpenAI-compatible chat-completions stream. The provider is configured
// through the program's own commands; then the page sends a message, approves the file write the model
// asks for, denies its shell command with feedback, watches the answer and the usage arrive, and
// engages and releases the emergency stop (seen by the HUD too). Screenshots at 1200, 700 and 360 px
// wide. Fails (exit 1) when the program or the page does not behave.
//
//   node scripts/program-probe.mjs <tolvar-agent> <screenshot folder>
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [program, out = "shots"] = process.argv.slice(2);
const TIMEOUT_MS = 30_000;
const API_KEY = "sk-probe-0123456789abcdef";

function check(condition, what) {
  if (!condition) throw new Error(`probe: ${what}`);
}

function chunk(delta, finish = null) {
  return {
    id: "gen-1",
    object: "chat.completion.chunk",
    created: 1700000000,
    model: "probe-model",
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
}
const usage = (input, output) => ({
  id: "gen-1",
  object: "chat.completion.chunk",
  model: "probe-model",
  choices: [],
  usage: { prompt_tokens: input, completion_tokens: output, total_tokens: input + output },
});
const toolTurn = (id, name, args) => [
  chunk({
    role: "assistant",
    content: "",
    tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }],
  }),
  chunk({}, "tool_calls"),
  usage(1200, 40),
];

// The model: a file write, then a shell command, then its answer.
function startModel() {
  const turns = [
    toolTurn("call-w", "fs_write", { path: "shopping.txt", content: "bread\nmilk\n" }),
    toolTurn("call-s", "shell_exec", { command: "rm -rf ~/old-notes" }),
    [
      chunk({ role: "assistant", content: "Your list is in **shopping.txt**: bread and milk." }),
      chunk({}, "stop"),
      usage(2400, 25),
    ],
  ];
  const requests = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (piece) => (body += piece));
    request.on("end", () => {
      requests.push(JSON.parse(body));
      const turn = turns.shift();
      if (request.url !== "/v1/chat/completions" || !turn) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      for (const piece of turn) response.write(`data: ${JSON.stringify(piece)}\n\n`);
      response.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, requests })));
}

// The program, with a home and data folder of its own; resolves with the two windows' addresses.
async function startProgram(home) {
  const child = spawn(program, ["--headless", "--hud-address"], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), TOLVAR_AGENT_FORCE_VAULT: "" },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const main = (await lines.next()).value;
  const hud = (await lines.next()).value;
  check(main?.includes("#token=") && hud?.includes("#token="), "the program prints both addresses");
  return { child, main, hud };
}

function commands(address) {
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

const home = await mkdtemp(join(tmpdir(), "tolvar-program-probe-"));
const workspace = join(home, "workspace");
await mkdir(workspace);
await mkdir(out, { recursive: true });
const model = await startModel();
const { child, main, hud: hudAddress } = await startProgram(home);
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
let page;
try {
  const call = commands(main);
  await call("unlock_vault", { passphrase: "correct horse battery staple" });
  await call("set_api_key", { provider: "openai", key: API_KEY });
  const settings = await call("get_settings");
  settings.providers.openai.enabled = true;
  settings.providers.openai.base_url = `http://127.0.0.1:${model.server.address().port}/v1`;
  settings.fallback.chain = [{ provider: "openai", model: "probe-model" }];
  settings.workspace_roots = [workspace];
  await call("save_settings", { settings });

  page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(main);
  await page.getByRole("button", { name: "+ New chat" }).waitFor();
  check(!page.url().includes("token"), "the token stays out of the address");

  await page.locator(".composer textarea").fill("Write my shopping list to shopping.txt");
  await page.locator(".composer textarea").press("Control+Enter");
  const write = page.getByRole("dialog", { name: "Approve fs_write?" });
  await write.waitFor();
  await page.screenshot({ path: `${out}/program-approval-1200.png` });
  await write.getByRole("button", { name: "Approve once" }).click();

  const command = page.getByRole("dialog", { name: "Approve shell_exec?" });
  await command.waitFor();
  await command.getByRole("button", { name: "Deny and tell the agent…" }).click();
  await command.getByPlaceholder("Tell the agent what to do instead…").fill("keep the old notes");
  await command.getByRole("button", { name: "Deny and send" }).click();
  await page.getByText(": bread and milk.").waitFor();
  await page.locator(".usage-panel .usage-row").first().waitFor();
  check((await page.getByRole("dialog").count()) === 0, "the dialog closes after the answer");
  check((await readFile(join(workspace, "shopping.txt"), "utf8")) === "bread\nmilk\n", "the approved write happened");
  check(JSON.stringify(model.requests.at(-1)).includes("keep the old notes"), "the model hears why it was denied");
  await page.screenshot({ path: `${out}/program-chat-1200.png` });
  for (const width of [700, 360]) {
    await page.setViewportSize({ width, height: 760 });
    await page.screenshot({ path: `${out}/program-chat-${width}.png` });
  }
  await page.setViewportSize({ width: 1200, height: 820 });

  const hud = await browser.newPage({ viewport: { width: 320, height: 64 } });
  hud.setDefaultTimeout(TIMEOUT_MS);
  await hud.goto(hudAddress);
  await hud.getByText("Idle").waitFor();
  await page.locator(".topbar .estop").click();
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).waitFor();
  await hud.getByText("STOPPED").waitFor();
  await page.screenshot({ path: `${out}/program-estop-1200.png` });
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();
  await hud.getByText("Idle").waitFor();

  check(errors.length === 0, `no script errors (${errors.join("; ")})`);
  child.kill("SIGTERM");
  const ended = await exited;
  check(ended.code === 0, `the program ends cleanly on SIGTERM (${JSON.stringify(ended)})`);
  console.log(`program probe: ok, screenshots in ${out}`);
} catch (error) {
  // What the page showed when it failed, for whoever reads the failure.
  await page?.screenshot({ path: `${out}/program-failure.png` });
  throw error;
} finally {
  await browser.close();
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  model.server.close();
  await rm(home, { recursive: true, force: true });
}
