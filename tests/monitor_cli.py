#!/usr/bin/env python3
"""The status monitor's command line, as a user meets it: a table of cases.

    monitor_cli.py [EMULATOR] STATUS_MONITOR
"""
import json
import os
import subprocess
import sys
import tempfile
import termios
import threading

FRAME = bytes(1024) + bytes([72, 70, 12, 16])
OTHER = bytes(1023) + bytes([1, 1, 2, 3, 4])


def run(monitor, args, stdin=b""):
    return subprocess.run(monitor + args, input=stdin, capture_output=True, timeout=30)


def file_of(data):
    f = tempfile.NamedTemporaryFile(delete=False)
    f.write(data)
    f.close()
    return f.name


# legend, arguments (FILE is replaced by a file of `data`), data on stdin or in the file,
# expected exit status, expected stdout lines, text expected on stderr
CASES = [
    ("two frames from a file", ["FILE"], FRAME + OTHER, 0, 2, ""),
    ("standard input by default", [], FRAME, 0, 1, ""),
    ("- is standard input", ["-"], FRAME + FRAME, 0, 2, ""),
    ("--count stops early", ["--count", "1", "FILE"], FRAME * 3, 0, 1, ""),
    ("an empty stream: no frame, no error", [], b"", 0, 0, ""),
    ("a stream ending inside a frame keeps what came before", ["FILE"], FRAME + FRAME[:100], 1, 1,
     "incomplete frame: 100 of 1028 bytes"),
    ("a stream of less than a frame", [], FRAME[:1027], 1, 0, "incomplete frame: 1027 of 1028 bytes"),
    ("an unknown option", ["--bogus"], b"", 2, 0, "usage:"),
    ("a missing device", ["/dev/no-such-line"], b"", 2, 0, "cannot open /dev/no-such-line"),
    ("--count without a number", ["--count"], b"", 2, 0, "--count needs a value"),
    ("--count zero", ["--count", "0"], b"", 2, 0, "positive"),
    ("--send with nothing to write to", ["--send", "A"], FRAME, 2, 0, "needs a device"),
    ("--send with a bad escape", ["--send", "\\q", "FILE"], FRAME, 2, 0, "bad escape"),
    ("a read error", ["/"], b"", 1, 0, "read error: Is a directory"),
]


def check_cases(monitor):
    failures = []
    for legend, args, data, status, lines, err in CASES:
        path = file_of(data)
        argv = [path if a == "FILE" else a for a in args]
        r = run(monitor, argv, stdin=b"" if "FILE" in args else data)
        os.unlink(path)
        out = r.stdout.decode().splitlines()
        ok = r.returncode == status and len(out) == lines and err in r.stderr.decode()
        print(f"  {'ok ' if ok else 'BAD'} {legend}: status {r.returncode}, {len(out)} lines, "
              f"stderr {r.stderr.decode().splitlines()[:1]}")
        if not ok:
            failures.append(legend)
    return failures


def check_output(monitor):
    failures = []
    r = run(monitor, ["--json"], FRAME + OTHER)
    objs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    want = [(1, 72, 70, 12, 16, True, "efb5af2e"), (2, 1, 2, 3, 4, False, None)]
    for o, (n, hr, t, b, rr, zero, crc) in zip(objs, want):
        seen = (o["frame"], o["heart_rate"], o["temperature"], o["battery"], o["respiration_rate"],
                o["picture"]["all_zero"], o["picture"]["crc32"] if crc else None)
        if seen != (n, hr, t, b, rr, zero, crc) or o["picture"]["size"] != 1024:
            failures.append(f"json frame {n}: {o}")
    line = run(monitor, [], FRAME).stdout.decode()
    for piece in ("frame 1", "heart rate 72", "temperature 70", "battery 12", "respiration 16",
                  "1024 bytes", "all zero", "crc32 efb5af2e"):
        if piece not in line:
            failures.append(f"line lacks {piece!r}: {line!r}")
    print(f"  {'ok ' if not failures else 'BAD'} frame lines and JSON objects: {line.strip()!r}")
    return failures


def check_device(monitor):
    """On a terminal: raw while reading, one command byte after each frame,
    the settings given back at the end."""
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    proc = subprocess.Popen(monitor + ["--count", "3", "--send", "A\\x03", os.ttyname(slave)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Wait until the monitor has made the line raw, so no byte is translated.
    for _ in range(2000):
        if not termios.tcgetattr(slave)[3] & termios.ICANON:
            break
        threading.Event().wait(0.001)
    os.write(master, FRAME + OTHER + FRAME)
    out, err = proc.communicate(timeout=10)
    sent = b""
    while len(sent) < 2:
        sent += os.read(master, 16)
    after = termios.tcgetattr(slave)
    failures = []
    if proc.returncode != 0 or len(out.decode().splitlines()) != 3:
        failures.append(f"status {proc.returncode}, output {out!r} {err!r}")
    if sent != b"A\x03":
        failures.append(f"command bytes {sent!r}")
    if after != before:
        failures.append("line settings not restored")
    print(f"  {'ok ' if not failures else 'BAD'} a serial device: {len(out.splitlines())} frames, "
          f"sent {sent!r}, settings {'restored' if after == before else 'changed'}")
    return failures


def main():
    monitor = sys.argv[1:]
    failures = check_cases(monitor) + check_output(monitor) + check_device(monitor)
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
