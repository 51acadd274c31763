import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => cleanup());

// jsdom scrolls nothing: a box moved by a script moves its scrollTop alone, as a browser's would.
type ScrollBy = (options?: ScrollToOptions | number, y?: number) => void;
if (typeof Element !== "undefined" && !Element.prototype.scrollBy) {
  Element.prototype.scrollBy = function (this: Element, options?: ScrollToOptions | number, y?: number) {
    this.scrollTop += typeof options === "number" ? (y ?? 0) : (options?.top ?? 0);
  } as ScrollBy;
}

// jsdom lays nothing out, and a windowed list that measures nothing draws little: in the tests every
// message list is a box 100,000 px high in which each row is 20 px high, so each row of a test is
// drawn. A test that needs other sizes gives its box its own.
const ROW_PX = 20;
if (typeof HTMLElement !== "undefined") {
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.classList.contains("messages") ? 100_000 : 0;
    },
  });
  const rectOf = Element.prototype.getBoundingClientRect;
  Element.prototype.getBoundingClientRect = function (this: Element) {
    const rect = rectOf.call(this);
    if (!this.classList.contains("msg-row")) return rect;
    const { x, y, width } = rect;
    return { x, y, width, height: ROW_PX, top: y, left: x, right: x + width, bottom: y + ROW_PX, toJSON: () => ({}) };
  };
}
