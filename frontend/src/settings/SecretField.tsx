// A field for a secret (a provider's API key, the vault's passphrase). It is a password field, so its
// characters are hidden unless `shown` and a screen reader announces a secret field, and it stands in a
// frame of its own, an empty one (about:blank) of the page's origin. Chromium's password manager offers to
// save whatever is typed into a password field of the page, once it is typed and again when the page
// clears it after storing it ("Save password?", with the key as the password and a field nearby as the
// user name), whatever the field's autocomplete says; a text field drawn with hidden characters would
// hand the key to screen readers as plain text. The password manager keeps out of about:blank frames.
// The frame takes the page's style sheets, so the field looks as the page's fields do, in either scheme.
import { useCallback, useState, type ChangeEvent } from "react";
import { createPortal } from "react-dom";

// The page's style sheets, as the frame's own: its document has the page's origin, so the same rules
// apply there (the class on its body fits the field to the frame).
function styledLike(frame: HTMLIFrameElement): HTMLElement | null {
  const inner = frame.contentDocument;
  if (inner === null) return null;
  inner.head.replaceChildren(
    ...[...document.querySelectorAll<HTMLElement>('link[rel="stylesheet"], style')].map((sheet) => {
      const copy = sheet.cloneNode(true) as HTMLElement;
      if (copy instanceof HTMLLinkElement) copy.href = (sheet as HTMLLinkElement).href;
      return copy;
    }),
  );
  inner.body.className = "secret-frame-body";
  return inner.body;
}

export function SecretField({
  value,
  onChange,
  placeholder,
  shown = false,
  className = "",
}: {
  value: string;
  onChange: (event: ChangeEvent<HTMLInputElement>) => void;
  placeholder: string;
  /** The characters are shown as typed (the row's "Show"). */
  shown?: boolean;
  /** Classes of the frame, which takes the field's place in the page's layout. */
  className?: string;
}) {
  const [body, setBody] = useState<HTMLElement | null>(null);
  // The frame's document is there as soon as the frame is in the page: an iframe without an address
  // keeps the empty document it starts with.
  const attach = useCallback((frame: HTMLIFrameElement | null) => setBody(frame && styledLike(frame)), []);
  return (
    <>
      <iframe ref={attach} className={`secret-frame ${className}`.trim()} title={placeholder} />
      {body !== null &&
        createPortal(
          <input
            type={shown ? "text" : "password"}
            autoComplete="off"
            placeholder={placeholder}
            value={value}
            onChange={onChange}
          />,
          body,
        )}
    </>
  );
}
