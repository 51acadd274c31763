// Which code points of planes 0 to 3 and 14 a page draws as nothing in a given font: no ink at all,
// whatever their advance. Used by the glyph probe to check that the approval dialog escapes each.
//
// Drawing every one of those 327,680 code points on its own would take minutes: each one that no font
// has costs the browser a fallback search of its own. So they are sorted first by what fontconfig (the
// browser's font source on Linux) says the installed fonts hold:
//   - a code point that some installed font holds is drawn on its own, in a cell of its own, and the
//     screenshot of the cells tells which cells hold no ink;
//   - one that no installed font holds can only be drawn as the missing-glyph box of the first font,
//     or not at all when the browser hides it for what it is (a default-ignorable character, a control
//     character). These are laid out in long runs, whose widths are cheap to read: a run as wide as its
//     characters' boxes holds nothing hidden, and any other run is measured character by character.
//     Every one whose advance is not the box's is drawn in a cell and judged by its ink like the others,
//     and so is one that is, to check that the box has ink.
import { execFileSync } from "node:child_process";

const PLANES = [0, 1, 2, 3, 14];
const isSurrogate = (c) => c >= 0xd800 && c <= 0xdfff;

// Every code point of the planes, surrogates left out.
export function allCodePoints() {
  const all = [];
  for (const plane of PLANES)
    for (let c = plane * 0x10000; c < (plane + 1) * 0x10000; c++) if (!isSurrogate(c)) all.push(c);
  return all;
}

// The ranges of code points ([first, last]) that at least one installed font holds, as fontconfig
// lists the fonts' characters.
export function heldByFonts() {
  const out = execFileSync("fc-list", ["--format", "%{charset}\\n"], { encoding: "utf8", maxBuffer: 64 << 20 });
  const ranges = [];
  for (const range of out.split(/\s+/)) {
    if (range === "") continue;
    const [from, to = from] = range.split("-").map((hex) => parseInt(hex, 16));
    ranges.push([from, to]);
  }
  if (ranges.length === 0) throw new Error("fc-list lists no characters: no fonts, or no fontconfig");
  ranges.sort((a, b) => a[0] - b[0]);
  const merged = [];
  for (const [from, to] of ranges) {
    const last = merged.at(-1);
    if (last && from <= last[1] + 1) last[1] = Math.max(last[1], to);
    else merged.push([from, to]);
  }
  return merged;
}

const heldTest = (ranges) => {
  const held = new Set();
  for (const [from, to] of ranges) for (let c = from; c <= to; c++) held.add(c);
  return (c) => held.has(c);
};

// In the page: the code points of the planes that no installed font holds (`held`, ranges) and whose
// advance, laid out as the dialog's text (`font`), is not that of the missing-glyph box of `box`.
// Runs of `perRun` characters.
function oddAdvances({ planes, held, font, box, perRun }) {
  const heldSet = new Set();
  for (const [from, to] of held) for (let c = from; c <= to; c++) heldSet.add(c);
  const codes = [];
  for (const plane of planes)
    for (let c = plane * 0x10000; c < (plane + 1) * 0x10000; c++)
      if ((c < 0xd800 || c > 0xdfff) && !heldSet.has(c)) codes.push(c);
  const host = document.createElement("div");
  host.style.cssText =
    "position:absolute;left:0;top:0;visibility:hidden;white-space:pre;unicode-bidi:bidi-override;direction:ltr";
  host.style.font = font;
  document.body.append(host);
  // Widths are kept in 1/64 of a pixel.
  const tolerance = (count) => count / 64 + 0.01;
  host.textContent = String.fromCodePoint(box);
  const boxWidth = host.getBoundingClientRect().width;
  const odd = [];
  const runs = [];
  for (let i = 0; i < codes.length; i += perRun) runs.push(codes.slice(i, i + perRun));
  // Every run in one layout, then each run's width.
  const lines = runs.map((run) => {
    const line = document.createElement("div");
    line.style.width = "max-content";
    line.textContent = String.fromCodePoint(...run);
    return line;
  });
  host.replaceChildren(...lines);
  const widths = lines.map((line) => line.getBoundingClientRect().width);
  runs.forEach((run, r) => {
    if (Math.abs(widths[r] - run.length * boxWidth) <= tolerance(run.length)) return;
    // Something in the run is not a box: each character in a span of its own, in one line again.
    const spans = run.map((c) => {
      const span = document.createElement("span");
      span.textContent = String.fromCodePoint(c);
      return span;
    });
    host.replaceChildren(...spans);
    spans.forEach((span, k) => {
      if (Math.abs(span.getBoundingClientRect().width - boxWidth) > 0.01) odd.push(run[k]);
    });
  });
  host.remove();
  return odd;
}

// In the page: lays `codes` out one per cell, each cell clipping what it draws, in a grid of `columns`
// cells of `cell` pixels (twice the font's size, with the glyph's em box in its middle, so that what
// a glyph draws below its baseline or above its height stays inside) at the top left of the window,
// above everything.
function layCells({ codes, font, cell, columns }) {
  let grid = document.getElementById("glyph-cells");
  if (!grid) {
    grid = document.createElement("div");
    grid.id = "glyph-cells";
    document.body.append(grid);
  }
  grid.style.cssText =
    `position:fixed;left:0;top:0;z-index:2147483647;background:#fff;color:#000;display:grid;` +
    `grid-template-columns:repeat(${columns},${cell}px);grid-auto-rows:${cell}px;white-space:pre;` +
    `unicode-bidi:bidi-override;direction:ltr`;
  grid.style.font = font;
  grid.replaceChildren(
    ...codes.map((c) => {
      const box = document.createElement("span");
      box.style.cssText = `overflow:hidden;padding-left:${cell / 4}px;line-height:${cell}px`;
      box.textContent = String.fromCodePoint(c);
      return box;
    }),
  );
  return grid.getBoundingClientRect().height;
}

// In the page: the indexes of the cells of the screenshot (PNG, Base64) with no ink.
async function emptyCells({ png, count, cell, columns }) {
  const image = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob());
  const canvas = new OffscreenCanvas(image.width, image.height);
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const { data, width } = context.getImageData(0, 0, image.width, image.height);
  const empty = [];
  for (let i = 0; i < count; i++) {
    const left = (i % columns) * cell;
    const top = Math.floor(i / columns) * cell;
    let ink = false;
    for (let y = top; y < top + cell && !ink; y++) {
      for (let x = left; x < left + cell; x++) {
        const p = (y * width + x) * 4;
        if (data[p] < 250 || data[p + 1] < 250 || data[p + 2] < 250) {
          ink = true;
          break;
        }
      }
    }
    if (!ink) empty.push(i);
  }
  return empty;
}

// The code points of `codes` that the page draws as nothing, each drawn on its own in `font`.
async function inklessOnTheirOwn(page, codes, font) {
  const fontSize = await page.evaluate((shorthand) => {
    const probe = document.createElement("span");
    probe.style.font = shorthand;
    document.body.append(probe);
    const size = parseFloat(getComputedStyle(probe).fontSize);
    probe.remove();
    return size;
  }, font);
  const cell = Math.ceil(2 * fontSize);
  const { width, height } = page.viewportSize();
  const columns = Math.floor(width / cell);
  const perShot = columns * Math.floor(height / cell);
  const inkless = [];
  for (let start = 0; start < codes.length; start += perShot) {
    const batch = codes.slice(start, start + perShot);
    const gridHeight = await page.evaluate(layCells, { codes: batch, font, cell, columns });
    const png = await page.screenshot({
      clip: { x: 0, y: 0, width: columns * cell, height: gridHeight },
      animations: "disabled",
      caret: "hide",
    });
    const empty = await page.evaluate(emptyCells, { png: png.toString("base64"), count: batch.length, cell, columns });
    for (const i of empty) inkless.push(batch[i]);
  }
  await page.evaluate(() => document.getElementById("glyph-cells")?.remove());
  return inkless;
}

// The code points of planes 0 to 3 and 14 that `page` draws as nothing in `font` (a CSS font
// shorthand), sorted, with how many were drawn on their own and how long each part took.
export async function blankGlyphs(page, font) {
  const held = heldByFonts();
  const isHeld = heldTest(held);
  // A character no font holds and that no browser hides: its box is the first font's missing glyph.
  const box = 0xe1000;
  if (isHeld(box)) throw new Error(`an installed font holds U+${box.toString(16)}; pick another unassigned one`);
  const started = Date.now();
  const odd = await page.evaluate(oddAdvances, { planes: PLANES, held, font, box, perRun: 512 });
  const laidOut = Date.now();
  const drawn = [box, ...allCodePoints().filter(isHeld), ...odd];
  const inkless = await inklessOnTheirOwn(page, drawn, font);
  if (inkless.includes(box)) throw new Error("the missing-glyph box draws nothing: every unheld character would hide");
  return {
    blank: [...new Set(inkless)].sort((a, b) => a - b),
    drawnAlone: drawn.length,
    layoutMs: laidOut - started,
    cellsMs: Date.now() - laidOut,
  };
}

// Ranges of sorted code points, written "U+XXXX" or "U+XXXX–U+YYYY", for messages.
export function describeRanges(codes) {
  const ranges = [];
  for (const c of codes) {
    const last = ranges.at(-1);
    if (last && last[1] === c - 1) last[1] = c;
    else ranges.push([c, c]);
  }
  const hex = (c) => `U+${c.toString(16).toUpperCase().padStart(4, "0")}`;
  return ranges.map(([a, b]) => (a === b ? hex(a) : `${hex(a)}–${hex(b)}`)).join(" ");
}
