// The command of a shell approval, shown so that no part of it hides: the dialog says how many lines
// it has and how many of them only look blank (made of invisible characters), runs of blank lines and
// the middle of very long lines (long as shown, with their escapes) and commands are folded into
// marked rows, and the first and the last lines always stay in view. Folding never drops a character
// unannounced: every fold says how much it holds, and "Show the whole command" unfolds all.
import { useState } from "react";
import { blankLookingChars, escapeHidden, isHiddenChar, Visible } from "../visibleText";

export type CommandRow =
  | { kind: "line"; number: number; text: string }
  // A long line with its middle folded.
  | { kind: "long"; number: number; head: string; tail: string; hidden: number }
  // Two or more blank lines in a row; `invisible` lists the escapes of the characters that lines among
  // them are made of while they look blank (absent when they are spaces and tabs alone).
  | { kind: "blank"; first: number; count: number; invisible?: string[] }
  // Lines folded between the first and the last rows of a long command.
  | { kind: "cut"; count: number };

// Limits of the folded view, chosen so that it fits a phone-sized dialog.
// Line lengths count columns as shown: an escaped character as wide as its escape.
export const FOLDING = {
  longLineChars: 240,
  keptChars: 100,
  maxRows: 13,
  headRows: 5,
  tailRows: 7,
};

const isBlank = (line: string) => /^[ \t]*$/.test(line) || blankLookingChars(line).length > 0;

// How many lines of the command look blank while they hold invisible characters.
export function blankLookingLines(command: string): number {
  return commandLines(command).filter((line) => blankLookingChars(line).length > 0).length;
}

function blankRow(lines: string[], first: number): CommandRow {
  const invisible: string[] = [];
  for (const line of lines) {
    for (const char of blankLookingChars(line)) {
      const escaped = escapeHidden(char);
      if (!invisible.includes(escaped)) invisible.push(escaped);
    }
  }
  return invisible.length > 0
    ? { kind: "blank", first, count: lines.length, invisible }
    : { kind: "blank", first, count: lines.length };
}

// How wide a character shows in the box: an escaped one as wide as its escape.
function shownWidth(char: string): number {
  return char !== "\t" && isHiddenChar(char) ? escapeHidden(char).length : 1;
}

// How many characters from the start of `chars` fill `width` columns as shown.
function fitting(chars: readonly string[], width: number): number {
  let used = 0;
  let count = 0;
  while (count < chars.length && used + shownWidth(chars[count]) <= width) used += shownWidth(chars[count++]);
  return count;
}

// A line too long to show whole, measured as it shows (escapes included), keeps its start and its end.
function lineRow(text: string, number: number): CommandRow {
  const chars = Array.from(text);
  const width = chars.reduce((sum, char) => sum + shownWidth(char), 0);
  if (width <= FOLDING.longLineChars) return { kind: "line", number, text };
  const head = fitting(chars, FOLDING.keptChars);
  const tail = fitting([...chars].reverse(), FOLDING.keptChars);
  return {
    kind: "long",
    number,
    head: chars.slice(0, head).join(""),
    tail: chars.slice(chars.length - tail).join(""),
    hidden: chars.length - head - tail,
  };
}

// How many of the command's lines a row stands for.
function linesOf(row: CommandRow): number {
  if (row.kind === "blank" || row.kind === "cut") return row.count;
  return 1;
}

export function commandLines(command: string): string[] {
  return command.split("\n");
}

// The rows of the command box: every line as it is when unfolded, else the folded view.
export function commandRows(command: string, unfolded: boolean): CommandRow[] {
  const lines = commandLines(command);
  if (unfolded) return lines.map((text, i) => ({ kind: "line", number: i + 1, text }));
  const rows: CommandRow[] = [];
  for (let i = 0; i < lines.length;) {
    let end = i;
    while (end < lines.length && isBlank(lines[end])) end++;
    if (end - i >= 2) {
      rows.push(blankRow(lines.slice(i, end), i + 1));
      i = end;
    } else {
      rows.push(lineRow(lines[i], i + 1));
      i++;
    }
  }
  if (rows.length <= FOLDING.maxRows) return rows;
  const head = rows.slice(0, FOLDING.headRows);
  const tail = rows.slice(rows.length - FOLDING.tailRows);
  const cut = rows.slice(FOLDING.headRows, rows.length - FOLDING.tailRows);
  return [...head, { kind: "cut", count: cut.reduce((sum, row) => sum + linesOf(row), 0) }, ...tail];
}

const plural = (count: number, word: string) => `${count} ${word}${count === 1 ? "" : "s"}`;

function RowView({ row, numbered }: { row: CommandRow; numbered: boolean }) {
  const gutter = (text: string) => (numbered ? <span className="ln">{text}</span> : null);
  switch (row.kind) {
    case "line":
      return (
        <div className="cmd-row">
          {gutter(String(row.number))}
          <span className="cmd-text">
            <Visible text={row.text} keep={"\t"} />
          </span>
        </div>
      );
    case "long":
      return (
        <div className="cmd-row">
          {gutter(String(row.number))}
          <span className="cmd-text">
            <Visible text={row.head} keep={"\t"} />
            <span className="fold">{` ⋯ ${plural(row.hidden, "more character")} ⋯ `}</span>
            <Visible text={row.tail} keep={"\t"} />
          </span>
        </div>
      );
    case "blank":
      return (
        <div className="cmd-row">
          {gutter(`${row.first}–${row.first + row.count - 1}`)}
          {row.invisible ? (
            <span className="fold">
              {`⋯ ${plural(row.count, "line")} that look blank, with invisible characters `}
              {row.invisible.map((escape) => (
                <span key={escape} className="ctl" title="hidden character, shown escaped">
                  {escape}
                </span>
              ))}
              {" ⋯"}
            </span>
          ) : (
            <span className="fold">{`⋯ ${plural(row.count, "blank line")} ⋯`}</span>
          )}
        </div>
      );
    case "cut":
      return (
        <div className="cmd-row">
          {gutter("")}
          <span className="fold">{`⋯ ${plural(row.count, "more line")} ⋯`}</span>
        </div>
      );
  }
}

export function CommandBox({ command }: { command: string }) {
  const [unfolded, setUnfolded] = useState(false);
  const lineCount = commandLines(command).length;
  const blankLooking = blankLookingLines(command);
  const rows = commandRows(command, unfolded);
  const folded = rows.some((row) => row.kind !== "line");
  return (
    <>
      {lineCount > 1 && (
        <p className="command-lines">
          This command has {lineCount} lines.
          {blankLooking > 0 &&
            (blankLooking === 1
              ? " 1 of them looks blank but holds invisible characters."
              : ` ${blankLooking} of them look blank but hold invisible characters.`)}
        </p>
      )}
      <pre className="boxed command">
        {rows.map((row, i) => (
          <RowView key={i} row={row} numbered={lineCount > 1} />
        ))}
      </pre>
      {folded && (
        <button type="button" className="small unfold" onClick={() => setUnfolded(true)}>
          Show the whole command
        </button>
      )}
    </>
  );
}
