// Program probe: the real program (`tolvar-agent --headless`) in Debian's Chromium, with a model server
// on loopback speaking the OpenAI-compatible chat-completions stream, on a machine without a session bus
// and so without a Secret Service. The keys therefore live in the passphrase vault: the Settings page
// names it, creates it (the passphrase typed twice), stores the OpenAI key (shown only by its last four)
// and edits and saves the provider and a few limits. Then the page sends a message, approves the file
// write the model asks for, denies its shell command with feedback, watches the answer and the usage
// arrive, reads the day in the Usage chart, and engages and releases the emergency stop (seen by the HUD
// too). Last, the program is restarted on the same data: a message ends saying that the vault is locked
// and where to unlock it, the key rows say so too, the page unlocks the vault, the rows show the key at
// once, the edited settings are there again, and a message is answered with the stored key. Screenshots
// at 1200, 700 and 360 px wide. Fails (exit 1) when the program or the page does not behave.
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
const PASSPHRASE = "correct horse battery staple";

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
    [chunk({ role: "assistant", content: "Still here after the restart." }), chunk({}, "stop"), usage(900, 8)],
  ];
  const requests = [];
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (piece) => (body += piece));
    request.on("end", () => {
      requests.push({ ...JSON.parse(body), authorization: request.headers.authorization });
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

// The program, with a home and data folder of its own and no session bus to find a Secret Service on;
// resolves with the two windows' addresses.
async function startProgram(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_RUNTIME_DIR: join(home, "run") };
  for (const name of ["DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "TOLVAR_AGENT_FORCE_VAULT"]) delete env[name];
  const child = spawn(program, ["--headless", "--hud-address"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const main = (await lines.next()).value;
  const hud = (await lines.next()).value;
  check(main?.includes("#token=") && hud?.includes("#token="), "the program prints both addresses");
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, main, hud, exited };
}

async function stopProgram({ child, exited }) {
  child.kill("SIGTERM");
  const ended = await exited;
  check(ended.code === 0, `the program ends cleanly on SIGTERM (${JSON.stringify(ended)})`);
}

async function openTab(page, label) {
  await page.locator(".topbar").getByRole("button", { name: label, exact: true }).click();
}

// Opens the Settings page afresh (it reads the stored settings and key status on every visit).
async function openSettings(page) {
  await openTab(page, "Chat");
  await openTab(page, "Settings");
  await page.getByRole("button", { name: "Save settings" }).waitFor();
}

async function unlockVault(page, hint, button) {
  const vault = page.locator(".vault-panel");
  await vault.getByText(hint).waitFor();
  await vault.getByPlaceholder("Passphrase").fill(PASSPHRASE);
  // A new vault's passphrase is typed twice.
  if (button === "Create") await vault.getByPlaceholder("Type it again").fill(PASSPHRASE);
  await vault.getByRole("button", { name: button, exact: true }).click();
  await vault.getByText("Unlocked for this session.").waitFor();
}

// Sends `text` from a new chat.
async function send(page, text) {
  await page.getByRole("button", { name: "+ New chat" }).click();
  await page.locator(".composer textarea").fill(text);
  await page.locator(".composer textarea").press("Control+Enter");
}

const openAiRow = (page) => page.locator(".provider-row").filter({ hasText: "OpenAI" });
const keysSection = (page) =>
  page.locator("section").filter({ has: page.getByRole("heading", { name: "Providers and keys" }) });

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
await mkdir(join(home, "run"), { mode: 0o700 });
await mkdir(out, { recursive: true });
const model = await startModel();
let program_ = await startProgram(home);
const { main, hud: hudAddress } = program_;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
let page;
try {
  const call = commands(main);
  // The chain is set through the commands; everything else the user sets up in the page.
  const settings = await call("get_settings");
  settings.fallback.chain = [{ provider: "openai", model: "probe-model" }];
  await call("save_settings", { settings });
  const baseUrl = `http://127.0.0.1:${model.server.address().port}/v1`;

  page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(main);
  await page.getByRole("button", { name: "+ New chat" }).waitFor();
  check(!page.url().includes("token"), "the token stays out of the address");

  await openSettings(page);
  await page.getByText("Keys are stored in the passphrase vault and never leave this device").waitFor();
  await page.locator(".vault-panel").screenshot({ path: `${out}/program-vault-new-1200.png` });
  await unlockVault(page, "Choose a passphrase to create it.", "Create");
  const openai = openAiRow(page);
  await openai.getByPlaceholder("Paste API key").fill(API_KEY);
  await openai.getByRole("button", { name: "Save key" }).click();
  await openai.getByText("key ••••cdef").waitFor();
  await openai.getByPlaceholder("Replace key").waitFor();
  check(!(await page.content()).includes(API_KEY.slice(0, -4)), "the page never shows the stored key");
  await openai.getByRole("checkbox").check();
  await openai.getByPlaceholder("Base URL (default)").fill(baseUrl);
  await page.getByLabel("Workspace roots (one per line)").fill(workspace);
  await page.getByLabel("Max steps").fill("37");
  await page.getByLabel("Allowlisted domains for web_fetch (comma separated)").fill("example.org, docs.example.org");
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.getByText("Saved.", { exact: true }).waitFor();
  const saved = await call("get_settings");
  check(saved.max_steps === 37 && saved.providers.openai.base_url === baseUrl, "the page saved its edits");
  await page.screenshot({ path: `${out}/program-settings-1200.png`, fullPage: true });
  await openTab(page, "Chat");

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

  // Three model calls today; the chart has the day's bar and the table its row.
  await openTab(page, "Usage");
  const today = new Date().toISOString().slice(0, 10);
  const bar = page.getByRole("img", { name: "Daily spend, last 30 days" }).locator(`.bar[title^="${today}: "]`);
  await bar.waitFor();
  check(
    (await bar.getAttribute("title")).endsWith("(3 calls)"),
    `today's bar counts the calls: ${await bar.getAttribute("title")}`,
  );
  await page.getByRole("row", { name: `${today} 3` }).waitFor();
  await page.getByRole("heading", { name: /^Last 30 days · / }).waitFor();
  await page.screenshot({ path: `${out}/program-usage-1200.png`, fullPage: true });
  await openTab(page, "Chat");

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
  await hud.close();
  await stopProgram(program_);

  // The same data folder after a restart, under a new address and token.
  program_ = await startProgram(home);
  check(program_.main !== main, "the restarted program has a new address");
  await page.goto(program_.main);
  await page.getByRole("button", { name: "+ New chat" }).waitFor();
  // The key is in the vault, which the restart locked: the run says so, and where to unlock it.
  const requestsBefore = model.requests.length;
  await send(page, "Are you still there?");
  await page
    .getByText(
      'provider openai cannot be used while the key vault is locked: unlock it in Settings, under "Encrypted key file"',
    )
    .first()
    .waitFor();
  check(model.requests.length === requestsBefore, "nothing reaches the model while the vault is locked");
  await page.screenshot({ path: `${out}/program-vault-locked-chat-1200.png` });
  await openSettings(page);
  await openAiRow(page).getByText("the key vault is locked: unlock it below").waitFor();
  await keysSection(page).screenshot({ path: `${out}/program-keys-locked-1200.png` });
  await unlockVault(page, "Enter your passphrase to unlock it.", "Unlock");
  // The statuses are read again once the vault is open, without leaving the page.
  await openAiRow(page).getByText("key ••••cdef").waitFor();
  await openSettings(page);
  await openAiRow(page).getByText("key ••••cdef").waitFor();
  check(await openAiRow(page).getByRole("checkbox").isChecked(), "the provider stays enabled");
  check((await openAiRow(page).getByPlaceholder("Base URL (default)").inputValue()) === baseUrl, "the base URL stays");
  check((await page.getByLabel("Max steps").inputValue()) === "37", "the step limit stays");
  check(
    (await page.getByLabel("Allowlisted domains for web_fetch (comma separated)").inputValue()) ===
      "example.org, docs.example.org",
    "the allowlisted domains stay",
  );
  check((await page.getByLabel("Workspace roots (one per line)").inputValue()) === workspace, "the workspace stays");
  await page.screenshot({ path: `${out}/program-settings-restarted-1200.png`, fullPage: true });
  await openTab(page, "Chat");
  await send(page, "Are you still there?");
  await page.getByText("Still here after the restart.").waitFor();
  check(model.requests.at(-1).authorization === `Bearer ${API_KEY}`, "the model gets the key from the unlocked vault");
  await page.screenshot({ path: `${out}/program-chat-restarted-1200.png` });
  check(errors.length === 0, `no script errors (${errors.join("; ")})`);
  await stopProgram(program_);
  console.log(`program probe: ok, screenshots in ${out}`);
} catch (error) {
  // What the page showed when it failed, for whoever reads the failure.
  await page?.screenshot({ path: `${out}/program-failure.png` });
  throw error;
} finally {
  await browser.close();
  const { child } = program_;
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  model.server.close();
  await rm(home, { recursive: true, force: true });
}
