#!/usr/bin/python3
"""The peer side of bench_ical: the same work with python3-icalendar and
python3-dateutil, timed in this process.

Usage: peer.py LARGE_ICS MONTH_DIR WINDOW_START WINDOW_END
Prints JSON: {"parse_seconds", "events", "month_seconds", "objects", "occurrences"}.
"""

import datetime as dt
import json
import os
import sys
import time

import icalendar
from dateutil import rrule


def parse_large(path):
    data = open(path, "rb").read()
    began = time.perf_counter()
    calendar = icalendar.Calendar.from_ical(data)
    events = 0
    for event in calendar.walk("VEVENT"):
        event.decoded("dtstart")
        event.decoded("dtend")
        events += 1
    return time.perf_counter() - began, events


def month_view(folder, start, end):
    texts = [open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))]
    began = time.perf_counter()
    occurrences = 0
    for text in texts:
        calendar = icalendar.Calendar.from_ical(text)
        for event in calendar.walk("VEVENT"):
            first = event.decoded("dtstart")
            rule = event.get("rrule")
            if rule is None:
                occurrences += start <= first < end
                continue
            rules = rrule.rrulestr(rule.to_ical().decode(), dtstart=first)
            occurrences += len(rules.between(start, end, inc=True))
    return time.perf_counter() - began, len(texts), occurrences


def main():
    large, folder, start, end = sys.argv[1:5]
    start = dt.datetime.strptime(start, "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
    end = dt.datetime.strptime(end, "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
    parse_seconds, events = parse_large(large)
    month_seconds, objects, occurrences = month_view(folder, start, end)
    json.dump({"parse_seconds": parse_seconds, "events": events, "month_seconds": month_seconds,
               "objects": objects, "occurrences": occurrences}, sys.stdout)


if __name__ == "__main__":
    main()
