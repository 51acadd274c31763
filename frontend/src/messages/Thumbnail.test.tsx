import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PartImage } from "../generated/records";
import type { Message } from "../types";
import { readWithoutPictures } from "./leftOutPictures";
import { pngData } from "../testing/fixtures";
import { Thumbnail } from "./Thumbnail";
import { browserCodec } from "./thumbnails";

const picture = (data: string, mime = "image/png"): PartImage => ({ type: "image", mime, data_b64: data });

describe("a picture in a message", () => {
  let shrinks: { width: number; height: number; done: (src: string | null) => void }[];
  beforeEach(() => {
    shrinks = [];
    vi.spyOn(browserCodec, "shrink").mockImplementation(
      (_blob, width, height) =>
        new Promise((resolve, reject) =>
          shrinks.push({ width, height, done: (src) => (src === null ? reject(new Error("bad")) : resolve(src)) }),
        ),
    );
  });
  const settled = () =>
    act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  const finish = async (src: string | null) => {
    await settled();
    await act(async () => {
      shrinks.at(-1)?.done(src);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  };

  it("holds a thumbnail's place while it is decoded, then draws the small copy", async () => {
    const { container } = render(<Thumbnail part={{ ...picture(pngData(1024, 640)), width: 1024, height: 640 }} />);
    const waiting = container.querySelector<HTMLElement>(".thumb.waiting");
    expect(waiting?.style.width).toBe("154px");
    await settled();
    expect(shrinks.map((shrink) => [shrink.width, shrink.height])).toEqual([[154, 96]]);
    await finish("data:image/webp;base64,c21hbGw=");
    const img = screen.getByRole("img", { name: "attached" });
    expect([img.className, img.getAttribute("src"), img.style.width]).toEqual([
      "thumb",
      "data:image/webp;base64,c21hbGw=",
      "154px",
    ]);
  });

  it.each([
    ["whose data is not a picture", picture(btoa("<html>")), "Picture not shown: its data is not a picture"],
    [
      "whose data is not the type it states",
      picture(pngData(10, 10), "image/gif"),
      "Picture not shown: its data is image/png, not image/gif",
    ],
    ["too large to decode", picture(pngData(100_000, 1000)), "Picture not shown: too large (100000 × 1000 pixels)"],
  ])("says why it is not drawn: one %s", async (_name, part, why) => {
    render(<Thumbnail part={part} />);
    await settled();
    expect(screen.getByRole("img", { name: `attached: ${why}` }).textContent).toBe(why);
    expect(shrinks).toHaveLength(0);
  });

  it("says so when the browser cannot decode it", async () => {
    render(<Thumbnail part={picture(pngData(64, 64))} />);
    await finish(null);
    expect(screen.getByRole("img", { name: "attached: Picture not shown: it could not be decoded" })).toBeTruthy();
  });

  describe("opened", () => {
    const addresses: string[] = [];
    beforeEach(() => {
      addresses.length = 0;
      URL.createObjectURL = vi.fn(() => {
        addresses.push(`blob:picture-${addresses.length}`);
        return addresses.at(-1)!;
      });
      URL.revokeObjectURL = vi.fn();
    });
    afterEach(() => {
      Reflect.deleteProperty(URL, "createObjectURL");
      Reflect.deleteProperty(URL, "revokeObjectURL");
    });

    // The full picture exists only while it is shown, as a Blob whose address the browser can open.
    it("shows the picture at its full size until closed, and lets go of it then", async () => {
      render(<Thumbnail part={picture(pngData(1024, 640))} />);
      await finish("data:image/webp;base64,c21hbGw=");
      fireEvent.click(screen.getByRole("button", { name: "attached" }));
      await settled();
      const dialog = screen.getByRole("dialog", { name: "Picture" });
      expect(dialog.textContent).toContain("1024 × 640");
      const full = screen.getByRole("img", { name: "attached, full size" });
      expect(full.getAttribute("src")).toBe("blob:picture-0");
      const blob = vi.mocked(URL.createObjectURL).mock.calls[0][0] as Blob;
      expect([blob.type, blob.size]).toEqual(["image/png", atob(pngData(1024, 640)).length]);
      expect(document.activeElement).toBe(screen.getByRole("button", { name: "Close" }));
      fireEvent.keyDown(document, { key: "Escape" });
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:picture-0");
    });

    // Read without its data, the picture is read with its message for its thumbnail, and again for its
    // full view.
    it("reads a picture held without its data when it is drawn and when it is opened", async () => {
      const whole: Message = { id: "shot", role: "user", parts: [picture(pngData(1024, 640))] };
      const held: Message = { id: "shot", role: "user", parts: [picture("")] };
      const read = vi.fn(async () => whole);
      readWithoutPictures([held], read);
      render(<Thumbnail part={held.parts[0] as PartImage} />);
      await finish("data:image/webp;base64,c21hbGw=");
      expect(shrinks.map((shrink) => [shrink.width, shrink.height])).toEqual([[154, 96]]);
      fireEvent.click(screen.getByRole("button", { name: "attached" }));
      await settled();
      expect(screen.getByRole("img", { name: "attached, full size" }).getAttribute("src")).toBe("blob:picture-0");
      expect(read.mock.calls).toEqual([["shot"], ["shot"]]);
      expect((vi.mocked(URL.createObjectURL).mock.calls[0][0] as Blob).size).toBe(atob(pngData(1024, 640)).length);
    });

    it.each([
      ["Close", () => fireEvent.click(screen.getByRole("button", { name: "Close" }))],
      ["a click beside the picture", () => fireEvent.click(document.querySelector(".picture-backdrop")!)],
    ])("closes on %s, not on a click on the picture", async (_name, close) => {
      render(<Thumbnail part={picture(pngData(1024, 640))} />);
      await finish("data:image/webp;base64,c21hbGw=");
      fireEvent.click(screen.getByRole("button", { name: "attached" }));
      fireEvent.click(screen.getByRole("img", { name: "attached, full size" }));
      expect(screen.getByRole("dialog")).toBeTruthy();
      close();
      expect(screen.queryByRole("dialog")).toBeNull();
    });
  });
});
