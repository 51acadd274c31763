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
//     last, Home is pressed for 30 s in a browser with nothing attached but script evaluation (see below),
//     and its renderer measured alone;
//   - read down from its first message (reached with Home) two ways, each for READ_MINUTES at most or
//     until its last message is in view: the wheel turned down, five notches 20 ms apart again and again;
//     PageDown held (the key's own repeat). Meanwhile the E-STOP is clicked every 2 s as above. Besides the
//     stops and tasks: whether each message was drawn on the way, and every time the message at the top
//     of the view was one before the last seen there (the view went back).
// Beside them, load_session alone through the bridge (the whole history, read to its end by curl) and the
// first page the chat view asks for. Medians of the rounds where it says so. The load average is printed
// before and after.
//
// Then chats of pictures, as computer-use runs leave them: the same history with a real, decodable
// 1024 × 640 PNG screenshot of about 46 KiB in every message (BENCH_PICTURES, messages of each chat, by
// default 5,000 and 600; "none" for none), in a browser with nothing attached but a pipe of the DevTools
// protocol over which the bench only has the page evaluate scripts (no network log, nothing of a driver's
// in the renderer: what it holds is what a user's does):
//   - Home held from the end of the chat of 5,000 Markdown messages (the history above) and of the smaller
//     chat of pictures until the first message is in view, ROUNDS times: the time from the first press;
//   - the larger chat of pictures: Home held for HOME_MINUTES (4 by default), then the wheel turned down,
//     five notches 20 ms apart again and again, until the last message is in view or READ_MINUTES have
//     gone by; the page's renderer measured every step of the way; whether each message was drawn on the
//     way and whether the view ever went back.
//
// Targets: shown within 1 s beyond load_session's own time; no task over 200 ms; every stop latched within
// 300 ms; the renderer with nothing attached under 400 MiB, in the chat of pictures throughout; the first
// message reached by Home and by the thumb, and by Home through the pictures within the time it takes
// through the 5,000 Markdown messages; read down, every message drawn and the view never back.
//
// PAGE_DIST=<folder> serves the page (index.html and its assets) from that build of the front end instead
// of the program's own, against the same program: the code before, built from an earlier commit.
//
//   DISPLAY=... node bench/page_open_bench.mjs <tolvar-agent> <bench_write_chats> [messages,...] [rounds]
//   (READ_MINUTES=7 by default; "none" for the messages measures only the chats of pictures; the CMake
//   target gives it an X server of its own)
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
const SIZES = sizesArg === "none" ? [] : (sizesArg ?? "5000,20000,100000").split(",").map(Number);
const PICTURES =
  process.env.BENCH_PICTURES === "none" ? [] : (process.env.BENCH_PICTURES ?? "5000,600").split(",").map(Number);
// The chat of Markdown messages the climb through pictures is weighed against.
const MARKDOWN_REFERENCE = 5000;
const HOME_MS = Number(process.env.HOME_MINUTES ?? 4) * 60_000;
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
// attached to it but script evaluation (pipedBrowser): the driver of the measured pass keeps a log of
// every reply the page reads, in the page's own renderer, which a user's browser does not.
async function bareRenderer(app, home, chat, readMs) {
  const browser = await pipedBrowser(app, home);
  try {
    const corner = await pageOrigin(browser.page);
    await openPiped(browser.page, corner, chat);
    const held = await holdHome(browser.page, browser.pid, corner, {
      holdMs: readMs,
      untilFirst: false,
    });
    if (process.env.BENCH_SHOTS) execFileSync("import", ["-window", "root", join(process.env.BENCH_SHOTS, "bare.png")]);
    return held.renderer;
  } finally {
    await browser.close();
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

// A browser with nothing attached but a pipe of the DevTools protocol (the app window of the program's main
// page, at the screen's corner): the bench only has the page evaluate scripts through it, and with
// PAGE_DIST serves the page's files, so no network log and nothing of a driver's lives in the page's
// renderer. `page.evaluate(fn, arg)` as Playwright's; `pid` the browser's process.
async function pipedBrowser(app, home) {
  const opener = join(home, "blank.html");
  writeFileSync(opener, "<!doctype html><title>bench</title>", { mode: 0o600 });
  const profile = mkdtempSync(join(home, "profile-"));
  const browser = spawn(
    process.env.CHROMIUM ?? "/usr/bin/chromium",
    [
      `--app=file://${opener}`,
      `--user-data-dir=${profile}`,
      "--remote-debugging-pipe",
      "--window-position=0,0",
      "--window-size=1200,900",
      "--no-sandbox",
      "--test-type",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
  );
  const [toBrowser, fromBrowser] = [browser.stdio[3], browser.stdio[4]];
  const pending = new Map();
  const listeners = [];
  let sent = 0;
  let unread = Buffer.alloc(0);
  fromBrowser.on("data", (piece) => {
    unread = Buffer.concat([unread, piece]);
    for (let end = unread.indexOf(0); end >= 0; end = unread.indexOf(0)) {
      const message = JSON.parse(unread.subarray(0, end).toString("utf8"));
      unread = unread.subarray(end + 1);
      const waiting = pending.get(message.id);
      pending.delete(message.id);
      if (waiting) waiting(message);
      else for (const listener of listeners) listener(message);
    }
  });
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      sent += 1;
      pending.set(sent, (message) =>
        message.error ? reject(new Error(`${method}: ${message.error.message}`)) : resolve(message.result),
      );
      toBrowser.write(`${JSON.stringify({ id: sent, method, params, sessionId })}\0`);
    });
  const close = async () => {
    const ended = new Promise((resolve) => browser.once("exit", resolve));
    browser.kill();
    await ended;
    await sleep(1000);
  };
  try {
    let target = null;
    for (const start = Date.now(); target === null; await sleep(200)) {
      if (Date.now() - start > TIMEOUT_MS) throw new Error("the piped browser showed no page");
      target = (await send("Target.getTargets")).targetInfos.find((info) => info.type === "page") ?? null;
    }
    const { sessionId } = await send("Target.attachToTarget", {
      targetId: target.targetId,
      flatten: true,
    });
    if (process.env.PAGE_DIST) {
      listeners.push(({ method, params, sessionId: from }) => {
        if (method !== "Fetch.requestPaused" || from !== sessionId) return;
        const { pathname } = new URL(params.request.url);
        const file = join(process.env.PAGE_DIST, pathname === "/" ? "index.html" : pathname);
        const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html";
        void send(
          "Fetch.fulfillRequest",
          {
            requestId: params.requestId,
            responseCode: 200,
            responseHeaders: [{ name: "Content-Type", value: type }],
            body: readFileSync(file).toString("base64"),
          },
          sessionId,
        );
      });
      await send(
        "Fetch.enable",
        {
          patterns: [{ urlPattern: `${app.origin}/` }, { urlPattern: `${app.origin}/assets/*` }],
        },
        sessionId,
      );
    }
    const page = {
      async evaluate(fn, arg) {
        const { result, exceptionDetails } = await send(
          "Runtime.evaluate",
          {
            expression: `(${fn})(${arg === undefined ? "" : JSON.stringify(arg)})`,
            awaitPromise: true,
            returnByValue: true,
          },
          sessionId,
        );
        if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        return result.value;
      },
    };
    // The address with its token goes through the pipe, not the browser's command line.
    await send("Page.navigate", { url: `${app.origin}/#token=${app.token}` }, sessionId);
    for (const start = Date.now(); ; await sleep(200)) {
      if (Date.now() - start > TIMEOUT_MS) throw new Error("the piped browser did not show the chats");
      const ready = await page
        .evaluate(
          () =>
            document.querySelector(".sessions button") !== null && document.querySelector(".topbar .estop") !== null,
        )
        .catch(() => false);
      if (ready) break;
    }
    return { page, pid: browser.pid, close };
  } catch (error) {
    await close();
    throw error;
  }
}

// Opens the chat in the piped browser's page and waits for its last messages; then puts the keys in its
// list (a click beside its messages).
async function openPiped(page, corner, chat) {
  // The chats are listed a moment after the page shows its first buttons.
  for (const start = Date.now(); ; await sleep(100)) {
    if (Date.now() - start > TIMEOUT_MS) throw new Error(`${chat.title}: the chat was not listed`);
    const clicked = await page.evaluate((title) => {
      const button = [...document.querySelectorAll(".sessions button")].find((b) => b.textContent === title);
      button?.click();
      return button !== undefined;
    }, chat.title);
    if (clicked) break;
  }
  const last = lastQuestion(chat.size);
  for (const start = Date.now(); ; await sleep(100)) {
    if (Date.now() - start > TIMEOUT_MS) throw new Error(`${chat.title}: its last messages were not shown`);
    const shown = await page.evaluate(
      (last) => [...document.querySelectorAll(".messages .msg.user")].some((m) => m.textContent.startsWith(last)),
      last,
    );
    if (shown) break;
  }
  await sleep(1000);
  const where = await screen(page, corner);
  xdo("mousemove", where.list.x + 4, where.list.y + where.list.height / 2, "click", 1);
  return where;
}

// Home pressed every 100 ms (a key held) for `holdMs`, or until the first message is in view when
// `untilFirst`: the time from the first press until it was, and the most the renderer held meanwhile.
async function holdHome(page, pid, corner, { holdMs, untilFirst }) {
  const start = Date.now();
  let reached = null;
  let renderer = rendererMiB(pid);
  while (Date.now() - start < holdMs) {
    xdo("key", "Home");
    await sleep(100);
    renderer = Math.max(renderer, rendererMiB(pid));
    if (reached === null && (await screen(page, corner)).firstInView === 0) {
      reached = Date.now() - start;
      if (untilFirst) break;
    }
  }
  return { reached, renderer };
}

// The wheel turned down, five notches 20 ms apart again and again, from where the list is until the chat's
// last message is in view or READ_MINUTES have gone by: the time, what was drawn, where the view began and
// ended and whether it went back after the wheel's first second (a loaded machine hands the page the wheel
// a while after it turned, and until then a climb may take its last steps), and the most the renderer held.
async function wheelDown(page, pid, corner, size) {
  const { list, firstInView: began } = await screen(page, corner);
  await watchReading(page);
  await page.evaluate(() => {
    window.wheelSeenAt = null;
    window.addEventListener("wheel", () => (window.wheelSeenAt ??= Date.now()), { capture: true, passive: true });
  });
  xdo("mousemove", list.x + list.width / 2, list.y + list.height / 2);
  const start = Date.now();
  let reached = null;
  let renderer = rendererMiB(pid);
  // The renderer measured twice a second: reading its processes' memory takes a while on a busy machine,
  // and the wheel would turn slower for it.
  let measured = start;
  while (Date.now() - start < READ_MS) {
    xdo("click", "--repeat", 5, "--delay", 20, 5);
    await sleep(20);
    if (Date.now() - measured >= 500) {
      measured = Date.now();
      renderer = Math.max(renderer, rendererMiB(pid));
    }
    if ((await page.evaluate(() => window.readingWatched.bottom)) === size - 1) {
      reached = Date.now() - start;
      break;
    }
  }
  await sleep(1000);
  renderer = Math.max(renderer, rendererMiB(pid));
  const read = await readingSeen(page);
  const seenAt = await page.evaluate(() => window.wheelSeenAt ?? Infinity);
  const drawn = new Set(read.drawn);
  let never = 0;
  for (let k = 0; k <= read.bottom; k++) if (!drawn.has(k)) never++;
  return {
    reached,
    began,
    ended: read.top,
    bottom: read.bottom,
    backs: read.backs.filter(({ at }) => at - seenAt > 1000),
    never,
    renderer,
  };
}

// The chats of pictures (see the top): the climbs to the first message against the Markdown chat's, then
// the larger chat read up by Home and down by the wheel. Returns the targets missed.
async function pictureFigures(app, home, markdown, pictureChats) {
  const failures = [];
  const smaller = pictureChats.reduce((a, b) => (b.size < a.size ? b : a));
  const larger = pictureChats.reduce((a, b) => (b.size > a.size ? b : a));
  console.log(
    `chats of pictures (a real 1024 × 640 PNG of about 46 KiB in every message), in Chromium with nothing ` +
      `attached but script evaluation:`,
  );
  const browser = await pipedBrowser(app, home);
  try {
    const { page, pid } = browser;
    const corner = await pageOrigin(page);
    const climbs = new Map([
      [markdown, []],
      [smaller, []],
    ]);
    for (let round = 0; round < ROUNDS; round++)
      for (const [chat, times] of climbs) {
        step(`${chat.title}: Home to the first message, round ${round + 1}`);
        await openPiped(page, corner, chat);
        const climb = await holdHome(page, pid, corner, {
          holdMs: READ_MS,
          untilFirst: true,
        });
        times.push(climb.reached ?? Infinity);
      }
    const [text, pictures] = [median(climbs.get(markdown)), median(climbs.get(smaller))];
    const seconds = (time) => (Number.isFinite(time) ? `${(time / 1000).toFixed(1)} s` : "not reached");
    console.log(
      `  Home from the end to the first message (medians of ${ROUNDS}): ${markdown.size} Markdown messages ` +
        `${seconds(text)}, ${smaller.size} pictures ${seconds(pictures)} (${(pictures / text).toFixed(2)} times; ` +
        `each round: ${climbs.get(markdown).map(seconds).join(", ")} and ` +
        `${climbs.get(smaller).map(seconds).join(", ")})`,
    );
    if (!(pictures <= text))
      failures.push(`Home through ${smaller.size} pictures took ${seconds(pictures)}, ${seconds(text)} through text`);

    step(`${larger.title}: Home held, then the wheel down`);
    // Given one size of pictures, the climbs left this very chat open at its first message; a click on the
    // chat already open leaves the reader there, so the long read opens it from another chat.
    if (larger === smaller) await openPiped(page, corner, markdown);
    await openPiped(page, corner, larger);
    const up = await holdHome(page, pid, corner, {
      holdMs: HOME_MS,
      untilFirst: false,
    });
    const down = await wheelDown(page, pid, corner, larger.size);
    console.log(
      `  ${larger.size} pictures: Home held for ${HOME_MS / 60_000} minutes (the first message ` +
        `${up.reached === null ? "not reached" : `after ${seconds(up.reached)}`}), the renderer at most ` +
        `${up.renderer.toFixed(0)} MiB; then the wheel down: ` +
        (down.reached !== null
          ? `the last message after ${seconds(down.reached)}`
          : `message ${down.bottom} in view after ${READ_MS / 60_000} minutes`) +
        ` (from message ${down.began} to ${down.ended} at the top of the view), went back ` +
        `${down.backs.length} times after the wheel's first second, ${down.never} messages never drawn, the ` +
        `renderer at most ` +
        `${down.renderer.toFixed(0)} MiB`,
    );
    for (const [what, held] of [
      ["with Home held", up.renderer],
      ["under the wheel", down.renderer],
    ])
      if (held > 400) failures.push(`${larger.size} pictures: the renderer held ${held.toFixed(0)} MiB ${what}`);
    if (up.reached === null) failures.push(`${larger.size} pictures: Home did not reach the first message`);
    if (down.backs.length > 0) failures.push(`${larger.size} pictures: the view went back ${down.backs.length} times`);
    if (down.never > 0) failures.push(`${larger.size} pictures: ${down.never} messages never drawn`);
    if (!(down.ended > down.began))
      failures.push(`${larger.size} pictures: the wheel down began at message ${down.began}, ended at ${down.ended}`);
  } finally {
    await browser.close();
  }
  return failures;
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
  const written = [...new Set([...SIZES, ...(PICTURES.length > 0 ? [MARKDOWN_REFERENCE] : [])])].map(String);
  const allChats = execFileSync(writer, [home, ...written, ...PICTURES.map((size) => `${size}:pictures`)], {
    encoding: "utf8",
  })
    .trim()
    .split("\n")
    .map((line) => {
      const [id, size, pictures] = line.split(" ");
      return {
        id,
        size: Number(size),
        pictures: pictures === "pictures",
        title: `${pictures ?? "bench"} ${size}`,
      };
    });
  const chats = allChats.filter((chat) => !chat.pictures && SIZES.includes(chat.size));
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
    const bare = await bareRenderer(app, home, chat, 30_000);
    console.log(
      `    home, with nothing attached to the browser but script evaluation, for 30 s: the renderer at most ` +
        `${bare.toFixed(0)} MiB`,
    );
    if (bare > 400) failures.push(`${chat.size} home: the renderer held ${bare.toFixed(0)} MiB with nothing attached`);
  }
  if (PICTURES.length > 0) {
    const markdown = allChats.find((chat) => !chat.pictures && chat.size === MARKDOWN_REFERENCE);
    const pictureChats = allChats.filter((chat) => chat.pictures);
    failures.push(...(await pictureFigures(app, home, markdown, pictureChats)));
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
