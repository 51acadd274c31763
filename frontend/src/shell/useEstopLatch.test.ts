import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import { appInfo } from "../testing/fixtures";
import type { AppInfo } from "../types";
import { useEstopLatch } from "./useEstopLatch";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

// The reads of app_info the test answers, in the order they were sent.
let reads: ((reply: AppInfo) => void)[];

beforeEach(() => {
  fake.reset();
  reads = [];
  fake.on("app_info", () => new Promise<AppInfo>((resolve) => reads.push(resolve)));
});

type Hook = ReturnType<typeof renderHook<ReturnType<typeof useEstopLatch>, unknown>>;

// Sends a read; the function returned answers it with `reply`.
function sendRead(hook: Hook) {
  let done: Promise<unknown> = Promise.resolve();
  act(() => void (done = hook.result.current.read()));
  const answer = reads.at(-1)!;
  return (reply: AppInfo) =>
    act(async () => {
      answer(reply);
      await done;
    });
}

// The hook with the latch it took from a first read.
async function latchedFromARead(latched: boolean) {
  const hook = renderHook(() => useEstopLatch());
  await sendRead(hook)(appInfo({ estop_latched: latched }));
  expect(hook.result.current.latched).toBe(latched);
  return hook;
}

// A read answers the latch as it was when the program handled it. One sent before the page's own stop or
// release may have been handled before it (the page shows that stop or release as soon as it is answered,
// whatever the order of the answers): its latch is older than what the page sent, and is dropped; the
// rest of its answer is kept.
describe("useEstopLatch: a read sent before the page's own stop or release", () => {
  it.each([
    ["stop", false],
    ["release", true],
  ])("leaves the latch to the page's own %s", async (_act, shown) => {
    const hook = await latchedFromARead(shown);
    const answerRead = sendRead(hook);
    const answered = hook.result.current.sending();
    // The program's latch when it handled the read: another window acted just before, so the read's
    // answer is what the page's own act is about to make it.
    await answerRead(appInfo({ estop_latched: !shown, estop_hotkey: "Ctrl+Alt+S" }));
    expect(hook.result.current.latched).toBe(shown);
    expect(hook.result.current.info?.estop_hotkey).toBe("Ctrl+Alt+S");

    act(() => answered(!shown));
    expect(hook.result.current.latched).toBe(!shown);
  });

  it.each([
    ["stop", false],
    ["release", true],
  ])("keeps the latch it shows when the page's own %s fails", async (_act, shown) => {
    const hook = await latchedFromARead(shown);
    const answerRead = sendRead(hook);
    hook.result.current.sending();
    // The act failed: its answer never comes. The read's latch is older than the act, which may have
    // reached the program; an "estop" event or the next read says how it ended.
    await answerRead(appInfo({ estop_latched: !shown }));
    expect(hook.result.current.latched).toBe(shown);

    await sendRead(hook)(appInfo({ estop_latched: !shown }));
    expect(hook.result.current.latched).toBe(!shown);
  });
});
