// Pages probe: the main window open in several tabs of Debian's Chromium at once, against the real
// program (`tolvar-agent --headless`) and a model server on loopback that Ollama's place in the
// settings points at. Two tabs of the printed address (a third one opened later):
//   - idle, no tab opens its event stream again;
//   - messages sent alternately from both tabs, and two at once, are each answered once and whole in
//     the tab that sent them, with no failure shown in either tab;
//   - "Test connection" answers "OK" in both tabs, one after the other and pressed in both at once;
//   - the emergency stop pressed in one tab shows in the others, and so does its release (the time each
//     took is printed);
//   - an approval question shows in every tab, and answered in one it closes in the others;
//   - forty reloads of a tab and a message after them leave the program's open descriptors and threads
//     as they were after the first load, and its memory near it (the figures are printed);
//   - a fifth tab, one more than the program serves at once, says so, and works once a tab is closed;
//   - a tab of a browser that is stopped does not lock a new tab out: it gets a place within seconds,
//     and the stopped tab, running again, says why it lost its stream and comes back.
// Every check that looks at the page saves the screenshot it looked at. Fails (exit 1) when the
// program or the pages do not behave.
//
//   node scripts/pages-probe.mjs <tolvar-agent> <screenshot folder>
import { readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  check,
  chunk,
  commands,
  openSettings,
  openTab,
  send,
  startProgram,
  stopProgram,
  text,
  toolTurn,
  usage,
  within,
} from "./program-harness.mjs";

const [program, out = "shots"] = process.argv.slice(2);
const TIMEOUT_MS = 30_000;
const RELOADS = Number(process.env.PAGES_PROBE_RELOADS ?? 40);

// The answer to a message "message N": a marker at each end, streamed in many pieces, so that an
// answer shown twice or in part is seen.
const answerTo = (n) => {
  const words = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");
  return `START-${n} ${words} END-${n}`;
};

// The model: every message is answered by answerTo; a message starting with "write" asks for a file
// write first and, once the tool's result comes, says so. The model list has one model.
function startModel() {
  const server = createServer((request, response) => {
    let body = "";
    request.on("data", (piece) => (body += piece));
    request.on("end", () => {
      if (request.method === "GET" && request.url === "/v1/models") {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.end(JSON.stringify({ object: "list", data: [{ id: "probe-model", object: "model" }] }));
        return;
      }
      if (request.url !== "/v1/chat/completions") {
        response.writeHead(404).end();
        return;
      }
      const messages = JSON.parse(body).messages ?? [];
      const last = messages.at(-1);
      const said = typeof last?.content === "string" ? last.content : JSON.stringify(last?.content ?? "");
      let turn;
      if (last?.role === "tool") {
        turn = [chunk({ role: "assistant", content: "The note is written." }), chunk({}, "stop"), usage(900, 6)];
      } else if (said.startsWith("write")) {
        turn = toolTurn("call-w", "fs_write", { path: "note.txt", content: "one\n" });
      } else {
        const n = /message (\d+)/.exec(said)?.[1] ?? "0";
        const answer = answerTo(n);
        const pieces = answer.match(/.{1,12}/gs);
        turn = [chunk({ role: "assistant", content: "" }), ...pieces.map(text), chunk({}, "stop"), usage(900, 60)];
      }
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      for (const piece of turn) response.write(`data: ${JSON.stringify(piece)}\n\n`);
      response.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// What the program holds now: open descriptors, threads and resident memory.
async function holdings(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(status)?.[1]);
  return {
    descriptors: (await readdir(`/proc/${pid}/fd`)).length,
    threads: field("Threads"),
    rssKiB: field("VmRSS"),
  };
}

// A tab of the main window: its page, every event stream it opened, and what it showed that looks
// like a failure.
// The processes below `pid` (a browser's renderers, its network service and the rest).
function descendants(pid) {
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

async function openPage(browser, address, name) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  // Streams asked for, and streams opened (the program may hold a request for one a while).
  const tab = { page, name, streams: 0, opened: 0, errors: [] };
  page.on("request", (request) => {
    if (request.url().endsWith("/ipc/events")) tab.streams += 1;
  });
  page.on("response", (response) => {
    if (response.url().endsWith("/ipc/events") && response.status() === 200) tab.opened += 1;
  });
  page.on("pageerror", (error) => tab.errors.push(error.message));
  await page.goto(address);
  await page.getByRole("button", { name: "+ New chat" }).waitFor();
  return tab;
}

// Failures a tab shows: banners and message lines that carry the host's or the core's failure texts.
async function shownFailures(tab) {
  const body = await tab.page.locator("body").innerText();
  return ["request failed", "interrupted", "could not be read", "could not be looked up"].filter((text) =>
    body.includes(text),
  );
}

async function noFailureShown(tabs, where) {
  for (const tab of tabs) {
    const failures = await shownFailures(tab);
    if (failures.length > 0) await tab.page.screenshot({ path: `${out}/pages-failure-${tab.name}.png` });
    check(failures.length === 0, `${where}: tab ${tab.name} shows no failure (${failures.join(", ")})`);
    check(tab.errors.length === 0, `${where}: tab ${tab.name} has no script error (${tab.errors.join("; ")})`);
  }
}

// Sends "message N" from a new chat of the tab and waits for its answer; the answer is there once and
// whole.
async function sendAndRead(tab, n) {
  await openTab(tab.page, "Chat");
  await send(tab.page, `message ${n}`);
  await answered(tab, n);
}

async function answered(tab, n) {
  const messages = tab.page.locator(".messages");
  await messages.getByText(`END-${n}`).waitFor();
  // The run is over once the composer takes messages again; the stored answer has replaced the stream.
  const send = tab.page.getByRole("button", { name: "Send", exact: true });
  check(await within(TIMEOUT_MS, () => send.isEnabled()), `tab ${tab.name}: the run of message ${n} ends`);
  const shown = await messages.innerText();
  const count = shown.split(`START-${n} `).length - 1;
  check(count === 1, `tab ${tab.name}: the answer to message ${n} is shown once (${count} times)`);
  check(shown.includes(answerTo(n)), `tab ${tab.name}: the answer to message ${n} is whole`);
}

// Presses Ollama's "Test connection" in the tab's Settings; resolves when the row answers.
async function testConnection(tab) {
  const row = tab.page.locator(".provider-row").filter({ hasText: "Ollama" });
  await row.getByRole("button", { name: "Test connection" }).click();
  await row.locator(".message").filter({ hasNotText: "Testing…" }).waitFor();
  return row.locator(".message").innerText();
}

// Milliseconds until `done` holds in every one of `tabs`, checked together.
async function timeUntil(tabs, what, done) {
  const started = Date.now();
  const seen = await within(TIMEOUT_MS, async () => (await Promise.all(tabs.map(done))).every(Boolean));
  check(seen, `${what} shows in ${tabs.map((tab) => tab.name).join(", ")}`);
  return Date.now() - started;
}

const estopLatched = (tab) => tab.page.getByRole("button", { name: "■ STOPPED — Resume" }).isVisible();
const estopReleased = (tab) => tab.page.getByRole("button", { name: "■ E-STOP" }).isVisible();
const dialogOf = (tab) => tab.page.getByRole("dialog");

const home = await mkdtemp(join(tmpdir(), "tolvar-pages-probe-"));
const workspace = join(home, "workspace");
await mkdir(workspace);
await mkdir(join(home, "run"), { mode: 0o700 });
await mkdir(out, { recursive: true });

const model = await startModel();
// Memory a sanitizer build holds back after it was freed would hide what the reloads leave behind.
const running = await startProgram(program, home, {
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "quarantine_size_mb=0", "thread_local_quarantine_size_kb=0"]
    .filter(Boolean)
    .join(":"),
});
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
let failed = false;
try {
  const call = commands(running.main);
  const settings = await call("get_settings");
  settings.providers.ollama = {
    ...settings.providers.ollama,
    enabled: true,
    base_url: `http://127.0.0.1:${model.address().port}/v1`,
  };
  settings.fallback.chain = [{ provider: "ollama", model: "probe-model" }];
  settings.workspace_roots = [workspace];
  await call("save_settings", { settings });

  const a = await openPage(browser, running.main, "A");
  const b = await openPage(browser, running.main, "B");

  // Idle, each tab keeps the one stream it opened.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  check(a.streams === 1 && b.streams === 1, `idle tabs keep their streams (opened ${a.streams} and ${b.streams})`);

  for (const [tab, n] of [
    [a, 1],
    [b, 2],
    [a, 3],
    [b, 4],
  ])
    await sendAndRead(tab, n);
  await Promise.all([sendAndRead(a, 5), sendAndRead(b, 6)]);
  await a.page.screenshot({ path: `${out}/pages-answers-A.png` });
  await b.page.screenshot({ path: `${out}/pages-answers-B.png` });
  await noFailureShown([a, b], "after the messages");

  await openSettings(a.page);
  await openSettings(b.page);
  for (const tab of [a, b]) {
    const answer = await testConnection(tab);
    check(answer === "OK: 1 models", `tab ${tab.name}: the connection test answers OK (${answer})`);
  }
  const together = await Promise.all([testConnection(a), testConnection(b)]);
  check(
    together.every((answer) => answer === "OK: 1 models"),
    `both tabs' connection tests pressed at once answer OK (${together.join(", ")})`,
  );
  await b.page
    .locator(".provider-row")
    .filter({ hasText: "Ollama" })
    .screenshot({ path: `${out}/pages-test-B.png` });
  await noFailureShown([a, b], "after the connection tests");

  const c = await openPage(browser, running.main, "C");
  await openTab(a.page, "Chat");
  await openTab(b.page, "Chat");
  const tabs = [a, b, c];

  await a.page.getByRole("button", { name: "■ E-STOP" }).click();
  const stopShown = await timeUntil([b, c], "the emergency stop", estopLatched);
  await c.page.screenshot({ path: `${out}/pages-estop-C.png` });
  await a.page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  const resumeShown = await timeUntil([b, c], "the release of the emergency stop", estopReleased);
  console.log(
    `pages probe: the stop showed in the other tabs after ${stopShown} ms, its release after ${resumeShown} ms`,
  );

  await send(a.page, "write the note");
  await timeUntil(tabs, "the approval question", (tab) => dialogOf(tab).isVisible());
  await c.page.screenshot({ path: `${out}/pages-question-C.png` });
  await dialogOf(b).getByRole("button", { name: "Approve once" }).click();
  const closed = await timeUntil(tabs, "the closed question", async (tab) => !(await dialogOf(tab).isVisible()));
  console.log(`pages probe: the question answered in one tab closed in the others after ${closed} ms`);
  await a.page.locator(".messages").getByText("The note is written.").waitFor();
  check((await readFile(join(workspace, "note.txt"), "utf8")) === "one\n", "the approved write happened");
  await noFailureShown(tabs, "after the question");

  // Forty reloads of a tab, then a message: what the program holds comes back to what it held.
  const before = await holdings(running.child.pid);
  for (let i = 0; i < RELOADS; ++i) {
    await c.page.reload();
    await c.page.getByRole("button", { name: "+ New chat" }).waitFor();
  }
  await sendAndRead(c, 7);
  let after = await holdings(running.child.pid);
  // A closed page's connection goes at once; the last reload's may still be on its way out.
  await within(10_000, async () => {
    after = await holdings(running.child.pid);
    return after.descriptors <= before.descriptors + 2 && after.threads <= before.threads + 2;
  });
  console.log(
    `pages probe: after the first load ${JSON.stringify(before)}, after ${RELOADS} reloads and a message ${JSON.stringify(after)}`,
  );
  check(after.descriptors <= before.descriptors + 2, "reloads leave no descriptors behind");
  check(after.threads <= before.threads + 2, "reloads leave no threads behind");
  check(after.rssKiB <= before.rssKiB + 8 * 1024, "reloads leave the memory near where it was");
  check(c.streams === RELOADS + 1, `each load of the tab opened one stream (${c.streams})`);
  await noFailureShown(tabs, "after the reloads");

  // A fifth tab is one more than the program serves at once: it says so, and once a tab is closed it
  // gets its stream and shows the runs like the others.
  const d = await openPage(browser, running.main, "D");
  const e = await openPage(browser, running.main, "E");
  const refusal = e.page.getByText("pages of the main window are open already", { exact: false });
  await refusal.waitFor();
  await e.page.screenshot({ path: `${out}/pages-fifth-tab.png` });
  await d.page.close();
  await refusal.waitFor({ state: "detached" });
  await send(a.page, "write the note again");
  await dialogOf(e).waitFor();
  await dialogOf(e).getByRole("button", { name: "Approve once" }).click();
  await a.page.locator(".messages").getByText("The note is written.").waitFor();
  await noFailureShown([a, b, c, e], "after the fifth tab");

  // A tab of another browser that is stopped (SIGSTOP) does not answer when a new tab needs a place: it
  // loses its stream, and the new tab gets in. Running again, it says why and comes back.
  await e.page.close();
  const other = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    // Marks its processes: the browser's own is found by it, the rest are below that one.
    args: ["--no-sandbox", "--disable-gpu", "--tolvar-pages-probe-other"],
  });
  try {
    const x = await openPage(other, running.main, "X");
    check(await within(TIMEOUT_MS, async () => x.opened > 0), "the other browser's tab has its stream");
    await x.page.evaluate(() => {
      window.probeShown = [];
      new MutationObserver(() => window.probeShown.push(document.body.innerText)).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    const stopped = readdirSync("/proc")
      .filter((entry) => /^[0-9]+$/.test(entry))
      .filter((entry) => {
        try {
          return readFileSync(`/proc/${entry}/cmdline`, "utf8").includes("--tolvar-pages-probe-other");
        } catch {
          return false;
        }
      })
      .flatMap((entry) => descendants(Number(entry)));
    for (const pid of stopped) process.kill(pid, "SIGSTOP");
    const opened = Date.now();
    const f = await openPage(browser, running.main, "F");
    check(await within(TIMEOUT_MS, async () => f.opened > 0), "a tab beside a stopped one gets its stream");
    console.log(`pages probe: a tab beside a stopped one had its stream after ${Date.now() - opened} ms`);
    await c.page.close();
    const loads = x.opened;
    for (const pid of stopped) process.kill(pid, "SIGCONT");
    check(await within(TIMEOUT_MS, async () => x.opened > loads), "the stopped tab, running again, comes back");
    const shown = await x.page.evaluate(() => window.probeShown);
    check(
      shown.some((body) => body.includes("This page did not answer Tolvar Agent in time")),
      "the stopped tab, running again, says why it lost its stream",
    );
    await a.page.getByRole("button", { name: "■ E-STOP" }).click();
    for (const tab of [x, f]) await tab.page.getByRole("button", { name: "■ STOPPED — Resume" }).waitFor();
    await x.page.screenshot({ path: `${out}/pages-stopped-tab-back.png` });
    await a.page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
    await noFailureShown([a, b, f, x], "after the stopped tab");
  } finally {
    await other.close();
  }
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await browser.close();
  await stopProgram(running).catch((error) => {
    failed = true;
    console.error(error);
  });
  model.close();
  await rm(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
