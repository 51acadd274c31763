// Whether the message list follows its end: while the reader is at the chat's end, new messages and a
// streamed answer keep the newest content in view; once the reader moves up, the list leaves them where
// they are.
//
// Only the reader's hand stops the following, and it stops it at once: a wheel turned up, a key that
// scrolls up, a press on the scroll bar. The browser animates such a move over several frames, and the
// first of them still leaves the box within a few pixels of its end, so the box's place says nothing of
// what the reader wants. Nor does the box moving up without the reader's hand (the browser pulls it back
// when the content is shorter for a moment) stop the following. The following starts again only when
// the box comes down to the chat's end, or when the reader asks for the newest messages. The end of the
// messages the page holds is not the chat's end: a reader who comes down to it reads on as newer
// messages come below, where they are.

// How the reader's hand last moved the list: a step (a wheel notch, an arrow, page or space key), to the
// top (Home) or the end (End), or with the scroll bar (its thumb or track).
export type HandMove = "step" | "home" | "end" | "bar";
export type UpMove = Exclude<HandMove, "end">;
export type DownMove = Extract<HandMove, "step" | "end">;

export class EndFollower {
  private follows = true;
  private held = false;
  private lastTop = 0;
  // Whether the box showed the end of what it holds when it was last scrolled.
  private lastAtEnd = false;
  private lastMove: HandMove | null = null;
  // Which way the reader's hand last moved the list: none after a press (the scroll bar's thumb goes
  // either way).
  private way: "up" | "down" | null = null;

  get following(): boolean {
    return this.follows;
  }

  // The reader's hand moved the box up.
  movedUp(how: UpMove): void {
    this.follows = false;
    this.lastMove = how;
    this.way = "up";
  }

  // The reader's hand moved the box down: the following is left as it is (the box coming down to the
  // chat's end starts it), and an earlier Home no longer holds the top.
  movedDown(how: DownMove): void {
    this.lastMove = how;
    this.way = "down";
  }

  get heading(): "up" | "down" | null {
    return this.way;
  }

  // A press on the box (its content or its scroll bar), held until released.
  pressed(): void {
    this.held = true;
    this.way = null;
  }
  released(): void {
    this.held = false;
  }
  get pressing(): boolean {
    return this.held;
  }

  // Whether the box must not be moved under the reader: while a press is held (the browser drags the
  // scroll bar's thumb by the pointer's moves), while the reader goes to the top with Home (the box
  // moved on the way would not end at the top), and while the reader goes down: rows that came in front
  // with no room above them lie behind the reader, and a browser that animates the reader's move on
  // another thread (Chromium) may take a box moved meanwhile back up, against the reader's hand.
  get keepsBox(): boolean {
    return this.held || (!this.follows && (this.lastMove === "home" || this.way === "down"));
  }

  // The box is scrolled to `top`; `boxAtEnd` says whether that shows the end of what it holds, and
  // `chatEnd` whether what it holds ends with the chat's last message. A press dragged up (a selection
  // carried past the top) is the reader's move; coming down to the chat's end starts the following again.
  scrolled(top: number, boxAtEnd: boolean, chatEnd: boolean): void {
    if (this.held && this.follows && top < this.lastTop - 0.5) this.movedUp("step");
    else if (!this.follows && boxAtEnd && chatEnd && top > this.lastTop + 0.5) this.follows = true;
    this.lastTop = top;
    this.lastAtEnd = boxAtEnd;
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
    return !this.follows && top <= 0.5 && (this.lastMove === "home" || this.lastMove === "bar");
  }

  // The same at the bottom, with End or the scroll bar: the end of what is held stays in view as newer
  // messages come after it, so that End goes on down to the chat's end. Other ways down read on from
  // where they are. The box is at the bottom as the reader last scrolled it: messages that came after
  // it since do not move the reader away.
  get atBottom(): boolean {
    return !this.follows && this.lastAtEnd && (this.lastMove === "end" || this.lastMove === "bar");
  }
}

// The keys that scroll a box, which way, and how.
export function scrollKey(event: KeyboardEvent): { up: UpMove } | { down: DownMove } | null {
  switch (event.key) {
    case "Home":
      return { up: "home" };
    case "End":
      return { down: "end" };
    case "ArrowUp":
    case "PageUp":
      return { up: "step" };
    case "ArrowDown":
    case "PageDown":
      return { down: "step" };
    case " ":
      return event.shiftKey ? { up: "step" } : { down: "step" };
    default:
      return null;
  }
}
