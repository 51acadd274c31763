// A long chat opened in the program's page, as a user opens it: chats of 5,000, 20,000 and 100,000 stored
// messages (the benchmarks' history, written by bench_write_chats in the program's stored form) in
// `tolvar-agent --headless`, its main window's page in Debian's Chromium (headless, through
// playwright-core). Per chat and round, in a freshly loaded page:
//   - shown: the time from the click on the chat until its last messages are drawn;
//   - longest block: the longest task of the page's main thread (Long Tasks API: those over 50 ms) from
//     the click until 2 s after the chat was shown;
//   - stop: the E-STOP pressed 0.5 s after the click, the time until it shows as latched (counted from
//     when it was pressed, so a main thread that held the press counts);
//   - and, once per chat, the way up: scrolling to the top again and again until the chat's first message
//     shows, with the longest block meanwhile.
// Beside them, load_session alone through the bridge (the whole history, read to its end by this process)
// and the first page the chat view asks for. Medians of the rounds (the longest block: the largest). The
// load average is printed before and after.
//
// Targets: shown within 1 s beyond load_session's own time, no block over 200 ms, the stop latched within
// 300 ms, the first message reached.
//
// PAGE_DIST=<folder> serves the page (index.html and its assets) from that build of the front end instead
// of the program's own, against the same program: the code before, built from an earlier commit.
//
//   node bench/page_open_bench.mjs <tolvar-agent> <bench_write_chats> [messages,...] [rounds]
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const require = createRequire(`${root}frontend/package.json`);
const { chromium } = require("playwright-core");

const [program, writer, sizesArg, roundsArg] = process.argv.slice(2);
if (!program || !writer) {
  console.error("usage: page_open_bench.mjs <tolvar-agent> <bench_write_chats> [messages,...] [rounds]");
  process.exit(2);
}
const SIZES = (sizesArg ?? "5000,20000,100000").split(",").map(Number);
const ROUNDS = Number(roundsArg ?? 3);
const STOP_AFTER_MS = 500;
const TIMEOUT_MS = 120_000;

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => (value >= 100 ? value.toFixed(0) : value.toFixed(1));

// The texts that tell the chat's messages apart: every fourth is a question naming its number.
const question = (k) => `Please look at file number ${k} and`;
const lastQuestion = (size) => question(Math.floor((size - 1) / 4) * 4);

async function startProgram(home) {
  const env = { XDG_DATA_HOME: home, HOME: home, TOLVAR_AGENT_FORCE_VAULT: "1" };
  for (const name of ["PATH", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"])
    if (process.env[name]) env[name] = process.env[name];
  const child = spawn(program, ["--headless"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${program} ended (${code}) before its address`)));
  });
  const address = new URL(line.trim());
  const token = new URLSearchParams(address.hash.slice(1)).get("token");
  return { child, origin: address.origin, token };
}

// load_session through the bridge as the page asks it, the reply read to its end by curl (node's own fetch
// reads a long reply several times slower than the program sends it); its time and size.
function ask(app, args) {
  const out = execFileSync(
    "curl",
    ["-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}", "-X", "POST"]
      .concat(["-H", `Origin: ${app.origin}`, "-H", `Authorization: Bearer ${app.token}`])
      .concat(["-H", "Content-Type: application/json", "-d", JSON.stringify(args)])
      .concat([`${app.origin}/ipc/load_session`]),
    { encoding: "utf8" },
  );
  const [status, bytes, seconds] = out.trim().split(" ");
  if (status !== "200") throw new Error(`load_session answered ${status}`);
  return { ms: Number(seconds) * 1000, bytes: Number(bytes) };
}

const step = (text) => {
  if (process.env.BENCH_STEPS) console.error(`${new Date().toISOString()} ${text}`);
};

// Opens the chat in a freshly loaded page and measures what the user meets (see the top).
async function openChat(page, app, title, size) {
  await page.goto(`${app.origin}/`);
  await page.getByRole("button", { name: title, exact: true }).waitFor({ timeout: TIMEOUT_MS });
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();
  const figures = await page.evaluate(
    ({ title, last, stopAfter, timeout }) =>
      new Promise((resolve, reject) => {
        const tasks = [];
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) tasks.push({ start: entry.startTime, duration: entry.duration });
        }).observe({ type: "longtask" });
        const button = [...document.querySelectorAll(".sessions button")].find((b) => b.textContent === title);
        const estop = () => document.querySelector(".topbar .estop");
        const clicked = performance.now();
        let shown = null;
        let pressed = null;
        let latched = null;
        setTimeout(() => {
          pressed = performance.now();
          estop().click();
        }, stopAfter);
        const watch = () => {
          const now = performance.now();
          if (shown === null) {
            const box = document.querySelector(".messages");
            if (box && [...box.querySelectorAll(".msg.user")].some((m) => m.textContent.startsWith(last))) shown = now;
          }
          if (latched === null && pressed !== null && estop()?.textContent === "■ STOPPED — Resume") latched = now;
          if (shown !== null && latched !== null && now - Math.max(shown, latched) > 2000) {
            const blocks = tasks.filter((task) => task.start >= clicked).map((task) => task.duration);
            resolve({
              shown: shown - clicked,
              pressedLate: pressed - (clicked + stopAfter),
              stop: latched - (clicked + stopAfter),
              longest: Math.max(0, ...blocks),
            });
            return;
          }
          if (now - clicked > timeout) reject(new Error(`not shown or not stopped after ${timeout} ms`));
          else requestAnimationFrame(watch);
        };
        button.click();
        requestAnimationFrame(watch);
      }),
    { title, last: lastQuestion(size), stopAfter: STOP_AFTER_MS, timeout: TIMEOUT_MS },
  );
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();
  return figures;
}

// From the chat's end up to its first message, as a reader scrolls up again and again.
async function wayUp(page) {
  return page.evaluate(
    ({ first, timeout }) =>
      new Promise((resolve, reject) => {
        const tasks = [];
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) tasks.push(entry.duration);
        }).observe({ type: "longtask" });
        const start = performance.now();
        let scrolls = 0;
        const up = () => {
          try {
            const box = document.querySelector(".messages");
            if ([...box.querySelectorAll(".msg.user")].some((m) => m.textContent.startsWith(first))) {
              resolve({ ms: performance.now() - start, scrolls, longest: Math.max(0, ...tasks) });
              return;
            }
            if (performance.now() - start > timeout) {
              const shown = [...box.querySelectorAll(".msg.user")].map((m) => m.textContent.slice(0, 40));
              reject(new Error(`the first message did not show after ${timeout} ms (shown: ${shown.join(" | ")})`));
              return;
            }
            // As the reader's wheel would: the list follows the end of a chat unless the reader moves.
            box.dispatchEvent(new WheelEvent("wheel", { deltaY: -100 }));
            box.scrollTop = 0;
            scrolls++;
            setTimeout(up, 100);
          } catch (error) {
            reject(error);
          }
        };
        up();
      }),
    { first: question(0), timeout: 3 * TIMEOUT_MS },
  );
}

const home = mkdtempSync(join(tmpdir(), "page-open-bench-"));
let app = null;
let browser = null;
// Stopped from outside, it leaves nothing running behind it.
for (const signal of ["SIGINT", "SIGTERM"])
  process.once(signal, () => {
    app?.child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
    process.exit(1);
  });
try {
  console.log(`load average ${loadAverage()} before`);
  const chats = execFileSync(writer, [home, ...SIZES.map(String)], { encoding: "utf8" })
    .trim()
    .split("\n")
    .map((line) => {
      const [id, size] = line.split(" ");
      return { id, size: Number(size), title: `bench ${size}` };
    });
  app = await startProgram(home);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  if (process.env.PAGE_DIST) {
    await page.route(`${app.origin}/**`, async (route) => {
      const { pathname } = new URL(route.request().url());
      if (pathname.startsWith("/ipc/")) return route.continue();
      const file = join(process.env.PAGE_DIST, pathname === "/" ? "index.html" : pathname);
      const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html";
      return route.fulfill({ body: readFileSync(file), contentType: type });
    });
  }
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  // The token goes into the tab's session storage; later loads of the page find it there.
  await page.goto(`${app.origin}/#token=${app.token}`);

  console.log(
    "chat opened in the page (Chromium) against tolvar-agent --headless; medians of " +
      `${ROUNDS} rounds, the longest block the largest:`,
  );
  const failures = [];
  for (const chat of chats) {
    const whole = [];
    const tail = [];
    for (let round = 0; round < ROUNDS; round++) {
      whole.push(ask(app, { sessionId: chat.id }));
      tail.push(ask(app, { sessionId: chat.id, beforeId: null, limit: 50 }));
    }
    const opened = [];
    for (let round = 0; round < ROUNDS; round++) {
      step(`${chat.size}: opening, round ${round + 1}`);
      opened.push(await openChat(page, app, chat.title, chat.size));
    }
    step(`${chat.size}: the way up`);
    const up = await wayUp(page);
    const loadMs = median(whole.map((w) => w.ms));
    const shown = median(opened.map((o) => o.shown));
    const longest = Math.max(...opened.map((o) => o.longest), up.longest);
    const stop = median(opened.map((o) => o.stop));
    const worstStop = Math.max(...opened.map((o) => o.stop));
    console.log(
      `  ${String(chat.size).padStart(7)} messages (${(whole[0].bytes / 2 ** 20).toFixed(1)} MiB): ` +
        `load_session alone ${ms(loadMs)} ms, its first page (50 messages, ` +
        `${(tail[0].bytes / 1024).toFixed(0)} KiB) ${ms(median(tail.map((t) => t.ms)))} ms; ` +
        `shown ${ms(shown)} ms after the click (max ${ms(Math.max(...opened.map((o) => o.shown)))}); ` +
        `longest block ${ms(Math.max(...opened.map((o) => o.longest)))} ms; ` +
        `E-STOP at 0.5 s latched after ${ms(stop)} ms (max ${ms(worstStop)}, pressed ` +
        `${ms(Math.max(...opened.map((o) => o.pressedLate)))} ms late at most); ` +
        `the first message after ${(up.ms / 1000).toFixed(1)} s of scrolling up (${up.scrolls} scrolls, ` +
        `longest block ${ms(up.longest)} ms)`,
    );
    if (shown > loadMs + 1000) failures.push(`${chat.size}: shown after ${ms(shown)} ms`);
    if (longest > 200) failures.push(`${chat.size}: the main thread blocked for ${ms(longest)} ms`);
    if (worstStop > 300) failures.push(`${chat.size}: the stop latched after ${ms(worstStop)} ms`);
  }
  if (errors.length > 0) failures.push(`script errors: ${errors.join("; ")}`);
  console.log(`load average ${loadAverage()} after`);
  if (failures.length > 0) {
    console.log(`missed: ${failures.join("; ")}`);
    process.exitCode = 1;
  }
} finally {
  await browser?.close();
  app?.child.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
