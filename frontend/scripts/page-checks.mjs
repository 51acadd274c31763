// What the probes measure in the page, as a user would see it: whether an element is in view (inside
// the window and every box that clips it), whether it is the topmost thing under its centre, whether
// anything is wider than the window, and the contrast of every text against what lies behind it.
// The functions handed to the page are self-contained: they run there, not here.

// Colours as [r, g, b, a] with r, g, b from 0 to 255 and a from 0 to 1.
export function parseColor(text) {
  const match = /rgba?\(([^)]+)\)/.exec(text);
  if (!match) return [0, 0, 0, 0];
  const parts = match[1]
    .split(/[\s,/]+/)
    .filter(Boolean)
    .map(Number);
  return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
}

// `top` laid over the opaque colour `bottom`.
export function over(top, bottom) {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
}

export function contrastRatio(a, b) {
  const luminance = (c) => {
    const [r, g, bl] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// In the page: whether the element can be seen whole ("whole") or down to its last line ("end"),
// clipped by the window and by every ancestor that does not let its content overflow.
function seenInPage(element, how) {
  const own = element.getBoundingClientRect();
  let box = { top: own.top, bottom: own.bottom, left: own.left, right: own.right };
  const clip = (r) => {
    box = {
      top: Math.max(box.top, r.top),
      bottom: Math.min(box.bottom, r.bottom),
      left: Math.max(box.left, r.left),
      right: Math.min(box.right, r.right),
    };
  };
  for (let a = element.parentElement; a; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.overflowX !== "visible" || style.overflowY !== "visible") clip(a.getBoundingClientRect());
  }
  clip({ top: 0, bottom: window.innerHeight, left: 0, right: window.innerWidth });
  if (box.bottom - box.top < 1 || box.right - box.left < 1) return false;
  if (how === "end") return box.bottom >= own.bottom - 1;
  return (
    box.top <= own.top + 1 && box.bottom >= own.bottom - 1 && box.left <= own.left + 1 && box.right >= own.right - 1
  );
}

// Waits until `done()` holds, looking every 20 ms; false after `ms`.
export async function within(ms, done) {
  const until = Date.now() + ms;
  for (;;) {
    if (await done()) return true;
    if (Date.now() > until) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The field of a secret under `scope` (a page or a locator), by its placeholder: it stands in a frame of
// its own (src/settings/SecretField.tsx), named by the same text.
export function secretField(scope, placeholder) {
  return scope.locator(`iframe.secret-frame[title="${placeholder}"]`).contentFrame().locator("input");
}

// Whole element in view.
export async function inView(locator) {
  return locator.evaluate(seenInPage, "whole");
}

// The element's last line in view: the end of a message that may be taller than its box.
export async function endInView(locator) {
  return locator.evaluate(seenInPage, "end");
}

// The element (or something inside it) is what a click at its centre reaches.
export async function topmost(locator) {
  return locator.evaluate((element) => {
    const r = element.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit !== null && element.contains(hit);
  });
}

// Everything that reaches past the window's sides or makes a box scroll sideways, described for the
// failure message. Boxes that hide their overflow on purpose (a title cut with an ellipsis) are fine.
export async function widerThanWindow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const describe = (e) =>
      `${e.tagName.toLowerCase()}${e.className && typeof e.className === "string" ? "." + e.className.trim().split(/\s+/).join(".") : ""} "${(e.textContent ?? "").trim().slice(0, 30)}"`;
    const found = [];
    if (document.documentElement.scrollWidth > width)
      found.push(`the page (${document.documentElement.scrollWidth} px)`);
    const clipped = (e) => {
      for (let a = e.parentElement; a; a = a.parentElement) {
        const x = getComputedStyle(a).overflowX;
        if (x === "hidden" || x === "clip") return true;
      }
      return false;
    };
    for (const e of document.body.querySelectorAll("*")) {
      const style = getComputedStyle(e);
      if (style.display === "none" || style.visibility === "hidden") continue;
      if ((style.overflowX === "auto" || style.overflowX === "scroll") && e.scrollWidth > e.clientWidth + 1)
        found.push(`${describe(e)} scrolls sideways (${e.scrollWidth} > ${e.clientWidth} px)`);
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if ((r.right > width + 1 || r.left < -1) && !clipped(e))
        found.push(`${describe(e)} spans ${Math.round(r.left)}…${Math.round(r.right)} px`);
    }
    return found;
  });
}

// In the page: every text under `root` whose contrast against what lies behind it is below `minimum`.
// The colour behind a text is the stack of its ancestors' backgrounds; its own colour is faded by the
// opacity of it and its ancestors. Disabled controls are left out, as contrast rules do.
function lowContrastTexts(root, minimum) {
  const found = [];
  const textOf = (e) => {
    if (e instanceof HTMLInputElement || e instanceof HTMLTextAreaElement) {
      if (e.type === "checkbox" || e.type === "radio" || e.type === "file") return null;
      if (e.value !== "") return { text: e.value, color: getComputedStyle(e).color };
      if (e.placeholder) return { text: e.placeholder, color: getComputedStyle(e, "::placeholder").color };
      return null;
    }
    if (e instanceof HTMLSelectElement) {
      return { text: e.selectedOptions[0]?.textContent ?? "", color: getComputedStyle(e).color };
    }
    const own = [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
    return own ? { text: e.textContent.trim(), color: getComputedStyle(e).color } : null;
  };
  for (const region of document.querySelectorAll(root)) {
    for (const e of [region, ...region.querySelectorAll("*")]) {
      if (e.closest("svg, option, :disabled")) continue;
      const text = textOf(e);
      if (!text) continue;
      const r = e.getBoundingClientRect();
      const style = getComputedStyle(e);
      if (r.width === 0 || r.height === 0 || style.visibility === "hidden") continue;
      let opacity = 1;
      const layers = [];
      for (let a = e; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        opacity *= Number(s.opacity);
        const bg = parseColor(s.backgroundColor);
        if (bg[3] > 0) layers.push(bg);
        if (bg[3] >= 1) break;
      }
      let behind = [255, 255, 255, 1];
      for (const layer of layers.reverse()) behind = over(layer, behind);
      const fg = parseColor(text.color);
      const shown = over([fg[0], fg[1], fg[2], fg[3] * opacity], behind);
      const ratio = contrastRatio(shown, behind);
      if (ratio < minimum)
        found.push(
          `"${text.text.slice(0, 40)}" (${e.tagName.toLowerCase()}.${String(e.className).trim().replace(/\s+/g, ".")}): ` +
            `${ratio.toFixed(2)}:1, rgb(${shown.slice(0, 3).map(Math.round)}) on rgb(${behind.slice(0, 3).map(Math.round)})`,
        );
    }
  }
  return found;
}

// The expression that finds those texts in a page, for any engine that evaluates a page's script (the
// desktop window's WebKitGTK is reached through its remote inspector, not through playwright).
export function lowContrastExpression(root = "body", minimum = 4.5) {
  const helpers = [parseColor, over, contrastRatio, lowContrastTexts].map((f) => f.toString()).join("\n");
  return `(() => { ${helpers}\n return lowContrastTexts(${JSON.stringify(root)}, ${minimum}); })()`;
}

export async function lowContrast(page, root = "body", minimum = 4.5) {
  return page.evaluate(lowContrastExpression(root, minimum));
}

// The texts below 4.5:1 in the light and in the dark scheme, each prefixed with its scheme; saves the
// screenshot of each scheme as `<shot>-light.png` and `<shot>-dark.png`. Leaves the light scheme on.
export async function lowContrastInBothSchemes(page, shot, root = "body") {
  const found = [];
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    for (const text of await lowContrast(page, root)) found.push(`${colorScheme}: ${text}`);
    await page.screenshot({ path: `${shot}-${colorScheme}.png` });
  }
  await page.emulateMedia({ colorScheme: "light" });
  return found;
}
