import { describe, expect, it, vi } from "vitest";
import type { PartImage } from "../generated/records";
import { pngData } from "../testing/fixtures";
import type { Message } from "../types";
import { imagePartsOf, readWithoutPictures } from "./leftOutPictures";
import {
  checkedPicture,
  MAX_PICTURE_CHARS,
  pictureCost,
  type PictureCodec,
  type Thumb,
  thumbnailSize,
  Thumbnails,
} from "./thumbnails";

const picture = (data: string, mime = "image/png"): PartImage => ({ type: "image", mime, data_b64: data });

describe("a thumbnail's size", () => {
  it.each([
    // picture, scale: the box in CSS pixels, then the pixels decoded
    ["a screenshot", 1024, 640, 1, [154, 96, 154, 96]],
    ["a screenshot on a screen of two pixels a point", 1024, 640, 2, [154, 96, 307, 192]],
    ["a picture smaller than its box, decoded whole", 10, 10, 2, [96, 96, 10, 10]],
    ["a wide picture, as wide as a box gets", 3200, 1000, 1, [160, 96, 160, 50]],
    ["a tall picture", 500, 5000, 1, [10, 96, 10, 96]],
    ["a picture a pixel wide", 1, 100_000, 3, [1, 96, 1, 288]],
  ])("of %s", (_name, width, height, scale, expected) => {
    const size = thumbnailSize(width, height, scale);
    expect([size.width, size.height, size.pixelWidth, size.pixelHeight]).toEqual(expected);
  });

  // The holder of the messages counts what a picture costs once drawn: its data and its thumbnail at the
  // most a box holds on the screen's pixels, however large the picture.
  it("costs the page its data and its thumbnail, not its full decode", () => {
    const data = pngData(20_000, 20_000);
    expect(pictureCost(picture(data), 1)).toBe(data.length + 12 * 160 * 96);
    expect(pictureCost(picture(data), 2)).toBe(data.length + 12 * 320 * 192);
    expect(pictureCost(picture(data), 1)).toBeLessThan(20_000 * 20_000 * 4);
  });
});

describe("a picture that cannot be drawn", () => {
  it.each([
    ["text that is not Base64", picture("not base64 at all!"), "Picture not shown: its data is not a picture"],
    ["data of no picture", picture(btoa("hello, world")), "Picture not shown: its data is not a picture"],
    [
      "a PNG that says it is a JPEG",
      picture(pngData(10, 10), "image/jpeg"),
      "Picture not shown: its data is image/png, not image/jpeg",
    ],
    ["a PNG of no type", picture(pngData(10, 10), ""), "Picture not shown: its data is image/png, not —"],
    ["a PNG of no pixels", picture(pngData(0, 10)), "Picture not shown: it has no pixels"],
    [
      "a PNG too large to decode",
      picture(pngData(30_000, 30_000)),
      "Picture not shown: too large (30000 × 30000 pixels)",
    ],
    [
      "a PNG whose width times height overflows 32 bits",
      picture(pngData(0x10000, 0x10000)),
      "Picture not shown: too large (65536 × 65536 pixels)",
    ],
    ["data too long to read", picture("A".repeat(MAX_PICTURE_CHARS + 4)), "Picture not shown: too large (24.0 MiB)"],
  ])("says why: %s", (_name, part, why) => {
    expect(checkedPicture(part)).toEqual({ why });
  });

  it("is read when it is what it says", () => {
    const checked = checkedPicture(picture(pngData(1024, 640), "IMAGE/PNG"));
    expect("header" in checked && checked.header).toEqual({ type: "image/png", width: 1024, height: 640 });
  });
});

// A codec whose shrinks the test ends one by one.
function heldCodec() {
  const calls: { width: number; height: number; done: (src: string | null) => void }[] = [];
  const codec: PictureCodec = {
    shrink: (_blob, width, height) =>
      new Promise((resolve, reject) =>
        calls.push({ width, height, done: (src) => (src === null ? reject(new Error("bad")) : resolve(src)) }),
      ),
  };
  return { codec, calls };
}
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the thumbnails of the pictures held", () => {
  it("decodes a picture once at the size it is shown, for every one who asks", async () => {
    const { codec, calls } = heldCodec();
    const thumbnails = new Thumbnails(codec);
    const part = picture(pngData(1024, 640));
    const [first, second] = [vi.fn(), vi.fn()];
    thumbnails.want(part, 2, first);
    thumbnails.want(part, 2, second);
    await settled();
    expect(calls.map((call) => [call.width, call.height])).toEqual([[307, 192]]);
    calls[0].done("data:image/webp;base64,small");
    await settled();
    const drawn: Thumb = {
      kind: "drawn",
      src: "data:image/webp;base64,small",
      width: 154,
      height: 96,
      picture: { type: "image/png", width: 1024, height: 640 },
    };
    expect([first.mock.calls, second.mock.calls]).toEqual([[[drawn]], [[drawn]]]);
    expect(thumbnails.current(part, 2)).toEqual(drawn);
    // Asked again, it is there at once; at another scale it is made again.
    const third = vi.fn();
    thumbnails.want(part, 2, third);
    expect(third).toHaveBeenCalledWith(drawn);
    expect(thumbnails.current(part, 1)).toEqual({ kind: "waiting" });
    thumbnails.want(part, 1, vi.fn());
    await settled();
    expect(calls).toHaveLength(2);
  });

  it("says so when the picture cannot be decoded, and when it cannot be read", async () => {
    const { codec, calls } = heldCodec();
    const thumbnails = new Thumbnails(codec);
    const spoilt = vi.fn();
    const notPicture = vi.fn();
    thumbnails.want(picture(pngData(10, 10)), 1, spoilt);
    thumbnails.want(picture(btoa("text")), 1, notPicture);
    await settled();
    calls[0].done(null);
    await settled();
    expect(spoilt).toHaveBeenCalledWith({ kind: "failed", why: "Picture not shown: it could not be decoded" });
    expect(notPicture).toHaveBeenCalledWith({ kind: "failed", why: "Picture not shown: its data is not a picture" });
    expect(calls).toHaveLength(1);
  });

  // The reader goes past pictures faster than they are decoded (Home held): those the reader has just
  // come to go first, those left meanwhile not at all, and only a few are decoded at once.
  it("decodes a few at once, the newest asked first, and none no longer drawn", async () => {
    const { codec, calls } = heldCodec();
    const thumbnails = new Thumbnails(codec, 2);
    // Told apart by the height they are decoded at: 96, 80, 53, 40 and 32 pixels.
    const parts = [1, 2, 3, 4, 5].map((k) => picture(pngData(1000 * k, 1000)));
    const told: number[] = [];
    const cancels = parts.map((part, k) => thumbnails.want(part, 1, () => told.push(k + 1)));
    await settled();
    expect(calls.map((call) => call.height)).toEqual([96, 80]);
    // Pictures 3 and 4 are left before their turn; 5, the newest, goes next.
    cancels[2]();
    cancels[3]();
    calls[0].done("a");
    await settled();
    expect(calls.map((call) => call.height)).toEqual([96, 80, 32]);
    calls[1].done("b");
    calls[2].done("c");
    await settled();
    expect(calls).toHaveLength(3);
    expect(told).toEqual([1, 2, 5]);
    // Asked for again, a picture passed over is decoded then.
    thumbnails.want(parts[2], 1, () => told.push(3));
    await settled();
    expect(calls).toHaveLength(4);
  });

  // A page of the chat is read without its pictures' data: a picture is read with its message when its
  // thumbnail is made, and its data is not kept.
  it("reads a picture held without its data with its message", async () => {
    const { codec, calls } = heldCodec();
    const thumbnails = new Thumbnails(codec);
    const message = (id: string, data: (width: number, height: number) => string): Message => ({
      id,
      role: "tool",
      parts: [
        { type: "text", text: "two screens" },
        {
          type: "tool_result",
          call_id: "c",
          name: "computer",
          is_error: false,
          parts: [picture(data(20, 10)), picture(data(1024, 640))],
        },
      ],
    });
    const read = vi.fn(async (id: string) => (id === "shots" ? message("shots", pngData) : null));
    const [shots, gone] = [message("shots", () => ""), message("gone", () => "")];
    readWithoutPictures([shots, gone], read);
    const told = vi.fn();
    thumbnails.want(imagePartsOf(shots)[1], 1, told);
    thumbnails.want(imagePartsOf(gone)[0], 1, told);
    await settled();
    expect(read.mock.calls).toEqual([["shots"], ["gone"]]);
    expect(calls.map((call) => [call.width, call.height])).toEqual([[154, 96]]);
    expect(told).toHaveBeenCalledWith({ kind: "failed", why: "Picture not shown: it could not be read" });
    expect(imagePartsOf(shots)[1].data_b64).toBe("");
  });
});
