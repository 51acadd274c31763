import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ApprovalDetailComputer } from "../types";
import { ComputerPreview } from "./ComputerPreview";
import { DiffView } from "./DiffView";

function detail(change: Partial<ApprovalDetailComputer> = {}): ApprovalDetailComputer {
  return {
    kind: "computer",
    action: "left_click",
    params: {},
    image: { mime: "image/png", data_b64: "AAAA", width: 1920, height: 1080 },
    points: [{ x: 100, y: 200, phys_x: 200, phys_y: 400 }],
    monitor: null,
    text: null,
    keys: [],
    notes: [],
    ...change,
  };
}

describe("ComputerPreview", () => {
  it("draws the screenshot with its targets in the screenshot's pixels", () => {
    const { container } = render(<ComputerPreview detail={detail()} />);
    expect(container.querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 1920 1080");
    expect(svg.getAttribute("preserveAspectRatio")).toBe("none");
    expect(svg.getAttribute("aria-hidden")).toBe("true");
    expect(svg.querySelector("circle")?.getAttribute("stroke-width")).toBe("5");
    expect(svg.querySelector("text")?.textContent).toBe("left_click (100, 200)");
    expect(container.querySelector(".points")?.textContent).toBe("screenshot (100, 200) = physical (200, 400)");
  });

  it.each<[string, Partial<ApprovalDetailComputer>, string | null]>([
    [
      "points and a monitor",
      {
        points: [
          { x: 1, y: 2, phys_x: 3, phys_y: 4 },
          { x: 5, y: 6, phys_x: 7, phys_y: 8 },
        ],
        monitor: "DP-1",
      },
      "screenshot (1, 2) = physical (3, 4) → screenshot (5, 6) = physical (7, 8) · DP-1",
    ],
    ["a monitor alone", { points: [], monitor: "HDMI-1" }, "HDMI-1"],
    ["neither", { points: [], monitor: null }, null],
  ])("lists %s", (_name, change, line) => {
    const { container } = render(<ComputerPreview detail={detail(change)} />);
    expect(container.querySelector(".points")?.textContent ?? null).toBe(line);
  });

  it("says so when there is no screenshot, and lists a point outside it without drawing it", () => {
    const { container, getByText } = render(
      <ComputerPreview detail={detail({ image: null, points: [{ x: 5000, y: 1, phys_x: 1, phys_y: 1 }] })} />,
    );
    expect(getByText("No screenshot yet.")).toBeTruthy();
    expect(container.querySelector("svg")).toBeNull();
    expect(container.querySelector(".points")?.textContent).toBe("screenshot (5000, 1) = physical (1, 1)");
  });

  it.each<[string, string, string, boolean]>([
    ["with a line feed", "hello\n", "type: «hello»⏎ presses Enter", true],
    ["without one", "hello", "type: «hello»", false],
  ])("typed text %s", (_name, text, shown, chip) => {
    const { container } = render(<ComputerPreview detail={detail({ action: "type", text })} />);
    expect(container.querySelector(".type-box")?.textContent).toBe(shown);
    expect(container.querySelector(".type-box code")?.textContent).toBe("hello");
    expect(container.querySelector(".chip") !== null).toBe(chip);
  });

  it("shows keys and notes", () => {
    const { container } = render(<ComputerPreview detail={detail({ keys: ["ctrl", "s"], notes: ["n1"] })} />);
    expect([...container.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["ctrl", "s"]);
    expect(container.querySelector(".notes li")?.textContent).toBe("n1");
  });
});

describe("DiffView", () => {
  it("marks added, removed and hunk rows, file headers included, and keeps empty rows", () => {
    const { container } = render(<DiffView diff={"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n\n same"} />);
    const rows = [...container.querySelectorAll(".diff > div")].map((row) => [row.className, row.textContent]);
    expect(rows).toEqual([
      ["del", "--- a/x"],
      ["add", "+++ b/x"],
      ["hunk", "@@ -1 +1 @@"],
      ["del", "-old"],
      ["add", "+new"],
      ["", " "],
      ["", " same"],
    ]);
  });
});
