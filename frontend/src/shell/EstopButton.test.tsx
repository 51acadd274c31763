import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import { EstopButton } from "./EstopButton";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

function Bound({ initial = false }: { initial?: boolean }) {
  const [latched, setLatched] = useState(initial);
  return <EstopButton latched={latched} onChange={setLatched} />;
}

const button = () => screen.getByRole("button");
// A click of a multi-click series: the browser counts them in `detail`.
const click = (detail: number) => act(async () => void fireEvent.click(button(), { detail }));

describe("EstopButton", () => {
  it.each<[boolean, string, string, string]>([
    [false, "estop", "■ E-STOP", "Emergency stop: cancel everything now"],
    [true, "estop latched", "■ STOPPED — Resume", "Emergency stop is active. Click to resume."],
  ])("latched %s shows its state", (latched, className, text, title) => {
    render(<EstopButton latched={latched} onChange={() => {}} />);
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

  it("ignores clicks while its command is under way", async () => {
    let finish: () => void = () => {};
    fake.on("emergency_stop", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    render(<Bound />);
    await click(1);
    await click(1);
    await act(async () => finish());
    expect(fake.calls.map((c) => c.command)).toEqual(["emergency_stop"]);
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
});
