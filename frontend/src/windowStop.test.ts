import { beforeEach, describe, expect, it, vi } from "vitest";
import { commands } from "./commands";
import { fake } from "./testing/fakeHost";
import { stopThroughWindow, windowMessages, windowStop, type WindowMessages } from "./windowStop";

vi.mock("./host", async () => (await import("./testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

// A window's message handler that answers every message as `answer` says, and keeps what it was sent.
function handler(answer: (message: string) => unknown) {
  const sent: string[] = [];
  const route: WindowMessages = {
    postMessage: (message) => {
      sent.push(message);
      return answer(message);
    },
  };
  return { route, sent, scope: { webkit: { messageHandlers: { tolvarWindow: route } } } };
}

describe("windowStop", () => {
  it("finds the window's message handler only where the page is shown in one of the program's windows", () => {
    const { route, scope } = handler(() => Promise.resolve(null));
    expect(windowMessages(scope)).toBe(route);
    expect(windowMessages({})).toBeNull();
    expect(windowMessages({ webkit: { messageHandlers: {} } })).toBeNull();
    expect(windowStop({})).toBeNull();
  });

  it.each<[string, () => unknown, { resolves: null } | { rejects: string }]>([
    ["engaged", () => Promise.resolve(null), { resolves: null }],
    [
      "refused with a text",
      () => Promise.reject(new Error("estop: lock poisoned")),
      { rejects: "estop: lock poisoned" },
    ],
    ["refused with a string", () => Promise.reject("not now"), { rejects: "not now" }],
    [
      "a handler that cannot post",
      () => {
        throw new TypeError("handler gone");
      },
      { rejects: "handler gone" },
    ],
    // A program whose handler answers nothing cannot say that the stop was engaged.
    ["no answer", () => undefined, { rejects: "the window did not answer the emergency stop" }],
  ])("posts the stop and tells the outcome: %s", async (_name, answer, outcome) => {
    const { route, sent } = handler(answer);
    const stopped = stopThroughWindow(route);
    if ("resolves" in outcome) await expect(stopped).resolves.toBe(outcome.resolves);
    else await expect(stopped).rejects.toBe(outcome.rejects);
    expect(sent).toEqual(["estop"]);
  });

  it("takes the window's route for the emergency stop, and only for it", async () => {
    const { sent, scope } = handler(() => Promise.resolve(null));
    vi.stubGlobal("webkit", scope.webkit);
    try {
      fake.on("resume_after_estop", () => null);
      await expect(commands.emergencyStop()).resolves.toBeNull();
      await expect(commands.resumeAfterEstop()).resolves.toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
    expect(sent).toEqual(["estop"]);
    expect(fake.calls.map((call) => call.command)).toEqual(["resume_after_estop"]);
  });
});
