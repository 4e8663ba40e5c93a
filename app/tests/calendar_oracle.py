"""An independent answer for calendar_events: the occurrences of .ics files in
a window, expanded by python3-recurring-ical-events.

stdin: {"from": "2024-03-01T00:00:00Z", "to": "…", "files": [{"path": disk path,
        "zone": IANA name or null}]}
stdout: a JSON list of [uid, start, end, allDay] in calendar_events' text forms.

Floating times and dates count in the file's calendar zone (UTC without one).
The library expands a window a day wider on both sides; the overlap rule of
the program is then applied to UTC instants here.
"""
import datetime
import json
import sys

import icalendar
import recurring_ical_events
from dateutil import tz

UTC = datetime.timezone.utc


def instant(value, zone):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=zone)
        return value.astimezone(UTC)
    return datetime.datetime(value.year, value.month, value.day, tzinfo=zone).astimezone(UTC)


def text(value, all_day):
    if all_day:
        return value.strftime("%Y-%m-%d")
    return value.strftime("%Y-%m-%dT%H:%M:%SZ")


def main():
    request = json.load(sys.stdin)
    start = datetime.datetime.fromisoformat(request["from"].replace("Z", "+00:00"))
    end = datetime.datetime.fromisoformat(request["to"].replace("Z", "+00:00"))
    out = []
    for item in request["files"]:
        zone = tz.gettz(item["zone"]) if item["zone"] else UTC
        with open(item["path"], "rb") as f:
            cal = icalendar.Calendar.from_ical(f.read())
        wide = (start - datetime.timedelta(days=2)).replace(tzinfo=None), (end + datetime.timedelta(days=2)).replace(tzinfo=None)
        for event in recurring_ical_events.of(cal).between(*wide):
            s = event["DTSTART"].dt
            all_day = not isinstance(s, datetime.datetime)
            if "DTEND" in event:
                e = event["DTEND"].dt
            elif "DURATION" in event:
                e = s + event["DURATION"].dt
            elif all_day:
                e = s + datetime.timedelta(days=1)
            else:
                e = s
            if all_day and e == s:
                e = s + datetime.timedelta(days=1)  # a date without an end lasts the day
            su, eu = instant(s, zone), instant(e, zone)
            inside = (su < end and eu > start) if su < eu else (start <= su < end)
            if not inside:
                continue
            if all_day:
                out.append([str(event["UID"]), text(s, True), text(e, True), True])
            else:
                out.append([str(event["UID"]), text(su, False), text(eu, False), False])
    json.dump(out, sys.stdout)


main()
