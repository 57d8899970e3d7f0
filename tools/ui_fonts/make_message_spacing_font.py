#!/usr/bin/env python3
"""Writes the "Brennvale Message Spacing" font: no visible glyph, only the
vertical metrics (1.5 em per line) that space the lines of message texts.
The output is byte-for-byte the same on every run.

usage: make_message_spacing_font.py <output.ttf>
"""
import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

FAMILY = "Brennvale Message Spacing"
# 2026-01-01 in the font's own epoch (seconds since 1904): fixed, so that the
# file does not change from one build to the next.
TIMESTAMP = 3849984000


def build(path):
    fb = FontBuilder(unitsPerEm=1000, isTTF=True)
    glyph_order = [".notdef", "uni200B"]
    fb.setupGlyphOrder(glyph_order)
    fb.setupCharacterMap({0x200B: "uni200B"})
    empty = TTGlyphPen(None).glyph()
    fb.setupGlyf({name: empty for name in glyph_order})
    fb.setupHorizontalMetrics({name: (0, 0) for name in glyph_order})
    fb.setupHorizontalHeader(ascent=1000, descent=-250, lineGap=250)
    fb.setupNameTable({
        "familyName": FAMILY,
        "styleName": "Regular",
        "uniqueFontIdentifier": "Brennvale-Message-Spacing-1.0",
        "fullName": FAMILY,
        "version": "Version 1.0",
        "psName": "BrennvaleMessageSpacing-Regular",
    })
    fb.setupOS2(
        usWeightClass=400,
        usWidthClass=5,
        xAvgCharWidth=0,
        sTypoAscender=1000,
        sTypoDescender=-250,
        sTypoLineGap=250,
        usWinAscent=1000,
        usWinDescent=250,
        # REGULAR (bit 6) and USE_TYPO_METRICS (bit 7).
        fsSelection=(1 << 6) | (1 << 7),
        achVendID="NONE",
        # Installable embedding: the font is ours, with no restriction.
        fsType=0,
        version=4,
    )
    fb.setupPost()
    fb.setupMaxp()
    head = fb.font["head"]
    head.created = head.modified = TIMESTAMP
    # Format 4 under both the Unicode (0, 3) and the Windows (3, 1) platform.
    cmap = fb.font["cmap"]
    cmap.tables = [t for t in cmap.tables if (t.platformID, t.platEncID) in ((0, 3), (3, 1))]
    fb.font.recalcTimestamp = False
    tmp = path + ".tmp"
    fb.save(tmp)
    os.replace(tmp, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_message_spacing_font.py <output.ttf>")
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[1])), exist_ok=True)
    build(sys.argv[1])
