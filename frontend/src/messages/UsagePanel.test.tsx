import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { scopeUsage, usageSummary } from "../testing/fixtures";
import { BudgetBar, UsagePanel, UsageRow } from "./UsagePanel";

describe("UsagePanel", () => {
  it("says so when there is no usage yet", () => {
    render(<UsagePanel usage={null} priceTableAsOf="2026-01-01" />);
    expect(screen.getByText("No usage yet.")).toBeTruthy();
  });

  it.each<[string, Parameters<typeof usageSummary>[0], string[]]>([
    ["a session without a run", {}, ["Session", "Today", "Month"]],
    [
      "after a run",
      { message: scopeUsage(0.001), run: scopeUsage(0.002) },
      ["Message", "Run", "Session", "Today", "Month"],
    ],
  ])("shows the scopes of %s", (_name, change, labels) => {
    const { container } = render(<UsagePanel usage={usageSummary(change)} priceTableAsOf="" />);
    expect([...container.querySelectorAll(".usage-row > b")].map((b) => b.textContent)).toEqual(labels);
    expect(container.textContent).not.toContain("Estimated prices");
  });

  it("notes the price table's date", () => {
    render(<UsagePanel usage={usageSummary()} priceTableAsOf="2026-03-01" />);
    expect(screen.getByText("Estimated prices as of 2026-03-01 (dotted = estimated).")).toBeTruthy();
  });
});

describe("UsageRow", () => {
  it("shows tokens, cost, limit, unknown prices and estimates", () => {
    const scope = scopeUsage(0.5, 2, 1.6);
    scope.totals = {
      ...scope.totals,
      cached_input_tokens: 500,
      cache_write_tokens: 100,
      unknown_cost_calls: 1,
      has_estimates: true,
      reasoning_tokens: 7,
    };
    const { container } = render(<UsageRow label="Run" scope={scope} />);
    const tokens = container.querySelector(".tokens")!;
    expect(tokens.textContent).toBe("in 1.6k (500 cached) · out 200");
    expect(tokens.getAttribute("title")).toBe("2 call(s), 7 reasoning tokens");
    const cost = container.querySelector(".cost")!;
    expect(cost.textContent).toBe("$0.500 / $2.00 +?");
    expect(cost.className).toBe("cost estimated");
    expect(cost.getAttribute("title")).toBe("includes computed or estimated costs");
    expect(container.querySelector(".unknown-cost")?.getAttribute("title")).toBe("price unknown for some calls");
  });

  it("without a budget shows no limit and a faded bar", () => {
    const { container } = render(<UsageRow label="Today" scope={scopeUsage(0.5)} />);
    expect(container.querySelector(".cost")?.textContent).toBe("$0.500");
    expect(container.querySelector(".cost")?.getAttribute("title")).toBe("provider-reported");
    const bar = container.querySelector(".budget-bar")!;
    expect([bar.className, bar.getAttribute("title")]).toEqual(["budget-bar none", "no budget set"]);
  });
});

describe("BudgetBar", () => {
  it.each<[number, number | null, string, string, string]>([
    [0.5, 1.6, "budget-bar level-ok", "25%", "$0.500 of $2.00 (soft $1.60)"],
    [1.6, 1.6, "budget-bar level-soft", "80%", "$1.60 of $2.00 (soft $1.60)"],
    [2, 1.6, "budget-bar level-hard", "100%", "$2.00 of $2.00 (soft $1.60)"],
    [3, null, "budget-bar level-hard", "100%", "$3.00 of $2.00 (soft $–)"],
  ])("at %s USD against 2 USD (soft %s)", (cost, soft, className, width, title) => {
    const { container } = render(<BudgetBar scope={scopeUsage(cost, 2, soft)} />);
    const bar = container.querySelector(".budget-bar") as HTMLElement;
    expect(bar.className).toBe(className);
    expect(bar.getAttribute("title")).toBe(title);
    expect(bar.getAttribute("aria-valuenow")).toBe(String(cost));
    expect((bar.querySelector(".fill") as HTMLElement).style.width).toBe(width);
  });
});
