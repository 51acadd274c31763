// Message text probe: every kind of text a message shows (a code block, inline code, a link, a quote, a
// table's text, a list, a heading, bold text and a picture's note) in the user's bubble and the
// assistant's, with a tool call and its result opened and an answer being streamed, meets a contrast of
// 4.5:1 against what lies behind it, in the light and the dark scheme, in both windows a person reads
// the chat in: Chromium showing the page of `tolvar-agent --headless` (the scheme emulated), and the
// program's own window, WebKitGTK, which follows the GTK theme's scheme (GTK_THEME=Adwaita:dark, as a
// dark desktop theme does) and whose page is read through WebKit's remote inspector. Each text's colour
// is the engine's computed colour, laid over the backgrounds behind it up to the first opaque one. The
// bubbles of each scheme are saved as screenshots (Chromium: one picture per bubble; the desktop
// window: the window). Fails (exit 1) when a text is below 4.5:1 or the chat lacks a kind of text.
//
//   node scripts/message-text-probe.mjs <tolvar-agent> <screenshot folder>
// on an X server of its own (app/desktop/with-own-display.sh), where the program opens its windows.
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { lowContrast, lowContrastExpression } from "./page-checks.mjs";
import {
  check,
  chunk,
  commands,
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
import { inspectPage } from "./webkit-inspector.mjs";

const [program, out = "shots"] = process.argv.slice(2);
// Only keeps a broken program from hanging the probe: the sanitizer build of the program and its web
// views start slowly on a loaded machine.
const TIMEOUT_MS = 90_000;
// The desktop libraries' once-per-process caches, as the desktop tests list them.
const GTK_LEAKS = join(dirname(fileURLToPath(import.meta.url)), "../../app/desktop/lsan-gtk.supp");

// Every kind of text CommonMark gives, as the user writes it and as the model answers it. Without
// extensions a table is a paragraph of its text.
const MARKDOWN = [
  "Plain text with **bold**, *emphasis*, `inline code` and [a link](https://example.com/docs).",
  "> A quote with `code` and [a link](https://example.com/quote).",
  "| tool | result |\n| --- | --- |\n| fs_read | ok |",
  "- a list item with `code`\n- another [link](https://example.com/list)",
  "## A heading",
  '```sh\nls -la ~/notes\necho "a fenced code block"\n```',
  "    an indented code block",
  "![a picture](https://example.com/picture.png)",
].join("\n\n");

// In the page: the kinds of text that each place of the chat lacks. Self-contained: it runs there.
function missingKinds() {
  const kinds = [
    ["code block", "pre > code"],
    ["inline code", "p > code"],
    ["link", ".md-link"],
    ["quote", "blockquote p"],
    ["table text", "p", "| fs_read |"],
    ["list item", "li"],
    ["heading", "h2"],
    ["bold text", "strong"],
    ["picture note", ".md-img"],
  ];
  const places = {
    "the user's bubble": ".msg.user .md",
    "the assistant's answer": ".msg.assistant:not(.streaming) .md",
    "the answer being streamed": ".msg.assistant.streaming .md",
  };
  const missing = [];
  for (const [place, selector] of Object.entries(places)) {
    const holders = [...document.querySelectorAll(selector)];
    for (const [kind, inner, words] of kinds) {
      const found = holders.some((holder) =>
        [...holder.querySelectorAll(inner)].some((e) => words === undefined || e.textContent.includes(words)),
      );
      if (!found) missing.push(`${place}: ${kind}`);
    }
  }
  if (document.querySelector(".msg.assistant details.tool-card[open] pre") === null)
    missing.push("an opened tool call");
  if (document.querySelector(".msg.tool details.tool-card.result[open] pre") === null)
    missing.push("an opened tool result");
  return missing;
}
const MISSING_KINDS = `(${missingKinds.toString()})()`;
// The bubbles that hold the Markdown, and the tool result.
const BUBBLES = {
  user: ".msg.user:has(pre > code)",
  assistant: ".msg.assistant:not(.streaming):has(pre > code)",
  tool: ".msg.tool",
  streaming: ".msg.assistant.streaming",
};
const OPEN_CARDS = `(() => { for (const card of document.querySelectorAll("details.tool-card")) card.open = true; })()`;

// The model: a file read (which fails: no workspace is set), then the Markdown as its answer; every
// later request streams the Markdown and holds until `release()`.
async function startModel() {
  let requests = 0;
  let held = null;
  let release = () => {};
  const server = await serveModel(async (_messages, write) => {
    requests += 1;
    if (requests === 1) {
      for (const piece of toolTurn("call-r", "fs_read", { path: "notes.md" })) write(piece);
      return;
    }
    write(chunk({ role: "assistant", content: "" }));
    write(text(MARKDOWN));
    if (requests > 2) {
      held = requests;
      await new Promise((resolve) => (release = resolve));
    }
    write(chunk({}, "stop"));
    write(usage(900, 60));
  });
  return {
    server,
    holding: () => held === requests,
    release: () => {
      held = null;
      release();
    },
  };
}

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The chat in Chromium on the page of the program without windows: the user's message sent from the
// composer, its run to the end, a second message whose answer streams and is held.
async function probeChromium(home, model, found) {
  const started = await startProgram(program, home);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  try {
    await pointAtModelServer(commands(started.main), model.server);
    const page = await browser.newPage({ viewport: { width: 1200, height: 1400 } });
    page.setDefaultTimeout(TIMEOUT_MS);
    await page.goto(started.main);
    await send(page, MARKDOWN);
    await page.locator(".msg.tool").waitFor();
    await page.locator(".msg.assistant pre code").nth(1).waitFor();
    await page.locator(".composer textarea").fill("Once more, as it comes.");
    await page.locator(".composer textarea").press("Control+Enter");
    await page.locator(".msg.assistant.streaming pre code").first().waitFor();
    check(model.holding(), "the answer is held while it streams");
    await page.evaluate(OPEN_CARDS);
    const missing = await page.evaluate(MISSING_KINDS);
    check(missing.length === 0, `Chromium: the chat lacks ${missing.join(", ")}`);
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      for (const low of await lowContrast(page, ".messages")) found.push(`Chromium, ${colorScheme}: ${low}`);
      for (const [name, bubble] of Object.entries(BUBBLES))
        await page.locator(bubble).screenshot({ path: `${out}/message-text-chromium-${colorScheme}-${name}.png` });
    }
    model.release();
    await page.locator(".msg.assistant.streaming").waitFor({ state: "detached" });
  } finally {
    await browser.close();
    await stopProgram(started);
  }
}

// The same chat in the program's own window, once with a light and once with a dark GTK theme: the chat
// opened from the session list, and a message sent whose answer streams and is held.
async function probeDesktopWindow(home, model, colorScheme, found) {
  const inspector = `127.0.0.1:${await freePort()}`;
  const started = await startProgram(
    program,
    home,
    {
      GTK_THEME: colorScheme === "dark" ? "Adwaita:dark" : "Adwaita",
      WEBKIT_INSPECTOR_HTTP_SERVER: inspector,
      // No accessibility bus: none runs on the probe's display.
      NO_AT_BRIDGE: "1",
      LSAN_OPTIONS: `suppressions=${GTK_LEAKS}`,
    },
    { windows: true },
  );
  let page = null;
  try {
    page = await inspectPage(
      inspector,
      (target) => target.url.startsWith("http") && !target.url.includes("hud"),
      TIMEOUT_MS,
    );
    const until = async (what, expression) =>
      check(await within(TIMEOUT_MS, () => page.evaluate(expression)), `the desktop window: ${what}`);
    await until("the chat list shows", `document.querySelector(".sessions li button.link") !== null`);
    check(
      (await page.evaluate(`matchMedia("(prefers-color-scheme: dark)").matches`)) === (colorScheme === "dark"),
      `the desktop window follows the ${colorScheme} theme`,
    );
    await page.evaluate(`document.querySelector(".sessions li button.link").click()`);
    await until("the chat opens", `document.querySelector(".msg.tool") !== null`);
    await page.evaluate(`(() => {
      const area = document.querySelector(".composer textarea");
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, "Once more, here.");
      area.dispatchEvent(new Event("input", { bubbles: true }));
      [...document.querySelectorAll(".composer button")].find((b) => b.textContent.trim() === "Send").click();
    })()`);
    await until("the answer streams", `document.querySelector(".msg.assistant.streaming pre code") !== null`);
    check(model.holding(), "the answer is held while it streams");
    const window = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Tolvar Agent$"])
      .toString()
      .trim()
      .split("\n")[0];
    // The window draws only the messages in and near its view: the texts are read at the chat's end
    // (the answer being streamed) and at its start (the user's message and the answer), each place with
    // its tool cards opened, and each bubble is saved at the top of the window once the window painted it.
    const here = async (where, bubbles) => {
      await page.evaluate(OPEN_CARDS);
      for (const low of await page.evaluate(lowContrastExpression(".messages")))
        found.push(`the desktop window, ${colorScheme}, ${where}: ${low}`);
      for (const name of bubbles) {
        await page.evaluate(`(() => {
          document.querySelector(${JSON.stringify(BUBBLES[name])}).scrollIntoView();
          window.probePainted = false;
          requestAnimationFrame(() => requestAnimationFrame(() => (window.probePainted = true)));
        })()`);
        await until("the window paints", "window.probePainted");
        execFileSync("import", ["-window", window, `${out}/message-text-desktop-${colorScheme}-${name}.png`]);
      }
      return page.evaluate(MISSING_KINDS);
    };
    const lackedAtEnd = await here("at the chat's end", ["streaming"]);
    // The list follows an answer being streamed at the chat's end: it is let go of first.
    model.release();
    await until("the answer ends", `document.querySelector(".msg.assistant.streaming") === null`);
    // Up to the top as Home takes the reader there (the list tells the reader's moves from the browser's
    // by the keys and the pointer), again until the list has drawn the chat's start.
    await until(
      "the chat's start is drawn",
      `document.querySelector(${JSON.stringify(BUBBLES.user)}) !== null || void (() => {
        const box = document.querySelector(".messages");
        box.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true }));
        box.scrollTop = 0;
      })()`,
    );
    const lackedAtStart = await here("at the chat's start", ["user", "assistant"]);
    const missing = lackedAtEnd.filter((kind) => lackedAtStart.includes(kind));
    check(missing.length === 0, `the desktop window: the chat lacks ${missing.join(", ")}`);
  } finally {
    page?.close();
    await stopProgram(started);
  }
}

await mkdir(out, { recursive: true });
const home = await mkdtemp(join(tmpdir(), "tolvar-message-text-"));
const model = await startModel();
try {
  const found = [];
  await probeChromium(home, model, found);
  for (const colorScheme of ["light", "dark"]) await probeDesktopWindow(home, model, colorScheme, found);
  check(found.length === 0, `texts below 4.5:1:\n  ${found.join("\n  ")}`);
  console.log(`message text probe: ok, screenshots in ${out}`);
} finally {
  model.server.close();
  await rm(home, { recursive: true, force: true });
}
