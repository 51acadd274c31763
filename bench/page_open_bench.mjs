// A long chat opened and read back in the program's page, as a user does it: chats of 5,000, 20,000 and
// 100,000 stored messages (the benchmarks' history, written by bench_write_chats in the program's stored
// form) in `tolvar-agent --headless`, its main window's page in Debian's Chromium (a window on the X server
// of DISPLAY, smooth scrolling on as it ships; input through xdotool, so that the browser animates each
// move as it does the user's). Per chat:
//   - opened, in a freshly loaded page, ROUNDS times: the time from the click on the chat until its last
//     messages are drawn; the longest task of the page's main thread (Long Tasks API: those over 50 ms)
//     until 2 s after; the E-STOP pressed 0.5 s after the click, the time until it shows latched (counted
//     from when it was pressed: a main thread that held the press counts);
//   - read back from its end three ways, each for READ_MINUTES at most or until the chat's first message
//     is in view: the wheel turned up, notch after notch; Home pressed every 100 ms (a key held); the
//     scroll bar's thumb dragged to the top and held there. Meanwhile the E-STOP is clicked every 2 s
//     (then Resume): the longest time from a click until the stop shows latched; the longest main-thread
//     task and how many were over 200 ms; the most the page's renderer process held (proportional set
//     size); the time to the first message, or how far back the reader got. The driver of the browser keeps
//     a log of every reply the page reads in the page's own renderer, which a user's browser does not: so
//     last, Home is pressed for 30 s in a browser with nothing attached, and its renderer measured alone;
//   - read down from its first message (reached with Home) two ways, each for READ_MINUTES at most or
//     until its last message is in view: the wheel turned down, five notches 20 ms apart again and again;
//     PageDown held (the key's own repeat). Meanwhile the E-STOP is clicked every 2 s as above. Besides the
//     stops and tasks: whether each message was drawn on the way, and every time the message at the top
//     of the view was one before the last seen there (the view went back).
// Beside them, load_session alone through the bridge (the whole history, read to its end by curl) and the
// first page the chat view asks for. Medians of the rounds where it says so. The load average is printed
// before and after.
//
// Targets: shown within 1 s beyond load_session's own time; no task over 200 ms; every stop latched within
// 300 ms; the renderer with nothing attached under 400 MiB; the first message reached by Home and by the
// thumb; read down, every message drawn and the view never back.
//
// PAGE_DIST=<folder> serves the page (index.html and its assets) from that build of the front end instead
// of the program's own, against the same program: the code before, built from an earlier commit.
//
//   DISPLAY=... node bench/page_open_bench.mjs <tolvar-agent> <bench_write_chats> [messages,...] [rounds]
//   (READ_MINUTES=7 by default; the CMake target gives it an X server of its own)
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const require = createRequire(`${root}frontend/package.json`);
const { chromium } = require("playwright-core");
const { descendants, pageOrigin, readingSeen, watchReading, xdotool: xdo } = await import(
  `${root}frontend/scripts/program-harness.mjs`
);

const [program, writer, sizesArg, roundsArg] = process.argv.slice(2);
if (!program || !writer || !process.env.DISPLAY) {
  console.error("usage: DISPLAY=... page_open_bench.mjs <tolvar-agent> <bench_write_chats> [messages,...] [rounds]");
  process.exit(2);
}
const SIZES = (sizesArg ?? "5000,20000,100000").split(",").map(Number);
const ROUNDS = Number(roundsArg ?? 3);
const READ_MS = Number(process.env.READ_MINUTES ?? 7) * 60_000;
const STOP_AFTER_MS = 500;
const STOP_EVERY_MS = 2000;
const TIMEOUT_MS = Number(process.env.BENCH_TIMEOUT_MS ?? 120_000);

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => (value >= 100 ? value.toFixed(0) : value.toFixed(1));
const sleep = (time) => new Promise((resolve) => setTimeout(resolve, time));

// The texts that tell the chat's messages apart: every fourth is a question naming its number.
const question = (k) => `Please look at file number ${k} and`;
const lastQuestion = (size) => question(Math.floor((size - 1) / 4) * 4);

async function startProgram(home) {
  const env = {
    XDG_DATA_HOME: home,
    HOME: home,
    TOLVAR_AGENT_FORCE_VAULT: "1",
  };
  for (const name of ["PATH", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"])
    if (process.env[name]) env[name] = process.env[name];
  const child = spawn(program, ["--headless"], {
    env,
    stdio: ["ignore", "pipe", "inherit"],
  });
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

// The proportional set size of the browser's largest renderer (the page's), in MiB.
function rendererMiB(browserPid) {
  let largest = 0;
  for (const pid of descendants(browserPid)) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--type=renderer")) continue;
      const pss = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
      largest = Math.max(largest, Number(pss?.[1] ?? 0) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return largest;
}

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
    {
      title,
      last: lastQuestion(size),
      stopAfter: STOP_AFTER_MS,
      timeout: TIMEOUT_MS,
    },
  );
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();
  return figures;
}

// Where things are on the screen (the page's top left corner at `corner` on it), and what the list
// shows: the number of the first question in view.
async function screen(page, corner) {
  return page.evaluate((corner) => {
    const box = document.querySelector(".messages").getBoundingClientRect();
    const estop = document.querySelector(".topbar .estop").getBoundingClientRect();
    const questions = [...document.querySelectorAll(".messages .msg.user")].filter((m) => {
      const at = m.getBoundingClientRect();
      return at.bottom > box.top && at.top < box.bottom;
    });
    const number = /number (\d+) and/.exec(questions[0]?.textContent ?? "")?.[1];
    return {
      list: {
        x: corner[0] + box.left,
        y: corner[1] + box.top,
        width: box.width,
        height: box.height,
      },
      estop: {
        x: corner[0] + estop.left + estop.width / 2,
        y: corner[1] + estop.top + estop.height / 2,
      },
      firstInView: number === undefined ? null : Number(number),
    };
  }, corner);
}

// The most the page's renderer holds while Home is pressed every 100 ms for `readMs` (the way up that
// reads the most pages the fastest, as the thumb held at the top does), in a browser with nothing
// attached to it: the driver of the measured pass keeps a log of every reply the page reads, in the
// page's own renderer, which a user's browser does not. The page opens in an app window whose page starts
// at the screen's corner, where the chat's button and the list's left edge stand where the measured pass
// found them (`places`, in the page).
async function bareRenderer(app, home, places, readMs) {
  // The address with its token goes through a file of the bench's own, not the browser's command line.
  const opener = join(home, "open.html");
  writeFileSync(opener, `<script>location.replace(${JSON.stringify(`${app.origin}/#token=${app.token}`)})</script>`, {
    mode: 0o600,
  });
  const profile = mkdtempSync(join(home, "profile-"));
  const browser = spawn(
    process.env.CHROMIUM ?? "/usr/bin/chromium",
    [
      `--app=file://${opener}`,
      `--user-data-dir=${profile}`,
      "--window-position=0,0",
      `--window-size=${places.width},${places.height}`,
      "--no-sandbox",
      "--test-type",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    { stdio: "ignore" },
  );
  try {
    await sleep(5000);
    xdo("mousemove", places.chat.x, places.chat.y, "click", 1);
    await sleep(3000);
    xdo("mousemove", places.list.x + 4, places.list.y + 60, "click", 1);
    let largest = rendererMiB(browser.pid);
    for (const start = Date.now(); Date.now() - start < readMs;) {
      xdo("key", "Home");
      await sleep(100);
      largest = Math.max(largest, rendererMiB(browser.pid));
    }
    if (process.env.BENCH_SHOTS) execFileSync("import", ["-window", "root", join(process.env.BENCH_SHOTS, "bare.png")]);
    return largest;
  } finally {
    // Gone with its window before the measured pass goes on under it.
    const ended = new Promise((resolve) => browser.once("exit", resolve));
    browser.kill();
    await ended;
    await sleep(1000);
  }
}

// Watches the page's stops and main thread while it is read: the time from each press on the E-STOP (its
// input event's own time) until it shows latched, and the long tasks.
async function watchStops(page) {
  await page.evaluate(() => {
    window.benchTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.benchTasks.push(entry.duration);
    }).observe({ type: "longtask" });
    // The time from each press on the E-STOP (its input event's own time) until it shows latched.
    window.benchStops = [];
    const button = document.querySelector(".topbar .estop");
    let down = null;
    button.addEventListener("pointerdown", (event) => (down = event.timeStamp), true);
    new MutationObserver(() => {
      if (down !== null && button.textContent === "■ STOPPED — Resume") {
        window.benchStops.push(performance.now() - down);
        down = null;
      }
    }).observe(button, { childList: true, subtree: true, characterData: true });
  });
}

// Clicks the E-STOP on the screen, then Resume once it shows latched.
async function clickStop(page, where, way) {
  xdo("mousemove", where.estop.x, where.estop.y, "click", 1);
  await page
    .getByRole("button", { name: "■ STOPPED — Resume" })
    .click()
    .catch(async (error) => {
      await page.screenshot({
        path: join(tmpdir(), `page-open-bench-${way}.png`),
      });
      if (process.env.BENCH_SHOTS)
        execFileSync("import", ["-window", "root", join(process.env.BENCH_SHOTS, `stop-${way}.png`)]);
      throw error;
    });
}

async function stopFigures(page) {
  const figures = await page.evaluate(() => ({
    tasks: window.benchTasks,
    stops: window.benchStops,
  }));
  return {
    stopWorst: Math.max(0, ...figures.stops),
    stops: figures.stops.length,
    longest: Math.max(0, ...figures.tasks),
    over200: figures.tasks.filter((task) => task > 200).length,
  };
}

// Reads the chat back from its end one way (see the top), starting with the chat open at its end.
async function readBack(page, browserPid, way) {
  const corner = await pageOrigin(page);
  await watchStops(page);
  let where = await screen(page, corner);
  const { list } = where;
  const beside = [list.x + 4, list.y + list.height / 2];
  // The scroll bar's thumb, below its arrow at the top of the track or above the one at its bottom.
  const bar = list.x + list.width - 6;
  let thumbAtTop = false;
  // Takes hold of the list for this way of reading: the pointer on it, the keys in it, the thumb held and
  // dragged to the top of the track (and past it).
  const grab = async () => {
    if (way === "wheel") xdo("mousemove", list.x + list.width / 2, list.y + list.height / 2);
    if (way === "home") xdo("mousemove", ...beside, "click", 1);
    if (way !== "thumb") return;
    const from = thumbAtTop ? 22 : list.height - 22;
    xdo("mousemove", bar, list.y + from, "mousedown", 1);
    for (let y = from; y > -30; y -= 20) {
      xdo("mousemove", bar, list.y + y);
      await sleep(15);
    }
    thumbAtTop = true;
  };
  const start = Date.now();
  // The first stop half a second in, then one every STOP_EVERY_MS.
  let lastStop = start - STOP_EVERY_MS + 500;
  let renderer = rendererMiB(browserPid);
  let reached = null;
  await grab();
  while (Date.now() - start < READ_MS) {
    if (way === "wheel") xdo("click", "--repeat", 10, "--delay", 50, 4);
    else if (way === "home") xdo("key", "Home");
    await sleep(way === "wheel" ? 20 : 100);
    if (Date.now() - lastStop >= STOP_EVERY_MS) {
      lastStop = Date.now();
      if (way === "thumb") xdo("mouseup", 1);
      await clickStop(page, where, way);
      renderer = Math.max(renderer, rendererMiB(browserPid));
      where = await screen(page, corner);
      await grab();
    }
    where = await screen(page, corner);
    if (where.firstInView === 0) {
      reached = Date.now() - start;
      break;
    }
  }
  if (way === "thumb") xdo("mouseup", 1);
  renderer = Math.max(renderer, rendererMiB(browserPid));
  return {
    reached,
    firstInView: where.firstInView,
    ...(await stopFigures(page)),
    renderer,
  };
}

// Reads the chat down from its first message one way (see the top): "down-wheel" or "down-pagedown".
async function readDown(page, browserPid, size, way) {
  const corner = await pageOrigin(page);
  let where = await screen(page, corner);
  const { list } = where;
  const beside = [list.x + 4, list.y + list.height / 2];
  xdo("mousemove", ...beside, "click", 1);
  for (const start = Date.now(); where.firstInView !== 0; where = await screen(page, corner)) {
    if (Date.now() - start > TIMEOUT_MS) throw new Error(`${way}: Home did not reach the first message`);
    xdo("key", "Home");
    await sleep(100);
  }
  await sleep(1000);
  await watchStops(page);
  await watchReading(page);
  const bottom = async () => (await readingSeen(page)).bottom;
  const grab = () => {
    if (way === "down-wheel") xdo("mousemove", list.x + list.width / 2, list.y + list.height / 2);
    else xdo("mousemove", ...beside, "click", 1, "keydown", "Next");
  };
  const start = Date.now();
  let lastStop = start - STOP_EVERY_MS + 500;
  let renderer = rendererMiB(browserPid);
  let reached = null;
  grab();
  while (Date.now() - start < READ_MS) {
    if (way === "down-wheel") xdo("click", "--repeat", 5, "--delay", 20, 5);
    await sleep(way === "down-wheel" ? 20 : 100);
    if (Date.now() - lastStop >= STOP_EVERY_MS) {
      lastStop = Date.now();
      if (way === "down-pagedown") xdo("keyup", "Next");
      await clickStop(page, where, way);
      renderer = Math.max(renderer, rendererMiB(browserPid));
      grab();
    }
    if ((await bottom()) === size - 1) {
      reached = Date.now() - start;
      break;
    }
  }
  if (way === "down-pagedown") xdo("keyup", "Next");
  await sleep(1000);
  renderer = Math.max(renderer, rendererMiB(browserPid));
  const read = await readingSeen(page);
  const drawn = new Set(read.drawn);
  let never = 0;
  for (let k = 0; k <= read.bottom; k++) if (!drawn.has(k)) never++;
  return {
    reached,
    bottom: read.bottom,
    backs: read.backs,
    never,
    ...(await stopFigures(page)),
    renderer,
  };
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
  const chats = execFileSync(writer, [home, ...SIZES.map(String)], {
    encoding: "utf8",
  })
    .trim()
    .split("\n")
    .map((line) => {
      const [id, size] = line.split(" ");
      return { id, size: Number(size), title: `bench ${size}` };
    });
  app = await startProgram(home);
  // A mark of this browser's own on its command line, so that its processes are found.
  const mark = `--bench-mark=${process.pid}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: false,
    args: ["--no-sandbox", "--disable-gpu", "--window-position=0,0", "--window-size=1200,900", mark],
  });
  const browserPid = Number(
    execFileSync("pgrep", ["-f", "-o", "--", mark], { encoding: "utf8" }).trim().split("\n")[0],
  );
  const page = await browser.newPage({ viewport: null });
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
    `chat opened in the page (Chromium) against tolvar-agent --headless, medians of ${ROUNDS} rounds (the ` +
      `longest block the largest); then read back from its end for ${READ_MS / 60_000} minutes at most:`,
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
    const loadMs = median(whole.map((w) => w.ms));
    const shown = median(opened.map((o) => o.shown));
    const stop = median(opened.map((o) => o.stop));
    const worstStop = Math.max(...opened.map((o) => o.stop));
    const longest = Math.max(...opened.map((o) => o.longest));
    console.log(
      `  ${String(chat.size).padStart(7)} messages (${(whole[0].bytes / 2 ** 20).toFixed(1)} MiB): ` +
        `load_session alone ${ms(loadMs)} ms, its first page (50 messages, ` +
        `${(tail[0].bytes / 1024).toFixed(0)} KiB) ${ms(median(tail.map((t) => t.ms)))} ms; ` +
        `shown ${ms(shown)} ms after the click (max ${ms(Math.max(...opened.map((o) => o.shown)))}); ` +
        `longest block ${ms(longest)} ms; E-STOP at 0.5 s latched after ${ms(stop)} ms (max ${ms(worstStop)}, ` +
        `pressed ${ms(Math.max(...opened.map((o) => o.pressedLate)))} ms late at most)`,
    );
    if (shown > loadMs + 1000) failures.push(`${chat.size}: shown after ${ms(shown)} ms`);
    if (longest > 200) failures.push(`${chat.size}: the main thread blocked for ${ms(longest)} ms opening it`);
    if (worstStop > 300) failures.push(`${chat.size}: the stop latched after ${ms(worstStop)} ms opening it`);
    for (const way of (process.env.BENCH_WAYS ?? "wheel,home,thumb,down-wheel,down-pagedown").split(",")) {
      step(`${chat.size}: reading, ${way}`);
      await openChat(page, app, chat.title, chat.size);
      if (way.startsWith("down-")) {
        const read = await readDown(page, browserPid, chat.size, way);
        console.log(
          `    ${way.padEnd(13)}: ` +
            (read.reached !== null
              ? `the last message after ${(read.reached / 1000).toFixed(1)} s`
              : `message ${read.bottom} in view after ${READ_MS / 60_000} minutes`) +
            `; went back ${read.backs.length} times${
              read.backs.length
                ? ` (${read.backs
                    .slice(0, 5)
                    .map((b) => `${b.from} to ${b.to}`)
                    .join(", ")})`
                : ""
            }` +
            `, ${read.never} messages never drawn; ${read.stops} stops, the slowest latched ${ms(read.stopWorst)} ms after the ` +
            `click; longest task ${ms(read.longest)} ms, ${read.over200} over 200 ms; renderer at most ${read.renderer.toFixed(0)} MiB`,
        );
        if (read.backs.length > 0) failures.push(`${chat.size} ${way}: the view went back ${read.backs.length} times`);
        if (read.never > 0) failures.push(`${chat.size} ${way}: ${read.never} messages never drawn`);
        if (read.stopWorst > 300) failures.push(`${chat.size} ${way}: a stop latched after ${ms(read.stopWorst)} ms`);
        if (read.over200 > 0) failures.push(`${chat.size} ${way}: ${read.over200} tasks over 200 ms`);
        continue;
      }
      const read = await readBack(page, browserPid, way);
      console.log(
        `    ${way.padEnd(5)}: ` +
          (read.reached !== null
            ? `the first message after ${(read.reached / 1000).toFixed(1)} s`
            : `message ${read.firstInView} in view after ${READ_MS / 60_000} minutes`) +
          `; ${read.stops} stops, the slowest latched ${ms(read.stopWorst)} ms after the click; longest task ` +
          `${ms(read.longest)} ms, ${read.over200} over 200 ms; renderer at most ${read.renderer.toFixed(0)} MiB`,
      );
      if (read.stopWorst > 300) failures.push(`${chat.size} ${way}: a stop latched after ${ms(read.stopWorst)} ms`);
      if (read.over200 > 0) failures.push(`${chat.size} ${way}: ${read.over200} tasks over 200 ms`);
      if (way !== "wheel" && read.reached === null) failures.push(`${chat.size} ${way}: the first message not reached`);
    }
    // Last, so that its window cannot stand in the way of the measured passes.
    if (!(process.env.BENCH_WAYS ?? "home").includes("home")) continue;
    const places = await page.evaluate((title) => {
      const chat = [...document.querySelectorAll(".sessions button")].find((b) => b.textContent === title);
      const at = chat.getBoundingClientRect();
      const box = document.querySelector(".messages").getBoundingClientRect();
      return {
        width: window.innerWidth,
        height: window.innerHeight,
        chat: { x: at.left + at.width / 2, y: at.top + at.height / 2 },
        list: { x: box.left, y: box.top },
      };
    }, chat.title);
    const bare = await bareRenderer(app, home, places, 30_000);
    console.log(
      `    home, with nothing attached to the browser, for 30 s: the renderer at most ${bare.toFixed(0)} MiB`,
    );
    if (bare > 400) failures.push(`${chat.size} home: the renderer held ${bare.toFixed(0)} MiB with nothing attached`);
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
