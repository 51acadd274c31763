// The thumbnails of the pictures in a chat's messages. A picture is whole (a screenshot of 1024 × 640
// pixels and more); drawn as it is, the browser would hold it decoded at its full size, 2.5 MiB and more
// a picture, for a thumbnail of 154 × 96. So each picture is decoded once, at the size it is shown on
// the screen's pixels, and drawn from that small copy; its data, read with its message when the page
// holds it without (leftOutPictures.ts), is let go of once the copy is made, and the full picture is
// read and decoded again only when the reader opens it. What a picture claims to be is not trusted: its bytes are read
// first, and a picture that is not what it says, cannot be read, or is too large to decode within the
// page's memory is shown as a placeholder saying so.
import type { PartImage } from "../generated/records";
import { pictureData } from "./leftOutPictures";
import { readPictureHeader, statedType, type PictureHeader } from "./pictureHeader";

// The thumbnail's box (class "thumb" in a message): this high, as wide as the picture's shape gives up
// to the widest.
export const THUMB_HEIGHT_PX = 96;
export const THUMB_MAX_WIDTH_PX = 160;
// The most pixels a picture may have to be decoded: its full decode, once at a time, stays within the
// tab's memory (100 MB at 4 bytes a pixel; a 6,000 × 4,000 photo, a screenshot of an 8K screen).
export const MAX_PICTURE_PIXELS = 25_000_000;
// The most Base64 a picture may have to be read at all (24 MiB of bytes).
export const MAX_PICTURE_CHARS = 32 << 20;
// Pictures decoded at once: each holds its full decode for a moment.
const DECODES_AT_ONCE = 2;

export type Thumb =
  | { kind: "waiting" }
  // `src` is the small copy; `width` and `height` the box in CSS pixels; the picture's own size beside.
  | { kind: "drawn"; src: string; width: number; height: number; picture: PictureHeader }
  | { kind: "failed"; why: string };

const WAITING: Thumb = { kind: "waiting" };

// The screen's pixels per CSS pixel, within reason (a zoomed page has more).
export function pixelScale(): number {
  const ratio = typeof window === "undefined" ? 1 : window.devicePixelRatio;
  return Number.isFinite(ratio) && ratio > 0 ? Math.min(4, Math.max(1, ratio)) : 1;
}

// The box a picture of `width` × `height` is shown in (CSS pixels), and the size it is decoded at: the
// picture contained in the box on the screen's pixels, never larger than the picture itself (a small
// picture is decoded whole and drawn larger).
export function thumbnailSize(width: number, height: number, scale: number) {
  const boxWidth = Math.min(THUMB_MAX_WIDTH_PX, Math.max(1, Math.round((THUMB_HEIGHT_PX * width) / height)));
  const fit = Math.min(boxWidth / width, THUMB_HEIGHT_PX / height);
  return {
    width: boxWidth,
    height: THUMB_HEIGHT_PX,
    pixelWidth: Math.max(1, Math.min(width, Math.round(width * fit * scale))),
    pixelHeight: Math.max(1, Math.min(height, Math.round(height * fit * scale))),
  };
}

// What a picture costs the page once drawn, in bytes: its Base64 as the message holds it, and its
// thumbnail at the most a box holds at `scale`: the small copy decoded, and encoded (at most about twice
// as large again). The holder of the messages counts it in its bound.
export function pictureCost(part: PartImage, scale = pixelScale()): number {
  return part.data_b64.length + 3 * 4 * Math.ceil(THUMB_MAX_WIDTH_PX * scale) * Math.ceil(THUMB_HEIGHT_PX * scale);
}

// The browser's own reader of Base64, where it has one (Chromium 140 and later, WebKit 18.2).
const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

// The picture's bytes; null for text that is not Base64.
export function pictureBytes(dataB64: string): Uint8Array | null {
  try {
    if (fromBase64) return fromBase64(dataB64);
    const text = atob(dataB64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  } catch {
    return null;
  }
}

const megabytes = (bytes: number) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;

// The picture's bytes and what they are, when they may be decoded; else why not, as the placeholder
// says it.
export function checkedPicture(part: PartImage): { bytes: Uint8Array; header: PictureHeader } | { why: string } {
  if (part.data_b64.length > MAX_PICTURE_CHARS)
    return { why: `Picture not shown: too large (${megabytes((part.data_b64.length * 3) / 4)})` };
  const bytes = pictureBytes(part.data_b64);
  const header = bytes && readPictureHeader(bytes);
  if (!bytes || !header) return { why: "Picture not shown: its data is not a picture" };
  const stated = statedType(part.mime);
  if (header.type !== stated) return { why: `Picture not shown: its data is ${header.type}, not ${stated || "—"}` };
  if (header.width === 0 || header.height === 0) return { why: "Picture not shown: it has no pixels" };
  if (header.width * header.height > MAX_PICTURE_PIXELS)
    return { why: `Picture not shown: too large (${header.width} × ${header.height} pixels)` };
  return { bytes, header };
}

// How a picture is decoded at a given size and made a small picture of its own.
export interface PictureCodec {
  // The data address of `blob`'s picture drawn at `width` × `height` pixels; fails for a picture that
  // cannot be decoded.
  shrink(blob: Blob, width: number, height: number): Promise<string>;
}

// The browser's: decoded off the page's main thread at the size asked (Chromium and WebKit decode a
// Blob for createImageBitmap on a thread of their own and keep only the resized copy), drawn once on a
// canvas of that size and encoded as a small WebP (PNG where the browser cannot write WebP).
export const browserCodec: PictureCodec = {
  async shrink(blob, width, height) {
    const bitmap = await createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: "high" });
    try {
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext("2d");
      if (!context) throw new Error("no canvas");
      context.drawImage(bitmap, 0, 0, width, height);
      const small = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/webp", 0.9));
      if (!small) throw new Error("not encoded");
      return await new Promise<string>((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(new Error("not read"));
        reader.readAsDataURL(small);
      });
    } finally {
      bitmap.close();
    }
  },
};

interface Entry {
  part: PartImage;
  scale: number;
  thumb: Thumb;
  // Those waiting for it, and whether it waits its turn to be made or is being made.
  waiting: Set<(thumb: Thumb) => void>;
  turn: "none" | "queued" | "making";
}

// The thumbnails of the pictures the page holds: each made once per scale, kept as long as its part is
// (a picture let go with its message takes its thumbnail with it). Made a few at a time, the most
// recently asked for first: those the reader has just come to, while those drawn and left meanwhile are
// passed over.
export class Thumbnails {
  private readonly entries = new WeakMap<PartImage, Entry>();
  private readonly queue: Entry[] = [];
  private running = 0;

  constructor(
    private readonly codec: PictureCodec,
    private readonly atOnce = DECODES_AT_ONCE,
  ) {}

  // What is known of the picture's thumbnail at `scale`, without asking for it.
  current(part: PartImage, scale: number): Thumb {
    const entry = this.entries.get(part);
    return entry && entry.scale === scale ? entry.thumb : WAITING;
  }

  // Asks for the picture's thumbnail at `scale`: `changed` is told once it is made or has failed,
  // unless the returned function was called first.
  want(part: PartImage, scale: number, changed: (thumb: Thumb) => void): () => void {
    let entry = this.entries.get(part);
    if (!entry || entry.scale !== scale) {
      entry = { part, scale, thumb: WAITING, waiting: new Set(), turn: "none" };
      this.entries.set(part, entry);
    }
    if (entry.thumb.kind !== "waiting") {
      changed(entry.thumb);
      return () => {};
    }
    const held = entry;
    held.waiting.add(changed);
    if (held.turn === "none") {
      held.turn = "queued";
      this.queue.push(held);
      this.next();
    }
    return () => held.waiting.delete(changed);
  }

  private next() {
    while (this.running < this.atOnce && this.queue.length > 0) {
      const entry = this.queue.pop()!;
      if (entry.waiting.size === 0) {
        entry.turn = "none";
        continue;
      }
      entry.turn = "making";
      this.running += 1;
      const made = this.make(entry).catch((): Thumb => ({
        kind: "failed",
        why: "Picture not shown: it could not be read",
      }));
      void made.then((thumb) => {
        this.running -= 1;
        entry.turn = "none";
        entry.thumb = thumb;
        for (const changed of entry.waiting) changed(thumb);
        entry.waiting.clear();
        this.next();
      });
    }
  }

  private async make({ part, scale }: Entry): Promise<Thumb> {
    let data: string;
    try {
      data = await pictureData(part);
    } catch {
      return { kind: "failed", why: "Picture not shown: it could not be read" };
    }
    const checked = checkedPicture({ ...part, data_b64: data });
    if ("why" in checked) return { kind: "failed", why: checked.why };
    const { bytes, header } = checked;
    const size = thumbnailSize(header.width, header.height, scale);
    try {
      const src = await this.codec.shrink(
        new Blob([bytes as Uint8Array<ArrayBuffer>], { type: header.type }),
        size.pixelWidth,
        size.pixelHeight,
      );
      return { kind: "drawn", src, width: size.width, height: size.height, picture: header };
    } catch {
      return { kind: "failed", why: "Picture not shown: it could not be decoded" };
    }
  }
}

// The page's thumbnails.
export const thumbnails = new Thumbnails(browserCodec);
