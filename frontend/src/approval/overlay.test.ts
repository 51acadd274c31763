import { describe, expect, it } from "vitest";
import type { ApprovalPoint, Json } from "../types";
import { clamp, endsWithNewline, overlayShapes, placeLabel, strokeWidth } from "./overlay";

const at = (x: number, y: number): ApprovalPoint => ({ x, y, phys_x: x * 2, phys_y: y * 2 });
const screen = { width: 1920, height: 1080 };

describe("placeLabel", () => {
  it.each<[string, { x: number; y: number }, { x: number; y: number }]>([
    ["right of and above the point", { x: 100, y: 500 }, { x: 116, y: 462 }],
    ["left of the point near the right edge, below it near the top", { x: 1900, y: 10 }, { x: 1704, y: 26 }],
    ["below the point at the very top", { x: 0, y: 0 }, { x: 16, y: 16 }],
    ["bounded inside the image at the bottom", { x: 100, y: 1079 }, { x: 116, y: 1041 }],
  ])("%s", (_name, point, corner) => {
    expect(placeLabel(point, screen)).toEqual(corner);
  });

  it("an image smaller than the box puts it at the origin", () => {
    expect(placeLabel({ x: 50, y: 5 }, { width: 100, height: 20 })).toEqual({ x: 0, y: 0 });
  });
});

describe("strokeWidth", () => {
  it.each([
    [1920, 5],
    [640, 2],
    [400, 2],
    [1200, 3],
  ])("an image %i wide draws %i px strokes", (width, stroke) => {
    expect(strokeWidth(width)).toBe(stroke);
  });
});

describe("overlayShapes", () => {
  it.each<[string, string, { [key: string]: Json }, ApprovalPoint[], unknown[]]>([
    [
      "a drag draws an arrow and a drop target",
      "left_click_drag",
      {},
      [at(10, 20), at(300, 400)],
      [
        { kind: "arrow", x1: 10, y1: 20, x2: 300, y2: 400 },
        { kind: "target", x: 300, y: 400, label: "drop (300, 400)" },
      ],
    ],
    [
      "a drag whose end is off the screenshot draws only its start",
      "left_click_drag",
      {},
      [at(10, 20), at(1920, 400)],
      [{ kind: "target", x: 10, y: 20, label: "left_click_drag (10, 20)" }],
    ],
    [
      "a scroll up of amount 0 scrolls by 3",
      "scroll",
      { direction: "up", amount: 0 },
      [at(50, 60)],
      [{ kind: "scroll", x: 50, y: 60, dx: 0, dy: -30, amount: 3 }],
    ],
    [
      "a scroll without a point and direction anchors at the centre, downwards",
      "scroll",
      { amount: 7 },
      [],
      [{ kind: "scroll", x: 960, y: 540, dx: 0, dy: 30, amount: 7 }],
    ],
    [
      "a scroll left",
      "scroll",
      { direction: "left", amount: "x" },
      [at(1, 1)],
      [{ kind: "scroll", x: 1, y: 1, dx: -30, dy: 0, amount: 3 }],
    ],
    [
      "a scroll right",
      "scroll",
      { direction: "right", amount: 2 },
      [at(1, 1)],
      [{ kind: "scroll", x: 1, y: 1, dx: 30, dy: 0, amount: 2 }],
    ],
    [
      "clicks mark every point inside the image",
      "left_click",
      {},
      [at(5, 5), at(-1, 5), at(5, 1080)],
      [{ kind: "target", x: 5, y: 5, label: "left_click (5, 5)" }],
    ],
  ])("%s", (_name, action, params, points, shapes) => {
    expect(overlayShapes(action, params, points, screen)).toEqual(shapes);
  });
});

describe("small helpers", () => {
  it.each([
    ["hello\n", true],
    ["hello\r\n", true],
    ["hello", false],
    ["hello\r", false],
  ])("endsWithNewline(%j) is %s", (text, ends) => {
    expect(endsWithNewline(text)).toBe(ends);
  });

  it.each([
    [5, 0, 10, 5],
    [-3, 0, 10, 0],
    [12, 0, 10, 10],
  ])("clamp(%i, %i, %i) is %i", (value, min, max, bounded) => {
    expect(clamp(value, min, max)).toBe(bounded);
  });
});
