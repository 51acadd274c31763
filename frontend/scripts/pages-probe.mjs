// Pages probe: the main window open in several tabs of Debian's Chromium at once, against the real
// program (`tolvar-agent --headless`) and a model server on loopback that Ollama's place in the
// settings points at. Two tabs of the printed address (a third one opened later):
//   - idle, no tab opens its event stream again;
//   - messages sent alternately from both tabs, and two at once, are each answered once and whole in
//     the tab that sent them, with no failure shown in either tab;
//   - "Test connection" answers "OK" in both tabs, one after the other and pressed in both at once;
//   - the emergency stop pressed in one tab shows in the others, and so does its release (the time each
//     took is printed);
//   - a tab's stop whose answer is held back until another tab has released the stop, and a tab's
//     release whose answer is held back until another tab has engaged it: the tab shows the latch as
//     the program holds it, and its next click does what its button says;
//   - a chat made in one tab shows in the other's list at once, and leaves it when it is deleted (the
//     other tab, showing it, says so);
//   - an approval question shows in every tab, and answered in one it closes in the others;
//   - forty reloads of a tab and a message after them leave the program's open descriptors and threads
//     as they were after the first load, and its memory near it (the figures are printed);
//   - a tab whose connections are cut (`ss -K`, when the probe runs as root), its event stream kept
//     from coming back for a second and a half, while the stop is engaged elsewhere, and again while it
//     is released, shows the stop as it is within a second of getting its event stream back (the
//     times are printed);
//   - a fifth tab, one more than the program serves at once, says so; a message sent from it says it
//     was not sent and makes no chat; once a tab is closed it gets its stream, and shows within a
//     second the stop engaged meanwhile; a tab refused while the stop is engaged shows its release so.
//   - a tab of a browser that is stopped does not lock a new tab out: it gets a place within seconds,
//     and the stopped tab, running again, says why it lost its stream and comes back.
// The tab that is cut runs in a browser of its own, whose connections are told apart by its processes.
// Every check that looks at the page saves the screenshot it looked at. Fails (exit 1) when the
// program or the pages do not behave.
//
//   node scripts/pages-probe.mjs <tolvar-agent> <screenshot folder>
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  check,
  chunk,
  commands,
  descendants,
  openSettings,
  openTab,
  pointAtModelServer,
  send,
  serveModel,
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
  return serveModel(async (messages, send) => {
    const last = messages.at(-1);
    const said = typeof last?.content === "string" ? last.content : JSON.stringify(last?.content ?? "");
    let turn;
    if (last?.role === "tool") {
      turn = [chunk({ role: "assistant", content: "The note is written." }), chunk({}, "stop"), usage(900, 6)];
    } else if (said.startsWith("write")) {
      turn = toolTurn("call-w", "fs_write", { path: "note.txt", content: "one\n" });
    } else {
      const n = /message (\d+)/.exec(said)?.[1] ?? "0";
      const pieces = answerTo(n).match(/.{1,12}/gs);
      turn = [chunk({ role: "assistant", content: "" }), ...pieces.map(text), chunk({}, "stop"), usage(900, 60)];
    }
    for (const piece of turn) send(piece);
  });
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

// A tab of the main window: its page, every event stream it asked for, when it last got one, and what
// it showed that looks like a failure.
async function openPage(browser, address, name) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  // Streams asked for, streams opened (the program may hold a request for one a while) and when the
  // last one opened.
  const tab = { page, name, streams: 0, opened: 0, streamOpenedAt: null, errors: [] };
  page.on("request", (request) => {
    if (request.url().endsWith("/ipc/events")) tab.streams += 1;
  });
  page.on("response", (response) => {
    if (response.url().endsWith("/ipc/events") && response.status() === 200) {
      tab.opened += 1;
      tab.streamOpenedAt = Date.now();
    }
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

// Milliseconds from the moment `tab` gets an event stream newer than the one it got at `before` until
// `done` holds in it.
async function afterItsStream(tab, before, what, done) {
  const opened = await within(TIMEOUT_MS, async () => tab.streamOpenedAt !== before);
  check(opened, `tab ${tab.name} gets its event stream back`);
  const seen = await within(TIMEOUT_MS, () => done(tab));
  const took = Date.now() - tab.streamOpenedAt;
  await tab.page.screenshot({ path: `${out}/pages-${what.replaceAll(" ", "-")}-${tab.name}.png` });
  check(seen, `${what} shows in tab ${tab.name}`);
  check(took <= 1000, `${what} shows in tab ${tab.name} within a second of its stream (${took} ms)`);
  return took;
}

// Every process of the browser whose main process is `root`.
async function processTree(root) {
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "");
    // The name in parentheses may hold spaces; the parent follows the state after it.
    const parent = /\) \S+ (\d+)/.exec(stat)?.[1];
    if (parent) parents.set(Number(entry), Number(parent));
  }
  const tree = new Set([root]);
  for (let grown = true; grown;) {
    grown = false;
    for (const [pid, parent] of parents)
      if (tree.has(parent) && !tree.has(pid)) {
        tree.add(pid);
        grown = true;
      }
  }
  return tree;
}

// Cuts every connection that the processes `pids` hold to the program's `port`, as a network that drops
// them would (the kernel resets each one); returns how many it cut.
function cutConnections(pids, port) {
  const listed = execFileSync("ss", ["-tnpH", "state", "established", "dst", `127.0.0.1:${port}`], {
    encoding: "utf8",
  });
  let cut = 0;
  for (const line of listed.split("\n")) {
    const local = /127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:\d+/.exec(line)?.[1];
    const owners = [...line.matchAll(/pid=(\d+)/g)].map((match) => Number(match[1]));
    if (!local || !owners.some((pid) => pids.has(pid))) continue;
    execFileSync("ss", ["-K", "-tn", "dst", `127.0.0.1:${port}`, "and", "src", `127.0.0.1:${local}`]);
    cut += 1;
  }
  return cut;
}

// Cuts the connections of `tab`, whose browser `server` holds no other tab's, and keeps its event stream
// from coming back (its attempts fail as on a network that is down) for a second and a half, and until
// `meanwhile`, which starts right after the cut, is done.
async function cutFor(tab, server, port, meanwhile) {
  const pids = await processTree(server.process().pid);
  await tab.page.route("**/ipc/events", (route) => route.abort("connectionreset"));
  const until = Date.now() + 1500;
  check(cutConnections(pids, port) > 0, `tab ${tab.name}'s browser holds connections to the program`);
  await meanwhile();
  await new Promise((resolve) => setTimeout(resolve, until - Date.now()));
  await tab.page.unrouteAll();
}

const estopLatched = (tab) => tab.page.getByRole("button", { name: "■ STOPPED — Resume" }).isVisible();
const estopReleased = (tab) => tab.page.getByRole("button", { name: "■ E-STOP" }).isVisible();
const estopOf = (tab) => tab.page.locator(".topbar .estop");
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
const chromiumOptions = {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
};
const browser = await chromium.launch(chromiumOptions);
// The browser of the tab whose connections are cut: its processes hold no other tab's.
const cutServer = await chromium.launchServer(chromiumOptions);
const cutBrowser = await chromium.connect(cutServer.wsEndpoint());
let failed = false;
try {
  const call = commands(running.main);
  await pointAtModelServer(call, model, (settings) => (settings.workspace_roots = [workspace]));

  const a = await openPage(browser, running.main, "A");
  const b = await openPage(browser, running.main, "B");

  // Idle, each tab keeps the one stream it opened.
  await new Promise((resolve) => setTimeout(resolve, 5000));
  check(a.streams === 1 && b.streams === 1, `idle tabs keep their streams (opened ${a.streams} and ${b.streams})`);

  // A chat made in one tab shows in the other's list as it is made, and leaves it as it is deleted; the
  // other tab, showing it, says that it was deleted.
  const listed = (tab, title) => tab.page.locator(".sessions li").filter({ hasText: title });
  await sendAndRead(a, 1);
  await timeUntil([b], "A's new chat", async (tab) => (await listed(tab, "message 1").count()) === 1);
  await b.page.screenshot({ path: `${out}/pages-listed-B.png` });
  await listed(b, "message 1").locator(".link").click();
  a.page.once("dialog", (question) => question.accept());
  await listed(a, "message 1").getByRole("button", { name: "Delete session" }).click();
  const deletedShown = await timeUntil(
    [b],
    "A's deleted chat gone",
    async (tab) => (await listed(tab, "message 1").count()) === 0,
  );
  console.log(`pages probe: a chat deleted in one tab left the other's list after ${deletedShown} ms`);
  await timeUntil([b], "that the chat shown was deleted", async (tab) =>
    (await tab.page.locator(".chat-column .banner.info").allTextContents()).includes(
      'The chat "message 1" was deleted.',
    ),
  );
  await b.page.screenshot({ path: `${out}/pages-deleted-B.png` });
  for (const [tab, n] of [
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

  const c = await openPage(cutBrowser, running.main, "C");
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

  // A's own stop or release, handled by the program at once but its answer held back until B has acted.
  const answeredLate = async (command, act) => {
    let release;
    const released = new Promise((resolve) => (release = resolve));
    let answered;
    const delivered = new Promise((resolve) => (answered = resolve));
    await a.page.route(`**/ipc/${command}`, async (route) => {
      const response = await route.fetch();
      await released;
      await route.fulfill({ response });
      answered();
    });
    await estopOf(a).click();
    await act();
    release();
    await delivered;
    await a.page.unroute(`**/ipc/${command}`);
    // The answer has reached the page: give it the time to act on it.
    await new Promise((resolve) => setTimeout(resolve, 500));
  };
  await answeredLate("emergency_stop", async () => {
    await timeUntil([b], "A's stop", estopLatched);
    await estopOf(b).click();
    await timeUntil([a, b], "B's release", estopReleased);
  });
  await a.page.screenshot({ path: `${out}/pages-late-stop-answer-A.png` });
  check(!(await call("app_info")).estop_latched, "B's release holds in the program");
  check(await estopReleased(a), "A shows the release that came after its own stop");
  await estopOf(a).click();
  check(await within(TIMEOUT_MS, async () => (await call("app_info")).estop_latched), "A's next click stops");
  await timeUntil([a, b], "A's second stop", estopLatched);
  await answeredLate("resume_after_estop", async () => {
    await timeUntil([b], "A's release", estopReleased);
    await estopOf(b).click();
    await timeUntil([a, b], "B's stop", estopLatched);
  });
  await a.page.screenshot({ path: `${out}/pages-late-release-answer-A.png` });
  check((await call("app_info")).estop_latched, "B's stop holds in the program");
  check(await estopLatched(a), "A shows the stop that came after its own release");
  await estopOf(a).click();
  check(await within(TIMEOUT_MS, async () => !(await call("app_info")).estop_latched), "A's next click releases");
  await timeUntil([a, b, c], "the release", estopReleased);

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

  // C's connections cut for a second and a half while the stop is engaged in A, then while it is
  // released: the events of that time never reach C. Cutting another program's connections takes root.
  const port = new URL(running.main).port;
  if (process.getuid() === 0) {
    // A's click, and the program's answer, which comes after its event went out.
    const pressed = async (shows, what) => {
      await estopOf(a).click();
      check(await within(TIMEOUT_MS, () => shows(a)), what);
    };
    let lastStream = c.streamOpenedAt;
    await cutFor(c, cutServer, port, () => pressed(estopLatched, "A engaged the stop"));
    const cutStopped = await afterItsStream(c, lastStream, "the stop engaged while cut", estopLatched);
    lastStream = c.streamOpenedAt;
    await cutFor(c, cutServer, port, () => pressed(estopReleased, "A released the stop"));
    const cutReleased = await afterItsStream(c, lastStream, "the stop released while cut", estopReleased);
    console.log(
      `pages probe: the cut tab showed the stop engaged ${cutStopped} ms, its release ${cutReleased} ms after its stream came back`,
    );
  } else {
    console.log("pages probe: the cut tab is left out: cutting the browser's connections (ss -K) takes root");
  }
  await noFailureShown([a, b, c], "after the cuts");

  // A fifth tab is one more than the program serves at once: it says so, and a message sent from it
  // says it was not sent and makes no chat. Once a tab is closed it gets its stream, and shows the stop
  // engaged meanwhile and the runs like the others; a tab refused while the stop is engaged shows its
  // release.
  const d = await openPage(browser, running.main, "D");
  const e = await openPage(browser, running.main, "E");
  // The banner above every tab; a failed message's banner in the chat stays until the next message.
  const refusalOf = (tab) =>
    tab.page.locator(".app > .banner").filter({ hasText: "pages of the main window are open already" });
  await refusalOf(e).waitFor();
  await e.page.screenshot({ path: `${out}/pages-fifth-tab.png` });
  await send(e.page, "sent from the fifth tab");
  const sendRefusal = e.page.locator(".chat .banner.danger");
  await sendRefusal.waitFor();
  check(
    (await sendRefusal.innerText()) === "The message was not sent.",
    `the fifth tab's message says it was not sent (${await sendRefusal.innerText()})`,
  );
  check(
    (await e.page.locator(".composer textarea").inputValue()) === "sent from the fifth tab",
    "the fifth tab keeps the message",
  );
  const titles = (await call("list_sessions")).map((session) => session.title);
  check(!titles.includes("sent from the fifth tab"), `the refused message made no chat (${titles.join(", ")})`);
  await e.page.screenshot({ path: `${out}/pages-fifth-tab-send.png` });
  await estopOf(a).click();
  await timeUntil([a, b, c], "the emergency stop", estopLatched);
  check(await estopReleased(e), "the refused tab has not heard of the stop");
  await d.page.close();
  const refusedStopped = await afterItsStream(e, e.streamOpenedAt, "the stop engaged while refused", estopLatched);
  await refusalOf(e).waitFor({ state: "detached" });

  const f = await openPage(browser, running.main, "F");
  await refusalOf(f).waitFor();
  // It read the stop's state as it loaded.
  check(await within(TIMEOUT_MS, () => estopLatched(f)), "a tab refused while the stop is engaged shows it");
  await estopOf(a).click();
  await timeUntil([a, b, c, e], "the release of the emergency stop", estopReleased);
  await e.page.close();
  const refusedReleased = await afterItsStream(f, f.streamOpenedAt, "the stop released while refused", estopReleased);
  await refusalOf(f).waitFor({ state: "detached" });
  console.log(
    `pages probe: refused tabs showed the stop engaged ${refusedStopped} ms, its release ${refusedReleased} ms after their stream came`,
  );

  await send(a.page, "write the note again");
  await dialogOf(f).waitFor();
  await dialogOf(f).getByRole("button", { name: "Approve once" }).click();
  await a.page.locator(".messages").getByText("The note is written.").waitFor();
  await noFailureShown([a, b, c, f], "after the fifth tab");

  // A tab of another browser that is stopped (SIGSTOP) does not answer when a new tab needs a place: it
  // loses its stream, and the new tab gets in. Running again, it says why and comes back.
  await f.page.close();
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
    // A process of the browser's may end meanwhile (one that was already ending is not stopped).
    const signal = (name) => {
      for (const pid of stopped) {
        try {
          process.kill(pid, name);
        } catch (error) {
          if (error.code !== "ESRCH") throw error;
        }
      }
    };
    signal("SIGSTOP");
    const opened = Date.now();
    const g = await openPage(browser, running.main, "G");
    check(await within(TIMEOUT_MS, async () => g.opened > 0), "a tab beside a stopped one gets its stream");
    console.log(`pages probe: a tab beside a stopped one had its stream after ${Date.now() - opened} ms`);
    await c.page.close();
    const loads = x.opened;
    signal("SIGCONT");
    check(await within(TIMEOUT_MS, async () => x.opened > loads), "the stopped tab, running again, comes back");
    const shown = await x.page.evaluate(() => window.probeShown);
    check(
      shown.some((body) => body.includes("This page did not answer Tolvar Agent in time")),
      "the stopped tab, running again, says why it lost its stream",
    );
    await a.page.getByRole("button", { name: "■ E-STOP" }).click();
    for (const tab of [x, g]) await tab.page.getByRole("button", { name: "■ STOPPED — Resume" }).waitFor();
    await x.page.screenshot({ path: `${out}/pages-stopped-tab-back.png` });
    await a.page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
    await noFailureShown([a, b, g, x], "after the stopped tab");
  } finally {
    await other.close();
  }
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  await cutBrowser.close();
  await cutServer.close();
  await browser.close();
  await stopProgram(running).catch((error) => {
    failed = true;
    console.error(error);
  });
  model.close();
  await rm(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
