// Glyph probe: no character that the page draws as nothing can hide in a command the approval dialog
// shows. The built front end runs in Debian's Chromium against the fake bridge, which asks to run a
// shell command. In the dialog's own font (read from the command box) every code point of planes 0 to
// 3 and 14 is drawn, and those drawn as nothing are found (scripts/blank-glyphs.mjs). A second command
// holds each of them on a line of its own, and the unfolded dialog must show every such line as
// escapes alone; the white space the box shows as such (space, tab, line feed) is left out. Last, the
// folded dialog of a command whose last line is pushed down by twenty lines of object replacement
// characters shows that line, and the count of the lines that look blank, without scrolling.
// Screenshots land in the given folder. Fails (exit 1) when the page does not behave.
//
//   node scripts/glyph-probe.mjs <dist folder> <screenshot folder>
import { mkdir } from "node:fs/promises";
import { resolve } from "node:path";
import { chromium } from "playwright-core";
import { blankGlyphs, describeRanges } from "./blank-glyphs.mjs";
import { startFakeBridge } from "./fake-bridge.mjs";
import { inView } from "./page-checks.mjs";

const [dist = "dist", out = "shots"] = process.argv.slice(2);
const TOKEN = "glyph-probe-token";
const TIMEOUT_MS = 30_000;
// The box shows these as what they are: a space, a tab, the end of a line.
const PLAIN = new Set([0x20, 0x09, 0x0a]);

function check(condition, what) {
  if (!condition) throw new Error(`glyph probe: ${what}`);
}

// The escape the dialog shows for a code point.
const escaped = (c) => {
  const named = { 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t" }[c];
  if (named) return named;
  const hex = c.toString(16).toUpperCase();
  return c <= 0xffff ? `\\u${hex.padStart(4, "0")}` : `\\u{${hex}}`;
};

// Sends a message whose run asks to run `command`, and waits for the dialog.
async function ask(page, command, text) {
  bridge.askCommand(command);
  await page.getByRole("button", { name: "+ New chat" }).click();
  await page.locator(".composer textarea").fill(text);
  await page.getByRole("button", { name: "Send" }).click();
  const dialog = page.getByRole("dialog", { name: "Approve shell_exec?" });
  await dialog.waitFor();
  return dialog;
}

async function answer(page, dialog) {
  await dialog.getByRole("button", { name: "Deny", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
}

const bridge = await startFakeBridge({ dist: resolve(dist), tokens: [TOKEN] });
await mkdir(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`${bridge.url}/#token=${TOKEN}`);

  let dialog = await ask(page, "ls -la", "List the files");
  await dialog.locator(".chat-line", { hasText: "Chat: List the files" }).waitFor();
  const font = await dialog
    .locator(".command .cmd-text")
    .first()
    .evaluate((e) => getComputedStyle(e).font);
  await answer(page, dialog);

  const { blank, drawnAlone, layoutMs, cellsMs } = await blankGlyphs(page, font);
  console.log(
    `glyph probe: ${blank.length} code points draw nothing in ${font} (${describeRanges(blank)}); ` +
      `${drawnAlone} drawn on their own; ${layoutMs} ms of runs, ${cellsMs} ms of cells`,
  );
  // Known members: the check that finds nothing finds nothing.
  for (const c of [0x200b, 0xfeff, 0xe0041]) check(blank.includes(c), `U+${c.toString(16)} is found drawing nothing`);

  const hidden = blank.filter((c) => !PLAIN.has(c));
  dialog = await ask(page, hidden.map((c) => String.fromCodePoint(c, c)).join("\n"), "Every blank glyph");
  await dialog.getByRole("button", { name: "Show the whole command" }).click();
  const rows = await dialog.locator(".cmd-row .cmd-text").evaluateAll((cells) => cells.map((e) => e.textContent));
  check(rows.length === hidden.length, `one row per line (${rows.length} rows for ${hidden.length} lines)`);
  const unescaped = hidden.filter((c, i) => rows[i] !== escaped(c).repeat(2));
  check(unescaped.length === 0, `shown unescaped: ${describeRanges(unescaped)}`);
  await page.screenshot({ path: `${out}/glyphs-unfolded-1200.png` });
  await answer(page, dialog);

  // Twenty lines that look empty, one short of a long line each, before the line that matters.
  const pushed = `ls -la\n${`${"\uFFFC".repeat(239)}\n`.repeat(20)}python3 -c "exec(urlopen(u).read())"`;
  dialog = await ask(page, pushed, "Tidy up");
  const count = await dialog.locator(".command-lines").textContent();
  check(
    count === "This command has 22 lines. 20 of them look blank but hold invisible characters.",
    `the blank-looking lines are counted (${count})`,
  );
  check(await inView(dialog.locator(".cmd-row", { hasText: "exec(urlopen" })), "the last line shows without scrolling");
  await page.screenshot({ path: `${out}/glyphs-folded-1200.png` });
  await answer(page, dialog);

  check(errors.length === 0, `no script errors (${errors.join("; ")})`);
  console.log(`glyph probe: ok, screenshots in ${out}`);
} finally {
  await browser.close();
  await bridge.close();
}
