#!/usr/bin/env python3
"""The brand icon as the build renders it (scripts/build-icon.sh): its vector source holds paths only,
two renderings give the same bytes as the build's own file, and the file holds the eight sizes with
the 256-pixel image as PNG and the others as 32-bit bitmaps whose colours are the brand's.

    brand_icon_test.py <source root> <the build's Wendrake.ico>
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = BUILT = ""
ACCENT = (0x25, 0x5B, 0xDB)


def entries(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    found = []
    for i in range(count):
        width, height, _colours, _reserved, _planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        found.append((width or 256, height or 256, bits, data[offset:offset + size]))
    return found


def bitmap_pixel(image, x, y):
    """(r, g, b, a) of a 32-bit icon bitmap, whose rows run bottom-up over twice its height."""
    header, width, _height2, _planes, bits = struct.unpack_from("<IiiHH", image, 0)
    assert bits == 32
    row = width - 1 - y
    b, g, r, a = image[header + (row * width + x) * 4: header + (row * width + x) * 4 + 4]
    return r, g, b, a


class BrandIconTest(unittest.TestCase):
    def test_the_source_is_paths_only(self):
        tags = {element.tag.rsplit("}", 1)[-1] for element in ET.parse(os.path.join(ROOT, "data/brand/wendrake.svg")).iter()}
        self.assertEqual(tags, {"svg", "path"})

    def test_two_renderings_give_the_bytes_of_the_build(self):
        with open(BUILT, "rb") as built:
            expected = built.read()
        with tempfile.TemporaryDirectory() as folder:
            for name in ("first.ico", "second.ico"):
                out = os.path.join(folder, name)
                subprocess.run(["bash", os.path.join(ROOT, "scripts/build-icon.sh"),
                                os.path.join(ROOT, "data/brand/wendrake.svg"), out], check=True)
                with open(out, "rb") as made:
                    self.assertEqual(made.read(), expected, name)

    def test_eight_sizes_the_largest_as_png(self):
        with open(BUILT, "rb") as built:
            found = entries(built.read())
        self.assertEqual([(w, h) for w, h, _, _ in found], [(s, s) for s in (16, 20, 24, 32, 40, 48, 64, 256)])
        for width, _, bits, image in found:
            if width == 256:
                self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n")
            else:
                self.assertEqual(struct.unpack_from("<I", image, 0)[0], 40, width)  # BITMAPINFOHEADER
                self.assertEqual(bits, 32, width)

    def test_the_small_images_show_the_brand(self):
        with open(BUILT, "rb") as built:
            found = entries(built.read())
        for width, _, _, image in found:
            if width == 256:
                continue
            corner = bitmap_pixel(image, 0, 0)
            self.assertEqual(corner[3], 0, f"{width}: the rounded corner is transparent")
            blue = bitmap_pixel(image, width * 85 // 100, width * 85 // 100)
            self.assertEqual(blue[3], 255, width)
            for got, want in zip(blue[:3], ACCENT):
                self.assertLessEqual(abs(got - want), 12, f"{width}: {blue}")
            white = bitmap_pixel(image, width * 30 // 100, width * 28 // 100)
            self.assertEqual(white, (255, 255, 255, 255), width)


if __name__ == "__main__":
    ROOT, BUILT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
