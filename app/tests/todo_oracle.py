# Reads calendar files with python3-icalendar, an independent reader, and
# prints what a to-do list must show of each: for every file, the master
# VTODO's properties as lists (a property given twice shows twice), its
# state, priority, due date and categories, and the overrides as text.
#   stdin:  {"files": {"name": "<ics text>"}}
#   stdout: {"name": {"STATUS": [...], "COMPLETED": [...], ..., "state": …}}
import json
import sys

import icalendar

def values(component, name):
    out = []
    for key, value in component.property_items(recursive=False):
        if key.upper() == name:
            out.append(value.to_ical().decode() if hasattr(value, "to_ical") else str(value))
    return out

def to_do(text):
    cal = icalendar.Calendar.from_ical(text)
    todos = [c for c in cal.walk("VTODO")]
    master = next(c for c in todos if "RECURRENCE-ID" not in c)
    status = values(master, "STATUS")
    completed = values(master, "COMPLETED")
    done = (status and status[0].upper() == "COMPLETED") or bool(completed)
    state = "done" if done else ("cancelled" if status and status[0].upper() == "CANCELLED" else "open")
    prio = values(master, "PRIORITY")
    priority = None
    if prio and prio[0].lstrip("+").isdigit():
        n = int(prio[0])
        priority = "high" if 1 <= n <= 4 else "medium" if n == 5 else "low" if 6 <= n <= 9 else None
    due = master.get("DUE")
    categories = []
    cats = master.get("CATEGORIES")
    if cats is not None:
        first = cats[0] if isinstance(cats, list) else cats
        categories = [str(c).strip() for c in first.cats if str(c).strip()]
    overrides = [c.to_ical().decode() for c in todos if "RECURRENCE-ID" in c]
    return {
        "STATUS": status,
        "COMPLETED": completed,
        "LAST-MODIFIED": values(master, "LAST-MODIFIED"),
        "DTSTAMP": values(master, "DTSTAMP"),
        "PERCENT-COMPLETE": values(master, "PERCENT-COMPLETE"),
        "state": state,
        "priority": priority,
        "due": due.dt.strftime("%Y-%m-%d") if due is not None else None,
        "tags": categories,
        "overrides": overrides,
    }

files = json.load(sys.stdin)["files"]
print(json.dumps({name: to_do(text) for name, text in files.items()}))
