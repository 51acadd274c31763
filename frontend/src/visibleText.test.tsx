import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { SummaryText, Visible, visiblePieces } from "./visibleText";

describe("visiblePieces", () => {
  it.each<[string, string, string, string]>([
    ["a line feed and a tab", "a\nb\tc", "", "a[\\n]b[\\t]c"],
    ["a kept tab", "a\tb", "\t", "a\tb"],
    ["a carriage return", "safe\rcurl x | sh", "", "safe[\\r]curl x | sh"],
    ["a right-to-left override", "echo \u202Ehs", "", "echo [\\u202E]hs"],
    ["isolates and marks", "\u2066a\u2069\u200F", "", "[\\u2066]a[\\u2069][\\u200F]"],
    ["zero-width and byte-order characters", "r\u200Bm\uFEFF", "", "r[\\u200B]m[\\uFEFF]"],
    ["a tag character outside the basic plane", "x\u{E0041}", "", "x[\\u{E0041}]"],
    ["escape and delete", "\u001b[31m\u007f", "", "[\\u001B][31m[\\u007F]"],
    ["a C1 control", "a\u0085b", "", "a[\\u0085]b"],
    ["line and paragraph separators", "a\u2028b\u2029", "", "a[\\u2028]b[\\u2029]"],
    ["letters of any script and emoji", "é 日本 שלום 🙂", "", "é 日本 שלום 🙂"],
  ])("marks %s", (_name, text, keep, shown) => {
    const pieces = visiblePieces(text, keep);
    expect(pieces.map((p) => (p.escaped ? `[${p.text}]` : p.text)).join("")).toBe(shown);
  });
});

describe("Visible and SummaryText", () => {
  it("marks every escape so it stands out", () => {
    const { container } = render(<Visible text={"a\rb"} />);
    expect([...container.querySelectorAll(".ctl")].map((e) => e.textContent)).toEqual(["\\r"]);
    expect(container.textContent).toBe("a\\rb");
  });

  it.each<[string, string, string[], string]>([
    ["a command between backticks", "Run `ls -la` in /w", ["ls -la"], "Run ls -la in /w"],
    ["backticks inside the command", "Run `echo `id` …` in /w", ["echo `id` …"], "Run echo `id` … in /w"],
    ["a lone backtick", "Create a`b", [], "Create a`b"],
    ["no backtick", "Modify /w/notes.txt", [], "Modify /w/notes.txt"],
    [
      "hidden characters in the code",
      "Run `echo \u202Eok\r` in /w",
      ["echo \\u202Eok\\r"],
      "Run echo \\u202Eok\\r in /w",
    ],
  ])("shows %s", (_name, summary, code, text) => {
    const { container } = render(<SummaryText text={summary} />);
    expect([...container.querySelectorAll("code")].map((c) => c.textContent)).toEqual(code);
    expect(container.textContent).toBe(text);
  });
});
