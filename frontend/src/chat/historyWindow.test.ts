import { describe, expect, it } from "vitest";
import type { InView } from "../messages/listLayout";
import { assistantMessage, pngData } from "../testing/fixtures";
import type { Message } from "../types";
import {
  bounded,
  HELD_MESSAGES,
  HELD_WEIGHT,
  type HistoryWindow,
  placeToAsk,
  shownMessages,
  withNewer,
  withOlder,
  withTail,
  weightOf,
} from "./historyWindow";

const ids = (...names: string[]) => names.map((id) => assistantMessage(id, id));
const idsOf = (messages: readonly Message[]) => messages.map((message) => message.id);
const chat = (from: number, to: number) => ids(...Array.from({ length: to - from }, (_, i) => `m${from + i}`));
const held = (names: string[], atStart = false, atEnd = true): HistoryWindow => ({
  messages: ids(...names),
  atStart,
  atEnd,
});

describe("a window of the history", () => {
  it.each<[string, HistoryWindow, Message[], string[], boolean, boolean]>([
    [
      "the end read again replaces what follows its first message",
      held(["a", "b", "c", "local"], true),
      ids("b", "c", "d"),
      ["a", "b", "c", "d"],
      true,
      true,
    ],
    ["an end that reaches no held message starts anew", held(["a", "b"], true), ids("x", "y"), ["x", "y"], false, true],
    ["an empty chat holds nothing, and nothing before it", held(["a"]), [], [], true, true],
  ])("withTail: %s", (_name, window, tail, expected, atStart, atEnd) => {
    const next = withTail(window, tail);
    expect([idsOf(next.messages), next.atStart, next.atEnd]).toEqual([expected, atStart, atEnd]);
  });

  it("takes older and newer pages at the edge they were asked at, and marks the edge reached", () => {
    const window = held(["c", "d"], false, false);
    expect(idsOf(withOlder(window, "c", ids("a", "b")).messages)).toEqual(["a", "b", "c", "d"]);
    expect(withOlder(window, "c", []).atStart).toBe(true);
    expect(idsOf(withNewer(window, "d", ids("e")).messages)).toEqual(["c", "d", "e"]);
    expect(withNewer(window, "d", []).atEnd).toBe(true);
    // A window that changed meanwhile stays as it is.
    expect(withOlder(window, "b", ids("a"))).toBe(window);
    expect(withNewer(window, "c", ids("e"))).toBe(window);
  });

  // What is in view, and the first and last message as far as the list reads ahead of it.
  const seen = (firstId: string, lastId: string, nearFirstId = firstId, nearLastId = lastId): InView => ({
    firstId,
    lastId,
    nearFirstId,
    nearLastId,
  });

  it("lets go of messages on the side the reader left, never of those in view and around them", () => {
    const long: HistoryWindow = { messages: chat(0, HELD_MESSAGES + 1000), atStart: true, atEnd: true };
    const readingUp = bounded(long, seen("m100", "m110"), "end");
    expect([readingUp.messages.length, readingUp.messages[0].id, readingUp.atStart, readingUp.atEnd]).toEqual([
      HELD_MESSAGES,
      "m0",
      true,
      false,
    ]);
    const readingDown = bounded(long, seen("m3900", "m3910"), "front");
    expect([readingDown.messages.length, readingDown.messages.at(-1)?.id, readingDown.atStart]).toEqual([
      HELD_MESSAGES,
      "m3999",
      false,
    ]);
    // In view near the far end: that stays, whatever the bound.
    const inView = bounded(long, seen("m3950", "m3960"), "end");
    expect(inView.messages.at(-1)?.id).toBe("m3980");
    expect(inView.messages.length).toBeGreaterThan(HELD_MESSAGES);
    expect(bounded(long, seen("m50", "m60"), "front").messages[0].id).toBe("m30");
    expect(bounded(held(["a", "b"]), null, "end").messages).toHaveLength(2);
  });

  // Messages let go within the list's reach would be asked for again at once, and the other side's let go
  // for them: the window would swing to and fro.
  it("keeps the messages as far as the list reads ahead of the view, past those around it", () => {
    const long: HistoryWindow = { messages: chat(0, HELD_MESSAGES + 1000), atStart: true, atEnd: true };
    expect(bounded(long, seen("m3900", "m3910", "m3850", "m3960"), "front").messages[0].id).toBe("m1000");
    expect(bounded(long, seen("m100", "m110", "m50", "m160"), "front").messages[0].id).toBe("m50");
    expect(bounded(long, seen("m3850", "m3860", "m3800", "m3990"), "end").messages.at(-1)?.id).toBe("m3990");
  });

  it("lets go of messages by what they hold, too", () => {
    const picture = (id: string): Message => ({
      id,
      role: "user",
      parts: [{ type: "image", mime: "image/png", data_b64: "A".repeat(1 << 20) }],
    });
    const small = chat(0, 30);
    const window: HistoryWindow = {
      messages: [...["p1", "p2", "p3", "p4", "p5", "p6"].map(picture), ...small],
      atStart: true,
      atEnd: true,
    };
    expect(idsOf(bounded(window, seen("m29", "m29"), "front").messages)).toEqual(["p4", "p5", "p6", ...idsOf(small)]);
  });

  // A screenshot's data is some 60 KiB; drawn, it costs its thumbnail besides. A tool's result holds it.
  it("counts a picture by what it costs once drawn, not by its data alone", () => {
    const screenshot = (id: string): Message => ({
      id,
      role: "tool",
      parts: [
        {
          type: "tool_result",
          call_id: "c",
          name: "computer",
          is_error: false,
          parts: [{ type: "image", mime: "image/png", data_b64: pngData(1024, 640) }],
        },
      ],
    });
    const window: HistoryWindow = { messages: chat(0, 100).map((m) => screenshot(m.id)), atStart: true, atEnd: true };
    const [first] = window.messages;
    expect(weightOf(first)).toBeGreaterThan(12 * 160 * 96);
    const kept = bounded(window, seen("m99", "m99"), "front").messages;
    expect(kept).toHaveLength(Math.floor(HELD_WEIGHT / weightOf(first)));
    expect(kept.at(-1)?.id).toBe("m99");
  });
});

describe("a run's messages not held yet", () => {
  const copy = (id: string): Message => ({ id, role: "user", parts: [{ type: "text", text: "go" }] });
  const isPageCopy = (message: Message) => message.id.startsWith("local-");
  const unknown = () => undefined;

  it.each<[string, HistoryWindow, string[], (id: string) => string | null | undefined, string[]]>([
    [
      "follow the page's own copy of the run's message",
      held(["a", "local-1"]),
      ["c", "r"],
      unknown,
      ["a", "local-1", "c", "r"],
    ],
    // Other messages were added after the call before its result came: the result goes after the call.
    [
      "follow the run's message held before them",
      held(["a", "u", "c", "x1", "x2"]),
      ["c", "r", "t"],
      unknown,
      ["a", "u", "c", "r", "t", "x1", "x2"],
    ],
    [
      "go where the store has the first of them",
      held(["a", "u", "x1"]),
      ["c", "r"],
      (id) => (id === "c" ? "u" : undefined),
      ["a", "u", "c", "r", "x1"],
    ],
    [
      "are not shown while the message before them is not held",
      held(["x1", "x2"]),
      ["c", "r"],
      (id) => (id === "c" ? "u" : undefined),
      ["x1", "x2"],
    ],
    ["go at the end while where they go is not known", held(["a", "u"]), ["c"], unknown, ["a", "u", "c"]],
    [
      "are not shown while not known in a window without the chat's end",
      held(["a", "u"], false, false),
      ["c"],
      unknown,
      ["a", "u"],
    ],
    ["not stored, go at the end", held(["a", "u"]), ["c"], () => null, ["a", "u", "c"]],
  ])("%s", (_name, window, finished, storedBefore, expected) => {
    expect(idsOf(shownMessages(window, ids(...finished), isPageCopy, storedBefore))).toEqual(expected);
  });

  it("ask where the store has the first of them only when nothing else places it", () => {
    expect(placeToAsk(held(["a", "u"]), ids("c", "r"), isPageCopy, unknown)).toBe("c");
    expect(placeToAsk(held(["a", "u", "c"]), ids("c", "r"), isPageCopy, unknown)).toBeNull();
    expect(
      placeToAsk({ ...held(["a"]), messages: [...ids("a"), copy("local-1")] }, ids("c"), isPageCopy, unknown),
    ).toBeNull();
    expect(placeToAsk(held(["a", "u"]), ids("c"), isPageCopy, () => "u")).toBeNull();
  });
});
