#!/usr/bin/env python3
"""The unit's contract with the kernel, checked call by call.

    contract.py --host BINARY     a whole compressed run under strace -f
    contract.py --board BINARY    two real-clock cycles under qemu-arm -cpu sa1110 -strace

Each trace is cut into processes and turned into calls named by what they do
(an open is an open whether the C library says open or openat, a sleep a sleep
whether nanosleep or clock_nanosleep, a semaphore operation semop or
semtimedop), then compared with the one table below, CONTRACT: the
controller's start-up in order with the arguments that matter, its cycles and
its end, and each worker's pass.  Every call of a process must be the next one
its table allows: a call outside the table fails, and so does an extra call in
a pass.  On a difference the expected and the actual calls are printed side by
side for that process.

What a C library does on its own is named too (LIBRARY): glibc's loader and
libfaketime before main, a forked child's robust-list set-up, the reads
around a settings write.  Before main nothing of the unit's kinds may appear;
main starts at the first call of the table.

qemu-arm's -strace does not decode every argument (a semaphore operation's
records, a sleep's length, a pipe's descriptors); those are judged on the host
trace, and on the board the calls' kinds, order and the arguments it does show.
"""
import argparse
import os
import re
import sys
import tempfile

import unit as facts
from wholerun import whole_run

HERE = os.path.dirname(os.path.abspath(__file__))
IPC_CREAT = 0o1000
O_RDWR, O_NOCTTY, O_NONBLOCK = 0o2, 0o400, 0o4000
CYCLES = facts.CYCLES
TERMIOS_CHANGES = {"cflag_set": set(facts.LINE_CFLAG_SET),
                   "lflag_clear": set(facts.LINE_LFLAG_CLEAR),
                   "oflag_clear": set(facts.LINE_OFLAG_CLEAR), "cc": dict(facts.LINE_CC)}

# --- the table ----------------------------------------------------------------
# Each entry: (legend, kind, arguments that must match).  A value "@name" is a
# descriptor or set bound earlier (by "bind"); "{line:x}" in data is the line's
# descriptor in hex.
PIPES = facts.CHANNELS
WORKERS = facts.WORKER_NAMES


def wait(n):
    return (f"wait on semaphore {n}", "semop", {"set": "@release", "ops": [(n, -1, 0)]})


def pause(n):
    return (f"{facts.PAUSE_S[n]} s pause", "sleep", {"seconds": facts.PAUSE_S[n]})


OPENED = ("the console line", "write", {"fd": 1, "data": facts.OPENED.replace("{:x}", "{line:x}")})
SETTINGS = [
    ("the line's settings read", "tcgets", {"fd": "@line", "bind": "settings"}),
    ("the changed settings written at once", "tcsets", {"fd": "@line", "request": "TCSETS",
                                                        "termios": "@settings changed"}),
]


def start_up(console_terminal=False):
    """The controller's start-up in order.  The console line is printed before
    the settings are read; a terminal's stdio writes it there and then, while
    a pipe's or a file's holds it until the flush before the first fork."""
    line = [("the line opened", "open", {"path": facts.DEVICE,
                                         "flags": O_RDWR | O_NOCTTY | O_NONBLOCK, "bind": "line"}),
            ("blocking I/O again", "fcntl", {"fd": "@line", "cmd": "F_SETFL", "arg": 0})]
    line += [OPENED] + SETTINGS if console_terminal else SETTINGS + [OPENED]
    return [
        ("descriptor 0 looked at", "fcntl", {"fd": 0, "cmd": "F_GETFD"}),
        ("descriptor 1 looked at", "fcntl", {"fd": 1, "cmd": "F_GETFD"}),
        ("descriptor 2 looked at", "fcntl", {"fd": 2, "cmd": "F_GETFD"}),
        ("SIGPIPE ignored", "sigaction", {"signal": "SIGPIPE", "handler": "SIG_IGN"}),
        ("release set", "semget", {"key": facts.RELEASE_KEY, "nsems": facts.SEMAPHORES,
                                   "flags": IPC_CREAT | facts.SET_MODE, "bind": "release"}),
        ("command set", "semget", {"key": facts.COMMAND_KEY, "nsems": facts.SEMAPHORES,
                                   "flags": IPC_CREAT | facts.SET_MODE, "bind": "command"}),
    ] + [(f"channel {p}", "pipe", {"bind": p}) for p in PIPES] + line + [
        (f"fork worker {n} ({WORKERS[n]})", "fork", {"bind": f"worker {n}"})
        for n in range(facts.SEMAPHORES)]


def contract(console_terminal=False):
    """The whole table: the start-up, each cycle, the end, each worker's pass."""
    return {
        "start-up": start_up(console_terminal),
        "cycle": [
            ("release: six raises in one call", "semop",
             {"set": "@release", "ops": [(n, 1, 0) for n in range(facts.SEMAPHORES)]}),
            (f"{facts.PERIOD_S} s sleep", "sleep", {"seconds": facts.PERIOD_S}),
        ],
        "end": [
            ("Terminating", "write", {"fd": 1, "data": facts.TERMINATING}),
            ("exit status 0", "exit", {"status": 0}),
        ],
        "passes": [
            [wait(facts.HEART_RATE), pause(facts.HEART_RATE),
             ("heart-rate record", "write", {"fd": "@heart_rate_pipe[1]", "size": 1})],
            [wait(facts.THERM_BAT),
             ("temperature/battery record", "write", {"fd": "@therm_bat_pipe[1]", "size": 2})],
            [wait(facts.RESP_RATE), pause(facts.RESP_RATE),
             ("respiration record", "write", {"fd": "@resp_rate_pipe[1]", "size": 1})],
            [wait(facts.PICTURE), pause(facts.PICTURE),
             ("picture record", "write", {"fd": "@picture_pipe[1]", "size": facts.PICTURE_SIZE})],
            [wait(facts.SENDER),
             ("heart rate read", "read", {"fd": "@heart_rate_pipe[0]", "size": 1}),
             ("temperature/battery read", "read", {"fd": "@therm_bat_pipe[0]", "size": 2}),
             ("respiration read", "read", {"fd": "@resp_rate_pipe[0]", "size": 1}),
             ("picture read", "read", {"fd": "@picture_pipe[0]", "size": facts.PICTURE_SIZE}),
             ("the frame, whole", "write_all", {"fd": "@line", "size": facts.FRAME_SIZE})],
            [wait(facts.RECEIVER), ("one command byte", "read", {"fd": "@line", "size": 1})],
        ],
    }


CONTRACT = contract()

# What a C library does of its own accord, by where it may appear.
LIBRARY = {
    # glibc's loader and libfaketime's set-up, before main.
    "before main": {"execve", "brk", "mmap", "mprotect", "munmap", "openat", "open", "read",
                    "pread64", "close", "newfstatat", "fstat", "access", "arch_prctl",
                    "set_tid_address", "set_robust_list", "rseq", "prlimit64", "getrandom",
                    "getpid", "write", "link", "unlink", "ftruncate", "mmap2", "ioctl"},
    # a forked child's first call in glibc
    "child start": {"set_robust_list"},
    # stdio's first look at standard output, before its first write
    "stdio": {"stat"},
    # libfaketime's clean-up in exit(), before stdio's last write
    "at exit": {"munmap", "unlink"},
}


# --- traces into calls ----------------------------------------------------------

class Call:
    def __init__(self, pid, kind, args, result, text):
        self.pid, self.kind, self.args, self.result, self.text = pid, kind, args, result, text

    def __repr__(self):
        return self.text[:90]


STRACE = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\w+)")


def join_strace(text):
    """strace -f lines with the unfinished and resumed halves put together."""
    pending, lines = {}, []
    for line in text.splitlines():
        m = re.match(r"^(\d+)\s+(.*)$", line)
        if not m:
            continue
        pid, rest = m.groups()
        if rest.endswith("<unfinished ...>"):
            pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
            continue
        r = re.match(r"^<\.\.\. \w+ resumed>(.*)$", rest)
        if r:
            rest = pending.pop(pid, "") + r.group(1)
        lines.append(f"{pid} {rest}")
    # Calls still waiting when the trace ended (a worker in its wait).
    lines += [f"{pid} {rest} = ?" for pid, rest in pending.items()]
    return lines


def strace_calls(text):
    calls = []
    for line in join_strace(text):
        m = re.match(r"^(\d+) (\w+)\((.*)\)\s+=\s+(.*)$", line)
        if not m:
            continue
        pid, name, args, result = int(m.group(1)), m.group(2), m.group(3), m.group(4)
        res = int(result.split()[0], 0) if re.match(r"^-?(0x[0-9a-f]+|\d+)", result) else None
        calls.append(Call(pid, *host_kind(name, args), res, line))
    return calls


def termios_of(text):
    """The flags and control characters of a termios strace printed."""
    t = {}
    for field in ("c_iflag", "c_oflag", "c_cflag", "c_lflag"):
        m = re.search(field + r"=([A-Z0-9_|]+)", text)
        t[field] = set(m.group(1).split("|")) if m else None
    t["cc"] = {k: int(v, 0) for k, v in re.findall(r"\[(V\w+|\d+)\]=(0x[0-9a-f]+|\d+)", text)}
    return t


def host_kind(name, args):
    """A host call as (kind, arguments)."""
    a = [x.strip() for x in re.split(r",\s*(?![^\[{]*[\]}])", args)]
    if name in ("semop", "semtimedop"):
        ops = [tuple(int(v) for v in m) for m in re.findall(
            r"sem_num=(\d+), sem_op=(-?\d+), sem_flg=(\d+)", args)]
        return "semop", {"set": int(a[0]), "ops": ops}
    if name in ("nanosleep", "clock_nanosleep"):
        m = re.search(r"tv_sec=(\d+), tv_nsec=(\d+)", args)
        return "sleep", {"seconds": int(m.group(1)) + int(m.group(2)) / 1e9}
    if name in ("fcntl", "fcntl64"):
        arg = a[2] if len(a) > 2 else None
        return "fcntl", {"fd": int(a[0]), "cmd": a[1],
                         "arg": 0 if arg in ("O_RDONLY", "0") else arg}
    if name in ("rt_sigaction", "sigaction"):
        h = re.search(r"sa_handler=(\w+)", args)
        return "sigaction", {"signal": a[0], "handler": h.group(1) if h else None}
    if name == "semget":
        flags = 0
        for f in a[2].split("|"):
            flags |= IPC_CREAT if f == "IPC_CREAT" else int(f, 8)
        return "semget", {"key": int(a[0], 0), "nsems": int(a[1]), "flags": flags}
    if name in ("pipe", "pipe2"):
        fds = [int(x) for x in re.findall(r"\d+", a[0])]
        return "pipe", {"fds": fds, "flags": a[1] if len(a) > 1 else "0"}
    if name in ("open", "openat"):
        path_at = 1 if name == "openat" else 0
        flags = 0
        for f in a[path_at + 1].split("|"):
            flags |= {"O_RDWR": O_RDWR, "O_NOCTTY": O_NOCTTY, "O_NONBLOCK": O_NONBLOCK,
                      "O_RDONLY": 0, "O_LARGEFILE": 0}.get(f, 1 << 30)
        return "open", {"path": a[path_at].strip('"'), "flags": flags}
    if name == "ioctl":
        fd, req = int(a[0]), a[1].split()[-1]
        if req in ("TCGETS", "TCSETS", "TCSETSW", "TCSETSF"):
            return ("tcgets" if req == "TCGETS" else "tcsets"), {"fd": fd, "request": req,
                                                                  "termios": termios_of(args)}
        return "ioctl", {"fd": fd, "request": req}
    if name in ("read", "write"):
        data = a[1]
        text = data.strip('"').encode().decode("unicode_escape") if data.startswith('"') else ""
        return name, {"fd": int(a[0]), "size": int(a[2]), "data": text}
    if name in ("clone", "clone3", "fork", "vfork"):
        return ("thread" if "CLONE_THREAD" in args else "fork"), {}
    if name in ("exit", "exit_group"):
        return "exit", {"status": int(a[0])}
    if name in ("newfstatat", "fstat", "fstat64", "statx"):
        return "stat", {"fd": a[0]}
    return name, {}


# --- the comparison -------------------------------------------------------------

class Judge:
    def __init__(self, speed):
        self.speed, self.bound, self.failures = speed, {}, []
        self.cc = True  # the control characters shown (not by qemu)

    def value(self, want):
        if isinstance(want, str) and want.startswith("@"):
            name = want[1:]
            m = re.match(r"^(\w+)\[(\d)\]$", name)
            if m:
                return self.bound[m.group(1)][int(m.group(2))]
            if name.endswith(" changed"):
                return changed(self.bound[name[: -len(" changed")]])
            return self.bound[name]
        if isinstance(want, str) and "{line:x}" in want:
            return want.format(line=self.bound["line"])
        return want

    def matches(self, entry, call):
        legend, kind, want = entry
        if call.kind != kind and not (kind == "write_all" and call.kind == "write"):
            return False
        for key, w in want.items():
            if key == "bind":
                continue
            got = call.args.get(key)
            w = self.value(w)
            if key == "seconds" and got is not None:
                if not abs(got * self.speed - w) < 0.01 * w:
                    return False
            elif key == "data" and kind == "write":
                if got != w:
                    return False
            elif key == "size" and kind == "write_all":
                continue  # judged over the whole frame
            elif key == "termios":
                if not same_termios(got, w, self.cc):
                    return False
            elif got != w:
                return False
        return True

    def bind(self, entry, call):
        name = entry[2].get("bind")
        if not name:
            return
        if call.kind == "pipe":
            self.bound[name] = call.args["fds"]
        elif call.kind == "tcgets":
            self.bound[name] = call.args["termios"]
        else:
            self.bound[name] = call.result


def changed(t):
    """The settings the set-up must write: those it read, with its changes."""
    out = dict(t, cc=dict(t["cc"]))
    out["c_cflag"] = t["c_cflag"] | TERMIOS_CHANGES["cflag_set"]
    out["c_lflag"] = t["c_lflag"] - TERMIOS_CHANGES["lflag_clear"]
    out["c_oflag"] = t["c_oflag"] - TERMIOS_CHANGES["oflag_clear"]
    out["cc"].update(TERMIOS_CHANGES["cc"])
    return out


def same_termios(got, want, cc=True):
    if got is None:
        return False
    return all(got[f] == want[f] for f in ("c_iflag", "c_oflag", "c_cflag", "c_lflag")) and \
        (not cc or got["cc"] == want["cc"])


def side_by_side(title, expected, actual, differs=None):
    """The table's entries beside the calls; ">>" marks the call that is not
    the one expected, "<>" a row that one side lacks."""
    print(f"  {title}: expected | actual")
    for i in range(max(len(expected), len(actual))):
        e = expected[i] if i < len(expected) else ""
        a = repr(actual[i]) if i < len(actual) else ""
        mark = "<>" if i >= len(expected) or i >= len(actual) else ">>" if i == differs else "  "
        print(f"    {mark} {e[:60]:60} | {a}")


def follow(judge, title, table, calls, allowed=(), complete=True):
    """Walks the calls through the table entries in order; returns the calls
    left over.  Calls of the library's kinds in `allowed` may come between."""
    at, done = 0, []
    for n, call in enumerate(calls):
        if at == len(table):
            return calls[n:]
        entry = table[at]
        if judge.matches(entry, call):
            judge.bind(entry, call)
            done.append((entry[0], call))
            if entry[1] == "write_all":
                # A failed write (-1: cut short by a signal, say) sends nothing.
                sent = max(call.result or 0, 0)
                if sent < entry[2]["size"]:
                    # The rest follows at once, in order.
                    entry = (entry[0], "write_all", dict(entry[2], size=entry[2]["size"] - sent))
                    table = table[:at] + [entry] + table[at + 1:]
                    continue
            at += 1
        elif call.kind in allowed:
            continue
        else:
            shown = max(0, len(done) - 3)
            side_by_side(title, [f"{e[0]}: {e[1]} {e[2]}" for e in table[shown:at + 2]],
                         [c for _, c in done[shown:]] + calls[n:n + 2], differs=len(done) - shown)
            judge.failures.append(f"{title}: {call!r}")
            return None
    if complete and at < len(table):
        judge.failures.append(f"{title}: trace ended before {table[at][0]}")
        side_by_side(title, [f"{e[0]}" for e in table[max(0, at - 2):at + 2]],
                     [c for _, c in done[-2:]])
    return []


def judge_trace(calls, speed, whole=True, board=None, table=None):
    """Compares a trace with the table (the host's unless given); returns the judge."""
    table = table or CONTRACT
    j = board or Judge(speed)
    by_pid = {}
    for c in calls:
        by_pid.setdefault(c.pid, []).append(c)
    pids = sorted(by_pid)
    controller = by_pid[pids[0]]
    first = next((i for i, c in enumerate(controller)
                  if j.matches(table["start-up"][0], c)), None)
    if first is None:
        j.failures.append("the controller never made the start-up's first call")
        return j
    unit_kinds = {"semget", "semop", "pipe", "fork", "tcgets", "tcsets", "sleep", "fcntl",
                  "sigaction", "exit"}
    # A C library's start-up may ask whether the standard descriptors are
    # terminals; nothing else of the unit's kinds comes before main.
    early = [c for c in controller[:first]
             if not (c.kind == "tcgets" and c.args["fd"] in (0, 1, 2)) and
             (c.kind in unit_kinds or c.kind not in LIBRARY["before main"] | {"stat"})]
    print(f"  before main: {first} calls of the loader and the C library")
    if early:
        j.failures.append(f"before main, calls of the unit's kinds: {early[:3]}")
    rest = follow(j, "controller start-up", table["start-up"], controller[first:],
                  allowed=LIBRARY["stdio"] | {"tcgets"})
    if rest is None:
        return j
    cycles = table["cycle"] * (CYCLES if whole else 0)
    if whole:
        rest = follow(j, "controller cycles", cycles, rest)
        rest = follow(j, "controller end", table["end"], rest or [], allowed=LIBRARY["at exit"])
    else:
        # Cut short: as many whole cycles as the trace holds, then part of one.
        n = len(rest) // 2 + 1
        rest = follow(j, "controller cycles", table["cycle"] * n, rest, complete=False)
    if rest:
        j.failures.append(f"controller: calls after its end: {rest[:3]}")
    children = [p for p in pids[1:] if by_pid[p][0].kind != "thread"][:6]
    print(f"  controller {pids[0]}: start-up, {'40 cycles and the end' if whole else 'cycles'}")
    for n, pid in enumerate(children):
        passes = table["passes"][n]
        mine = by_pid[pid]
        count = max(1, len(mine) // len(passes) + 2)
        left = follow(j, f"worker {n} ({WORKERS[n]})", passes * count, mine,
                      allowed=LIBRARY["child start"], complete=False)
        passes_seen = sum(1 for c in mine if c.kind == "semop")
        print(f"  worker {n} ({WORKERS[n]}), pid {pid}: {len(mine)} calls, {passes_seen} passes")
        if left:
            j.failures.append(f"worker {n}: calls beyond its passes: {left[:3]}")
    if len(children) != 6:
        j.failures.append(f"{len(children)} workers forked")
    return j


# --- the board's trace -----------------------------------------------------------
# qemu-arm -strace writes each call's start ("PID name(args)") and, once it
# returns, its result, in several writes; the seven processes share one
# standard error, so their pieces interleave.  The host's strace, watching
# only those writes, tells whose each piece is: each process's own text is
# put back together from its own writes.

QEMU_START = re.compile(r"(?:^|(?<=\)))(\d+) ([a-z_][a-z0-9_]*)\(", re.M)


def qemu_calls(text):
    calls = []
    starts = list(QEMU_START.finditer(text))
    for m, nxt in zip(starts, starts[1:] + [None]):
        end = nxt.start() if nxt else len(text)
        body = text[m.end():end]
        close = body.find(")")
        args = body[:close] if close >= 0 else body
        result = re.match(r"\)\s*=\s*(-?\d+|0x[0-9a-f]+)", body[close:]) if close >= 0 else None
        pid, name = int(m.group(1)), m.group(2)
        kind, a = board_kind(name, args, body)
        res = int(result.group(1), 0) if result else None
        calls.append(Call(pid, kind, a, res, f"{pid} {name}({args[:70]})"))
    return calls


def board_kind(name, args, body):
    a = args.split(",")
    if name == "semop":
        return "semop", {"set": int(a[0]), "count": int(a[2])}
    if name in ("nanosleep", "clock_nanosleep"):
        return "sleep", {}
    if name in ("fcntl", "fcntl64"):
        arg = a[2] if len(a) > 2 else None
        return "fcntl", {"fd": int(a[0]), "cmd": a[1], "arg": 0 if arg == "O_RDONLY" else arg}
    if name == "rt_sigaction":
        return "sigaction", {"signal": a[0]}
    if name == "semget":
        return "semget", {"key": int(a[0]), "nsems": int(a[1]), "flags": int(a[2])}
    if name in ("pipe", "pipe2"):
        return "pipe", {}
    if name == "open":
        flags = 0
        for f in a[1].split("|"):
            flags |= {"O_RDWR": O_RDWR, "O_NOCTTY": O_NOCTTY, "O_NONBLOCK": O_NONBLOCK,
                      "O_RDONLY": 0, "O_LARGEFILE": 0}.get(f, 1 << 30)
        return "open", {"path": a[0].strip('"'), "flags": flags}
    if name == "ioctl":
        req = a[1]
        if req in ("TCGETS", "TCSETS", "TCSETSW", "TCSETSF"):
            fields = body if req == "TCGETS" else args + body
            t = {}
            for f, nxt in (("c_iflag", "c_oflag"), ("c_oflag", "c_cflag"), ("c_cflag", "c_lflag"),
                           ("c_lflag", "c_cc")):
                m = re.search(f + r" = (.*?),\s*" + nxt, fields, re.S)
                t[f] = set(re.split(r"[|,]", m.group(1))) - {"0", ""} if m else None
            t["cc"] = {}
            return ("tcgets" if req == "TCGETS" else "tcsets"), {"fd": int(a[0]), "request": req,
                                                                  "termios": t}
        return "ioctl", {"fd": int(a[0]), "request": req}
    if name in ("read", "write"):
        return name, {"fd": int(a[0]), "size": int(a[2])}
    if name in ("fork", "vfork", "clone"):
        return "fork", {}
    if name in ("exit", "exit_group"):
        return "exit", {"status": int(a[0])}
    return name, {}


def board_table():
    """The table as the board's trace can show it: semaphore operations by set
    and count, sleeps by kind, no console text (qemu shows a pointer)."""
    def board(entry):
        legend, kind, want = entry
        want = dict(want)
        if kind == "semop":
            want = {"set": want["set"], "count": len(want["ops"])}
        elif kind == "sleep":
            want = {}
        elif kind == "write" and "data" in want:
            want = {"fd": want["fd"], "size": len(want["data"].format(line=0xb))}
        elif kind == "sigaction":
            want = {"signal": want["signal"]}
        elif kind == "pipe":
            want = {}
        return legend, kind, want

    return {k: [board(e) for e in v] if k != "passes" else [[board(e) for e in p] for p in v]
            for k, v in CONTRACT.items()}


def judge_board(calls, line):
    """The board's trace against the table: pipes and the line on the lowest
    free descriptors, as the kernel hands them out."""
    j = Judge(1)
    j.cc = False
    # qemu prints what the pipes got as pointers: they are the eight lowest
    # free descriptors under the line's.
    for k, name in enumerate(PIPES):
        j.bound[name] = [line - 8 + 2 * k, line - 7 + 2 * k]
    j.bound["line"] = line
    j.bound["release"] = 0
    j.bound["settings"] = None
    return judge_trace(calls, 1, whole=False, board=j, table=board_table())


# --- runs -----------------------------------------------------------------------

def host_run(binary, console="pipe"):
    o = whole_run(binary, {"runner": ["strace", "-f", "-v", "-qq", "-s", "64",
                                      "-o", "/proc/self/fd/2"],
                           "pass_env": "strace", "keep_stderr": True, "stdout": console,
                           "actions": [{"at": "open", "write": "41" * 45}],
                           # strace goes on while the workers do: the run ends
                           # once the controller's end is in the trace.
                           "stop_at": facts.RUN_S + 10})
    return o, strace_calls(o["stderr"])


def board_run(binary):
    with tempfile.TemporaryDirectory() as where:
        log = os.path.join(where, "writes")
        o = whole_run(binary, {"runner": ["strace", "-f", "-qq", "--seccomp-bpf", "-e",
                                          "trace=write", "-e", "signal=none", "-s", "65536",
                                          "-xx", "-o", log, "qemu-arm", "-cpu", "sa1110",
                                          "-strace"],
                               "no_faketime": True, "speed": 1, "before_start": "41" * 5,
                               "stop_after_frames": 2})
        texts = {}
        for line in open(log):
            m = re.match(r'^(\d+)\s+write\(2, "((?:\\x[0-9a-f]{2})*)"', line)
            if m:
                texts.setdefault(int(m.group(1)), bytearray()).extend(
                    bytes.fromhex(m.group(2).replace("\\x", "")))
    calls = []
    for pid in sorted(texts):
        calls += [c for c in qemu_calls(texts[pid].decode(errors="replace")) if c.pid == pid]
    return o, calls


def main():
    parser = argparse.ArgumentParser(description="The unit's contract with the kernel, "
                                     "checked call by call.")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--host", metavar="BINARY",
                       help="a whole compressed run under strace -f")
    where.add_argument("--board", metavar="BINARY",
                       help="two real-clock cycles under qemu-arm -cpu sa1110 -strace")
    parser.add_argument("--console", choices=("pipe", "terminal"), default="pipe",
                        help="the host run's standard output: a pipe (stdio holds the console "
                             "line until its flush) or a terminal (out as it is printed)")
    args = parser.parse_args()
    if args.host:
        o, calls = host_run(args.host, args.console)
        j = judge_trace(calls, o["speed"], table=contract(args.console == "terminal"))
    else:
        o, calls = board_run(args.board)
        opened = re.search(r"Opened ttyS1 : ([0-9a-f]+)", o["stdout"])
        j = judge_board(calls, int(opened.group(1), 16)) if opened else None
        if j is None:
            print("  BAD no Opened line")
            return 1
    for f in j.failures:
        print(f"  BAD {f}")
    print("PASS" if not j.failures else f"FAIL: {len(j.failures)} differences")
    return 1 if j.failures else 0


if __name__ == "__main__":
    sys.exit(main())
