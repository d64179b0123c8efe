#!/usr/bin/env python3
"""Compares a page of a PDF before and after a visible signature, as poppler renders them.

stamp-pixels.py BEFORE.pdf AFTER.pdf PAGE X Y W H

Both pages are rendered at 72 dpi in gray (pdftoppm -cropbox), so that a pixel is one PDF unit of
the page as a viewer shows it (crop box, rotation). Prints "inside=N outside=M": N pixels inside the
rectangle X,Y,W,H (from the lower-left corner) that are not white after, M pixels outside it (a
pixel's margin left for antialiasing) that differ between the two. Exits 0 when N > 0 and M == 0.
"""
import subprocess
import sys
import tempfile


def render(pdf, page, folder, name):
    out = f"{folder}/{name}"
    subprocess.run(["pdftoppm", "-r", "72", "-gray", "-cropbox", "-f", page, "-l", page, "-singlefile",
                    pdf, out], check=True)
    data = open(out + ".pgm", "rb").read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    assert fields[0] == b"P5" and fields[3] == b"255", fields
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos + 1:pos + 1 + width * height]


def main():
    before, after, page = sys.argv[1:4]
    x, y, w, h = (float(v) for v in sys.argv[4:8])
    with tempfile.TemporaryDirectory() as folder:
        bw, bh, b = render(before, page, folder, "before")
        aw, ah, a = render(after, page, folder, "after")
    if (bw, bh) != (aw, ah):
        print(f"sizes differ: {bw}x{bh} and {aw}x{ah}")
        return 1
    left, right = x, x + w
    top, bottom = ah - (y + h), ah - y
    inside = outside = 0
    for row in range(ah):
        for col in range(aw):
            i = row * aw + col
            if left <= col + 0.5 <= right and top <= row + 0.5 <= bottom:
                inside += a[i] < 200
            elif not (left - 2 <= col <= right + 2 and top - 2 <= row <= bottom + 2):
                outside += a[i] != b[i]
    print(f"inside={inside} outside={outside}")
    return 0 if inside > 0 and outside == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
