#!/usr/bin/env python3
"""Compares `kestrune-cron next --batch` with a brute-force reading of Python's
zoneinfo around daylight-saving changes: random expressions, each checked
minute by minute for 40 days after a start near a change. Weekdays are written
in the standard numbering (0 = Sunday), so the tool runs with --weekday-base 0.

Usage: check_against_zoneinfo.py ZONE SEED COUNT PATH/TO/kestrune-cron
"""
import datetime
import random
import subprocess
import sys
import zoneinfo

tzname = sys.argv[1]
tz = zoneinfo.ZoneInfo(tzname)
random.seed(int(sys.argv[2]))
def field(lo, hi, p_star=0.5):
    r = random.random()
    if r < p_star: return "*", set(range(lo, hi+1)), True
    if r < p_star + 0.2:
        a = random.randint(lo, hi); st = random.randint(1, 5)
        return f"{a}/{st}", set(range(a, hi+1, st)), False
    if r < p_star + 0.35:
        a = random.randint(lo, hi); b = random.randint(a, hi)
        return f"{a}-{b}", set(range(a, b+1)), False
    vals = sorted(random.sample(range(lo, hi+1), random.randint(1, 3)))
    return ",".join(map(str, vals)), set(vals), False
# Offset changes of 2024 and 2025 in the zone, found hour by hour.
changes = []
t = int(datetime.datetime(2024,1,1,tzinfo=datetime.timezone.utc).timestamp())
prev = datetime.datetime.fromtimestamp(t, tz).utcoffset()
while t < 1767225600:
    t += 3600
    off = datetime.datetime.fromtimestamp(t, tz).utcoffset()
    if off != prev: changes.append(t); prev = off
lines, oracle = [], []
for _ in range(int(sys.argv[3])):
    mi, mis, _ = field(0, 59, 0.3)
    h, hs, hstar = field(0, 23, 0.4)
    if random.random() < 0.3: h, hs, hstar = "*/1", set(range(24)), True
    dom, doms, domstar = field(1, 31, 0.7)
    dow, dows, dowstar = field(0, 6, 0.7)
    spec = f"0 {mi} {h} {dom} * {dow}"
    frm = random.choice(changes) + random.randint(-2*86400, 86400)
    hour_all = len(hs) == 24
    out = []
    u = (frm // 60 + 1) * 60
    end = frm + 40 * 86400
    while len(out) < 3 and u < end:
        d = datetime.datetime.fromtimestamp(u, tz)
        dw = (d.weekday() + 1) % 7
        dm = d.day in doms; wm = dw in dows
        day_ok = (dm and wm) if (domstar or dowstar) else (dm or wm)
        # A wall time shown twice fires at its first showing only, unless every hour is allowed.
        if d.minute in mis and d.hour in hs and day_ok and (hour_all or d.fold == 0):
            out.append(u)
        u += 60
    lines.append(f"{spec}\t{frm}\t3")
    oracle.append(" ".join(map(str, out)) if len(out) == 3 else None)
res = subprocess.run([sys.argv[4], "next", "--batch", "--weekday-base", "0"], input="\n".join(lines) + "\n", capture_output=True, text=True, env={"TZ": tzname}).stdout.splitlines()
bad = 0
for line, want, got in zip(lines, oracle, res):
    if want is None: continue
    if got != want:
        bad += 1
        if bad < 6: print("MISMATCH", repr(line), "want", want, "got", got)
print(tzname, "checked", sum(w is not None for w in oracle), "mismatches", bad)
