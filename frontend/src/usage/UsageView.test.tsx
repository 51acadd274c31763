import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import type { DailyCost } from "../types";
import { UsageView } from "./UsageView";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => fake.reset());

async function shown(reply: DailyCost[] | (() => Promise<never>)) {
  fake.on("daily_costs", typeof reply === "function" ? reply : () => reply);
  render(<UsageView />);
  await act(async () => {});
}

const heading = () => screen.getByRole("heading", { level: 2 }).textContent;
const fills = () => [...document.querySelectorAll<HTMLElement>(".bars .bar .bar-fill")].map((f) => f.style.height);
const titles = () => [...document.querySelectorAll(".bars .bar")].map((bar) => bar.getAttribute("title"));
const tableRows = () =>
  [...document.querySelectorAll("tbody tr")].map((row) => [...row.querySelectorAll("td")].map((td) => td.textContent));

const day = (d: string, cost: number, calls = 3): DailyCost => ({ day: d, cost_usd: cost, calls });

describe("UsageView", () => {
  it("asks for 30 days once", async () => {
    await shown([]);
    expect(fake.callsOf("daily_costs")).toEqual([{ days: 30 }]);
  });

  it.each<[string, DailyCost[] | (() => Promise<never>), string | null]>([
    ["an empty reply", [], null],
    [
      "a failed command",
      () => Promise.reject("sqlite: disk I/O error"),
      "The usage could not be read: sqlite: disk I/O error",
    ],
  ])("shows $0 and no bars for %s, and says why", async (_name, reply, error) => {
    await shown(reply);
    expect(heading()).toBe("Last 30 days · $0");
    expect(screen.queryByText("No usage yet.") !== null).toBe(error === null);
    expect(fills()).toEqual([]);
    expect(tableRows()).toEqual([]);
    expect(document.querySelector("table")?.hidden).toBe(true);
    expect(screen.getByRole("img", { name: "Daily spend, last 30 days" })).toBeTruthy();
    expect(document.querySelector(".banner.danger")?.textContent ?? null).toBe(error);
  });

  it("scales the bars to the most expensive day and totals the rows", async () => {
    await shown([day("2026-12-01", 0.5), day("2026-12-02", 1), day("2026-12-03", 2)]);
    expect(heading()).toBe("Last 30 days · $3.50");
    expect(fills()).toEqual(["25%", "50%", "100%"]);
    expect(screen.queryByText("No usage yet.")).toBeNull();
  });

  it("draws days that cost nothing as flat bars, without dividing by zero", async () => {
    await shown([day("2026-12-01", 0, 4), day("2026-12-02", 0, 1)]);
    expect(fills()).toEqual(["0%", "0%"]);
    expect(tableRows()[0]).toEqual(["2026-12-02", "1", "$0"]);
  });

  it("lists the newest day first in the table and last in the chart, with titles that keep the plural", async () => {
    await shown([day("2026-11-20", 0.004, 2), day("2026-11-21", 0.25, 1), day("2026-12-14", 12, 40)]);
    expect(titles()).toEqual([
      "2026-11-20: $0.0040 (2 calls)",
      "2026-11-21: $0.250 (1 calls)",
      "2026-12-14: $12.00 (40 calls)",
    ]);
    expect(tableRows()).toEqual([
      ["2026-12-14", "40", "$12.00"],
      ["2026-11-21", "1", "$0.250"],
      ["2026-11-20", "2", "$0.0040"],
    ]);
    expect([...document.querySelectorAll("thead th")].map((th) => th.textContent)).toEqual([
      "Day (UTC)",
      "Calls",
      "Cost",
    ]);
  });
});
