#!/usr/bin/python3
"""Prints the UID an import gives a card without one, computed independently:
"import-" and the 64-bit FNV-1a hash (16 lower-case hex digits) of the card's
lines, as cut from the text, joined with LF and stripped of white space.

Usage: fnv_uid.py FILE   (the file holds one card)
"""

import sys

OFFSET = 0xCBF29CE484222325
PRIME = 0x100000001B3


def fnv1a_64(data):
    value = OFFSET
    for byte in data:
        value ^= byte
        value = (value * PRIME) % (1 << 64)
    return value


def main():
    text = open(sys.argv[1], "rb").read().decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    lines = []
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        marker = line.strip().upper()
        if marker == "BEGIN:VCARD":
            lines = [line]
        elif lines and line:
            lines.append(line)
            if marker == "END:VCARD":
                break
    card = "\n".join(lines) + "\n"
    print("import-%016x" % fnv1a_64(card.strip().encode("utf-8")))


if __name__ == "__main__":
    main()
