// A picture in a message: a thumbnail (class "thumb", alternative text "attached") drawn from a copy
// decoded at the size it is shown (see thumbnails.ts), and, once clicked, the picture at its full size in
// a view of its own over the chat, where the browser's menu saves, copies or opens it. A picture that
// cannot be drawn is a placeholder of the thumbnail's size that says why.
import { useCallback, useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useFocusTrap } from "../approval/focusTrap";
import type { PartImage } from "../generated/records";
import { pictureData } from "./leftOutPictures";
import type { PictureHeader } from "./pictureHeader";
import { pictureBytes, pixelScale, type Thumb, thumbnails, thumbnailSize, THUMB_MAX_WIDTH_PX } from "./thumbnails";

// Thumbnails wait to be decoded until they come within a screen of the view of the box that scrolls
// them: the rows the list draws beyond the view are decoded before the reader reaches them, and a
// picture inside a closed tool card, which has no box, not until the card is opened. One observer per
// scrolling box.
const observers = new WeakMap<Element, IntersectionObserver>();
const nearViewCallbacks = new WeakMap<Element, () => void>();
function whenNearView(element: HTMLElement, then: () => void): () => void {
  if (typeof IntersectionObserver === "undefined") {
    then();
    return () => {};
  }
  const root = element.closest(".messages") ?? document.documentElement;
  let observer = observers.get(root);
  if (!observer) {
    const made = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          made.unobserve(entry.target);
          const near = nearViewCallbacks.get(entry.target);
          nearViewCallbacks.delete(entry.target);
          near?.();
        }
      },
      { root: root === document.documentElement ? null : root, rootMargin: "100% 0px" },
    );
    observers.set(root, made);
    observer = made;
  }
  nearViewCallbacks.set(element, then);
  observer.observe(element);
  const watching = observer;
  return () => {
    nearViewCallbacks.delete(element);
    watching.unobserve(element);
  };
}

// The width of the box before the picture's own size is read: from the size the message states, else
// that of a screenshot's shape.
function statedWidth(part: PartImage): number {
  if (part.width && part.height) return thumbnailSize(part.width, part.height, 1).width;
  return Math.min(THUMB_MAX_WIDTH_PX, 154);
}

export function Thumbnail({ part }: { part: PartImage }) {
  const scale = pixelScale();
  const [made, setMade] = useState<{ part: PartImage; scale: number; thumb: Thumb } | null>(null);
  const thumb = made && made.part === part && made.scale === scale ? made.thumb : thumbnails.current(part, scale);
  const [open, setOpen] = useState(false);
  const waitingBox = useRef<HTMLSpanElement>(null);
  const waiting = thumb.kind === "waiting";
  useEffect(() => {
    const element = waitingBox.current;
    if (!waiting || !element) return;
    let cancel = () => {};
    const stopWatching = whenNearView(element, () => {
      cancel = thumbnails.want(part, scale, (thumb) => setMade({ part, scale, thumb }));
    });
    return () => {
      stopWatching();
      cancel();
    };
  }, [part, scale, waiting]);

  if (thumb.kind === "waiting")
    return (
      <span
        ref={waitingBox}
        className="thumb waiting"
        role="img"
        aria-label="attached"
        style={{ width: statedWidth(part) }}
      />
    );
  if (thumb.kind === "failed")
    return (
      <span className="thumb failed" role="img" aria-label={`attached: ${thumb.why}`} title={thumb.why}>
        {thumb.why}
      </span>
    );
  return (
    <>
      <button type="button" className="thumb-open" title="Show the picture at full size" onClick={() => setOpen(true)}>
        <img className="thumb" alt="attached" src={thumb.src} style={{ width: thumb.width }} />
      </button>
      {open && <FullPicture part={part} picture={thumb.picture} onClose={() => setOpen(false)} />}
    </>
  );
}

// The picture at its full size (within the window), over the chat and below the top bar, whose E-STOP
// stays usable; the only full decode of it, let go of when closed. Escape, "Close" or a click beside the
// picture closes it.
function FullPicture({ part, picture, onClose }: { part: PartImage; picture: PictureHeader; onClose: () => void }) {
  const dialog = useRef<HTMLDivElement>(null);
  useFocusTrap(dialog, { focusFirst: true, onEscape: onClose });
  // A Blob's address rather than a data address: the browser opens it in a tab of its own when asked.
  const showPicture = useCallback(
    (img: HTMLImageElement | null) => {
      if (!img) return;
      let shown = true;
      let address: string | null = null;
      pictureData(part).then(
        (data) => {
          const bytes = pictureBytes(data);
          if (!shown || !bytes) return;
          address = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: picture.type }));
          img.src = address;
        },
        () => {
          if (shown) img.alt = "attached, full size: the picture could not be read";
        },
      );
      return () => {
        shown = false;
        img.removeAttribute("src");
        if (address !== null) URL.revokeObjectURL(address);
      };
    },
    [part, picture],
  );
  return createPortal(
    <div
      className="modal-backdrop picture-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div ref={dialog} className="modal wide picture-view" role="dialog" aria-modal="true" aria-label="Picture">
        <div className="modal-header">
          <h2>Picture</h2>
          <span className="muted">
            {picture.width} × {picture.height}
          </span>
          <button type="button" className="picture-close" onClick={onClose}>
            Close
          </button>
        </div>
        <div className="modal-body picture-full">
          <img ref={showPicture} alt="attached, full size" />
        </div>
      </div>
    </div>,
    document.body,
  );
}
