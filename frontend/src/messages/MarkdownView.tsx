import type { ReactNode } from "react";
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

// CommonMark only (no extensions); HTML in the text is skipped, and what remains passes the sanitiser's
// allow-list, which also keeps link targets to http, https, mailto, irc, ircs and xmpp.
export function MarkdownView({ text }: { text: string }) {
  return (
    <div className="md">
      <Markdown skipHtml rehypePlugins={[rehypeSanitize]} components={components}>
        {text}
      </Markdown>
    </div>
  );
}
