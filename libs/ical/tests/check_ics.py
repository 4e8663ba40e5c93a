#!/usr/bin/python3
"""Reads .ics files with python3-icalendar and python3-vobject and prints, as
JSON, what each of them sees in every event-like component: texts unescaped,
times as "YYYY-MM-DD" or UTC "YYYY-MM-DDTHH:MM:SSZ", the parts of the RRULE
(sorted) and the alarms (action and trigger in seconds).

Usage: check_ics.py FILE...   Output: {"FILE": {"icalendar": [...], "vobject": [...]}}
"""

import datetime as dt
import json
import sys

import icalendar
import vobject


def when(value):
    if isinstance(value, dt.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(dt.timezone.utc).replace(tzinfo=None)
            return value.strftime("%Y-%m-%dT%H:%M:%SZ")
        return value.strftime("%Y-%m-%dT%H:%M:%S")
    if isinstance(value, dt.date):
        return value.strftime("%Y-%m-%d")
    return None


def seconds(value):
    if isinstance(value, dt.timedelta):
        return int(value.total_seconds())
    return None


def rule_parts(text):
    # icalendar writes the parts of a rule in an order of its own.
    return sorted(text.split(";"))


def with_icalendar(data):
    calendar = icalendar.Calendar.from_ical(data)
    out = []
    for component in calendar.walk():
        if component.name not in ("VEVENT", "VTODO", "VJOURNAL"):
            continue
        event = {"component": component.name}
        for key in ("uid", "summary", "description", "location"):
            if key in component:
                event[key] = str(component[key])
        for key in ("dtstart", "dtend", "due", "recurrence-id"):
            if key in component:
                event[key] = when(component.decoded(key))
        if "rrule" in component:
            event["rrule"] = rule_parts(component["rrule"].to_ical().decode())
        event["alarms"] = [
            {"action": str(alarm["action"]), "trigger": seconds(alarm.decoded("trigger"))}
            for alarm in component.subcomponents
            if alarm.name == "VALARM"
        ]
        out.append(event)
    return out


def with_vobject(data):
    calendar = vobject.readOne(data)
    out = []
    for component in calendar.getChildren():
        if component.name not in ("VEVENT", "VTODO", "VJOURNAL"):
            continue
        event = {"component": component.name}
        for key in ("uid", "summary", "description", "location"):
            if key in component.contents:
                event[key] = component.contents[key][0].value
        for key in ("dtstart", "dtend", "due", "recurrence-id"):
            if key in component.contents:
                event[key] = when(component.contents[key][0].value)
        if "rrule" in component.contents:
            event["rrule"] = rule_parts(component.contents["rrule"][0].value)
        event["alarms"] = [
            {"action": alarm.action.value, "trigger": seconds(alarm.trigger.value)}
            for alarm in component.getChildren()
            if alarm.name == "VALARM"
        ]
        out.append(event)
    return out


def main():
    result = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as handle:
            raw = handle.read()
        result[path] = {
            "icalendar": with_icalendar(raw),
            "vobject": with_vobject(raw.decode("utf-8")),
        }
    json.dump(result, sys.stdout, ensure_ascii=False, sort_keys=True)


if __name__ == "__main__":
    main()
