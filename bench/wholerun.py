#!/usr/bin/env python3
"""One whole run of sa110_control on a virtual serial line, watched from outside.

    wholerun.py --binary PATH [SCENARIO.json | -]   > observations.json

The run happens inside private IPC, mount and PID namespaces (bench/private_dev.sh)
with a /dev of its own: /dev/ttyS1 is the slave side of a pseudo-terminal whose
master side the bench holds, and time runs compressed by libfaketime.  When the
run is over the namespaces go, and with them the unit's processes, semaphore
sets and /dev/shm: nothing is left on the host.

The scenario is a JSON object whose keys are the fields of scenario.Scenario
(every one optional; an unknown one is refused); its actions are those of
scenario.Action.

Observations (JSON object): the line's bytes with their arrival times, the frames
cut from them, the releases, standard output and error, the controller's exit and
its descriptors, the semaphore sets after the run, the unit's processes left, the
command bytes consumed and the line settings before and after.  Times are in fake
seconds from the start.  Releases are watched in the release set itself
(release_watch.py).  "opened_at" is when the "Opened" line reached the bench.

The pieces, each owning what it starts: Line (the pseudo-terminal and what was
written to it), Capture (what the unit and the peer wrote, as it came),
ReleaseWatcher (the releases), and Run, which starts the unit, runs the loop
and its actions, and gathers the observations.
"""

import argparse
import collections
import ctypes
import fcntl
import json
import os
import resource
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

import unit as facts
from release_watch import ReleaseWatcher
from scenario import Scenario, ScenarioError

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = facts.FRAME_SIZE
WORKER_NAMES = facts.WORKER_NAMES
DEVICE = facts.DEVICE
KEYS = facts.KEYS
IPC_CREAT = 0o1000
SETVAL, GETVAL, GETNCNT, GETPID = 16, 12, 14, 11
READINGS = facts.READINGS
# Held from the start: a scenario may take /dev/null away from the unit.
NULL = os.open(os.devnull, os.O_RDWR)


def host_faketime():
    arch = subprocess.run(["gcc", "-dumpmachine"], capture_output=True, text=True).stdout.strip()
    for path in (f"/usr/lib/{arch}/faketime/libfaketime.so.1", "/usr/lib/faketime/libfaketime.so.1"):
        if os.path.exists(path):
            return path
    raise SystemExit("libfaketime not found: apt-get install libfaketime")


def line_settings(fd):
    try:
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    except termios.error as e:
        return {"error": str(e)}
    return {"iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag,
            "ispeed": ispeed, "ospeed": ospeed,
            "vmin": cc[termios.VMIN] if isinstance(cc[termios.VMIN], int) else ord(cc[termios.VMIN]),
            "vtime": cc[termios.VTIME] if isinstance(cc[termios.VTIME], int) else ord(cc[termios.VTIME])}


def proc_stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    tick = os.sysconf("SC_CLK_TCK")
    # "start" (clock ticks since boot) tells a process from a later one
    # given the same pid.
    info = {"pid": pid, "state": fields[0], "ppid": int(fields[1]), "pgrp": int(fields[2]),
            "session": int(fields[3]), "tty_nr": int(fields[4]),
            "cpu_s": (int(fields[11]) + int(fields[12])) / tick, "start": fields[19]}
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            info["cpu_ns"] = int(f.read().split()[0])
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    info["peak_rss_kib"] = int(line.split()[1])
    except OSError:
        pass
    for name in ("wchan", "syscall"):
        try:
            with open(f"/proc/{pid}/{name}") as f:
                info[name] = f.read().split(" ")[0].strip()
        except OSError:
            pass
    return info


def children_of(ppid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            info = proc_stat(int(entry))
            if info and info["ppid"] == ppid:
                found.append(int(entry))
    return sorted(found)


class Sets:
    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.ids = {}  # key -> set id, once the set is there

    def create(self, key, nsems, mode, counts):
        set_id = self.libc.semget(key, nsems, IPC_CREAT | mode)
        if set_id < 0:
            raise SystemExit(f"semget {key:#x}: {os.strerror(ctypes.get_errno())}")
        for n, count in enumerate(counts):
            self.libc.semctl(set_id, n, SETVAL, ctypes.c_int(count))

    def semaphore_zero(self, key):
        """(processes waiting on semaphore 0, the last process to change it) of
        the set with this key; None while there is no such set.  Sampled every
        millisecond, so the set is looked up by its key only until it is found."""
        set_id = self.ids.get(key)
        if set_id is None:
            set_id = self.libc.semget(key, 0, 0)
            if set_id < 0:
                return None
            self.ids[key] = set_id
        waiting = self.libc.semctl(set_id, 0, GETNCNT)
        last_pid = self.libc.semctl(set_id, 0, GETPID)
        if waiting < 0 or last_pid < 0:
            del self.ids[key]  # removed: look it up again next time
            return None
        return waiting, last_pid

    def waiting_on(self, key, n):
        """Processes waiting on semaphore n of the set with this key; None
        while there is no such set."""
        set_id = self.ids.get(key)
        if set_id is None and self.semaphore_zero(key) is None:
            return None
        waiting = self.libc.semctl(self.ids[key], n, GETNCNT)
        return None if waiting < 0 else waiting

    def observe(self):
        listing = subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout
        sets = []
        for row in listing.splitlines():
            cols = row.split()
            if len(cols) >= 5 and cols[0].startswith("0x"):
                set_id, nsems = int(cols[1]), int(cols[4])
                sets.append({"key": int(cols[0], 16), "id": set_id, "mode": int(cols[3], 8),
                             "nsems": nsems,
                             "counts": [self.libc.semctl(set_id, n, GETVAL) for n in range(nsems)]})
        return sets


class Line:
    """The virtual serial line: a pseudo-terminal whose slave side is the
    unit's /dev/ttyS1 and whose master side is the peer's end.  Owns both
    ends, the settings the line had before the run and the bytes written to
    it from the far end."""

    def __init__(self, scenario):
        self.master, self.slave = os.openpty()
        self.master_open = True
        self.written = 0
        self.echo_before_start = 0
        settings = termios.tcgetattr(self.slave)
        for name in scenario.iflag_set:
            settings[0] |= getattr(termios, name)
        for name in scenario.iflag_clear:
            settings[0] &= ~getattr(termios, name)
        for name in scenario.lflag_clear:
            settings[3] &= ~getattr(termios, name)
        termios.tcsetattr(self.slave, termios.TCSANOW, settings)
        self.before = line_settings(self.slave)
        self.device = os.ttyname(self.slave)
        if scenario.serial:
            os.symlink(self.device, DEVICE)
        if scenario.before_start:
            self.wait_before_start(bytes.fromhex(scenario.before_start))

    def wait_before_start(self, waiting):
        self.written += os.write(self.master, waiting)
        # The line still has its default settings, echo included: take the
        # echo back off before the unit starts, whatever it amounts to.
        echo, quiet_until = b"", time.monotonic() + 0.2
        while time.monotonic() < quiet_until:
            ready, _, _ = select.select([self.master], [], [], 0.02)
            if ready:
                echo += os.read(self.master, 65536)
                quiet_until = time.monotonic() + 0.2
        self.echo_before_start = len(echo)

    def write(self, data):
        if self.master_open:
            os.write(self.master, data)
            self.written += len(data)

    def hang_up(self):
        if self.master_open:
            os.close(self.master)
            self.master_open = False

    def queued(self):
        """Command bytes still unread on the line; None once it has hung up."""
        try:
            return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            return None


class Capture:
    """What the unit and the peer wrote, each piece with its fake arrival
    time: the line's bytes, the unit's standard output and error, the peer's
    lines."""

    def __init__(self, keep_stderr, live):
        self.keep_stderr, self.live = keep_stderr, live
        self.chunks, self.out_text, self.err_text = [], b"", b""
        self.stderr_lines = collections.Counter()
        self.err_partial, self.err_all = b"", []
        self.peer_lines, self.peer_partial = [], b""

    def line_bytes(self):
        return sum(len(d) for _, d in self.chunks)

    def line(self, now, data):
        self.chunks.append((now, data))

    def peer(self, now, data):
        self.peer_partial += data
        *lines, self.peer_partial = self.peer_partial.split(b"\n")
        for line in lines:
            text = line.decode(errors="replace")
            self.peer_lines.append((now, text))
            if self.live:
                clear = "\r\033[K" if sys.stderr.isatty() else ""
                sys.stderr.write(f"{clear}  {now:7.2f} s  {text}\n")

    def stdout(self, data):
        """Files standard output; true once the Opened line is in it."""
        self.out_text += data
        return b"Opened" in self.out_text

    def stderr(self, data):
        self.err_partial += data
        *lines, self.err_partial = self.err_partial.split(b"\n")
        self.stderr_lines.update(line.decode(errors="replace") for line in lines)
        if len(self.err_text) < 4096:
            self.err_text += data[:4096]
        if self.keep_stderr:
            self.err_all.append(data)

    def frames(self, readings):
        """The frames cut from the line's bytes, each with its arrival times."""
        stream = b"".join(data for _, data in self.chunks)
        arrivals, position = [], 0
        for t, data in self.chunks:
            arrivals.append((position, position + len(data), t))
            position += len(data)

        def arrival(byte_index):
            for lo, hi, t in arrivals:
                if lo <= byte_index < hi:
                    return t
            return None

        frames, offset = [], 0
        expected = bytes(facts.PICTURE_SIZE) + bytes(readings)
        while offset + FRAME <= len(stream):
            frame = stream[offset:offset + FRAME]
            frames.append({"first_at": arrival(offset), "complete_at": arrival(offset + FRAME - 1),
                           "picture_zero": frame[:1024] == bytes(1024),
                           "readings": list(frame[1024:]),
                           "ok": frame == expected})
            offset += FRAME
        return stream, frames, offset


class Run:
    """One whole run: the sets and the line, the unit started as the scenario
    says, the loop with its actions, the observations.  Its own state (the
    descriptor limit it worked out, when an action began to wait) stays here,
    never in the scenario."""

    def __init__(self, scenario, binary):
        self.scenario, self.binary = scenario, binary
        self.speed = float(scenario.speed)
        self.sets = Sets()
        self.capture = Capture(scenario.keep_stderr, scenario.live)
        self.workers, self.exit_info, self.rusage, self.opened_at = [], None, None, None
        self.controller_rss = None
        self.peer, self.peer_r, self.peer_exit = None, None, None
        self.shown = 0  # releases shown (a log), or when the progress line was (a terminal)
        self.harness_fds, self.controller_fds, self.controller_tty = None, None, None
        self.nofile = scenario.nofile
        self.acted = []
        self.waited_from = {}  # action index -> when it began to wait for its state
        self.watcher = None

    # --- the line and the sets ----------------------------------------------

    def prepare_line_and_sets(self):
        for s in self.scenario.sets:
            self.sets.create(s.key, s.nsems, s.mode, s.counts)
        self.line = Line(self.scenario)
        if not self.scenario.dev_null:
            # The run's own /dev, inside its namespaces: the host keeps its node.
            subprocess.run(["umount", "--lazy", "/dev/null"], check=True)
            os.unlink("/dev/null")

    # --- the environment ----------------------------------------------------

    def environment(self):
        """The unit's environment and the command prefix it runs under."""
        scenario = self.scenario
        lib = scenario.faketime or host_faketime()
        faking = {"LD_PRELOAD": lib, "FAKETIME": f"+0 x{self.speed:g}",
                  "FAKETIME_DONT_FAKE_MONOTONIC": "0"}
        env = {k: v for k, v in os.environ.items() if not k.startswith(("FAKETIME", "LD_PRELOAD"))}
        if scenario.no_faketime:
            faking = {}
        runner = list(scenario.runner)
        if scenario.pass_env == "qemu" and faking:
            env["QEMU_SET_ENV"] = ",".join(f"{k}={v}" for k, v in faking.items())
        elif scenario.pass_env == "strace":
            # For the traced program only, not for strace's own clock.
            runner += [arg for k, v in faking.items() for arg in ("-E", f"{k}={v}")]
        else:
            env.update(faking)
        return env, runner

    # --- starting the unit --------------------------------------------------

    def start_conditions(self):
        """What the unit, and the probe before it, start with: the standard
        descriptors, the session and the descriptor limit."""
        scenario = self.scenario
        closed = [n for n, stream in enumerate((scenario.stdin, scenario.stdout, scenario.stderr))
                  if stream == "closed"]
        nofile = self.nofile

        def in_child():
            for n in closed:
                os.close(n)
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        return dict(stdin=NULL, close_fds=True, start_new_session=scenario.session_leader,
                    preexec_fn=in_child if closed or nofile else None)

    def probe_harness(self, env, runner):
        """The descriptors open at main in a program started as the unit is."""
        with tempfile.NamedTemporaryFile(dir="/dev/shm") as listing:
            subprocess.run(runner + [self.scenario.probe, listing.name], env=env,
                           stdout=NULL, stderr=NULL, check=True, **self.start_conditions())
            self.harness_fds = [int(x) for x in open(listing.name).read().split()]

    def standard_output(self):
        """The unit's standard output, and the end the bench reads (None when
        nobody does)."""
        kind = self.scenario.stdout
        if kind == "file":
            self.out_file = tempfile.TemporaryFile(dir="/dev/shm")
            return self.out_file, None
        if kind == "terminal":
            # As a board's console: stdio writes each line as it is printed.
            # Raw, so that the bench reads the bytes as the unit wrote them.
            reader, writer = os.openpty()
            tty.setraw(writer)
            return writer, reader
        reader, writer = os.pipe()
        if kind == "unread":
            os.close(reader)
            reader = None
        return writer, reader

    def start_unit(self, env, runner):
        scenario = self.scenario
        if scenario.probe:
            self.probe_harness(env, runner)
        if scenario.nofile_after_harness is not None:
            if self.harness_fds is None:
                raise SystemExit("nofile_after_harness needs the probe")
            # Room for the standard descriptors, the harness's and this many more.
            self.nofile = max(set(self.harness_fds) | {0, 1, 2}) + 1 + \
                scenario.nofile_after_harness
        self.out_file = None
        self.err_r, err_w = os.pipe() if scenario.stderr != "closed" else (None, None)
        out_w, self.out_r = self.standard_output()
        set_before_start = self.sets.semaphore_zero(facts.RELEASE_KEY) is not None
        self.start = time.monotonic()
        # No release can come before the unit starts: the first look may
        # already see one (a busy machine), and it then lies after this.
        self.watcher = ReleaseWatcher(self.start, self.speed, set_before_start)
        self.unit = subprocess.Popen(runner + [self.binary], env=env,
                                     stdout=out_w if out_w is not None else NULL,
                                     stderr=err_w if err_w is not None else NULL,
                                     **self.start_conditions())
        for w in (err_w, out_w):
            if isinstance(w, int):
                os.close(w)
        if scenario.peer:
            # The far end of the line: a program given the master side as a descriptor.
            argv = [arg.replace("{fd}", str(self.line.master)) for arg in scenario.peer]
            self.peer = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=NULL,
                                         pass_fds=(self.line.master,))
            self.peer_r = self.peer.stdout.fileno()
        self.streams = [r for r in (self.err_r, self.out_r, self.peer_r) if r is not None]

    def now(self):
        return (time.monotonic() - self.start) * self.speed

    # --- the event loop: actions and streams --------------------------------

    def in_state(self, a):
        """Whether the run is in the state the action must land in; None
        while it may still come, False once it cannot."""
        if a.when is None:
            return True
        if isinstance(a.when, dict):
            have, want = self.capture.line_bytes(), FRAME * a.when["frames"]
            return True if have == want else (False if have > want else None)
        return self.sets.waiting_on(facts.RELEASE_KEY, a.stop) == 1 or None

    def act(self, a):
        """Does what the action says; one that must land in a state is noted
        in self.acted with what was seen."""
        note = {"action": a.said(), "at": self.now(), "state_held": self.in_state(a) is True}
        if a.write:
            self.line.write(bytes.fromhex(a.write))
        if a.stop is not None and len(self.workers) > a.stop:
            pid = self.workers[a.stop]
            os.kill(pid, signal.SIGSTOP)
            while (proc_stat(pid) or {}).get("state") not in ("T", "t", None):
                time.sleep(0.001)
            # The stop breaks the wait off: the worker is no longer queued.
            note["left_wait"] = self.sets.waiting_on(facts.RELEASE_KEY, a.stop) == 0
        if a.cont is not None and len(self.workers) > a.cont:
            os.kill(self.workers[a.cont], signal.SIGCONT)
        if a.bench_stall_s:
            time.sleep(a.bench_stall_s)  # the bench held up, as a busy machine may
        if a.close_master:
            self.line.hang_up()
        if a.when is not None:
            self.acted.append(note)

    def due(self, n, a):
        """Whether timed action n is to be done now: its moment has come and
        the run is in its state, or cannot be any more, or has not come in
        ten real seconds (then it acts anyway, and the note says so)."""
        if a.at > self.now():
            return False
        state = self.in_state(a)
        if state is None:
            self.waited_from.setdefault(n, time.monotonic())
        return state is not None or time.monotonic() - self.waited_from[n] > 10

    def show_progress(self):
        if not self.scenario.live:
            return
        releases = self.watcher.releases
        if not sys.stderr.isatty():
            # A log gets one plain line per release, once the bench is sure of
            # it (two seconds on), with when it happened: the middle of what
            # the bench saw and how far either way; no carriage returns.
            while self.shown < len(releases):
                after, by = releases[self.shown]
                self.shown += 1
                sys.stderr.write(f"  cycle {self.shown:2d} of {facts.CYCLES}   released at "
                                 f"{(after + by) / 2:7.2f} s +- {(by - after) / 2:.2f}\n")
        elif time.monotonic() - self.shown > 0.2:
            self.shown = time.monotonic()
            sys.stderr.write(f"\r  cycle {max(1, len(releases)):2d} of {facts.CYCLES}   "
                             f"fake time {self.now():7.2f} s ")
            sys.stderr.flush()

    def take(self, r, data):
        """Files what one read from stream r brought; false when it ended."""
        if not data:
            return False
        now = self.now()
        if r == self.line.master:
            self.capture.line(now, data)
        elif r == self.peer_r:
            self.capture.peer(now, data)
        elif r == self.out_r:
            if self.capture.stdout(data) and self.opened_at is None:
                self.opened_at = now
                for a in self.on_open:
                    self.act(a)
                self.on_open = []
        else:
            self.capture.stderr(data)
        return True

    def read_ready(self, timeout):
        line = [self.line.master] if self.line.master_open and not self.peer else []
        ready, _, _ = select.select(self.streams + line, [], [], timeout)
        for r in ready:
            try:
                data = os.read(r, 65536)
            except OSError:
                data = b""  # a terminal whose writers have all gone
            if not self.take(r, data):
                self.streams.remove(r)

    def watch_releases(self):
        """One look at the heart-rate worker's semaphore; returns the real
        seconds until the next look is worth taking."""
        before = time.monotonic()
        sample = self.sets.semaphore_zero(facts.RELEASE_KEY)
        after = time.monotonic()
        writes = self.heart_rate_writes() if self.watcher.wants_records(sample) else None
        self.watcher.look(before, after, sample, writes)
        return self.watcher.next_look(time.monotonic(), self.scenario.release_poll)

    def heart_rate_writes(self):
        """The heart-rate worker's write calls so far (its records), once it is
        known; None before or when they cannot be read."""
        if not self.workers:
            return None
        try:
            with open(f"/proc/{self.workers[facts.HEART_RATE]}/io") as f:
                for line in f:
                    if line.startswith("syscw:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def note_descriptors(self):
        """The controller's descriptors, once all six workers are there."""
        fds = {}
        try:
            for entry in os.listdir(f"/proc/{self.unit.pid}/fd"):
                fds[int(entry)] = os.readlink(f"/proc/{self.unit.pid}/fd/{entry}")
        except OSError:
            return
        self.controller_fds = fds
        self.controller_tty = (proc_stat(self.unit.pid) or {}).get("tty_nr")

    def event_loop(self):
        scenario, speed = self.scenario, self.speed
        timed = sorted(((n, a) for n, a in enumerate(scenario.actions) if a.at != "open"),
                       key=lambda na: na[1].at)
        self.on_open = [a for a in scenario.actions if a.at == "open"]
        deadline = (facts.RUN_S / speed) * 1.5 + 30
        next_look = 0.0
        six = facts.SEMAPHORES
        while self.exit_info is None:
            timeout = self.watch_releases()
            while timed and self.due(*timed[0]):
                self.act(timed.pop(0)[1])
            seen = self.watcher.releases
            if len(self.workers) < six and seen:
                timeout = min(timeout, 0.005)
            if timed:
                timeout = min(timeout, max(0.001, (timed[0][1].at - self.now()) / speed))
            self.read_ready(timeout)
            if time.monotonic() < next_look:
                continue
            # The slower looks, every 10 ms: workers, progress, memory, the exit.
            next_look = time.monotonic() + 0.01
            # Looking for the workers scans all of /proc, long enough to blur the
            # first release: not before it, unless it is long in coming.
            first_seen = seen or self.watcher.candidate or time.monotonic() - self.start > 0.5
            if len(self.workers) < six and first_seen:
                found = children_of(self.unit.pid)
                if len(found) > len(self.workers):
                    self.workers = found[:six]
                if len(self.workers) == six:
                    self.note_descriptors()
            self.show_progress()
            self.controller_rss = (proc_stat(self.unit.pid) or {}).get("peak_rss_kib",
                                                                        self.controller_rss)
            pid, status, usage = os.wait4(self.unit.pid, os.WNOHANG)
            if pid == self.unit.pid:
                self.exit_info = {"at": self.now(),
                                  "code": os.WEXITSTATUS(status) if os.WIFEXITED(status) else None,
                                  "signal": os.WTERMSIG(status) if os.WIFSIGNALED(status) else None}
                self.rusage = usage
            elif time.monotonic() - self.start > deadline:
                self.unit.kill()
            elif scenario.stop_at is not None and self.now() >= scenario.stop_at:
                break
            elif self.peer and self.peer.poll() not in (None, 0):
                break  # the far end gave up: nothing more to see
            elif scenario.stop_after_frames is not None and \
                    self.capture.line_bytes() >= FRAME * scenario.stop_after_frames:
                break

    def settle(self):
        """The workers go on; give them the grace period to settle, still reading."""
        settle_until = time.monotonic() + float(self.scenario.grace)
        while time.monotonic() < settle_until:
            self.read_ready(max(0.0, min(0.02, settle_until - time.monotonic())))
            self.watch_releases()
        if self.peer and self.scenario.peer_lingers:
            # It goes on; its lines so far are the run's.
            self.read_ready(0.2)
        elif self.peer:
            self.peer.terminate()
            self.peer_exit = self.peer.wait()
            for data in iter(lambda: os.read(self.peer_r, 65536), b""):
                self.take(self.peer_r, data)
        if self.scenario.live and sys.stderr.isatty():
            sys.stderr.write("\r\033[K")
        if self.out_file:
            self.out_file.seek(0)
            self.capture.out_text = self.out_file.read()

    # --- the observations ---------------------------------------------------

    def observations(self):
        left = []
        for number, pid in enumerate(self.workers):
            info = proc_stat(pid) or {"pid": pid, "state": "gone"}
            info["worker"] = number
            left.append(info)
        queued = self.line.queued()
        cap = self.capture
        stream, frames, offset = cap.frames(self.scenario.readings)
        return {
            "speed": self.speed,
            "scenario": self.scenario.to_dict(),
            "nofile": self.nofile,
            "line_bytes": len(stream),
            "line_trailing": len(stream) - offset,
            "line_first_bytes": stream[:16].hex(),
            "frames": frames,
            "opened_at": self.opened_at,
            "releases": self.watcher.releases,
            "acted": self.acted,
            "unseen_releases": self.watcher.unseen,
            "harness_fds": self.harness_fds,
            "controller_fds": self.controller_fds,
            "controller_tty": self.controller_tty,
            "line_device": self.line.device,
            "echo_before_start": self.line.echo_before_start,
            "stdout": cap.out_text.decode(errors="replace"),
            "stderr_head": cap.err_text.decode(errors="replace")[:4096],
            "stderr_lines": dict(cap.stderr_lines),
            "stderr": b"".join(cap.err_all).decode(errors="replace") if cap.keep_stderr else None,
            "peer_lines": cap.peer_lines,
            "peer_exit": self.peer_exit,
            "exit": self.exit_info,
            "controller_cpu_s": self.rusage.ru_utime + self.rusage.ru_stime if self.rusage else None,
            "controller_peak_rss_kib": self.controller_rss,
            "sets": self.sets.observe(),
            "processes": left,
            "commands_written": self.line.written,
            "commands_left": queued,
            "commands_consumed": None if queued is None else self.line.written - queued,
            "line_before": self.line.before,
            "line_after": line_settings(self.line.slave),
            "shm_files": sorted(os.listdir("/dev/shm")),
            "shm_device": os.stat("/dev/shm").st_dev,
        }


def run(scenario, binary, observed=None):
    """One run; its observations.  With a peer that lingers they go to
    `observed` first, and the peer is then waited for (the person ends it)."""
    r = Run(scenario, binary)
    r.prepare_line_and_sets()
    env, runner = r.environment()
    r.start_unit(env, runner)
    r.event_loop()
    r.settle()
    o = r.observations()
    if scenario.peer_lingers and r.peer:
        observed(o)
        r.peer_exit = r.peer.wait()
        o["peer_exit"] = r.peer_exit
    return o


def pid_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/pid")
    except OSError:
        return None


def outside(scenario, binary):
    """Starts the bench again inside the namespaces, hands the scenario over, and
    afterwards looks on the host for anything of the run's left behind."""
    shm_before = set(os.listdir("/dev/shm"))
    inner = subprocess.Popen([os.path.join(HERE, "private_dev.sh"), sys.executable,
                              os.path.abspath(__file__), "--inside", "--binary", binary, "-"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    # private_dev.sh becomes unshare, whose one child is the namespace's first process.
    own, namespace = pid_namespace(os.getpid()), None
    while namespace is None and inner.poll() is None:
        for kid in children_of(inner.pid):
            if pid_namespace(kid) not in (None, own):
                namespace = pid_namespace(kid)
        time.sleep(0.001)
    try:
        inner.stdin.write(json.dumps(scenario.to_dict()))
        inner.stdin.close()
        # The observations are the first line; with a peer that lingers,
        # the run goes on after it until the person ends it.
        out = inner.stdout.readline()
        if scenario.peer_lingers and out.strip():
            sys.stdout.write(out)
            sys.stdout.flush()
            inner.wait()
            return
        out += inner.stdout.read()
        inner.wait()
    except KeyboardInterrupt:
        # The interrupt reached the run too: it ends, and is waited for.
        inner.wait()
        raise
    if inner.returncode != 0 or not out.strip():
        raise SystemExit(f"bench failed inside the namespaces (status {inner.returncode})")
    observed = json.loads(out)
    # The run's /dev/shm is a tmpfs of its own, gone with the namespaces: a
    # file the run made can be left on the host only if it had the host's.
    # Others' files, made there meanwhile, are not the run's.
    shared = observed.get("shm_device") == os.stat("/dev/shm").st_dev
    observed["host_leftovers"] = {
        "processes": [p for p in os.listdir("/proc")
                      if p.isdigit() and namespace and pid_namespace(p) == namespace],
        "shm_files": sorted(set(os.listdir("/dev/shm")) - shm_before) if shared else [],
    }
    json.dump(observed, sys.stdout)
    sys.stdout.write("\n")


def whole_run(binary, scenario, lingering=None):
    """One whole run from another script (scenario: a Scenario, or a dict of
    its fields): the observations, or None when the bench itself failed (what
    it said is on standard error).  With a peer that lingers, `lingering` is
    given the observations as soon as the run is over, and the run then goes
    on until the person's Ctrl-C, which ends it, not the caller."""
    if not isinstance(scenario, Scenario):
        scenario = Scenario.from_dict(scenario)
    with subprocess.Popen([sys.executable, os.path.abspath(__file__), "--binary",
                           os.path.abspath(binary), "-"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as bench:
        if not scenario.peer_lingers:
            try:
                out, _ = bench.communicate(json.dumps(scenario.to_dict()))
            except KeyboardInterrupt:
                bench.wait()  # it has the interrupt too, and ends its run
                raise
            return json.loads(out) if bench.returncode == 0 else None
        try:
            bench.stdin.write(json.dumps(scenario.to_dict()))
            bench.stdin.close()
            out = bench.stdout.readline()
        except KeyboardInterrupt:
            bench.wait()
            raise
        if not out.strip():
            bench.wait()
            return None
        observed = json.loads(out)
        lingering(observed)
        try:
            bench.wait()
        except KeyboardInterrupt:
            bench.wait()  # the person ended what lingered: the run is over
        return observed


def main():
    parser = argparse.ArgumentParser(
        description="One whole run of sa110_control on a virtual serial line, watched from "
                    "outside: the scenario in (JSON), the observations out (JSON).")
    parser.add_argument("--binary", required=True, help="the unit to run")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("scenario", nargs="?", default="-",
                        help="a file holding the scenario, or - for standard input (the default)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    text = sys.stdin.read() if args.scenario == "-" else open(args.scenario).read()
    try:
        scenario = Scenario.from_dict(json.loads(text or "{}"))
    except (ScenarioError, ValueError, TypeError) as e:
        parser.error(f"the scenario: {e}")
    if os.environ.get("SA110_PRIVATE_DEV") != "1":
        outside(scenario, binary)
        return
    given = []

    def observed(o):
        json.dump(o, sys.stdout)
        sys.stdout.write("\n")
        sys.stdout.flush()
        given.append(o)

    o = run(scenario, binary, observed)
    if not given:
        observed(o)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Ctrl-C reaches every process of the run; the namespaces go with
        # their first process, and with them all of the run.
        sys.exit(130)
