// What the approval dialog and the action log show of a model's text must be what runs: characters
// that change how a text looks without showing themselves (control characters such as a carriage
// return, bidirectional overrides and isolates, zero-width and other format characters, line and
// paragraph separators), characters that look like nothing or like a plain space while they are
// not one (Hangul fillers, the braille blank, no-break and other wide or narrow spaces, variation
// selectors and the other default-ignorable code points, the object replacement character, which the
// browser draws as nothing) and characters whose look only a font decides (unassigned and
// private-use code points, and halves of a surrogate pair standing alone; some fonts draw an
// unassigned one as nothing) are shown as escapes, marked so that they stand out. Lines of such
// characters alone would otherwise pass for empty ones and push what follows out of view. The glyph
// probe (scripts/glyph-probe.mjs) draws every code point of planes 0 to 3 and 14 in the dialog's font
// and checks that each one drawn as nothing is escaped here.

// Control (Cc), format (Cf), unassigned (Cn), private-use (Co) and lone surrogate (Cs) code points,
// and the line and paragraph separators.
const HIDDEN = /[\p{Cc}\p{Cf}\p{Cn}\p{Co}\p{Cs}\u2028\u2029]/u;
// Characters drawn as a blank or as nothing: every white space but the plain space, the default-
// ignorable code points (among them the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0), the
// braille blank U+2800 and the object replacement character U+FFFC.
const BLANK_LOOKING = /[\p{White_Space}\p{Default_Ignorable_Code_Point}\u2800\uFFFC]/u;

// Whether `char` (one code point) is shown as an escape.
export function isHiddenChar(char: string): boolean {
  return char !== " " && (HIDDEN.test(char) || BLANK_LOOKING.test(char));
}

// The characters of `line` that make it look blank while it is not: none when the line shows some
// visible character, holds a control character (shown for what it is) or is made of spaces and tabs
// alone. Each character once, in the order of first appearance.
export function blankLookingChars(line: string): string[] {
  const found: string[] = [];
  for (const char of line) {
    if (char === " " || char === "\t") continue;
    if (!BLANK_LOOKING.test(char) || /\p{Cc}/u.test(char)) return [];
    if (!found.includes(char)) found.push(char);
  }
  return found;
}

const NAMED: Readonly<Record<string, string>> = { "\n": "\\n", "\r": "\\r", "\t": "\\t" };

// The escape shown for one hidden character: \n, \r and \t by name, others by code point.
export function escapeHidden(char: string): string {
  const named = NAMED[char];
  if (named) return named;
  const code = char.codePointAt(0) ?? 0;
  const hex = code.toString(16).toUpperCase();
  return code <= 0xffff ? `\\u${hex.padStart(4, "0")}` : `\\u{${hex}}`;
}

export interface TextPiece {
  text: string;
  // True for the escape of one hidden character.
  escaped: boolean;
}

// Splits a text into runs of plain characters and escaped hidden ones. The characters of `keep` (for
// instance a tab in a command box, where it is plain white space) are left as they are.
export function visiblePieces(text: string, keep = ""): TextPiece[] {
  const pieces: TextPiece[] = [];
  let plain = "";
  for (const char of text) {
    if (!isHiddenChar(char) || keep.includes(char)) {
      plain += char;
      continue;
    }
    if (plain !== "") pieces.push({ text: plain, escaped: false });
    plain = "";
    pieces.push({ text: escapeHidden(char), escaped: true });
  }
  if (plain !== "") pieces.push({ text: plain, escaped: false });
  return pieces;
}

export function Visible({ text, keep = "" }: { text: string; keep?: string }) {
  return (
    <>
      {visiblePieces(text, keep).map((piece, i) =>
        piece.escaped ? (
          <span key={i} className="ctl" title="hidden character, shown escaped">
            {piece.text}
          </span>
        ) : (
          piece.text
        ),
      )}
    </>
  );
}

// A summary as the core writes it, with the command or path between backticks ("Run `ls -la` in …"):
// the text between the first and the last backtick is shown as code, everything else as text.
export function SummaryText({ text }: { text: string }) {
  const open = text.indexOf("`");
  const close = text.lastIndexOf("`");
  if (open < 0 || close <= open) return <Visible text={text} />;
  return (
    <>
      <Visible text={text.slice(0, open)} />
      <code>
        <Visible text={text.slice(open + 1, close)} />
      </code>
      <Visible text={text.slice(close + 1)} />
    </>
  );
}
