import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import { EstopButton } from "./EstopButton";
import { STOP_CONFIRM_MS } from "./stopProblem";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

function Bound({ initial = false }: { initial?: boolean }) {
  const [latched, setLatched] = useState(initial);
  return <EstopButton latched={latched} sending={() => setLatched} />;
}

const button = () => screen.getByRole("button", { name: /E-STOP|STOPPED/ });
// A click of a multi-click series: the browser counts them in `detail`.
const click = (detail: number) => act(async () => void fireEvent.click(button(), { detail }));

describe("EstopButton", () => {
  it.each<[boolean, string, string, string]>([
    [false, "estop", "■ E-STOP", "Emergency stop: cancel everything now"],
    [true, "estop latched", "■ STOPPED — Resume", "Emergency stop is active. Click to resume."],
  ])("latched %s shows its state", (latched, className, text, title) => {
    render(<EstopButton latched={latched} sending={() => () => {}} />);
    expect([button().className, button().textContent, button().title]).toEqual([className, text, title]);
  });

  it("engages, then releases on a later click", async () => {
    render(<Bound />);
    await click(1);
    expect(button().textContent).toBe("■ STOPPED — Resume");
    await click(1);
    expect(button().textContent).toBe("■ E-STOP");
    expect(fake.calls.map((c) => c.command)).toEqual(["emergency_stop", "resume_after_estop"]);
  });

  it("a double click engages and does not release", async () => {
    render(<Bound />);
    await click(1);
    await click(2);
    expect(fake.calls.map((c) => c.command)).toEqual(["emergency_stop"]);
    expect(button().textContent).toBe("■ STOPPED — Resume");
  });

  it("ignores clicks on Resume while its command is under way", async () => {
    let finish: () => void = () => {};
    fake.on("resume_after_estop", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    render(<Bound initial />);
    await click(1);
    await click(1);
    await act(async () => finish());
    expect(fake.calls.map((c) => c.command)).toEqual(["resume_after_estop"]);
    expect(button().textContent).toBe("■ E-STOP");
  });

  it("sends the stop again while an earlier one is still unanswered", async () => {
    const finish: (() => void)[] = [];
    fake.on("emergency_stop", () => new Promise<null>((resolve) => finish.push(() => resolve(null))));
    render(<Bound />);
    await click(1);
    await click(1);
    expect(fake.calls.map((c) => c.command)).toEqual(["emergency_stop", "emergency_stop"]);
    await act(async () => finish[1]());
    expect(button().textContent).toBe("■ STOPPED — Resume");
    await act(async () => finish[0]());
    expect(button().textContent).toBe("■ STOPPED — Resume");
  });

  it("keeps the flag when the command fails", async () => {
    fake.on("resume_after_estop", () => Promise.reject("estop: lock poisoned"));
    render(<Bound initial />);
    await click(1);
    expect(button().textContent).toBe("■ STOPPED — Resume");
    await click(1);
    expect(fake.callsOf("resume_after_estop")).toHaveLength(2);
  });

  describe("a stop that does not get through", () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    const alert = () => screen.queryByRole("alert")?.textContent ?? null;

    it.each<[string, string | null, boolean, string]>([
      [
        "with the hotkey, in the program's window",
        "Ctrl+Alt+Shift+X",
        true,
        'The emergency stop failed: Command emergency_stop not allowed by ACL Press Ctrl+Alt+Shift+X to stop, or choose "Emergency stop" in the tray menu.',
      ],
      [
        "without a hotkey, in the program's window",
        null,
        true,
        'The emergency stop failed: Command emergency_stop not allowed by ACL Choose "Emergency stop" in the tray menu.',
      ],
      [
        "without a hotkey, in a browser",
        null,
        false,
        "The emergency stop failed: Command emergency_stop not allowed by ACL Press Ctrl+C in the terminal where Tolvar Agent runs (it stops everything and quits).",
      ],
    ])("says so at once under the button, %s", async (_name, hotkey, desktop, text) => {
      fake.desktop = desktop;
      fake.on("emergency_stop", () => Promise.reject("Command emergency_stop not allowed by ACL"));
      render(<EstopButton latched={false} sending={() => () => {}} hotkey={hotkey} />);
      await click(1);
      expect(alert()).toBe(`${text}×`);
      expect(button().textContent).toBe("■ E-STOP");
    });

    it("says so when the stop stays unanswered, and takes it back when a stop gets through", async () => {
      const finish: (() => void)[] = [];
      fake.on("emergency_stop", () => new Promise<null>((resolve) => finish.push(() => resolve(null))));
      render(<Bound />);
      await click(1);
      await act(async () => void vi.advanceTimersByTime(STOP_CONFIRM_MS - 1));
      expect(alert()).toBeNull();
      await act(async () => void vi.advanceTimersByTime(1));
      expect(alert()).toMatch(/^The emergency stop has not been confirmed yet\. /);
      await act(async () => finish[0]());
      expect(alert()).toBeNull();
      expect(button().textContent).toBe("■ STOPPED — Resume");
    });

    it("sends a stop that did not reach the program again before it reports a failure", async () => {
      let refused = 3;
      fake.on("emergency_stop", () => (refused-- > 0 ? Promise.reject("request failed: Failed to fetch") : null));
      render(<Bound />);
      await click(1);
      await act(async () => void (await vi.advanceTimersByTimeAsync(200)));
      expect(fake.callsOf("emergency_stop")).toHaveLength(4);
      expect(alert()).toBeNull();
      expect(button().textContent).toBe("■ STOPPED — Resume");
    });

    it("goes when the stop is engaged from elsewhere, or when dismissed", async () => {
      fake.on("emergency_stop", () => Promise.reject("request failed: Failed to fetch"));
      const { rerender } = render(<EstopButton latched={false} sending={() => () => {}} />);
      await click(1);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
      expect(alert()).toMatch(/^The emergency stop failed: request failed: Failed to fetch /);
      rerender(<EstopButton latched sending={() => () => {}} />);
      expect(alert()).toBeNull();
      rerender(<EstopButton latched={false} sending={() => () => {}} />);
      await click(1);
      await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
      fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
      expect(alert()).toBeNull();
      await act(async () => void vi.advanceTimersByTime(STOP_CONFIRM_MS * 2));
      expect(alert()).toBeNull();
    });

    it("a failed resume says so too", async () => {
      fake.on("resume_after_estop", () => Promise.reject("estop: lock poisoned"));
      render(<Bound initial />);
      await click(1);
      expect(alert()).toBe("Resume failed: estop: lock poisoned×");
    });
  });
});

// In the program's own windows the button tells the window where it stands, so that the window takes a
// press there as a stop without waiting for the page (app/desktop/stop_press.h).
describe("EstopButton's place for the window", () => {
  const said: string[] = [];
  let covered = false;
  beforeEach(() => {
    said.length = 0;
    covered = false;
    vi.stubGlobal("webkit", { messageHandlers: { tolvarWindow: { postMessage: (m: string) => said.push(m) } } });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return this.className === "estop" ? new DOMRect(1040, 8, 120.5, 32) : new DOMRect(0, 0, 0, 0);
    });
    document.elementFromPoint = (x: number, y: number) =>
      covered ? document.body : x === 1100.25 && y === 24 ? button() : null;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("names the button that stops, not the one that resumes, once per change, and none once gone", () => {
    const shown = (latched: boolean) => <EstopButton latched={latched} sending={() => () => {}} />;
    const { rerender, unmount } = render(shown(false));
    expect(said).toEqual(["estop-place 1040 8 120.5 32"]);
    rerender(shown(false));
    expect(said).toHaveLength(1);
    rerender(shown(true));
    rerender(shown(false));
    covered = true;
    rerender(shown(false));
    covered = false;
    rerender(shown(false));
    unmount();
    expect(said).toEqual([
      "estop-place 1040 8 120.5 32",
      "estop-place",
      "estop-place 1040 8 120.5 32",
      // Something drawn over it takes the press.
      "estop-place",
      "estop-place 1040 8 120.5 32",
      "estop-place",
    ]);
  });

  it("says nothing in a browser", () => {
    vi.unstubAllGlobals();
    render(<EstopButton latched={false} sending={() => () => {}} />);
    expect(said).toEqual([]);
  });
});
