// Scroll probe: a long chat read back in the main window as a reader reads it, with real input. Debian's
// Chromium runs in a window on an X server of the probe's own (smooth scrolling on, as it ships), the
// wheel, the keys and the scroll bar are driven with xdotool, so every move is animated by the browser as
// the user's would be; the page talks to the real program (`tolvar-agent --headless`), whose model is a
// server on loopback. Checked:
//   - at the end of a chat of 300 stored messages, one wheel notch, ArrowUp, PageUp, Shift+Space, a
//     click on the scroll bar's track and Home each move the view up, and it stays there;
//   - at the chat's end, one and three wheel notches down, End, PageDown and Space leave the page around
//     the list where it was: the page and its main area unscrolled, the composer and the E-STOP in place;
//   - untouched, the list follows an answer being streamed to its end; one wheel notch, PageUp and a
//     click on the track leave the end while it streams, and the view stays where they left it;
//   - at the chat's end, a click at the bottom of the scroll bar's track moves nothing and offers no
//     "↓ Newest";
//   - a chat of pictures (so that a page of messages holds few, and the page lets go of the oldest it
//     holds as it reads newer ones) read down from its first message, by the wheel (the page given no
//     time for 1.5 s once on the way, as a loaded machine does, while the browser scrolls on), by PageDown
//     held and by Space held: every message is drawn on the way, none goes by unseen and the view never
//     goes back;
//   - in that chat, Home held at its end for a while and then the wheel turned down: the view never goes
//     up after the wheel's first second, and ends lower than where the wheel began;
//   - the scroll bar's thumb dragged up from the chat's end moves the view only up and leaves it there,
//     dragged down past the track's end it brings the view to the end; after Home a click on the track
//     below the thumb moves the view only down; "↓ Newest" shows exactly while the view is not at the end;
//   - the chat read first, opened again right after Home and the wheel in the chat of pictures, shows its
//     last message (SCROLL_PROBE_REOPENS=N in the environment: N times, each after Home and the wheel);
//   - a run whose call waits for approval while 60 other messages are added to the chat after the call
//     (by another program, unknown to the page, which is then loaded again): once the run has ended, its
//     result and answer leave the chat's end (where they stand only until the page knows where the store
//     has them) and stand right after the call, also after the chat's next run.
// Screenshots of each check land in the screenshot folder. Fails (exit 1) when the page does not behave.
//
//
//   node scripts/scroll-probe.mjs <tolvar-agent> <screenshot folder>     (DISPLAY: an X server of its own)
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  check,
  chunk,
  commands,
  pageOrigin,
  pointAtModelServer,
  readingSeen,
  serveModel,
  startProgram,
  stopProgram,
  text,
  toolTurn,
  usage,
  watchReading,
  within,
  xdotool as xdo,
} from "./program-harness.mjs";

const [program, out = "shots"] = process.argv.slice(2);
// How many times the chat read first is opened again, each time after Home and the wheel in the chat of
// pictures.
const REOPENS = Number(process.env.SCROLL_PROBE_REOPENS ?? 1);
const TIMEOUT_MS = 30_000;
// How long the view is watched after a move: the browser's animation of it takes about 200 ms.
const SETTLED_MS = 900;
// The chat of pictures: how many messages, how large each picture's data, and how long reading it down
// one way may take at most.
const PICTURES = 400;
const PICTURE_BYTES = 48 * 1024;
const READ_DOWN_MS = 180_000;
// How long the page gets no time while the wheel is turned down through the pictures, once: as a loaded
// machine gives it none for a second or more, while the browser goes on scrolling.
const STARVED_MS = 1500;
// How far below the view the list draws the messages while the wheel turns down or a key is held: a box
// moved further between two of the page's frames (the page given no time for seconds, while the browser
// scrolls on to the chat's end) passes messages no list could have drawn. Those are said, not failed.
const DRAWN_AHEAD_PX = 5000;
// How long Home is held at the end of the chat of pictures, and the wheel turned down after it.
// The wheel turns for WHEEL_DOWN_MS, and on until the view is below where it began: the climb goes on
// until the page sees the wheel, and going down waits for the pages let go on the way up to be read
// again, which a loaded machine may take long to hand on; WHEEL_DOWN_LIMIT_MS at most.
const HOME_HELD_MS = 3_000;
const WHEEL_DOWN_MS = 10_000;
const WHEEL_DOWN_LIMIT_MS = 90_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The model: "stream N" is answered in many small pieces over several seconds, so that the answer grows
// while the probe scrolls; "write N" asks to write a file, and once the tool's result comes says so;
// anything else gets a short answer.
const streamed = (n) =>
  Array.from({ length: 160 }, (_, i) => (i % 8 === 7 ? `line ${n}.${i}\n\n` : `word${i} `)).join("");
function startModel() {
  return serveModel(async (messages, send) => {
    const last = messages.at(-1);
    const said = typeof last?.content === "string" ? last.content : "";
    if (last?.role === "tool") {
      for (const piece of [text("The note is written."), chunk({}, "stop"), usage(900, 6)]) send(piece);
    } else if (said.startsWith("write")) {
      for (const piece of toolTurn("call-w", "fs_write", { path: "note.txt", content: "one\n" })) send(piece);
    } else if (said.startsWith("stream")) {
      for (const word of streamed(said.slice(7)).match(/\S+\s+/g)) {
        send(text(word));
        await new Promise((resolve) => setTimeout(resolve, 40));
      }
      for (const piece of [chunk({}, "stop"), usage(900, 160)]) send(piece);
    } else {
      for (const piece of [text(`You said: ${said}`), chunk({}, "stop"), usage(900, 6)]) send(piece);
    }
  });
}

// The stored form of the chat's messages, as runs leave them: a question, a call with its usage, the
// call's result (a file's lines), and an answer in Markdown with a block of code.
function storedMessage(k, prefix) {
  const id = `${prefix}-${String(k).padStart(5, "0")}`;
  const usageOf = { input_tokens: 1200, cached_input_tokens: 0, cache_write_5m_tokens: 0, cache_write_1h_tokens: 0 };
  switch (k % 4) {
    case 0:
      return { id, role: "user", parts: [{ type: "text", text: `Question ${k}: what does file ${k} do?` }] };
    case 1:
      return {
        id,
        role: "assistant",
        parts: [
          { type: "text", text: `Let me read file ${k - 1}.` },
          { type: "tool_call", id: `call-${id}`, name: "fs_read", args: { path: `src/file_${k - 1}.cpp` } },
        ],
        model_requested: "probe-model",
        provider: "ollama",
        usage: { ...usageOf, output_tokens: 40, reasoning_tokens: 0, image_count: 0, cost_usd: 0, cost_source: "free" },
      };
    case 2: {
      const lines = Array.from({ length: 12 }, (_, i) => `${i + 1}\tint value_${i} = ${i * k};`).join("\n");
      return {
        id,
        role: "tool",
        parts: [
          {
            type: "tool_result",
            call_id: `call-${prefix}-${String(k - 1).padStart(5, "0")}`,
            name: "fs_read",
            parts: [{ type: "text", text: lines }],
            is_error: false,
          },
        ],
      };
    }
    default:
      return {
        id,
        role: "assistant",
        parts: [
          {
            type: "text",
            text: `## File ${k - 3}\n\nIt adds **two** numbers and returns the sum:\n\n\`\`\`cpp\nint add(int a, int b) {\n  return a + b;\n}\n\`\`\`\n\nIt does not check for overflow (answer ${k}).`,
          },
        ],
        model_requested: "probe-model",
        provider: "ollama",
        usage: { ...usageOf, output_tokens: 90, reasoning_tokens: 0, image_count: 0, cost_usd: 0, cost_source: "free" },
      };
  }
}

// A message of the chat of pictures, "pic-{k}": a line naming it, and a picture (its data a page of the
// program's holds only a few of).
function pictureMessage(k) {
  return {
    id: `pic-${String(k).padStart(5, "0")}`,
    role: k % 2 ? "assistant" : "user",
    parts: [
      { type: "text", text: `Picture ${k}` },
      { type: "image", mime: "image/png", data_b64: "Q".repeat(PICTURE_BYTES) },
    ],
  };
}

// Appends messages to a chat as another program writing the database would: after its last one.
function appendStored(database, sessionId, messages) {
  const quote = (value) => `'${String(value).replaceAll("'", "''")}'`;
  const rows = messages.map(
    (message) =>
      `INSERT INTO messages (id, session_id, seq, role, json, created_at) VALUES (${quote(message.id)}, ` +
      `${quote(sessionId)}, (SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE session_id = ${quote(sessionId)}), ` +
      `${quote(message.role)}, ${quote(JSON.stringify(message))}, '2026-01-01T00:00:00Z');`,
  );
  execFileSync("sqlite3", ["-bail", database], { input: `.timeout 10000\nBEGIN;\n${rows.join("\n")}\nCOMMIT;\n` });
}

// The message list as the page lays it out: where its box is on the screen, how far it is scrolled, how
// far from its end, and the texts of the messages drawn, in order.
async function list(page) {
  return page.evaluate(() => {
    const box = document.querySelector(".messages");
    const rect = box.getBoundingClientRect();
    const rows = [...box.querySelectorAll(".msg-row")];
    return {
      left: rect.left,
      top: rect.top,
      width: rect.width,
      height: rect.height,
      scrollTop: box.scrollTop,
      fromEnd: box.scrollHeight - box.clientHeight - box.scrollTop,
      texts: rows.map((row) => row.textContent),
      // Of the rows drawn, those the box shows whole.
      whole: rows
        .filter((row) => {
          const at = row.getBoundingClientRect();
          return at.top >= rect.top && at.bottom <= rect.bottom;
        })
        .map((row) => row.textContent),
      // Where the box stood, and the first and last row it showed whole (their ids).
      trail: (() => {
        const ids = rows
          .filter((row) => {
            const at = row.getBoundingClientRect();
            return at.top >= rect.top && at.bottom <= rect.bottom;
          })
          .map((row) => row.dataset.id);
        return `${box.scrollTop.toFixed(0)}:${ids[0] ?? "-"}..${ids.at(-1) ?? "-"}`;
      })(),
      newest: [...document.querySelectorAll("button")].some((button) => button.textContent === "↓ Newest"),
    };
  });
}

const home = await mkdtemp(join(tmpdir(), "scroll-probe-"));
await mkdir(out, { recursive: true });
const model = await startModel();
const app = await startProgram(program, home);
const call = commands(app.main);
const database = join(home, "data", "com.ostrel.tolvaragent", "tolvar-agent.db");
let browser = null;
const failures = [];
// The page's script errors, said with the checks that failed.
const errors = [];
let page = null;
// A check that fails is noted with its screenshot, and the probe goes on to the next.
async function expect(page, name, condition, what) {
  await page.screenshot({ path: `${out}/scroll-${name}.png` });
  if (!condition) failures.push(`${name}: ${what}`);
}
try {
  await pointAtModelServer(call, model);
  const chat = await call("create_session", { title: "A long read" });
  appendStored(
    database,
    chat.id,
    Array.from({ length: 300 }, (_, k) => storedMessage(k, "long")),
  );

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: false,
    args: ["--no-sandbox", "--disable-gpu", "--window-position=0,0", "--window-size=1200,900"],
  });
  page = await browser.newPage({ viewport: null });
  page.setDefaultTimeout(TIMEOUT_MS);
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(app.main);
  const [originX, originY] = await pageOrigin(page);
  const screenAt = (x, y) => [Math.round(originX + x), Math.round(originY + y)];
  const press = (name) => page.getByRole("button", { name, exact: true }).click();
  // Waits for `done`, or fails the probe saying what it waited for.
  const waitFor = async (what, done) => check(await within(TIMEOUT_MS, done), `waited in vain for ${what}`);
  await press("A long read");
  await waitFor("the chat's end", async () => (await list(page)).texts.some((t) => t.includes("answer 299")));

  // The pointer over the list, and the keyboard's focus in it (a press beside the bubbles).
  const pointAtList = async () => {
    const shown = await list(page);
    xdo("mousemove", ...screenAt(shown.left + shown.width / 2, shown.top + shown.height / 2));
  };
  const focusList = async () => {
    const shown = await list(page);
    xdo("mousemove", ...screenAt(shown.left + 4, shown.top + shown.height / 2), "click", 1);
  };
  const toEnd = async () => {
    if ((await list(page)).newest) await press("↓ Newest");
    await waitFor("the view at the end", async () => (await list(page)).fromEnd <= 2);
  };
  // The scroll bar, `y` px below the box's top (negative: above its bottom), with a button with an arrow
  // at either end.
  const BAR_ARROW_PX = 15;
  const toBar = async (y) => {
    const shown = await list(page);
    const at = screenAt(shown.left + shown.width - 6, y < 0 ? shown.top + shown.height + y : shown.top + y);
    xdo("mousemove", "--sync", ...at);
    return at;
  };
  const trackAbove = async () => {
    await toBar(40);
    xdo("click", 1);
  };
  const moves = [
    ["wheel", async () => (await pointAtList(), xdo("click", 4))],
    ["arrow-up", async () => (await focusList(), xdo("key", "Up"))],
    ["page-up", async () => (await focusList(), xdo("key", "Prior"))],
    ["shift-space", async () => (await focusList(), xdo("key", "shift+space"))],
    ["track", trackAbove],
    ["home", async () => (await focusList(), xdo("key", "Home"))],
  ];

  // From the chat's end, the move leaves it, and the view stays where the move left it.
  const leavesAndStays = async (check, move) => {
    await toEnd();
    await move();
    await new Promise((resolve) => setTimeout(resolve, SETTLED_MS));
    const left = await list(page);
    await new Promise((resolve) => setTimeout(resolve, SETTLED_MS));
    const later = await list(page);
    await expect(
      page,
      check,
      left.fromEnd > 20 && Math.abs(later.scrollTop - left.scrollTop) < 1 && later.newest,
      `the view ${left.fromEnd.toFixed(0)} px from the end, then moved by ${(later.scrollTop - left.scrollTop).toFixed(0)} px`,
    );
  };
  for (const [name, move] of moves) await leavesAndStays(`leaves-end-${name}`, move);

  // At the chat's end a click below the scroll bar's thumb has nowhere to go: the view stays at the end,
  // and nothing offers to take it there.
  await toEnd();
  {
    await toBar(-24);
    xdo("click", 1);
    await sleep(2 * SETTLED_MS);
    const after = await list(page);
    await expect(
      page,
      "bar-bottom-at-end",
      after.fromEnd <= 2 && !after.newest,
      `the view ${after.fromEnd.toFixed(0)} px from the end, "↓ Newest" ${after.newest ? "shown" : "not shown"}`,
    );
  }

  // The scroll bar's thumb and track. The thumb dragged up from the chat's end moves the view only up and
  // leaves it there, "↓ Newest" offered; pressed again and dragged down past the track's end, it brings the
  // view to the chat's end, where nothing offers to take it there. After Home, a click on the track below
  // the thumb moves the view only down, and "↓ Newest" is offered exactly while the view is not at the end.
  const atRest = async () => {
    let before = null;
    await within(TIMEOUT_MS, async () => {
      const top = (await list(page)).scrollTop;
      const still = before === top;
      before = top;
      if (!still) await sleep(150);
      return still;
    });
  };
  const drag = async (from, by) => {
    const steps = 12;
    xdo("mousedown", 1);
    for (let step = 1; step <= steps; step++) {
      xdo("mousemove", "--sync", from[0], Math.round(from[1] + (by * step) / steps));
      await sleep(60);
    }
    await sleep(300);
    xdo("mouseup", 1);
  };
  // Where the thumb's middle is, below the box's top: its length as the bar's own (at least 16 px).
  const thumbMiddle = () =>
    page.evaluate(() => {
      const box = document.querySelector(".messages");
      return [box.clientHeight, box.scrollHeight, box.scrollTop];
    });
  const thumbAt = async () => {
    const [height, content, top] = await thumbMiddle();
    const track = height - 2 * BAR_ARROW_PX;
    const length = Math.max(16, (track * height) / content);
    return BAR_ARROW_PX + ((track - length) * top) / Math.max(1, content - height) + length / 2;
  };
  const wentBy = (list) => list.map(({ from, to }) => `${from} to ${to}`).join(", ") || "never";
  const newestRight = (shown) => shown.newest === shown.fromEnd > 2;
  {
    await toEnd();
    await watchReading(page);
    await drag(await toBar(await thumbAt()), -120);
    await atRest();
    const left = await list(page);
    await sleep(SETTLED_MS);
    const later = await list(page);
    const read = await readingSeen(page);
    await expect(
      page,
      "thumb-up-from-end",
      read.onwards.length === 0 && left.fromEnd > 20 && Math.abs(later.scrollTop - left.scrollTop) < 1 && later.newest,
      `the view ${left.fromEnd.toFixed(0)} px from the end, then moved by ` +
        `${(later.scrollTop - left.scrollTop).toFixed(0)} px; went down ${wentBy(read.onwards)}`,
    );
    await watchReading(page);
    await drag(await toBar(await thumbAt()), 400);
    await atRest();
    const ended = await list(page);
    const down = await readingSeen(page);
    await expect(
      page,
      "thumb-down-to-end",
      down.backs.length === 0 && ended.fromEnd <= 2 && !ended.newest,
      `the view ${ended.fromEnd.toFixed(0)} px from the end, "↓ Newest" ${ended.newest ? "shown" : "not shown"}; ` +
        `went up ${wentBy(down.backs)}`,
    );
    await focusList();
    await waitFor("the chat's first message", async () => {
      xdo("key", "Home");
      await sleep(100);
      return (await list(page)).texts.some((t) => t.startsWith("Question 0:"));
    });
    await atRest();
    await watchReading(page);
    const before = (await readingSeen(page)).top;
    await toBar(-(BAR_ARROW_PX + 4));
    xdo("click", 1);
    await sleep(SETTLED_MS);
    await atRest();
    const clicked = await list(page);
    const moved = await readingSeen(page);
    await expect(
      page,
      "track-below-after-home",
      moved.backs.length === 0 && moved.top > before && newestRight(clicked),
      `the view went from message ${before} to ${moved.top}, up ${wentBy(moved.backs)}; ` +
        `${clicked.fromEnd.toFixed(0)} px from the end with "↓ Newest" ${clicked.newest ? "shown" : "not shown"}`,
    );
  }

  // At the chat's end the ways down have nowhere to go: only the list scrolls, never the page around it.
  const around = () =>
    page.evaluate(() => ({
      main: document.querySelector("main").scrollTop,
      page: document.scrollingElement.scrollTop,
      composer: document.querySelector(".composer").getBoundingClientRect().top,
      estop: document.querySelector(".topbar .estop").getBoundingClientRect().top,
    }));
  const downMoves = [
    ["wheel", async () => (await pointAtList(), xdo("click", 5))],
    ["three-notches", async () => (await pointAtList(), xdo("click", "--repeat", 3, "--delay", 40, 5))],
    ["end", async () => (await focusList(), xdo("key", "End"))],
    ["page-down", async () => (await focusList(), xdo("key", "Next"))],
    ["space", async () => (await focusList(), xdo("key", "space"))],
  ];
  for (const [name, move] of downMoves) {
    await toEnd();
    const before = await around();
    await move();
    await sleep(SETTLED_MS);
    const after = await around();
    await expect(
      page,
      `stays-in-window-${name}`,
      after.main === 0 && after.page === 0 && after.composer === before.composer && after.estop === before.estop,
      `the page around the list moved: ${JSON.stringify(before)} then ${JSON.stringify(after)}`,
    );
  }

  // While an answer streams: untouched, the list follows it; a move leaves the end and stays.
  const streaming = async (n) => {
    await toEnd();
    await page.locator(".composer textarea").fill(`stream ${n}`);
    await page.locator(".composer textarea").press("Control+Enter");
    await waitFor("a streamed answer", () => page.locator(".msg.streaming").count());
  };
  await streaming(1);
  let followed = true;
  for (let sample = 0; sample < 5; sample++) {
    await new Promise((resolve) => setTimeout(resolve, 300));
    const shown = await list(page);
    followed &&= shown.fromEnd <= 2;
  }
  await expect(page, "follows-stream", followed, "the list did not keep to the end of the streamed answer");
  for (const [name, move] of moves.filter(([name]) => ["wheel", "page-up", "track"].includes(name))) {
    if (!(await page.locator(".msg.streaming").count())) await streaming(name);
    await leavesAndStays(`leaves-stream-${name}`, move);
  }
  await waitFor("the end of the streamed answers", async () => (await page.locator(".msg.streaming").count()) === 0);

  // The chat of pictures read down from its first message. The page reads it a few messages at a time
  // and lets go of the oldest it holds as it reads on: on the way every message is drawn, and the
  // message at the top of the view is never one before the last seen there.
  const pictures = await call("create_session", { title: "Pictures" });
  appendStored(
    database,
    pictures.id,
    Array.from({ length: PICTURES }, (_, k) => pictureMessage(k)),
  );
  await press("Pictures");
  await waitFor("the pictures' end", async () =>
    (await list(page)).texts.some((t) => t.includes(`Picture ${PICTURES - 1}`)),
  );
  const topInView = () =>
    page.evaluate(() => {
      const box = document.querySelector(".messages").getBoundingClientRect();
      const row = [...document.querySelectorAll(".messages .msg-row")].find((r) => {
        const at = r.getBoundingClientRect();
        return at.bottom > box.top + 1 && at.top < box.bottom - 1;
      });
      return row ? Number(row.dataset.id.slice(4)) : null;
    });
  const readDown = async (way, name = `reads-down-${way}`) => {
    await focusList();
    await waitFor("the first picture", async () => {
      xdo("key", "Home");
      await sleep(100);
      return (await topInView()) === 0;
    });
    await sleep(SETTLED_MS);
    await watchReading(page);
    const bottom = async () => (await readingSeen(page)).bottom;
    const started = Date.now();
    const key = { "page-down": "Next", space: "space" }[way];
    if (way === "wheel") await pointAtList();
    else xdo("keydown", key);
    let blocked = way !== "wheel";
    let reached;
    while ((reached = await bottom()) < PICTURES - 1 && Date.now() - started < READ_DOWN_MS) {
      if (!blocked && reached >= PICTURES / 4) {
        // The page's main thread kept busy while the wheel turns on.
        blocked = true;
        const busy = page.evaluate((time) => {
          const until = performance.now() + time;
          while (performance.now() < until);
        }, STARVED_MS);
        for (let turned = 0; turned < STARVED_MS; turned += 250) {
          xdo("click", "--repeat", 10, "--delay", 10, 5);
          await sleep(250);
        }
        await busy;
        continue;
      }
      // Five notches at a time, and a pause after them in which the list comes to rest.
      if (way === "wheel") xdo("click", "--repeat", 5, "--delay", 20, 5);
      await sleep(way === "wheel" ? 200 : 100);
    }
    if (way !== "wheel") xdo("keyup", key);
    await sleep(SETTLED_MS);
    const read = await readingSeen(page);
    // The box's moves between two of the page's frames longer than the list draws ahead.
    const beyond = read.onwards
      .filter(({ box, before }) => before && box[0] - before[0] > DRAWN_AHEAD_PX)
      .map(({ box, before, from, to }) => ({ by: box[0] - before[0], from, to, box, before }));
    const drawn = new Set(read.drawn);
    const undrawn = Array.from({ length: PICTURES }, (_, k) => k).filter((k) => !drawn.has(k));
    const starved = undrawn.filter((k) => beyond.some(({ from, to }) => from < k && k < to));
    const never = undrawn.filter((k) => !starved.includes(k));
    const jumps = (list) =>
      list.map(({ from, to, box, before }) => `${from} to ${to} (box at ${before} then ${box})`).join(", ");
    await expect(
      page,
      name,
      read.bottom === PICTURES - 1 && read.backs.length === 0 && read.passed.length === 0 && never.length === 0,
      `reached picture ${read.bottom} of ${PICTURES - 1} in ${((Date.now() - started) / 1000).toFixed(0)} s; ` +
        `went back ${jumps(read.backs) || "never"}; passed by unseen ${jumps(read.passed) || "never"}; ` +
        `never drawn: ${never.join(", ") || "none"}` +
        beyond
          .map(({ by, from, to }) => `; the box went ${by} px between two frames (message ${from} to ${to})`)
          .join("") +
        (starved.length > 0 ? `, passing undrawn ${starved.join(", ")}` : ""),
    );
    if (starved.length > 0)
      console.log(
        `${name}: the page was given no time while the box went on; passed undrawn: ${starved.join(", ")}; ` +
          `the box [top, height] before and after: ${JSON.stringify(beyond)}`,
      );
  };
  await readDown("wheel");
  await readDown("page-down");
  await readDown("space");

  // Home held from the chat's end climbs a page at a time; the wheel turned down then ends the climb,
  // also while pages read for it are still coming in: the view never goes up again.
  const homeThenWheel = async (name) => {
    await toEnd();
    await focusList();
    xdo("keydown", "Home");
    await sleep(HOME_HELD_MS);
    xdo("keyup", "Home");
    await sleep(300);
    await watchReading(page);
    // When the page first sees the wheel: a loaded machine hands it on a second or more after it turned,
    // and until then the climb goes on.
    // And the presses of Home that reach it after the wheel, which the list keeps from moving the view.
    await page.evaluate(() => {
      window.wheelSeenAt = null;
      window.homeAfterWheel = { seen: 0, kept: 0 };
      window.addEventListener("wheel", () => (window.wheelSeenAt ??= Date.now()), { capture: true, passive: true });
      window.addEventListener("keydown", (event) => {
        if (event.key !== "Home" || window.wheelSeenAt === null) return;
        window.homeAfterWheel.seen += 1;
        if (event.defaultPrevented) window.homeAfterWheel.kept += 1;
      });
    });
    const began = await topInView();
    await pointAtList();
    const wheelFrom = Date.now();
    const turning = async () =>
      Date.now() - wheelFrom < WHEEL_DOWN_MS ||
      (Date.now() - wheelFrom < WHEEL_DOWN_LIMIT_MS && (await topInView()) <= began);
    while (await turning()) {
      xdo("click", "--repeat", 5, "--delay", 20, 5);
      await sleep(200);
    }
    const turned = Date.now() - wheelFrom;
    await sleep(SETTLED_MS);
    const read = await readingSeen(page);
    const ended = await topInView();
    // Ups within the wheel's first second may be the climb's last steps.
    const seenAt = (await page.evaluate(() => window.wheelSeenAt)) ?? Infinity;
    const homes = await page.evaluate(() => window.homeAfterWheel);
    const late = read.backs.filter(({ at }) => at - seenAt > 1000);
    // The same counted from the real input, and how late the page saw it: said on every run.
    const lateFromInput = read.backs.filter(({ at }) => at - wheelFrom > 1000);
    console.log(
      `scroll probe: the page saw the wheel ${(seenAt - wheelFrom).toFixed(0)} ms after it turned, which ` +
        `turned ${turned} ms; ` +
        `went up ${read.backs.length} times, ${lateFromInput.length} of them over a second after it turned ` +
        `(at ${read.backs.map(({ at }) => at - wheelFrom).join(", ") || "-"} ms); ${homes.seen} presses of Home ` +
        `reached the page after the wheel, ${homes.kept} of them kept from moving it`,
    );
    await expect(
      page,
      name,
      late.length === 0 && ended > began,
      `the wheel began at picture ${began} and ended at ${ended} after ${(turned / 1000).toFixed(0)} s; went up ` +
        `${late.map(({ from, to }) => `${from} to ${to}`).join(", ") || "never"} after its first second`,
    );
  };
  await homeThenWheel("home-then-wheel-down");
  // The chat read first, opened again right after that, shows its last message; SCROLL_PROBE_REOPENS in
  // the environment has the probe open the chat of pictures, hold Home and turn the wheel down again, and
  // open the chat read first, that many times.
  const chatShown = () =>
    page.evaluate(() => ({
      chosen: document.querySelector(".sessions li.active")?.textContent ?? "none",
      banners: [...document.querySelectorAll(".banner")].map((banner) => banner.textContent).join(" | "),
    }));
  for (let reopened = 0; reopened < REOPENS; reopened++) {
    const again = reopened > 0 ? `-${reopened}` : "";
    if (reopened > 0) {
      await press("Pictures");
      await waitFor("the pictures' end", async () =>
        (await list(page)).texts.some((t) => t.includes(`Picture ${PICTURES - 1}`)),
      );
      await homeThenWheel(`home-then-wheel-down${again}`);
    }
    const pressed = Date.now();
    await press("A long read");
    const reopens = await within(TIMEOUT_MS, async () =>
      (await list(page)).texts.some((t) => t.includes("answer 299")),
    );
    const shown = await list(page);
    const chosen = await chatShown();
    if (REOPENS > 1) console.log(`scroll probe: opened again${again} in ${Date.now() - pressed} ms`);
    await expect(
      page,
      `reopens-at-end${again}`,
      reopens,
      `the chat opened again (chosen: ${chosen.chosen}; banners: ${chosen.banners || "none"}; script errors ` +
        `so far: ${errors.length}) shows ${shown.texts.length} messages, the last ${shown.texts.at(-1)?.slice(0, 60)}`,
    );
  }
  await lateMessages();

  // A run's late messages: its call waits for approval while another program adds 60 messages.
  async function lateMessages() {
    await page.locator(".composer textarea").fill("x");
    await waitFor("Send enabled", () => page.getByRole("button", { name: "Send" }).isEnabled());
    await toEnd();
    await page.locator(".composer textarea").fill("write the note");
    await page.locator(".composer textarea").press("Control+Enter");
    await page.getByRole("button", { name: "Approve once" }).waitFor();
    appendStored(
      database,
      chat.id,
      Array.from({ length: 60 }, (_, k) => storedMessage(k, "late")),
    );
    await page.reload();
    await page.getByRole("button", { name: "Approve once" }).click();
    // The texts of the call and the two messages after it as drawn, read back up from the end with PageUp
    // until the call and the two after it are drawn, each press left to come to rest first. (PageUp moves
    // seven eighths of the box: three rows taller than an eighth of it can stand across two of its stops
    // and never be shown whole, depending on the box's height, which the action log below it changes.)
    const trail = [];
    const aroundCall = async () => {
      await toEnd();
      trail.length = 0;
      for (let presses = 0; presses < 60; presses++) {
        await atRest();
        const shown = await list(page);
        trail.push(shown.trail);
        const at = shown.texts.findIndex((t) => t.startsWith("🔧 fs_write"));
        if (at >= 0 && at + 2 < shown.texts.length) return shown.texts.slice(at, at + 3);
        await focusList();
        xdo("key", "Prior");
      }
      return [];
    };
    const placed = (texts) =>
      texts.length === 3 && texts[1].startsWith("✓ result of fs_write") && texts[2].startsWith("The note is written.");
    await page.locator(".composer textarea").fill("x");
    await waitFor("the run's end", () => page.getByRole("button", { name: "Send" }).isEnabled());
    // Until the page knows where the store put the run's messages, they stand at the chat's end (an answer
    // never vanishes for a moment); once the run has ended, the page reads the chat's end again.
    const notAtEnd = async () => !(await list(page)).texts.slice(-3).some((t) => t.startsWith("✓ result of fs_write"));
    const settled = await within(TIMEOUT_MS, notAtEnd);
    const atEnd = await list(page);
    await expect(
      page,
      "late-not-at-end",
      settled,
      `the run's result stayed after the messages added meanwhile: ${atEnd.texts.slice(-3).join(" | ")}`,
    );
    const afterRun = await aroundCall();
    await expect(
      page,
      "late-after-call",
      placed(afterRun),
      `after the call: ${afterRun.join(" | ")}; the box at ${trail.join(", ")}`,
    );
    await toEnd();
    await page.locator(".composer textarea").fill("and now?");
    await page.locator(".composer textarea").press("Control+Enter");
    await waitFor("the next run's answer", async () =>
      (await list(page)).texts.some((t) => t.startsWith("You said: and now?")),
    );
    const afterNext = await aroundCall();
    await expect(
      page,
      "late-after-next-run",
      placed(afterNext),
      `after the call: ${afterNext.join(" | ")}; the box at ${trail.join(", ")}`,
    );
  }
} catch (error) {
  // A step that could not go on ends the probe; the checks that failed before it are said with it.
  failures.push(error.message);
} finally {
  await browser?.close();
  await stopProgram(app).catch((error) => failures.push(error.message));
  model.close();
  await rm(home, { recursive: true, force: true });
}
if (errors.length > 0) failures.push(`script errors: ${errors.join("; ")}`);
if (failures.length > 0) {
  console.error(`scroll probe: ${failures.length} checks failed:\n  ${failures.join("\n  ")}`);
  process.exit(1);
}
console.log("scroll probe: every check passed");
