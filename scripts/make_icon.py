#!/usr/bin/env python3
"""Renders the launcher's vector icon at the nine sizes Windows picks from and
assembles them into one .ico whose every image is a 32-bit RGBA PNG.

usage: make_icon.py SOURCE.svg OUTPUT.ico
"""
import os
import struct
import subprocess
import sys
import tempfile

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def render(svg, size, folder):
    path = os.path.join(folder, f"icon-{size}.png")
    subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png",
                    "--output", path, svg], check=True)
    with open(path, "rb") as f:
        data = f.read()
    # Windows reads a PNG entry only as 8-bit RGBA; anything else is refused here.
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"make_icon: {path} is not a PNG")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if (width, height) != (size, size) or depth != 8 or colour != 6:
        sys.exit(f"make_icon: {path} is {width}x{height}, depth {depth}, colour type {colour}; "
                 f"wanted {size}x{size} RGBA")
    return data


def assemble(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, bodies = b"", b""
    for size, data in images:
        dimension = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        bodies += data
        offset += len(data)
    return header + entries + bodies


def main(svg, output):
    with tempfile.TemporaryDirectory() as folder:
        images = [(size, render(svg, size, folder)) for size in SIZES]
    partial = output + ".part"
    with open(partial, "wb") as f:
        f.write(assemble(images))
    os.replace(partial, output)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
