#!/usr/bin/python3
"""Differential test of our recurrence expansion against python3-dateutil.

Generates a few thousand random RRULEs (fixed seed), runs them through the
rrule_harness binary given as the first argument and through dateutil's
rrulestr, and compares the start times up to each rule's limit.

The generator keeps to the parts both sides treat alike. Known differences,
kept out on purpose:
  - our first start time is always DTSTART (and counts towards COUNT), while
    dateutil lists DTSTART only when it matches the rule: the comparison
    accounts for that;
  - BYSECOND=60 (a leap second, read as 59 here);
  - BYWEEKNO together with BYMONTHDAY (ignored here, a filter in dateutil);
  - BYMONTHDAY, BYYEARDAY and BYWEEKNO where our rules ignore them (BYMONTHDAY
    for WEEKLY, BYYEARDAY and BYWEEKNO for all but YEARLY, BYWEEKNO with
    BYYEARDAY): dateutil filters by them;
  - BYDAY ordinals next to BYMONTHDAY, BYYEARDAY or BYWEEKNO (weekday only
    here);
  - BYDAY entries with and without ordinals in one rule (each entry adds its
    days here; dateutil keeps only days that satisfy both kinds);
  - BYWEEKNO without BYDAY (DTSTART's weekday here, every day in dateutil);
  - BYWEEKNO weeks that cross a year end in a rule with INTERVAL above 1,
    negative week numbers and the weeks 52 and 53 (days of a week belong to
    the rule's year here; to the calendar year in dateutil, whose count of
    weeks in a year disagrees with ISO 8601 at times: it leaves out
    2022-01-01, a day of week 52 of 2021);
  - the last period before the limit of a sub-daily rule: it ends here when
    the period (DTSTART's minute and second carried on) starts after the
    limit, although a BYMINUTE or BYSECOND candidate in it may lie before;
    the comparison stops one period short of the limit for these rules;
  - WEEKLY with BYSETPOS from a DTSTART off WKST (dateutil's first week
    starts at DTSTART, so BYSETPOS counts from there);
  - a date-only UNTIL (its last second here, its midnight in dateutil).
Rules whose candidates could never come up again are avoided as well, because
dateutil then walks on to the year 9999.
"""

import datetime as dt
import random
import subprocess
import sys

from dateutil import rrule as du

SEED = 20250417
RULES = 3000
FMT = "%Y%m%dT%H%M%S"
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]
SPANS = {
    "YEARLY": dt.timedelta(days=366 * 30),
    "MONTHLY": dt.timedelta(days=366 * 6),
    "WEEKLY": dt.timedelta(days=366 * 2),
    "DAILY": dt.timedelta(days=366),
    "HOURLY": dt.timedelta(days=20),
    "MINUTELY": dt.timedelta(days=1),
    "SECONDLY": dt.timedelta(hours=1),
}
SUB_DAILY = {"HOURLY", "MINUTELY", "SECONDLY"}


def some(rng, values, most=4):
    """A short list, repeats allowed (our side must fold them)."""
    return [rng.choice(values) for _ in range(rng.randint(1, most))]


def nonzero(rng, low, high):
    value = 0
    while value == 0:
        value = rng.randint(low, high)
    return value


def random_rule(rng):
    freq = rng.choices(
        ["YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY", "SECONDLY"],
        weights=[5, 5, 4, 4, 2, 2, 1],
    )[0]
    parts = [f"FREQ={freq}"]
    if rng.random() < 0.4:
        parts.append(f"INTERVAL={rng.randint(2, 20 if freq in SUB_DAILY else 5)}")
    if rng.random() < 0.3:
        parts.append(f"WKST={rng.choice(DAYS)}")

    start = dt.datetime(1995, 1, 1) + dt.timedelta(
        days=rng.randint(0, 365 * 35),
        seconds=rng.choice([9 * 3600, 0, rng.randint(0, 86399)]),
    )
    # Sub-daily rules keep DTSTART's own month, day and weekday among their
    # limits, so the next candidate is never years away.
    sub_daily = freq in SUB_DAILY

    year_day = week_no = month_day = False
    if freq == "YEARLY" and rng.random() < 0.2:
        year_day = True
        parts.append("BYYEARDAY=" + ",".join(str(nonzero(rng, -366, 366)) for _ in range(rng.randint(1, 4))))
    elif freq == "YEARLY" and rng.random() < 0.2:
        week_no = True
        if parts[1:2] and parts[1].startswith("INTERVAL"):
            parts.pop(1)
        weeks = [rng.randint(1, 51) for _ in range(rng.randint(1, 3))]
        parts.append("BYWEEKNO=" + ",".join(map(str, weeks)))

    months = some(rng, range(1, 13)) if not (year_day or week_no) and rng.random() < 0.3 else []
    if months:
        if freq == "MONTHLY" and parts[1:2] and parts[1].startswith("INTERVAL"):
            parts.pop(1)  # an INTERVAL could step over every month listed
        if sub_daily:
            months.append(start.month)
        parts.append("BYMONTH=" + ",".join(map(str, months)))

    if not (week_no or year_day) and freq != "WEEKLY" and rng.random() < 0.35:
        month_day = True
        # Days every month has, where a rule could otherwise never match again.
        bound = 31 if freq in ("YEARLY", "MONTHLY") and not months else 28
        days = [nonzero(rng, -bound, bound) for _ in range(rng.randint(1, 4))]
        if sub_daily:
            days.append(start.day)
        parts.append("BYMONTHDAY=" + ",".join(map(str, days)))

    weekdays = 0
    if week_no or rng.random() < 0.45:
        entries = []
        ordinals = (freq in ("MONTHLY", "YEARLY") and not (month_day or year_day or week_no)
                    and rng.random() < 0.5)
        for _ in range(rng.randint(1, 4)):
            day = rng.choice(DAYS)
            if ordinals:
                top = 53 if freq == "YEARLY" and not months else 5
                day = f"{nonzero(rng, -top, top)}{day}"
            entries.append(day)
        if sub_daily:
            entries.append(DAYS[start.weekday()])
        parts.append("BYDAY=" + ",".join(entries))
        weekdays = 0 if ordinals or month_day else len(set(entries))

    times = 1
    if freq != "HOURLY" and freq not in ("MINUTELY", "SECONDLY") and rng.random() < 0.3:
        hours = some(rng, range(0, 24), 3)
        times *= len(set(hours))
        parts.append("BYHOUR=" + ",".join(map(str, hours)))
    if freq in ("MINUTELY", "SECONDLY") and rng.random() < 0.15:
        parts.append("BYHOUR=" + ",".join(map(str, some(rng, range(0, 24), 6) + [start.hour])))
    if freq != "MINUTELY" and freq != "SECONDLY" and rng.random() < 0.3:
        minutes = some(rng, range(0, 60), 3)
        times *= len(set(minutes))
        parts.append("BYMINUTE=" + ",".join(map(str, minutes)))
    if rng.random() < 0.25:
        secs = some(rng, range(0, 60), 3)
        times *= len(set(secs))
        parts.append("BYSECOND=" + ",".join(map(str, secs)))

    if rng.random() < 0.2 and freq != "SECONDLY":
        # Positions every period can fill, so no rule stalls for ever.
        dates = 1
        if freq == "WEEKLY":
            dates = max(weekdays, 1)
        elif freq in ("MONTHLY", "YEARLY") and not months and not year_day and not week_no:
            dates = max(4 * weekdays, 1)
        reach = times * dates
        parts.append("BYSETPOS=" + ",".join(str(nonzero(rng, -reach, reach)) for _ in range(rng.randint(1, 3))))

    if freq == "WEEKLY" and any(p.startswith("BYSETPOS") for p in parts):
        # dateutil's first week begins at DTSTART rather than on WKST.
        wkst = next((DAYS.index(p[5:]) for p in parts if p.startswith("WKST=")), 0)
        start -= dt.timedelta(days=(start.weekday() - wkst) % 7)
    span = SPANS[freq]
    limit = start + span * rng.uniform(0.2, 1.0)
    limit = limit.replace(microsecond=0)
    if rng.random() < 0.3:
        parts.append(f"COUNT={rng.randint(0, 60)}")
    elif rng.random() < 0.25:
        until = start + span * rng.uniform(-0.05, 0.8)
        parts.append("UNTIL=" + until.replace(microsecond=0).strftime(FMT))
    rng.shuffle(parts)
    return ";".join(parts), start, limit


def expected(text, start, limit):
    try:
        rule = du.rrulestr(text, dtstart=start)
    except ValueError:
        # dateutil refuses BY values an INTERVAL can never reach; here such a
        # rule simply yields nothing after DTSTART.
        rule = None
    count = rule._count if rule else None
    until = rule._until if rule else None
    if until is not None and until < start:
        return []
    if (count is not None and count < 2) or limit < start:
        return [start]
    out = [start]
    for when in rule or []:
        if when > limit:
            break
        if when > start:
            out.append(when)
        if len(out) >= 10000 or (count is not None and len(out) >= count):
            break
    if count is not None:
        out = out[:count]
    return out


def sub_daily_cutoff(text, limit):
    fields = dict(part.split("=", 1) for part in text.split(";"))
    unit = {"HOURLY": 3600, "MINUTELY": 60, "SECONDLY": 1}.get(fields["FREQ"])
    if not unit:
        return None
    step = unit * int(fields.get("INTERVAL", "1"))
    return (limit - dt.timedelta(seconds=step)).strftime(FMT)


def main():
    harness = sys.argv[1]
    rng = random.Random(SEED)
    cases = [random_rule(rng) for _ in range(RULES)]
    lines = "".join(f"{t}\t{s.strftime(FMT)}\t{l.strftime(FMT)}\n" for t, s, l in cases)
    run = subprocess.run([harness], input=lines, capture_output=True, text=True, check=True)
    ours = run.stdout.split("\n")
    failures = 0
    compared = 0
    for (text, start, limit), line in zip(cases, ours):
        want = [w.strftime(FMT) for w in expected(text, start, limit)]
        got = line.split() if line else []
        cutoff = sub_daily_cutoff(text, limit)
        if cutoff:
            want = [w for w in want if w <= cutoff]
            got = [g for g in got if g <= cutoff]
        compared += len(want)
        if got != want:
            failures += 1
            if failures <= 10:
                first = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
                print(f"MISMATCH {text} start={start:{FMT}} limit={limit:{FMT}}")
                print(f"  at {first}: ours {got[first:first + 3]} dateutil {want[first:first + 3]}"
                      f" (ours {len(got)}, dateutil {len(want)})")
    print(f"{RULES} rules, {compared} start times compared, {failures} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
