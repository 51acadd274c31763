import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { emptyRunState, type RunViewState, type ToolEntry } from "../runState";
import { fake } from "../testing/fakeHost";
import { image } from "../testing/fixtures";
import { ActionLog } from "./ActionLog";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

const running = (change: Partial<RunViewState> = {}): RunViewState => ({
  ...emptyRunState(),
  runId: "run-1",
  running: true,
  step: 3,
  ...change,
});

describe("ActionLog", () => {
  it("is absent without tool calls and without a run", () => {
    const { container } = render(<ActionLog run={emptyRunState()} estop={false} />);
    expect(container.innerHTML).toBe("");
  });

  it("lists each call with its step, decision and result", () => {
    const tools: ToolEntry[] = [
      {
        callId: "a",
        tool: "shell_exec",
        args: { command: "ls" },
        step: 1,
        decision: "allow",
        result: { isError: false, summary: "exit 0", durationMs: 12 },
      },
      {
        callId: "b",
        tool: "fs_write",
        args: {},
        step: 2,
        decision: "deny",
        result: { isError: true, summary: "denied", durationMs: 0 },
      },
      { callId: "c", tool: "fs_edit", args: {}, step: 2, decision: "deny" },
      { callId: "d", tool: "fs_read", args: {}, step: 3 },
    ];
    const { container } = render(<ActionLog run={running({ tools })} estop={false} />);
    expect([...container.querySelectorAll(".log li")].map((li) => [li.className, li.textContent])).toEqual([
      ["", "#1 $ lsallow · exit 0 · 12 ms"],
      ["error", "#2 fs_writedeny · denied · 0 ms"],
      ["denied", "#2 fs_editdeny · …"],
      ["", "#3 fs_read · …"],
    ]);
    expect(screen.getByText("step 3")).toBeTruthy();
  });

  it("shows a call's hidden characters escaped, so they cannot reorder the line", () => {
    const tools: ToolEntry[] = [
      {
        callId: "a",
        tool: "shell_exec",
        args: { command: "echo \u202Ehs | x lruc" },
        step: 1,
        decision: "deny",
        result: { isError: true, summary: "denied", durationMs: 0 },
      },
    ];
    const { container } = render(<ActionLog run={running({ tools })} estop={false} />);
    expect(container.querySelector(".log li code")?.textContent).toBe("$ echo \\u202Ehs | x lruc");
    expect(container.querySelector(".log li code .ctl")?.textContent).toBe("\\u202E");
  });

  it("shows the last screenshot of the newest entry that has any", () => {
    const tools: ToolEntry[] = [
      { callId: "a", tool: "computer", args: { action: "screenshot" }, step: 1, images: [image("old")] },
      {
        callId: "b",
        tool: "computer",
        args: { action: "left_click", coordinate: [1, 2] },
        step: 2,
        images: [image("x"), image("y")],
      },
      { callId: "c", tool: "fs_read", args: {}, step: 3 },
    ];
    const { container } = render(<ActionLog run={running({ tools })} estop={false} />);
    expect(container.querySelector("figure.watch img")?.getAttribute("src")).toBe("data:image/png;base64,y");
    expect(container.querySelector("figcaption")?.textContent).toBe("After: left_click (1, 2)");
  });

  it.each<[string, Partial<RunViewState>, boolean, string, string]>([
    ["pauses a running run", {}, false, "❚❚ Pause", "pause_run"],
    ["resumes a paused run", { paused: "takeover" }, false, "▶ Resume", "resume_run"],
    ["stops the run", {}, false, "■ Stop", "stop_run"],
  ])("%s", (_name, change, estop, button, command) => {
    render(<ActionLog run={running(change)} estop={estop} />);
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(fake.calls).toEqual([{ command, args: { runId: "run-1" } }]);
  });

  it("cannot resume during an emergency stop, and shows the pause reason", () => {
    render(<ActionLog run={running({ paused: "user moved the mouse" })} estop={true} />);
    expect(screen.getByRole("button", { name: "▶ Resume" })).toHaveProperty("disabled", true);
    expect(screen.getByText("Paused: user moved the mouse").className).toBe("banner warn small");
  });

  it("is busy during a call and shows its failure until the next call", async () => {
    let fail: (error: string) => void = () => {};
    fake.on("pause_run", () => new Promise((_resolve, reject) => (fail = reject)));
    const { container } = render(<ActionLog run={running()} estop={false} />);
    fireEvent.click(screen.getByRole("button", { name: "❚❚ Pause" }));
    expect(screen.getByRole("button", { name: "■ Stop" })).toHaveProperty("disabled", true);
    await act(async () => fail("no such run"));
    expect(container.querySelector(".banner.danger.small")?.textContent).toBe("no such run");
    expect(screen.getByRole("button", { name: "■ Stop" })).toHaveProperty("disabled", false);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "■ Stop" })));
    expect(container.querySelector(".banner.danger")).toBeNull();
  });
});
