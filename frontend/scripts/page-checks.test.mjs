// The colour arithmetic the probes judge contrast with.
import { describe, expect, it } from "vitest";
import { contrastRatio, over, parseColor } from "./page-checks.mjs";

describe("contrastRatio", () => {
  it.each([
    ["black on white", [0, 0, 0], [255, 255, 255], 21],
    ["a colour on itself", [17, 94, 89], [17, 94, 89], 1],
    // Reference values of the WCAG formula.
    ["#777 on white", [0x77, 0x77, 0x77], [255, 255, 255], 4.48],
    ["#767676 on white", [0x76, 0x76, 0x76], [255, 255, 255], 4.54],
    ["the brand on the dark panel", [0x11, 0x5e, 0x59], [0x1a, 0x1e, 0x24], 2.21],
  ])("%s", (_name, a, b, ratio) => {
    expect(contrastRatio(a, b)).toBeCloseTo(ratio, 2);
    expect(contrastRatio(b, a)).toBeCloseTo(ratio, 2);
  });
});

describe("parseColor and over", () => {
  it.each([
    ["rgb(1, 2, 3)", [1, 2, 3, 1]],
    ["rgba(0, 0, 0, 0.45)", [0, 0, 0, 0.45]],
    ["rgb(1 2 3 / 0.5)", [1, 2, 3, 0.5]],
    ["transparent", [0, 0, 0, 0]],
  ])("reads %s", (text, color) => {
    expect(parseColor(text)).toEqual(color);
  });

  it("lays a translucent colour over an opaque one", () => {
    expect(over([0, 0, 0, 0.5], [255, 255, 255, 1])).toEqual([127.5, 127.5, 127.5, 1]);
    expect(over([10, 20, 30, 1], [255, 255, 255, 1])).toEqual([10, 20, 30, 1]);
  });
});
