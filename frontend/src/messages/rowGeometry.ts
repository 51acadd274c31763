// Where the rows of the message list stand: each row's height (measured once drawn, estimated before),
// the offsets they add up to, and which rows cover a stretch of them. Pure, so that the list's layout
// can be checked without a browser.
import type { Message } from "../types";

// What a row adds around its bubble's content: the row's padding, the bubble's padding and border.
const ROW_CHROME_PX = 28;
const LINE_PX = 18;
// A paragraph's margins, and a block of code's padding.
const BLOCK_PX = 14;
// A collapsed tool card, a thumbnail, the usage line under an answer.
const CARD_PX = 34;
const THUMB_PX = 104;
const FOOTER_PX = 24;
// About how wide a character of the page's font is, and the widest a bubble gets.
const CHAR_PX = 7.2;
const BUBBLE_MAX_PX = 860;

// How many lines `text` takes in lines of `perLine` characters.
function linesOf(text: string, perLine: number): number {
  let lines = 0;
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    lines += Math.max(1, Math.ceil((end - start) / perLine));
    start = end + 1;
  }
  return lines;
}

// A row's height before it is drawn, from what it holds and how wide the list is. Only a guess: once
// drawn, a row is measured, and what the guess got wrong is made up where the reader does not see it.
export function estimatedHeight(message: Message, width: number): number {
  const perLine = Math.max(16, Math.floor((Math.min(width - 24, BUBBLE_MAX_PX) - 26) / CHAR_PX));
  let height = ROW_CHROME_PX;
  for (const part of message.parts) {
    if (part.type === "text") {
      const blocks = part.text.split("\n\n").length;
      height += linesOf(part.text, perLine) * LINE_PX + (blocks - 1) * BLOCK_PX;
    } else if (part.type === "image") {
      height += THUMB_PX;
    } else {
      height += CARD_PX;
    }
  }
  if (message.role === "assistant" && message.usage) height += FOOTER_PX;
  return height;
}

// The offsets of rows of the given heights: entry i is where row i starts, the last entry where the last
// row ends.
export function offsetsOf(heights: readonly number[]): Float64Array {
  const offsets = new Float64Array(heights.length + 1);
  for (let i = 0; i < heights.length; i++) offsets[i + 1] = offsets[i] + heights[i];
  return offsets;
}

// The row that covers `y` (the first row at or above 0, the last at or below the end); -1 without rows.
export function rowAt(offsets: Float64Array, y: number): number {
  const rows = offsets.length - 1;
  if (rows <= 0) return -1;
  let low = 0;
  let high = rows - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (offsets[middle] <= y) low = middle;
    else high = middle - 1;
  }
  return low;
}
