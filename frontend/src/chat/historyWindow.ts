// The part of a chat's stored history that the page holds: a window of consecutive messages around what
// the reader sees, and whether it reaches the chat's first and last message. A chat opens at its end;
// pages of older messages come in front as the reader scrolls up, and newer ones after as the reader
// comes back down. The window is bounded: what lies far from the reader's view is let go, on the side
// away from where the reader goes, and read again when the reader comes back. So a tab holds about the
// same at message 100 as at message 100,000, and adding a page costs the same.
//
// The page's own copy of a message it sent may follow the stored messages until the stored one comes.
import type { InView } from "../messages/listLayout";
import { pictureCost } from "../messages/thumbnails";
import type { Message } from "../types";

export interface HistoryWindow {
  messages: Message[];
  // The first message held is the chat's first.
  atStart: boolean;
  // The last stored message held is the chat's last, as far as the page knows.
  atEnd: boolean;
}

export const NO_HISTORY: HistoryWindow = { messages: [], atStart: false, atEnd: false };

// The most a window holds, in messages and in the characters of their texts and arguments (about the
// size of their JSON) with what their pictures cost once drawn: three or four pages of the core's.
// Whatever the bound, the messages in view and those around them stay.
export const HELD_MESSAGES = 3000;
export const HELD_WEIGHT = 4 << 20;
const KEPT_AROUND_VIEW = 20;

// The chat's last messages as `tail` gives them, in place of those they cover: the messages held before
// the first of them stay, and the tail replaces the rest (what runs stored meanwhile, a message that was
// only the page's own). A tail that does not reach back to a held message starts the window anew.
export function withTail(held: HistoryWindow, tail: Message[]): HistoryWindow {
  if (tail.length === 0) return { messages: [], atStart: true, atEnd: true };
  const first = tail[0].id;
  let at = held.messages.length - 1;
  while (at >= 0 && held.messages[at].id !== first) at--;
  if (at < 0) return { messages: tail, atStart: false, atEnd: true };
  return { messages: [...held.messages.slice(0, at), ...tail], atStart: held.atStart, atEnd: true };
}

// The page of messages before the first one held, `firstId` when it was asked for: in front of them, or
// the chat's start when there are none. A window that changed meanwhile stays as it is.
export function withOlder(held: HistoryWindow, firstId: string, older: Message[]): HistoryWindow {
  if (held.messages[0]?.id !== firstId) return held;
  if (older.length === 0) return { ...held, atStart: true };
  return { ...held, messages: [...older, ...held.messages] };
}

// The page of messages after the last one held, `lastId` when it was asked for: after them, or the
// chat's end when there are none.
export function withNewer(held: HistoryWindow, lastId: string, newer: Message[]): HistoryWindow {
  if (held.atEnd || held.messages.at(-1)?.id !== lastId) return held;
  if (newer.length === 0) return { ...held, atEnd: true };
  return { ...held, messages: [...held.messages, ...newer] };
}

// About how much a message holds: the characters of its texts and tool arguments, and what its pictures
// cost once drawn (their data and their thumbnails).
const weights = new WeakMap<Message, number>();
export function weightOf(message: Message): number {
  let weight = weights.get(message);
  if (weight !== undefined) return weight;
  weight = 64;
  for (const part of message.parts) {
    if (part.type === "text") weight += part.text.length;
    else if (part.type === "image") weight += pictureCost(part);
    else if (part.type === "tool_call") weight += JSON.stringify(part.args ?? null).length;
    else if (part.type === "tool_result")
      for (const inner of part.parts ?? [])
        weight += inner.type === "text" ? inner.text.length : inner.type === "image" ? pictureCost(inner) : 64;
  }
  weights.set(message, weight);
  return weight;
}

// The window within its bounds, letting go of messages from the side `from` (the side the reader moves
// away from), never of those in view or near them: KEPT_AROUND_VIEW messages on each side, and as far as
// the list reads ahead. Letting go of the end, the window no longer holds it.
export function bounded(held: HistoryWindow, seen: InView | null, from: "front" | "end"): HistoryWindow {
  const messages = held.messages;
  let weight = 0;
  for (const message of messages) weight += weightOf(message);
  if (messages.length <= HELD_MESSAGES && weight <= HELD_WEIGHT) return held;
  // The messages that stay whatever the bound: those in view and some around them.
  let keepFrom = messages.length;
  let keepTo = -1;
  if (seen) {
    const indexOf = (id: string) => messages.findIndex((message) => message.id === id);
    keepFrom = indexOf(seen.firstId);
    keepTo = indexOf(seen.lastId);
    if (keepFrom < 0 || keepTo < 0) [keepFrom, keepTo] = [messages.length, -1];
    else {
      const [nearFrom, nearTo] = [indexOf(seen.nearFirstId), indexOf(seen.nearLastId)];
      keepFrom = Math.max(0, Math.min(keepFrom - KEPT_AROUND_VIEW, nearFrom < 0 ? keepFrom : nearFrom));
      keepTo = Math.max(keepTo + KEPT_AROUND_VIEW, nearTo);
    }
  }
  let start = 0;
  let end = messages.length;
  let count = messages.length;
  const over = () => count > HELD_MESSAGES || weight > HELD_WEIGHT;
  if (from === "end") {
    while (over() && end - 1 > keepTo && end - 1 > start) {
      end--;
      count--;
      weight -= weightOf(messages[end]);
    }
  } else {
    while (over() && start < keepFrom && start + 1 < end) {
      weight -= weightOf(messages[start]);
      start++;
      count--;
    }
  }
  if (start === 0 && end === messages.length) return held;
  return {
    messages: messages.slice(start, end),
    atStart: held.atStart && start === 0,
    atEnd: held.atEnd && end === messages.length,
  };
}

// Where the store has a message of a run that the window does not hold: right after the message whose id
// is given, or, given null, nowhere (it was not stored: it goes at the end); undefined while not known.
type StoredBefore = (id: string) => string | null | undefined;

// What the chat shows: the messages held and those a run finished that are not held yet. A run stores
// each of its messages right after its previous one, so each goes right after the one before it, where
// the store has it whatever was added to the chat since. The first of them not held goes after the
// page's own copy of the run's message when the window ends with it, else where `storedBefore` says;
// when the message before it is not held, it and those after it are not shown: they lie outside the
// window, and come with the pages read there. Until the place is known they go at the end of a window
// that holds the chat's end, so that an answer never vanishes for a moment; a run's messages stay until
// a read of the chat has them.
export function shownMessages(
  held: HistoryWindow,
  finished: readonly Message[],
  isPageCopy: (message: Message) => boolean,
  storedBefore: StoredBefore,
): readonly Message[] {
  if (finished.length === 0) return held.messages;
  const ids = new Set(held.messages.map((message) => message.id));
  if (finished.every((message) => ids.has(message.id))) return held.messages;
  const shown = [...held.messages];
  // Where the run's message before this one stands in `shown`; -1 before the first, and for one that
  // is not shown (those after it are not either).
  let after = -1;
  let outside = false;
  for (const message of finished) {
    if (ids.has(message.id)) {
      after = shown.findIndex((other) => other.id === message.id);
      outside = false;
      continue;
    }
    if (outside) continue;
    if (after < 0) after = firstPlace(held, shown, message, isPageCopy, storedBefore);
    if (after < 0) {
      outside = true;
      continue;
    }
    shown.splice(after + 1, 0, message);
    after += 1;
  }
  return shown;
}

// The index of `shown` after which a run's message goes that follows none of the run's shown ones; -1
// for none.
function firstPlace(
  held: HistoryWindow,
  shown: readonly Message[],
  message: Message,
  isPageCopy: (message: Message) => boolean,
  storedBefore: StoredBefore,
): number {
  const last = held.messages.at(-1);
  if (last !== undefined && isPageCopy(last)) return shown.length - 1;
  const before = storedBefore(message.id);
  if (before === undefined || before === null) return held.atEnd ? shown.length - 1 : -1;
  return shown.findIndex((other) => other.id === before);
}

// The run's first message not held that follows none of the run's held ones, when where the store has
// it must be asked: the window does not end with the page's own copy of the run's message, and
// `storedBefore` does not know it. Null when nothing must be asked.
export function placeToAsk(
  held: HistoryWindow,
  finished: readonly Message[],
  isPageCopy: (message: Message) => boolean,
  storedBefore: StoredBefore,
): string | null {
  const last = held.messages.at(-1);
  if (last !== undefined && isPageCopy(last)) return null;
  const ids = new Set(held.messages.map((message) => message.id));
  let follows = false;
  for (const message of finished) {
    if (ids.has(message.id)) {
      follows = true;
      continue;
    }
    if (!follows && storedBefore(message.id) === undefined) return message.id;
    follows = true;
  }
  return null;
}
