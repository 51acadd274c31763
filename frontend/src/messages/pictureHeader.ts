// What a picture's bytes say it is, read from its header alone: the format and the size in pixels as
// the browser draws it (a JPEG's EXIF turn included). A
// message's picture is whatever a model, a tool or a file gave: its stated type may be wrong, and its
// size is known before anything is decoded, so that a picture too large to decode is never decoded.

// The formats the page draws as thumbnails: those a user may attach and the computer tool sends.
export type PictureType = "image/png" | "image/jpeg" | "image/gif" | "image/webp";

export interface PictureHeader {
  type: PictureType;
  width: number;
  height: number;
}

const startsWith = (bytes: Uint8Array, at: number, text: string) => {
  if (bytes.length < at + text.length) return false;
  for (let i = 0; i < text.length; i++) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
};
const u16be = (bytes: Uint8Array, at: number) => (bytes[at] << 8) | bytes[at + 1];
const u16le = (bytes: Uint8Array, at: number) => bytes[at] | (bytes[at + 1] << 8);
const u24le = (bytes: Uint8Array, at: number) => bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16);
const u32be = (bytes: Uint8Array, at: number) =>
  ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + u16be(bytes, at + 2);

// JPEG's start-of-frame markers (baseline, progressive, lossless, arithmetic), which give the size;
// 0xC4, 0xC8 and 0xCC are other segments.
const JPEG_FRAMES = new Set([0xc0, 0xc1, 0xc2, 0xc3, 0xc5, 0xc6, 0xc7, 0xc9, 0xca, 0xcb, 0xcd, 0xce, 0xcf]);

// Whether the EXIF segment at `at` (its data, after the length) turns the picture a quarter (orientations
// 5 to 8): the browser draws it turned, so its width is its height.
function exifTurns(bytes: Uint8Array, at: number, end: number): boolean {
  if (!startsWith(bytes, at, "Exif\0\0")) return false;
  const tiff = at + 6;
  const little = startsWith(bytes, tiff, "II");
  if (!little && !startsWith(bytes, tiff, "MM")) return false;
  const u16 = (offset: number) => (little ? u16le(bytes, offset) : u16be(bytes, offset));
  const u32 = (offset: number) =>
    little ? u16le(bytes, offset) + u16le(bytes, offset + 2) * 65536 : u32be(bytes, offset);
  if (tiff + 8 > end) return false;
  const directory = tiff + u32(tiff + 4);
  if (directory + 2 > end) return false;
  const count = u16(directory);
  for (let i = 0; i < count; i++) {
    const entry = directory + 2 + 12 * i;
    if (entry + 12 > end) return false;
    if (u16(entry) === 0x0112) return u16(entry + 8) >= 5 && u16(entry + 8) <= 8;
  }
  return false;
}

function jpegHeader(bytes: Uint8Array): PictureHeader | null {
  let turned = false;
  let at = 2;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    // Fill bytes, and markers without a length.
    if (marker === 0xff) {
      at += 1;
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2;
      continue;
    }
    // The scan or the end came before any frame.
    if (marker === 0xda || marker === 0xd9) return null;
    const length = u16be(bytes, at + 2);
    if (length < 2) return null;
    if (marker === 0xe1) turned ||= exifTurns(bytes, at + 4, Math.min(bytes.length, at + 2 + length));
    if (JPEG_FRAMES.has(marker)) {
      if (at + 9 > bytes.length) return null;
      const [height, width] = [u16be(bytes, at + 5), u16be(bytes, at + 7)];
      return turned ? { type: "image/jpeg", width: height, height: width } : { type: "image/jpeg", width, height };
    }
    at += 2 + length;
  }
  return null;
}

function webpHeader(bytes: Uint8Array): PictureHeader | null {
  if (startsWith(bytes, 12, "VP8 ") && bytes.length >= 30 && bytes[23] === 0x9d && bytes[24] === 0x01)
    return { type: "image/webp", width: u16le(bytes, 26) & 0x3fff, height: u16le(bytes, 28) & 0x3fff };
  if (startsWith(bytes, 12, "VP8L") && bytes.length >= 25 && bytes[20] === 0x2f) {
    const bits = bytes[21] | (bytes[22] << 8) | (bytes[23] << 16) | (bytes[24] << 24);
    return { type: "image/webp", width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
  }
  if (startsWith(bytes, 12, "VP8X") && bytes.length >= 30)
    return { type: "image/webp", width: u24le(bytes, 24) + 1, height: u24le(bytes, 27) + 1 };
  return null;
}

// The picture's format and size; null for bytes of no format the page draws, or whose header is cut
// short or spoilt.
export function readPictureHeader(bytes: Uint8Array): PictureHeader | null {
  if (startsWith(bytes, 0, "\x89PNG\r\n\x1a\n")) {
    if (!startsWith(bytes, 12, "IHDR") || bytes.length < 24) return null;
    return { type: "image/png", width: u32be(bytes, 16), height: u32be(bytes, 20) };
  }
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return jpegHeader(bytes);
  if (startsWith(bytes, 0, "GIF87a") || startsWith(bytes, 0, "GIF89a")) {
    if (bytes.length < 10) return null;
    return { type: "image/gif", width: u16le(bytes, 6), height: u16le(bytes, 8) };
  }
  if (startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WEBP")) return webpHeader(bytes);
  return null;
}

// The stated type as the header would name it: "image/jpg" and upper case are common spellings.
export function statedType(mime: string): string {
  const type = mime.split(";")[0].trim().toLowerCase();
  return type === "image/jpg" || type === "image/pjpeg" ? "image/jpeg" : type;
}
