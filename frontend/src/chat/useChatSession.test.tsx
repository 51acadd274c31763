import { act, render } from "@testing-library/react";
import { useEffect } from "react";
import { beforeEach, expect, it, vi } from "vitest";
import { RunTracker } from "../runTracker";
import { fake } from "../testing/fakeHost";
import { assistantMessage, usageSummary } from "../testing/fixtures";
import { pictureData } from "../messages/leftOutPictures";
import type { Message, PartImage } from "../types";
import { useChatSession } from "./useChatSession";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

const chat = (from: number, to: number): Message[] =>
  Array.from({ length: to - from }, (_, i) => assistantMessage(`m${from + i}`, `message ${from + i}`));

let session: ReturnType<typeof useChatSession>;
function Holder({ tracker }: { tracker: RunTracker }) {
  const shown = useChatSession(tracker);
  useEffect(() => {
    session = shown;
  });
  return null;
}

beforeEach(() => {
  fake.reset();
  const stored = chat(0, 6050);
  fake.on("list_sessions", () => [{ id: "s", title: "Long", created_at: "", updated_at: "" }]);
  fake.on("list_models", () => []);
  fake.on("load_session", () => stored);
  fake.on("usage_summary", () => usageSummary());
});

// The page the window asks for, as the list would ask: older, then newer, as the reader nears either
// end of what is held.
it("reads up again after reading down let go of the oldest messages it held", async () => {
  render(<Holder tracker={new RunTracker()} />);
  await act(async () => session.show("s"));
  const step = async (side: "older" | "newer") =>
    act(async () => void (side === "older" ? session.loadOlder() : session.loadNewer()));
  const held = () => [session.messages[0]?.id, session.messages.at(-1)?.id];
  for (let page = 0; page < 4; page++) await step("older");
  expect(held()).toEqual(["m2000", "m4999"]);
  // Reading down: the page after m4999 comes, and the oldest page held is let go.
  await step("newer");
  expect(held()).toEqual(["m3000", "m5999"]);
  // Reading up again: the page before m3000 is read once more.
  await step("older");
  expect(held()).toEqual(["m2000", "m4999"]);
  expect(fake.callsOf("load_session").at(-1)).toEqual({
    sessionId: "s",
    beforeId: "m3000",
    limit: 1000,
    pictures: false,
  });
});

// Pages come without their pictures' data; a picture is read with its message when it is drawn: as the
// page of one message after the one before it, or, for the first one held, before the one after it.
it("reads a picture the page holds without its data with its message", async () => {
  const shot = (id: string, data: string): Message => ({
    id,
    role: "user",
    parts: [
      { type: "text", text: id },
      { type: "image", mime: "image/png", data_b64: data },
    ],
  });
  const stored = ["a", "b", "c"].map((id) => shot(id, btoa(`picture ${id}`)));
  // The fake cuts the page out of what the handler answers.
  fake.on("load_session", (args) => (args.pictures === false ? stored.map((message) => shot(message.id, "")) : stored));
  render(<Holder tracker={new RunTracker()} />);
  await act(async () => session.show("s"));
  const [first, second] = session.messages.map((message) => message.parts[1] as PartImage);
  expect(first.data_b64).toBe("");
  expect(await pictureData(second)).toBe(btoa("picture b"));
  expect(await pictureData(first)).toBe(btoa("picture a"));
  expect(fake.callsOf("load_session").slice(-2)).toEqual([
    { sessionId: "s", afterId: "a", limit: 1 },
    { sessionId: "s", beforeId: "b", limit: 1 },
  ]);
});
