import { describe, expect, it } from "vitest";
import { readPictureHeader, statedType } from "./pictureHeader";

const bytes = (...parts: (string | number[])[]) =>
  new Uint8Array(parts.flatMap((part) => (typeof part === "string" ? [...part].map((c) => c.charCodeAt(0)) : part)));
const be16 = (n: number) => [n >> 8, n & 255];
const be32 = (n: number) => [(n >>> 24) & 255, (n >> 16) & 255, (n >> 8) & 255, n & 255];
const le16 = (n: number) => [n & 255, n >> 8];
const le24 = (n: number) => [n & 255, (n >> 8) & 255, n >> 16];

// The headers as the formats' encoders write them.
const png = (width: number, height: number) =>
  bytes("\x89PNG\r\n\x1a\n", be32(13), "IHDR", be32(width), be32(height), [8, 6, 0, 0, 0]);
// A JFIF segment, an EXIF segment turning the picture by `orientation` when given, then the frame.
const jpeg = (width: number, height: number, orientation?: number, frame = 0xc0) =>
  bytes(
    [0xff, 0xd8],
    [0xff, 0xe0],
    be16(16),
    "JFIF\0",
    [1, 1, 0, 0, 1, 0, 1, 0, 0],
    orientation === undefined
      ? []
      : [
          ...[0xff, 0xe1],
          ...be16(2 + 6 + 8 + 2 + 12 + 4),
          ...bytes(
            "Exif\0\0",
            "MM",
            [0, 42],
            be32(8),
            be16(1),
            be16(0x0112),
            be16(3),
            be32(1),
            be16(orientation),
            [0, 0],
          ),
          ...be32(0),
        ],
    [0xff, frame],
    be16(17),
    [8],
    be16(height),
    be16(width),
    [3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1],
  );
const riff = (chunk: string, body: number[]) => bytes("RIFF", [0, 0, 0, 0], "WEBP", chunk, [0, 0, 0, 0], body);

describe("a picture's header", () => {
  it.each([
    ["a PNG", png(1024, 640), { type: "image/png", width: 1024, height: 640 }],
    ["a PNG of more than 2^31 pixels a side", png(0x80000000, 1), { type: "image/png", width: 0x80000000, height: 1 }],
    ["a JPEG", jpeg(800, 600), { type: "image/jpeg", width: 800, height: 600 }],
    ["a progressive JPEG", jpeg(800, 600, undefined, 0xc2), { type: "image/jpeg", width: 800, height: 600 }],
    ["a JPEG turned a quarter by EXIF", jpeg(800, 600, 6), { type: "image/jpeg", width: 600, height: 800 }],
    ["a JPEG turned upside down by EXIF", jpeg(800, 600, 3), { type: "image/jpeg", width: 800, height: 600 }],
    ["a GIF", bytes("GIF89a", le16(320), le16(200), [0xf7, 0, 0]), { type: "image/gif", width: 320, height: 200 }],
    [
      "a lossy WebP",
      riff("VP8 ", [0, 0, 0, 0x9d, 0x01, 0x2a, ...le16(640), ...le16(400)]),
      { type: "image/webp", width: 640, height: 400 },
    ],
    [
      "a lossless WebP",
      // 14 bits of width − 1, 14 of height − 1: 640 × 400.
      riff("VP8L", [0x2f, ...[0x7f, 0xc2, 0x63, 0x00]]),
      { type: "image/webp", width: 640, height: 400 },
    ],
    [
      "an extended WebP",
      riff("VP8X", [0x10, 0, 0, 0, ...le24(4095), ...le24(2047)]),
      { type: "image/webp", width: 4096, height: 2048 },
    ],
  ])("of %s gives its type and its size as drawn", (_name, data, header) => {
    expect(readPictureHeader(data)).toEqual(header);
  });

  it.each([
    ["nothing", bytes()],
    ["text", bytes("hello, this is no picture at all")],
    ["a PNG cut in its header", png(10, 10).slice(0, 20)],
    ["a PNG whose first chunk is not its header", bytes("\x89PNG\r\n\x1a\n", be32(13), "IDAT", be32(1), be32(1))],
    ["a JPEG cut before its frame", jpeg(800, 600).slice(0, 22)],
    ["a JPEG whose scan comes before any frame", bytes([0xff, 0xd8, 0xff, 0xda, 0, 2])],
    ["a JPEG with a segment length below 2", bytes([0xff, 0xd8, 0xff, 0xe0, 0, 1, 0, 0])],
    ["a JPEG with bytes that are no marker", bytes([0xff, 0xd8, 0xff, 0xe0, 0, 2, 0x12, 0x34, 0, 0])],
    ["a WebP of no known kind", riff("ABCD", [0, 0, 0, 0, 0, 0, 0, 0, 0, 0])],
    ["an SVG", bytes('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')],
  ])("of %s is none", (_name, data) => {
    expect(readPictureHeader(data)).toBeNull();
  });

  // An EXIF segment that points outside itself is read no further than its end.
  it("reads an EXIF segment no further than it goes", () => {
    const turned = jpeg(800, 600, 6);
    // The directory's offset, past the segment's end.
    const at = turned.indexOf(0x4d) + 4;
    turned.set(be32(0x7fffffff), at);
    expect(readPictureHeader(turned)).toEqual({ type: "image/jpeg", width: 800, height: 600 });
  });

  it.each([
    ["image/png", "image/png"],
    ["IMAGE/JPEG", "image/jpeg"],
    ["image/jpg", "image/jpeg"],
    ["image/png; charset=binary", "image/png"],
    ["", ""],
  ])("names the stated type %j as %j", (stated, type) => {
    expect(statedType(stated)).toBe(type);
  });
});
