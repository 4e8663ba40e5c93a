#!/usr/bin/env python3
"""A stand-in for a provider's sign-in program, run by the fake server under a
real pseudo-terminal.

  fake_signin.py PORT STATE

The terminal is put in raw mode and every byte typed is echoed as it came.
On the terminal: "size CxR" at start and after every SIGWINCH, the sign-in
address, and what a line typed asks for ("quit N" exits with N).
fd 3 (to the fake, one JSON object a line): {"kind":"url","url":…},
{"kind":"code","code":…}, {"kind":"callbackResult",…}.
fd 4 (from the fake, one JSON object a line): {"code":…} or {"callback":…},
what the server types into the program for a "code" or "callback" frame.
The callback's state must be the one the address named.
"""
import fcntl
import json
import os
import select
import signal
import struct
import sys
import termios
import tty
import urllib.parse

port, state = sys.argv[1], sys.argv[2]
to_fake = os.fdopen(3, "w", buffering=1)
from_fake = os.fdopen(4, "rb", buffering=0)


def out(text):
    os.write(1, text.encode())


def size():
    packed = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
    rows, cols = struct.unpack("HHHH", packed)[:2]
    return cols, rows


def report(*_):
    cols, rows = size()
    out("size %dx%d\r\n" % (cols, rows))


tty.setraw(0)
signal.signal(signal.SIGWINCH, report)
report()
redirect = urllib.parse.quote("http://localhost:%s/callback" % port, safe="")
address = "https://auth.example.test/oauth/authorize?client_id=cli&redirect_uri=%s&state=%s" % (redirect, state)
out("Open this address to sign in:\r\n%s\r\n" % address)
to_fake.write(json.dumps({"kind": "url", "url": address}) + "\n")

line = b""
pending = b""
while True:
    try:
        ready, _, _ = select.select([0, 4], [], [])
    except InterruptedError:
        continue
    if 0 in ready:
        data = os.read(0, 4096)
        if not data:
            sys.exit(0)
        os.write(1, data)
        line += data
        while b"\r" in line:
            typed, line = line.split(b"\r", 1)
            words = typed.decode("utf-8", "replace").split()
            if len(words) == 2 and words[0] == "quit":
                sys.exit(int(words[1]))
    if 4 in ready:
        data = from_fake.read(65536)
        if not data:
            sys.exit(0)
        pending += data
        while b"\n" in pending:
            raw, pending = pending.split(b"\n", 1)
            asked = json.loads(raw)
            if "code" in asked:
                to_fake.write(json.dumps({"kind": "code", "code": asked["code"]}) + "\n")
            elif "callback" in asked:
                query = urllib.parse.parse_qs(asked["callback"])
                if query.get("state") == [state] and query.get("code"):
                    answer = {"kind": "callbackResult", "status": 200}
                else:
                    answer = {"kind": "callbackResult", "status": 400, "error": "the state does not match"}
                to_fake.write(json.dumps(answer) + "\n")
