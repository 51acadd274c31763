// What the desktop-action preview draws over the screenshot, in screenshot pixels.
import type { ApprovalPoint, Json } from "../types";

export type Shape =
  | { kind: "target"; x: number; y: number; label: string }
  | { kind: "arrow"; x1: number; y1: number; x2: number; y2: number }
  | { kind: "scroll"; x: number; y: number; dx: number; dy: number; amount: number };

export interface Size {
  width: number;
  height: number;
}

export const LABEL_BOX = { width: 180, height: 22 };
const SCROLL_STEP = 30;
const DEFAULT_SCROLL_AMOUNT = 3;

export function clamp(value: number, min: number, max: number): number {
  return Math.min(Math.max(value, min), max);
}

export function endsWithNewline(text: string): boolean {
  return text.endsWith("\n");
}

export function strokeWidth(imageWidth: number): number {
  return Math.round(Math.max(2, imageWidth / 400));
}

// Right of and above the point, unless the box would leave the image there.
export function placeLabel(
  point: { x: number; y: number },
  image: Size,
  box: Size = LABEL_BOX,
): { x: number; y: number } {
  let x = point.x + 16;
  if (x + box.width > image.width) x = point.x - 16 - box.width;
  let y = point.y - 16 - box.height;
  if (y < 0) y = point.y + 16;
  return {
    x: clamp(x, 0, Math.max(0, image.width - box.width)),
    y: clamp(y, 0, Math.max(0, image.height - box.height)),
  };
}

function scrollStep(direction: string): { dx: number; dy: number } {
  switch (direction) {
    case "up":
      return { dx: 0, dy: -SCROLL_STEP };
    case "left":
      return { dx: -SCROLL_STEP, dy: 0 };
    case "right":
      return { dx: SCROLL_STEP, dy: 0 };
    default:
      return { dx: 0, dy: SCROLL_STEP };
  }
}

export function overlayShapes(
  action: string,
  params: Json | undefined,
  points: readonly ApprovalPoint[],
  image: Size,
): Shape[] {
  // The action's parameters are whatever the model sent: only an object's members are read.
  const members: { [key: string]: Json } =
    typeof params === "object" && params !== null && !Array.isArray(params) ? params : {};
  const inside = points.filter((p) => p.x >= 0 && p.x < image.width && p.y >= 0 && p.y < image.height);
  const [a, b] = inside;
  if (action === "left_click_drag" && a && b) {
    return [
      { kind: "arrow", x1: a.x, y1: a.y, x2: b.x, y2: b.y },
      { kind: "target", x: b.x, y: b.y, label: `drop (${b.x}, ${b.y})` },
    ];
  }
  if (action === "scroll") {
    const anchor = a ?? { x: Math.round(image.width / 2), y: Math.round(image.height / 2) };
    const direction = typeof members.direction === "string" ? members.direction : "down";
    const amount = members.amount;
    const given = typeof amount === "number" && Number.isFinite(amount) && amount !== 0;
    return [
      {
        kind: "scroll",
        x: anchor.x,
        y: anchor.y,
        ...scrollStep(direction),
        amount: given ? amount : DEFAULT_SCROLL_AMOUNT,
      },
    ];
  }
  return inside.map((p) => ({ kind: "target", x: p.x, y: p.y, label: `${action} (${p.x}, ${p.y})` }));
}
