import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { blankLookingChars, SummaryText, Visible, visiblePieces } from "./visibleText";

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
    ["the braille blank", "ls\u2800-la", "", "ls[\\u2800]-la"],
    ["the Hangul fillers", "\u115F\u1160\u3164\uFFA0x", "", "[\\u115F][\\u1160][\\u3164][\\uFFA0]x"],
    [
      "spaces that are not the plain space",
      "a\u00A0b\u2003c\u3000d\u202Fe\u1680f",
      "",
      "a[\\u00A0]b[\\u2003]c[\\u3000]d[\\u202F]e[\\u1680]f",
    ],
    ["variation selectors and the grapheme joiner", "a\uFE0F\u034Fb\u{E0100}", "", "a[\\uFE0F][\\u034F]b[\\u{E0100}]"],
    ["the plain space, kept", "a b  c", "", "a b  c"],
    ["the object replacement character", "a\uFFFCb", "", "a[\\uFFFC]b"],
    ["unassigned code points and noncharacters", "a\uFB37\u{E1000}\uFFFF", "", "a[\\uFB37][\\u{E1000}][\\uFFFF]"],
    ["private-use characters", "a\uE000\u{F0000}", "", "a[\\uE000][\\u{F0000}]"],
    ["a lone surrogate", "a\uD800b", "", "a[\\uD800]b"],
    ["the replacement character, which shows", "a\uFFFDb", "", "a\uFFFDb"],
  ])("marks %s", (_name, text, keep, shown) => {
    const pieces = visiblePieces(text, keep);
    expect(pieces.map((p) => (p.escaped ? `[${p.text}]` : p.text)).join("")).toBe(shown);
  });
});

describe("blankLookingChars", () => {
  it.each<[string, string, string[]]>([
    ["braille blanks", "\u2800\u2800 \u2800", ["\u2800"]],
    ["object replacement characters", "\uFFFC\uFFFC", ["\uFFFC"]],
    ["Hangul fillers and a tab", "\u3164\t\uFFA0\u3164", ["\u3164", "\uFFA0"]],
    ["a visible character among them", "\u2800x", []],
    ["spaces and tabs alone", " \t ", []],
    ["empty", "", []],
    ["a carriage return, shown for what it is", "\u2800\r", []],
  ])("%s", (_name, line, chars) => {
    expect(blankLookingChars(line)).toEqual(chars);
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
