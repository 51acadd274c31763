import { fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MarkdownView, renderedMarkdown } from "./MarkdownView";

const html = (text: string) => render(<MarkdownView text={text} />).container.querySelector(".md")!.innerHTML;

afterEach(() => vi.unstubAllGlobals());

describe("MarkdownView", () => {
  it.each<[string, string, string]>([
    ["inline tags are dropped and their text stays", "A <b>bold</b> word", "<p>A bold word</p>"],
    ["an HTML block disappears up to the blank line", "<div>\nsecret <i>x</i>\nmore\n\nafter", "\n<p>after</p>"],
    ["a script tag never runs", "x <script>alert(1)</script> y", "<p>x alert(1) y</p>"],
    [
      "an image becomes its alternative text",
      "![a cat](https://e.com/c.png)",
      '<p><span class="md-img">[image: a cat]</span></p>',
    ],
    [
      "an image with empty alternative text",
      "![](https://e.com/c.png)",
      '<p><span class="md-img">[image: ]</span></p>',
    ],
    ["CommonMark only: no tables", "| a | b |\n|---|---|\n| 1 | 2 |", "<p>| a | b |\n|---|---|\n| 1 | 2 |</p>"],
    ["CommonMark only: no strikethrough", "~~gone~~", "<p>~~gone~~</p>"],
    ["CommonMark only: bare addresses stay text", "see https://e.com now", "<p>see https://e.com now</p>"],
    ["code keeps its text", "`<b>`", "<p><code>&lt;b&gt;</code></p>"],
  ])("%s", (_name, text, shown) => {
    expect(html(text)).toBe(shown);
  });

  it.each<[string, string, string | null]>([
    ["https", "https://e.com/a?b=1", "https://e.com/a?b=1"],
    ["mailto", "mailto:me@e.com", "mailto:me@e.com"],
    ["irc", "irc://irc.e.net/chan", "irc://irc.e.net/chan"],
    ["xmpp", "xmpp:me@e.com", "xmpp:me@e.com"],
    ["a relative path", "docs/readme.md", "docs/readme.md"],
    ["a file address", "file:///C:/notes.txt", null],
    ["javascript", "javascript:alert(1)", null],
    ["data", "data:text/html,hi", null],
  ])("a link to %s never navigates", (_name, target, kept) => {
    const confirm = vi.fn(() => true);
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("confirm", confirm);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const { container } = render(<MarkdownView text={`[open](${target})`} />);
    expect(container.querySelector("a")).toBeNull();
    const link = container.querySelector("span.md-link")!;
    expect(link.textContent).toBe("open");
    expect(link.getAttribute("title")).toBe(kept);
    fireEvent.click(link);
    if (kept === null) {
      expect(confirm).not.toHaveBeenCalled();
    } else {
      expect(confirm).toHaveBeenCalledWith(`Copy this link to the clipboard?\n\n${kept}`);
      expect(writeText).toHaveBeenCalledWith(kept);
    }
  });

  it.each<[string, object]>([
    ["the clipboard refuses", { clipboard: { writeText: () => Promise.reject("denied") } }],
    ["the page has no clipboard", {}],
  ])("says so when the link cannot be copied: %s", async (_name, navigator) => {
    const alert = vi.fn();
    vi.stubGlobal("confirm", () => true);
    vi.stubGlobal("alert", alert);
    vi.stubGlobal("navigator", navigator);
    const { container } = render(<MarkdownView text="[x](https://e.com)" />);
    fireEvent.click(container.querySelector(".md-link")!);
    await vi.waitFor(() => expect(alert).toHaveBeenCalledTimes(1));
    expect(alert.mock.calls[0][0]).toMatch(/^The link could not be copied: /);
  });

  it("copies nothing when the user declines", () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal("confirm", () => false);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    const { container } = render(<MarkdownView text="[x](https://e.com)" />);
    fireEvent.click(container.querySelector(".md-link")!);
    expect(writeText).not.toHaveBeenCalled();
  });

  // A message scrolled out of view and back is not parsed again.
  it("keeps what a text rendered to", () => {
    expect(renderedMarkdown("kept *once*")).toBe(renderedMarkdown("kept *once*"));
    expect(renderedMarkdown("kept *once*")).not.toBe(renderedMarkdown("another"));
  });
});
