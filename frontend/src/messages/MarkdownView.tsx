import type { ReactElement, ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";

// Links never navigate from inside the window: the target can only be copied, after asking.
function LinkSpan({ href, children }: { href?: string; children?: ReactNode }) {
  const target = href ?? "";
  return (
    <span
      className="md-link"
      title={target || undefined}
      onClick={() => {
        if (!target) return;
        if (!window.confirm(`Copy this link to the clipboard?\n\n${target}`)) return;
        const copied = navigator.clipboard?.writeText(target) ?? Promise.reject("this page has no clipboard access");
        copied.catch((error: unknown) => window.alert(`The link could not be copied: ${String(error)}`));
      }}
    >
      {children}
    </span>
  );
}

// Images are never loaded: a model could point them at any address and learn that the page was read.
function ImageSpan({ alt }: { alt?: string }) {
  return <span className="md-img">[image: {alt ?? "remote image not loaded"}]</span>;
}

const components: Components = {
  a: ({ href, children }) => <LinkSpan href={href}>{children}</LinkSpan>,
  img: ({ alt }) => <ImageSpan alt={alt} />,
};
const rehypePlugins = [rehypeSanitize];

// CommonMark only (no extensions); HTML in the text is skipped, and what remains passes the sanitiser's
// allow-list, which also keeps link targets to http, https, mailto, irc, ircs and xmpp. The elements
// are computed here rather than by the component (which has no state of its own and does the same), so
// that they can be kept.
function rendered(text: string): ReactElement {
  return Markdown({ children: text, skipHtml: true, rehypePlugins, components });
}

// The elements of texts rendered lately, the most recently used last. A long chat is drawn a screen at
// a time, and a message that scrolls out of view and back is not parsed again. Bounded by the length of
// the texts, so that a few long answers cannot hold the page's memory.
const KEPT_CHARS = 8 << 20;
const kept = new Map<string, ReactElement>();
let keptChars = 0;

export function renderedMarkdown(text: string): ReactElement {
  const known = kept.get(text);
  if (known !== undefined) {
    kept.delete(text);
    kept.set(text, known);
    return known;
  }
  const made = rendered(text);
  if (text.length > KEPT_CHARS) return made;
  kept.set(text, made);
  keptChars += text.length;
  for (const [old] of kept) {
    if (keptChars <= KEPT_CHARS) break;
    kept.delete(old);
    keptChars -= old.length;
  }
  return made;
}

// `keep`: the text stays as it is, so its elements are worth keeping; a text still growing (the answer
// being streamed) is rendered afresh each time.
export function MarkdownView({ text, keep = true }: { text: string; keep?: boolean }) {
  return <div className="md">{keep ? renderedMarkdown(text) : rendered(text)}</div>;
}
