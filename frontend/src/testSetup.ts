import { cleanup } from "@testing-library/react";
import { createElement, type ComponentProps } from "react";
import { afterEach, vi } from "vitest";

afterEach(() => cleanup());

// jsdom scrolls nothing: a box moved by a script moves its scrollTop alone, as a browser's would.
type ScrollBy = (options?: ScrollToOptions | number, y?: number) => void;
if (typeof Element !== "undefined" && !Element.prototype.scrollBy) {
  Element.prototype.scrollBy = function (this: Element, options?: ScrollToOptions | number, y?: number) {
    this.scrollTop += typeof options === "number" ? (y ?? 0) : (options?.top ?? 0);
  } as ScrollBy;
}

// jsdom lays nothing out, and a windowed list that measures nothing draws nothing: in the tests every
// list draws as if its rows were 20 px high in a box of 100,000 px, so each row of a test is drawn. Nor
// does jsdom scroll, so a list starts at its top, where it would wait for ever to reach its end.
vi.mock("react-virtuoso", async () => {
  const actual = await vi.importActual<typeof import("react-virtuoso")>("react-virtuoso");
  function Virtuoso(props: ComponentProps<typeof actual.Virtuoso>) {
    return createElement(
      actual.VirtuosoMockContext.Provider,
      { value: { viewportHeight: 100_000, itemHeight: 20 } },
      createElement(actual.Virtuoso, { ...props, initialTopMostItemIndex: undefined }),
    );
  }
  return { ...actual, Virtuoso };
});
