"""Fills a running Radicale through its own API, as a CalDAV/CardDAV client
would: calendars with MKCALENDAR, their settings with PROPPATCH and their
events with python3-caldav's save_event; address books with an extended
MKCOL and their cards with plain PUTs (python3-caldav speaks only CalDAV).

stdin: {"url": the user's URL, "user": name, "principalName": optional display
        name of the user, set by PROPPATCH on the principal,
        "calendars": [{"id", "name", "color", "description", "timezone", "events": [ics]}],
        "books": [{"id", "name", "cards": [{"href", "text"}]}]}
"""
import json
import sys
import time

import caldav
import requests
from caldav.elements import cdav, dav, ical

req = json.load(sys.stdin)
base, user = req["url"], req["user"]
auth = (user, "x")
for _ in range(100):
    try:
        requests.get(base, auth=auth, timeout=1)
        break
    except Exception:
        time.sleep(0.1)

if req.get("principalName"):
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
            '<D:displayname>%s</D:displayname></D:prop></D:set></D:propertyupdate>' % req["principalName"])
    r = requests.request("PROPPATCH", base, data=body.encode(), auth=auth,
                         headers={"Content-Type": "application/xml; charset=utf-8"})
    r.raise_for_status()

client = caldav.DAVClient(url=base, username=user, password="x")
principal = client.principal()
for c in req.get("calendars", []):
    cal = principal.make_calendar(name=c["name"], cal_id=c["id"])
    props = [dav.DisplayName(c["name"])]
    if c.get("color"):
        props.append(ical.CalendarColor(c["color"]))
    if c.get("description"):
        props.append(cdav.CalendarDescription(c["description"]))
    if c.get("timezone"):
        props.append(cdav.CalendarTimeZone(c["timezone"]))
    cal.set_properties(props)
    for text in c["events"]:
        cal.save_event(text)

for b in req.get("books", []):
    url = base + b["id"] + "/"
    body = ('<?xml version="1.0" encoding="utf-8"?>'
            '<D:mkcol xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav"><D:set><D:prop>'
            '<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype>'
            '<D:displayname>%s</D:displayname></D:prop></D:set></D:mkcol>' % b["name"])
    r = requests.request("MKCOL", url, data=body.encode(), auth=auth,
                         headers={"Content-Type": "application/xml; charset=utf-8"})
    r.raise_for_status()
    for card in b["cards"]:
        r = requests.put(url + card["href"], data=card["text"].encode(), auth=auth,
                         headers={"Content-Type": "text/vcard; charset=utf-8"})
        r.raise_for_status()
print("{}")
