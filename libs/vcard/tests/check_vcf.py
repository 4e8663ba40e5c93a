#!/usr/bin/python3
"""Reads .vcf files with python3-vobject and python3-icalendar and prints, as
JSON, the contact fields each of them sees: fn, uid, n (family and given),
emails, tels, org, note, categories, page (X-TARNELO-PAGE) and, from
icalendar only, photo.

vobject 0.9.6 knows vCard 3.0 only and reads every value as a comma-separated
text list, so a data: URI (a vCard 4.0 URI value) comes back cut at its
comma; the photo is therefore taken from icalendar alone.

Usage: check_vcf.py FILE...   Output: {"FILE": {"vobject": {...}, "icalendar": {...}}}
"""

import json
import sys

import icalendar
import vobject


def from_vobject(text):
    card = vobject.readOne(text)
    contents = card.contents
    out = {
        "fn": card.fn.value,
        "uid": card.uid.value,
        "emails": [e.value for e in contents.get("email", [])],
        "tels": [t.value for t in contents.get("tel", [])],
    }
    if "n" in contents:
        out["n"] = [card.n.value.family, card.n.value.given]
    if "org" in contents:
        out["org"] = ", ".join(card.org.value)
    if "note" in contents:
        out["note"] = card.note.value
    if "categories" in contents:
        out["categories"] = [c for line in contents["categories"] for c in line.value]
    if "x-tarnelo-page" in contents:
        out["page"] = contents["x-tarnelo-page"][0].value
    return out


def as_list(value):
    if value is None:
        return []
    return [str(v) for v in value] if isinstance(value, list) else [str(value)]


def from_icalendar(data):
    card = icalendar.cal.Component.from_ical(data)
    out = {
        "fn": str(card["FN"]),
        "uid": str(card["UID"]),
        "emails": as_list(card.get("EMAIL")),
        "tels": as_list(card.get("TEL")),
    }
    if "N" in card:
        parts = str(card["N"]).split(";")
        out["n"] = [parts[0], parts[1] if len(parts) > 1 else ""]
    if "ORG" in card:
        out["org"] = str(card["ORG"])
    if "NOTE" in card:
        out["note"] = str(card["NOTE"])
    if "CATEGORIES" in card:
        lines = card["CATEGORIES"] if isinstance(card["CATEGORIES"], list) else [card["CATEGORIES"]]
        out["categories"] = [str(c) for line in lines for c in line.cats]
    if "X-TARNELO-PAGE" in card:
        out["page"] = str(card["X-TARNELO-PAGE"])
    if "PHOTO" in card:
        out["photo"] = str(card["PHOTO"])
    return out


def main():
    result = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as handle:
            raw = handle.read()
        result[path] = {"vobject": from_vobject(raw.decode("utf-8")), "icalendar": from_icalendar(raw)}
    json.dump(result, sys.stdout, ensure_ascii=False, sort_keys=True)


if __name__ == "__main__":
    main()
