import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isHudAddress } from "../address";
import { fake } from "../testing/fakeHost";
import { appInfo } from "../testing/fixtures";
import type { RunStatus } from "../types";
import { HudView } from "./HudView";
import { STOP_CONFIRM_MS } from "./stopProblem";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => {
  fake.reset();
  fake.on("app_info", () => appInfo());
});

async function mounted() {
  const view = render(<HudView />);
  await act(async () => {});
  return view;
}

const status = (change: Partial<RunStatus> = {}): RunStatus => ({
  run_id: "r1",
  running: true,
  step: 4,
  paused: null,
  ...change,
});
const buttons = () => screen.getAllByRole("button").map((b) => b.textContent);

describe("isHudAddress", () => {
  it.each([
    ["?hud", true],
    ["?hud=0", true],
    ["?hud=1", true],
    ["?x=1&hud=", true],
    ["", false],
    ["?hudson=1", false],
  ])("%j gives %s", (search, hud) => {
    expect(isHudAddress(search)).toBe(hud);
  });
});

describe("HudView", () => {
  it.each<[string, RunStatus | null, boolean, string, string[]]>([
    ["idle", null, false, "Idle", ["■ STOP"]],
    ["running", status(), false, "Step 4", ["❚❚", "■ STOP"]],
    ["paused", status({ paused: "takeover" }), false, "Step 4 · paused", ["▶", "■ STOP"]],
    ["finished", status({ running: false }), false, "Idle", ["■ STOP"]],
    ["stopped", status(), true, "STOPPED", ["■ STOP"]],
  ])("%s", async (_name, run, latched, text, names) => {
    const { container } = await mounted();
    act(() => {
      if (run) fake.emit("run-status", run);
      fake.emit("estop", { latched });
    });
    expect(container.querySelector(".hud-status")?.textContent).toBe(text);
    expect(buttons()).toEqual(names);
  });

  it("reads the stop's state when it loads and whenever its event stream opens again", async () => {
    let latched = true;
    fake.on("app_info", () => appInfo({ estop_latched: latched }));
    const { container } = await mounted();
    expect(container.querySelector(".hud-status")?.textContent).toBe("STOPPED");
    latched = false;
    await act(async () => fake.reopen());
    expect(container.querySelector(".hud-status")?.textContent).toBe("Idle");
  });

  it("pauses and resumes the current run and stops everything", async () => {
    await mounted();
    act(() => fake.emit("run-status", status()));
    fireEvent.click(screen.getByTitle("Pause"));
    act(() => fake.emit("run-status", status({ paused: "user" })));
    fireEvent.click(screen.getByText("▶"));
    await act(async () => void fireEvent.click(screen.getByText("■ STOP")));
    expect(fake.calls.filter((call) => call.command !== "app_info")).toEqual([
      { command: "pause_run", args: { runId: "r1" } },
      { command: "resume_run", args: { runId: "r1" } },
      { command: "emergency_stop", args: {} },
    ]);
    expect(screen.getByText("STOPPED")).toBeTruthy();
    act(() => fake.emit("estop", { latched: false }));
    expect(screen.getByText("Step 4 · paused")).toBeTruthy();
  });

  // Resumed from the main window or the tray while the HUD's stop is on its way: the event of the resume
  // says the latch.
  it("shows the program's latch when its stop is answered after a resume from elsewhere", async () => {
    const { container } = await mounted();
    const answers: (() => void)[] = [];
    fake.on("emergency_stop", () => new Promise<null>((resolve) => answers.push(() => resolve(null))));
    await act(async () => void fireEvent.click(screen.getByText("■ STOP")));
    act(() => fake.emit("estop", { latched: true }));
    act(() => fake.emit("estop", { latched: false }));
    await act(async () => answers[0]());
    expect(container.querySelector(".hud-status")?.textContent).toBe("Idle");
  });

  it("stops listening when it goes", async () => {
    const { unmount } = await mounted();
    expect([fake.listening("run-status"), fake.listening("estop")]).toEqual([1, 1]);
    unmount();
    expect([fake.listening("run-status"), fake.listening("estop")]).toEqual([0, 0]);
  });

  describe("a stop that does not get through", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    const problem = () => screen.queryByRole("alert");

    it.each<[string, string | null, boolean, string, string]>([
      [
        "with the hotkey",
        "Ctrl+Alt+Shift+X",
        true,
        "STOP FAILEDPress Ctrl+Alt+Shift+X",
        "Press Ctrl+Alt+Shift+X to stop",
      ],
      ["without a hotkey, in the window", null, true, "STOP FAILEDUse the tray menu", "in the tray menu"],
      [
        "without a hotkey, in a browser",
        null,
        false,
        "STOP FAILEDCtrl+C in its terminal",
        "Press Ctrl+C in the terminal",
      ],
    ])("takes the status's place at once, %s", async (_name, hotkey, desktop, shown, named) => {
      fake.desktop = desktop;
      fake.on("app_info", () => ({ estop_hotkey: hotkey }));
      fake.on("emergency_stop", () => Promise.reject("request failed: Failed to fetch"));
      const { container } = await mounted();
      act(() => fake.emit("run-status", status()));
      await act(async () => void fireEvent.click(screen.getByText("■ STOP")));
      await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
      expect(problem()?.textContent).toBe(shown);
      expect(problem()?.getAttribute("title")).toMatch(/^The emergency stop failed: request failed: Failed to fetch /);
      expect(problem()?.getAttribute("title")).toContain(named);
      expect(container.querySelector(".hud")?.className).toBe("hud failed");
      expect(buttons()).toEqual(["❚❚", "■ STOP"]);
    });

    it("says so when the stop stays unanswered, and goes when the stop is engaged", async () => {
      fake.on("emergency_stop", () => new Promise<null>(() => undefined));
      await mounted();
      await act(async () => void fireEvent.click(screen.getByText("■ STOP")));
      expect(problem()).toBeNull();
      await act(async () => void vi.advanceTimersByTime(STOP_CONFIRM_MS));
      expect(problem()?.textContent).toMatch(/^STOP NOT CONFIRMED/);
      act(() => fake.emit("estop", { latched: true }));
      expect(problem()).toBeNull();
      expect(screen.getByText("STOPPED")).toBeTruthy();
    });
  });
});
