#!/usr/bin/env python3
"""Prints the character width tables of src/screen_text.cc from Python's Unicode database.

A terminal gives a character of East Asian Width W or F two columns, and a combining mark, an
enclosing mark, a format character or a Hangul medial vowel none. Unassigned code points take
whatever joins the ranges around them, so that the tables stay short, except in the blocks the
Unicode standard reserves for wide ideographs, which are wide.

Usage: python3 tools/screen_widths.py, then replace the two tables in src/screen_text.cc by its
output and note the Unicode version it prints in the comment above them.
"""
import sys
import unicodedata

WIDE_BLOCKS = ((0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF), (0x20000, 0x2FFFD),
               (0x30000, 0x3FFFD))


def kind(cp):
    c = chr(cp)
    if 0xD800 <= cp <= 0xDFFF:
        return 'n'
    category = unicodedata.category(c)
    if category == 'Cn':
        return 'w' if any(a <= cp <= b for a, b in WIDE_BLOCKS) else None
    if cp == 0xAD:  # the soft hyphen is shown
        return 'n'
    if 0x1160 <= cp <= 0x11FF or category in ('Mn', 'Me', 'Cf'):
        return 'z'
    if unicodedata.east_asian_width(c) in ('W', 'F'):
        return 'w'
    return 'n'


def ranges(wanted):
    found, start, last = [], None, None
    for cp in range(0x110000):
        k = kind(cp)
        if k == wanted:
            start = cp if start is None else start
            last = cp
        elif k is not None and start is not None:
            found.append((start, last))
            start = None
    if start is not None:
        found.append((start, last))
    return found


def main():
    print('// Unicode', unicodedata.unidata_version)
    for name, wanted in (('kWide', 'w'), ('kZeroWidth', 'z')):
        print(f'constexpr Range {name}[] = {{')
        line = '   '
        for a, b in ranges(wanted):
            item = f' {{0x{a:X}, 0x{b:X}}},'
            if len(line) + len(item) > 100:
                print(line)
                line = '   '
            line += item
        print(line)
        print('};')


if __name__ == '__main__':
    sys.exit(main())
