import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { isHudAddress } from "../address";
import { fake } from "../testing/fakeHost";
import type { RunStatus } from "../types";
import { HudView } from "./HudView";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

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

  it("pauses and resumes the current run and stops everything", async () => {
    await mounted();
    act(() => fake.emit("run-status", status()));
    fireEvent.click(screen.getByTitle("Pause"));
    act(() => fake.emit("run-status", status({ paused: "user" })));
    fireEvent.click(screen.getByText("▶"));
    await act(async () => void fireEvent.click(screen.getByText("■ STOP")));
    expect(fake.calls).toEqual([
      { command: "pause_run", args: { runId: "r1" } },
      { command: "resume_run", args: { runId: "r1" } },
      { command: "emergency_stop", args: {} },
    ]);
    expect(screen.getByText("STOPPED")).toBeTruthy();
    act(() => fake.emit("estop", { latched: false }));
    expect(screen.getByText("Step 4 · paused")).toBeTruthy();
  });

  it("stops listening when it goes", async () => {
    const { unmount } = await mounted();
    expect([fake.listening("run-status"), fake.listening("estop")]).toEqual([1, 1]);
    unmount();
    expect([fake.listening("run-status"), fake.listening("estop")]).toEqual([0, 0]);
  });
});
