#!/usr/bin/env python3
"""The screenshot path against ImageMagick.

- The triangle resampler: the busy-screen test picture (3840x2160 and 1920x1080) shrunk to 1280x720 by
  capture_and_encode (as PNG, so nothing is lost) against `convert -filter Triangle -resize 1280x720!` of
  the same raw picture; `compare -metric PSNR` must reach 40 dB. A region is cut out and shrunk as well.
- The encoders: `identify` reads back the PNG as 8-bit RGBA (colour type 6) of the right size, and the
  JPEG quality of the settings 30, 80 and 95 (and 10 and 100, clamped to 30 and 95); and each JPEG
  shows what ImageMagick's own JPEG of our PNG shows with the same quality, 4:2:0 chroma and integer DCT
  (at least 50 dB; they come out identical, while a swapped or lost channel would give under 10 dB).
- The Base64 text decodes strictly (alphabet and padding) with Python's decoder.

Usage: imagemagick_test.py PATH_TO_image_probe
"""
import base64
import os
import subprocess
import sys
import tempfile

MIN_PSNR = 40.0


def run(*command, **kwargs):
    return subprocess.run(list(command), check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


def capture(probe, raw, width, height, out, *options):
    printed = run(probe, "capture", raw, str(width), str(height), *options, out + ".b64").stdout.decode().split()
    with open(out + ".b64", "rb") as f:
        data = base64.b64decode(f.read(), validate=True)
    with open(out, "wb") as f:
        f.write(data)
    return printed


def psnr(a, b):
    # `compare` prints the metric on stderr and exits with 1 when the pictures differ at all.
    done = subprocess.run(["compare", "-metric", "PSNR", a, b, "null:"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    text = done.stderr.decode().strip()
    return float("inf") if text == "inf" else float(text.split()[0])


def identify(path, fmt):
    return run("identify", "-format", fmt, path).stdout.decode()


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    probe = sys.argv[1]
    failures = []

    def check(ok, message):
        print(("ok   " if ok else "FAIL ") + message)
        if not ok:
            failures.append(message)

    with tempfile.TemporaryDirectory() as tmp:
        for width, height in [(3840, 2160), (1920, 1080)]:
            raw = os.path.join(tmp, f"screen{width}.rgba")
            run(probe, "pattern", str(width), str(height), raw)
            ours = os.path.join(tmp, f"ours{width}.png")
            printed = capture(probe, raw, width, height, ours, "--png", "--max-long-edge", "1280")
            check(printed == ["1280", "720", "image/png"], f"{width}x{height} PNG screenshot: {printed}")
            header = identify(ours, "%w %h %[png:IHDR.bit-depth-orig] %[png:IHDR.color-type-orig]")
            check(header == "1280 720 8 6", f"{width}x{height} PNG is 8-bit RGBA: {header}")
            theirs = os.path.join(tmp, f"magick{width}.png")
            run("convert", "-size", f"{width}x{height}", "-depth", "8", f"rgba:{raw}", "-filter", "Triangle",
                "-resize", "1280x720!", theirs)
            db = psnr(ours, theirs)
            check(db >= MIN_PSNR, f"{width}x{height} to 1280x720 against ImageMagick: {db:.2f} dB")

            # A region: 1000x600 at (700, 300) shrunk to 1280 pixels' long edge is left alone; to 500 it
            # is halved.
            region_ours = os.path.join(tmp, f"region{width}.png")
            printed = capture(probe, raw, width, height, region_ours, "--png", "--max-long-edge", "500",
                              "--region", "700", "300", "1000", "600")
            check(printed == ["500", "300", "image/png"], f"{width}x{height} region screenshot: {printed}")
            region_theirs = os.path.join(tmp, f"region_magick{width}.png")
            run("convert", "-size", f"{width}x{height}", "-depth", "8", f"rgba:{raw}", "-crop", "1000x600+700+300",
                "+repage", "-filter", "Triangle", "-resize", "500x300!", region_theirs)
            db = psnr(region_ours, region_theirs)
            check(db >= MIN_PSNR, f"{width}x{height} region to 500x300 against ImageMagick: {db:.2f} dB")

        raw = os.path.join(tmp, "screen1920.rgba")
        reference = os.path.join(tmp, "ours1920.png")
        for setting, expected in [(30, 30), (80, 80), (95, 95), (10, 30), (100, 95)]:
            jpeg = os.path.join(tmp, f"q{setting}.jpg")
            printed = capture(probe, raw, 1920, 1080, jpeg, "--quality", str(setting), "--max-long-edge", "1280")
            check(printed == ["1280", "720", "image/jpeg"], f"JPEG screenshot at {setting}: {printed}")
            read = identify(jpeg, "%m %w %h %Q")
            check(read == f"JPEG 1280 720 {expected}", f"JPEG setting {setting} reads back as {read}")
            theirs = os.path.join(tmp, f"magick_q{setting}.jpg")
            run("convert", reference, "-quality", str(expected), "-sampling-factor", "2x2", "-define",
                "jpeg:dct-method=islow", theirs)
            db = psnr(jpeg, theirs)
            check(db >= 50, f"JPEG setting {setting} against ImageMagick's JPEG of our PNG: {db:.2f} dB")

    print(f"imagemagick_test: {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
