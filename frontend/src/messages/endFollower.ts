// Whether the message list follows its end: while the reader is there, new messages and a streamed
// answer keep the newest content in view; once the reader moves up, the list leaves them where they are.
//
// Only the reader's hand stops the following, and it stops it at once: a wheel turned up, a key that
// scrolls up, a press on the scroll bar. The browser animates such a move over several frames, and the
// first of them still leaves the box within a few pixels of its end, so the box's place says nothing of
// what the reader wants. Nor does the box moving up without the reader's hand (the browser pulls it back
// when the content is shorter for a moment) stop the following. The following starts again only when
// the box comes down to its end, or when the reader asks for the newest messages.

// How the reader moved up: a step (a wheel notch, an arrow or page key), to the top (Home), or with the
// scroll bar (its thumb or track).
export type UpMove = "step" | "home" | "bar";

export class EndFollower {
  private follows = true;
  private held = false;
  private lastTop = 0;
  private lastUp: UpMove | null = null;

  get following(): boolean {
    return this.follows;
  }

  // The reader's hand moved the box up.
  movedUp(how: UpMove): void {
    this.follows = false;
    this.lastUp = how;
  }

  // A press on the box (its content or its scroll bar), held until released.
  pressed(): void {
    this.held = true;
  }
  released(): void {
    this.held = false;
  }
  get pressing(): boolean {
    return this.held;
  }

  // Whether the box must not be moved under the reader: while a press is held (the browser drags the
  // scroll bar's thumb by the pointer's moves), and while the reader goes to the top with Home (the box
  // moved on the way would not end at the top).
  get keepsBox(): boolean {
    return this.held || (!this.follows && this.lastUp === "home");
  }

  // The box is scrolled to `top`, and whether that shows its end. A press dragged up (a selection carried
  // past the top) is the reader's move; coming down to the end starts the following again.
  scrolled(top: number, atEnd: boolean): void {
    if (this.held && this.follows && top < this.lastTop - 0.5) this.movedUp("step");
    else if (!this.follows && atEnd && top > this.lastTop + 0.5) this.follows = true;
    this.lastTop = top;
  }

  // The list moves the box itself (to its end, or with the rows it drew): the scroll event of that
  // move comes later, maybe after the reader's hand, and must not read as the box coming down.
  moved(box: HTMLElement, top: number): void {
    box.scrollTop = top;
    this.lastTop = box.scrollTop;
  }

  // The reader asked for the newest messages, or there is nothing to scroll.
  backToEnd(): void {
    this.follows = true;
  }

  // The reader went to the top with Home or the scroll bar and the box is there: the top of what is held
  // stays in view as older messages come in front of it.
  atTop(top: number): boolean {
    return !this.follows && top <= 0.5 && (this.lastUp === "home" || this.lastUp === "bar");
  }
}

// The keys that scroll a box up, and how.
export function upKey(event: KeyboardEvent): UpMove | null {
  if (event.key === "Home") return "home";
  if (event.key === "ArrowUp" || event.key === "PageUp") return "step";
  if (event.key === " " && event.shiftKey) return "step";
  return null;
}
