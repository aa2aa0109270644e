#!/usr/bin/env python3
"""One whole run of sa110_control on a virtual serial line, watched from outside.

    wholerun.py --binary PATH [SCENARIO.json | -]   > observations.json

The run happens inside private IPC, mount and PID namespaces (bench/private_dev.sh)
with a /dev of its own: /dev/ttyS1 is the slave side of a pseudo-terminal whose
master side the bench holds, and time runs compressed by libfaketime.  When the
run is over the namespaces go, and with them the unit's processes, semaphore
sets and /dev/shm: nothing is left on the host.

Scenario (JSON object, every key optional):
  speed        libfaketime factor, default 40
  serial       false: no /dev/ttyS1 at all (the open fails)
  iflag_set    input flags to turn on in the line before the run, e.g. ["IXON"]
  iflag_clear  input flags to turn off
  stdin        "null" (default) or "closed"
  stdout       "pipe" (default), "file", "closed" or "unread" (a pipe whose
               reading end is closed before the start)
  stderr       "pipe" (default) or "closed"
  dev_null     false: no /dev/null in the run's /dev (the bench holds its own)
  session_leader  true: start the unit in a session of its own (setsid), as an
               init system may
  nofile       the unit's limit on open descriptors (RLIMIT_NOFILE)
  nofile_after_harness  the same, given as the number of descriptors left once
               the standard ones and the harness's (see probe) are open
  before_start bytes (hex) written to the line before the unit starts; their
               echo is taken off the line first, so none of it reads as a frame
  probe        the descriptor probe (tests/fd_probe): run once, started exactly
               as the unit is, to tell which descriptors the harness adds
               ("harness_fds")
  readings     the four readings every frame must carry, default [72, 70, 12, 16]
  release_poll real seconds between samples of the release set near a release,
               default 0.001
  sets         semaphore sets to create first:
               [{"key": 4660, "nsems": 6, "mode": 438, "counts": [0, 2, 0, 0, 0, 3]}]
  actions      things to do during the run, each at a moment "at": fake seconds
               since the start, or "open" (when the "Opened" line appears):
               {"at": 5, "write": "0a0d"}          bytes (hex) from the peer
               {"at": 25, "stop": 1}, {"at": 27, "cont": 1}   a worker by number
               {"at": 300, "close_master": true}   the peer hangs up
               {"at": 95, "bench_stall_s": 0.6}   the bench itself held up
               An action may also wait, from its moment on, for the state it
               must land in, and then act at once:
               "when": {"frames": 5}    exactly five whole frames on the line
                                        and nothing of the next
               "when": "in_wait"        the stopped worker waiting on its
                                        release semaphore
               Each such action is reported in "acted": its moment, whether the
               state was there when it acted, and, for a stop, whether the stop
               took the worker out of its wait.
  lflag_clear  local flags to turn off before the run, e.g. ["ICANON", "ECHO"]
  grace        real seconds to wait after the controller ends, default 1
  stop_after_frames  end the run (all of it) once this many frames have arrived
  stop_at      end the run (all of it) at this many fake seconds from the start
  keep_stderr  true: return standard error whole ("stderr"), e.g. for strace
  no_faketime  true: run on the real clock (speed must then be 1)
  peer         a program for the far end of the line, "{fd}" in its arguments
               standing for the master side's descriptor; its output lines are
               kept with their arrival times ("peer_lines"), and the bench then
               leaves the line's output to it
  live         true: show progress and the peer's lines on standard error
  runner       command prefix for the binary, e.g. ["qemu-arm"]
  faketime     path of libfaketime for the binary (default: the host's)
  pass_env     "environ" (default), "qemu": hand the faking variables to the
               guest through QEMU_SET_ENV, or "strace": through strace's -E

Observations (JSON object): the line's bytes with their arrival times, the frames
cut from them, the releases, standard output and error, the controller's exit and
its descriptors, the semaphore sets after the run, the unit's processes left, the
command bytes consumed and the line settings before and after.  Times are in fake
seconds from the start.

Releases are watched in the release set itself: the heart-rate worker waits on
its semaphore from about 10 s into a cycle until the next release, and the
release takes it off the semaphore's wait queue in the same operation.  The bench
samples that queue (GETNCNT) about every millisecond near a release; each release
is the pair [after, by]: the start of the last sample that still saw the worker
waiting, and the end of the first that did not.  The first release is also seen
in the semaphore's last-changed-by process (GETPID), which only it or the
worker's first take can change, since the worker may wait only a moment before
it; the heart-rate semaphore must therefore start at 0.  So "after" is never later than
the release itself, and a frame's time less "after" never less than its true
offset.  "opened_at" is when the "Opened" line reached a piped standard output.
"""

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

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = 1028
WORKER_NAMES = ["heart rate", "temperature/battery", "respiration", "picture", "status sender",
                "command receiver"]
DEVICE = "/dev/ttyS1"
KEYS = (0x1234, 0x1235)
IPC_CREAT = 0o1000
SETVAL, GETVAL, GETNCNT, GETPID = 16, 12, 14, 11
READINGS = [72, 70, 12, 16]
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
    info = {"pid": pid, "state": fields[0], "ppid": int(fields[1]), "session": int(fields[3]),
            "tty_nr": int(fields[4]), "cpu_s": (int(fields[11]) + int(fields[12])) / tick}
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


class Run:
    """One whole run, in named steps: the line and the sets, the environment,
    starting the unit, the event loop, the observations.  A new trigger goes
    into act(), a new stream or observation into take() and observations()."""

    def __init__(self, scenario, binary):
        self.scenario, self.binary = scenario, binary
        self.speed = float(scenario.get("speed", 40))
        self.sets = Sets()
        self.chunks, self.out_text, self.err_text = [], b"", b""
        self.stderr_lines = collections.Counter()
        self.err_partial, self.err_all = b"", []
        self.master_open = True
        self.workers, self.exit_info, self.rusage, self.opened_at = [], None, None, None
        self.controller_rss = None
        self.written = 0
        self.peer, self.peer_r, self.peer_lines, self.peer_partial = None, None, [], b""
        self.peer_exit = None
        self.shown = 0  # releases shown (a log), or when the progress line was (a terminal)
        self.releases, self.waiting_since, self.was_waiting = [], None, False
        self.initial_pid, self.set_before_start, self.candidate = None, False, None
        self.harness_fds, self.controller_fds, self.controller_tty = None, None, None
        self.echo_before_start = 0
        self.acted = []
        self.unseen_releases = 0

    # --- the line and the sets ----------------------------------------------

    def prepare_line_and_sets(self):
        for s in self.scenario.get("sets", []):
            self.sets.create(s["key"], s["nsems"], s.get("mode", 0o666), s.get("counts", []))
        self.master, self.slave = os.openpty()
        settings = termios.tcgetattr(self.slave)
        for name in self.scenario.get("iflag_set", []):
            settings[0] |= getattr(termios, name)
        for name in self.scenario.get("iflag_clear", []):
            settings[0] &= ~getattr(termios, name)
        for name in self.scenario.get("lflag_clear", []):
            settings[3] &= ~getattr(termios, name)
        termios.tcsetattr(self.slave, termios.TCSANOW, settings)
        self.line_before = line_settings(self.slave)
        self.line_device = os.ttyname(self.slave)
        if self.scenario.get("serial", True):
            os.symlink(self.line_device, DEVICE)
        if not self.scenario.get("dev_null", True):
            # The run's own /dev, inside its namespaces: the host keeps its node.
            subprocess.run(["umount", "--lazy", "/dev/null"], check=True)
            os.unlink("/dev/null")
        waiting = bytes.fromhex(self.scenario.get("before_start", ""))
        if waiting:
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

    # --- the environment ----------------------------------------------------

    def environment(self):
        """The unit's environment and the command prefix it runs under."""
        scenario = self.scenario
        lib = scenario.get("faketime") or host_faketime()
        faking = {"LD_PRELOAD": lib, "FAKETIME": f"+0 x{self.speed:g}",
                  "FAKETIME_DONT_FAKE_MONOTONIC": "0"}
        env = {k: v for k, v in os.environ.items() if not k.startswith(("FAKETIME", "LD_PRELOAD"))}
        if scenario.get("no_faketime"):
            faking = {}
        runner = list(scenario.get("runner", []))
        if scenario.get("pass_env") == "qemu" and faking:
            env["QEMU_SET_ENV"] = ",".join(f"{k}={v}" for k, v in faking.items())
        elif scenario.get("pass_env") == "strace":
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
        closed = [n for n, stream in enumerate(("stdin", "stdout", "stderr"))
                  if scenario.get(stream) == "closed"]
        nofile = scenario.get("nofile")

        def in_child():
            for n in closed:
                os.close(n)
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        return dict(stdin=NULL, close_fds=True,
                    start_new_session=bool(scenario.get("session_leader")),
                    preexec_fn=in_child if closed or nofile else None)

    def probe_harness(self, env, runner):
        """The descriptors open at main in a program started as the unit is."""
        with tempfile.NamedTemporaryFile(dir="/dev/shm") as listing:
            subprocess.run(runner + [self.scenario["probe"], listing.name], env=env,
                           stdout=NULL, stderr=NULL, check=True,
                           **self.start_conditions())
            self.harness_fds = [int(x) for x in open(listing.name).read().split()]

    def start_unit(self, env, runner):
        scenario = self.scenario
        if scenario.get("probe"):
            self.probe_harness(env, runner)
        if "nofile_after_harness" in scenario:
            if self.harness_fds is None:
                raise SystemExit("nofile_after_harness needs the probe")
            # Room for the standard descriptors, the harness's and this many more.
            scenario["nofile"] = max(set(self.harness_fds) | {0, 1, 2}) + 1 + \
                scenario["nofile_after_harness"]
        self.out_file = None
        if scenario.get("stdout") == "file":
            self.out_file = tempfile.TemporaryFile(dir="/dev/shm")
        self.err_r, err_w = os.pipe() if scenario.get("stderr") != "closed" else (None, None)
        self.out_r, out_w = (None, None) if self.out_file else os.pipe()
        if scenario.get("stdout") == "unread":
            os.close(self.out_r)
            self.out_r = None
        self.set_before_start = self.sets.semaphore_zero(KEYS[0]) is not None
        self.start = time.monotonic()
        # No release can come before the unit starts: the first look may
        # already see one (a busy machine), and it then lies after this.
        self.waiting_since = self.accounted_at = self.start
        self.unit = subprocess.Popen(runner + [self.binary], env=env,
                                     stdout=self.out_file or out_w or NULL,
                                     stderr=err_w or NULL, **self.start_conditions())
        for w in (err_w, out_w):
            if w is not None:
                os.close(w)
        if scenario.get("peer"):
            # The far end of the line: a program given the master side as a descriptor.
            argv = [arg.replace("{fd}", str(self.master)) for arg in scenario["peer"]]
            self.peer = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=NULL,
                                         pass_fds=(self.master,))
            self.peer_r = self.peer.stdout.fileno()
        self.streams = [r for r in (self.err_r, self.out_r, self.peer_r) if r is not None]

    def now(self):
        return (time.monotonic() - self.start) * self.speed

    # --- the event loop: triggers and streams -------------------------------

    def line_bytes(self):
        return sum(len(d) for _, d in self.chunks)

    def in_state(self, a):
        """Whether the run is in the state the action must land in; None
        while it may still come, False once it cannot."""
        when = a.get("when")
        if when is None:
            return True
        if isinstance(when, dict) and "frames" in when:
            have, want = self.line_bytes(), FRAME * when["frames"]
            return True if have == want else (False if have > want else None)
        if when == "in_wait":
            n = a["stop"]
            return self.sets.waiting_on(KEYS[0], n) == 1 or None
        raise SystemExit(f"unknown state {when!r}")

    def act(self, a):
        """Does what the action says; one that must land in a state is noted
        in self.acted with what was seen."""
        note = {"action": a, "at": self.now(), "state_held": self.in_state(a) is True}
        if "write" in a and self.master_open:
            data = bytes.fromhex(a["write"])
            os.write(self.master, data)
            self.written += len(data)
        if "stop" in a and len(self.workers) > a["stop"]:
            pid = self.workers[a["stop"]]
            os.kill(pid, signal.SIGSTOP)
            while (proc_stat(pid) or {}).get("state") not in ("T", "t", None):
                time.sleep(0.001)
            # The stop breaks the wait off: the worker is no longer queued.
            note["left_wait"] = self.sets.waiting_on(KEYS[0], a["stop"]) == 0
        if "cont" in a and len(self.workers) > a["cont"]:
            os.kill(self.workers[a["cont"]], signal.SIGCONT)
        if "bench_stall_s" in a:
            time.sleep(a["bench_stall_s"])  # the bench held up, as a busy machine may
        if a.get("close_master") and self.master_open:
            os.close(self.master)
            self.master_open = False
        if "when" in a:
            self.acted.append(note)

    def due(self, a):
        """Whether a timed action is to be done now: its moment has come and
        the run is in its state, or cannot be any more, or has not come in
        ten real seconds (then it acts anyway, and the note says so)."""
        if a["at"] > self.now():
            return False
        state = self.in_state(a)
        if state is None and "waited_from" not in a:
            a["waited_from"] = time.monotonic()
        return state is not None or time.monotonic() - a["waited_from"] > 10

    def show_progress(self):
        if not self.scenario.get("live"):
            return
        if not sys.stderr.isatty():
            # A log gets one plain line per release, once the bench is sure of
            # it (two seconds on), with when it happened: the middle of what
            # the bench saw and how far either way; no carriage returns.
            while self.shown < len(self.releases):
                after, by = self.releases[self.shown]
                self.shown += 1
                sys.stderr.write(f"  cycle {self.shown:2d} of 40   released at "
                                 f"{(after + by) / 2:7.2f} s +- {(by - after) / 2:.2f}\n")
        elif time.monotonic() - self.shown > 0.2:
            self.shown = time.monotonic()
            sys.stderr.write(f"\r  cycle {max(1, len(self.releases)):2d} of 40   "
                             f"fake time {self.now():7.2f} s ")
            sys.stderr.flush()

    def take(self, r, data):
        """Files what one read from stream r brought; false when it ended."""
        if not data:
            return False
        now = self.now()
        if r == self.master:
            self.chunks.append((now, data))
        elif r == self.peer_r:
            self.peer_partial += data
            *lines, self.peer_partial = self.peer_partial.split(b"\n")
            for line in lines:
                text = line.decode(errors="replace")
                self.peer_lines.append((now, text))
                if self.scenario.get("live"):
                    clear = "\r\033[K" if sys.stderr.isatty() else ""
                    sys.stderr.write(f"{clear}  {now:7.2f} s  {text}\n")
        elif r == self.out_r:
            self.out_text += data
            if self.opened_at is None and b"Opened" in self.out_text:
                self.opened_at = now
                for a in self.on_open:
                    self.act(a)
                self.on_open = []
        else:
            self.err_partial += data
            *lines, self.err_partial = self.err_partial.split(b"\n")
            self.stderr_lines.update(line.decode(errors="replace") for line in lines)
            if len(self.err_text) < 4096:
                self.err_text += data[:4096]
            if self.scenario.get("keep_stderr"):
                self.err_all.append(data)
        return True

    def read_ready(self, timeout):
        wait = self.streams + ([self.master] if self.master_open and not self.peer else [])
        ready, _, _ = select.select(wait, [], [], timeout)
        for r in ready:
            try:
                data = os.read(r, 65536)
            except OSError:
                data = b""
            if not self.take(r, data):
                self.streams.remove(r)

    def watch_releases(self):
        """One sample of the heart-rate worker's semaphore; returns the real
        seconds until the next sample is worth taking."""
        before = time.monotonic()
        sample = self.sets.semaphore_zero(KEYS[0])
        after = time.monotonic()
        if sample is None:
            self.waiting_since = before  # no set yet: no release yet either
            return 0.0
        waiting, last_pid = sample
        if self.initial_pid is None:
            self.initial_pid = last_pid if self.set_before_start else 0
        if not self.releases:
            # The worker may wait only the few forks after its own before the
            # first release, too short to be sure of seeing; the first release
            # also leaves its mark as the last process to touch the semaphore.
            released = last_pid != self.initial_pid or (waiting == 0 and self.was_waiting)
        else:
            released = waiting == 0 and self.was_waiting
        # The bench can miss a release: held up on a busy machine for longer
        # than the worker's pause, it finds the worker waiting, or pausing, at
        # both looks.  The worker's records tell: one per pass, each answering
        # one release, all written whenever it is back in its wait.  A release
        # it answered that the bench has not seen came after the last look at
        # which every release was accounted for, and before this one; one seen
        # just before is kept if the records say so, else it was a dip.
        writes = self.heart_rate_writes() if waiting and self.releases else None
        if writes is not None:
            if self.candidate is not None:
                if writes > len(self.releases):
                    self.releases.append(self.candidate)
                self.candidate = None
            missed = writes - len(self.releases)
            if missed > 0:
                # Which of the releases since the last accounted look came
                # first is not known: all of them get the one bracket that
                # holds them all.
                since = [(self.accounted_at - self.start) * self.speed,
                         (after - self.start) * self.speed]
                first = next((i for i, r in enumerate(self.releases) if r[0] >= since[0]),
                             len(self.releases))
                self.releases[first:] = [list(since) for _ in range(len(self.releases) - first)]
                self.releases += [list(since) for _ in range(missed)]
                self.unseen_releases += missed
            self.accounted_at = before
        # A release keeps the worker off its semaphore for its 10-second pause;
        # a dip of a moment (an emulator restarting an interrupted wait) is
        # not one.  So a release counts once the worker has stayed away for
        # two seconds, and is dropped if it is back before.
        if released and self.candidate is None:
            self.candidate = [(self.waiting_since - self.start) * self.speed,
                              (after - self.start) * self.speed]
        elif self.candidate is not None and waiting:
            self.candidate = None
        if self.candidate is not None and self.now() - self.candidate[1] >= 2:
            self.releases.append(self.candidate)
            self.candidate = None
        if self.candidate is None and (waiting or not self.releases):
            self.waiting_since = before
        self.was_waiting = bool(waiting)
        if not self.releases:
            # Until the first release, without pause, for a while.
            return 0.0 if after - self.start < 3 else 0.001
        # Close to a release (the worker waiting and most of a cycle gone since
        # the last one), every millisecond; otherwise now and then.
        near = waiting and self.now() - self.releases[-1][0] >= 17
        return float(self.scenario.get("release_poll", 0.001)) if near else 0.02

    def heart_rate_writes(self):
        """The heart-rate worker's write calls so far (its records), once it is
        known; None before or when they cannot be read."""
        if not self.workers:
            return None
        try:
            with open(f"/proc/{self.workers[0]}/io") as f:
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
        actions = sorted((a for a in scenario.get("actions", []) if a.get("at") != "open"),
                         key=lambda a: a["at"])
        self.on_open = [a for a in scenario.get("actions", []) if a.get("at") == "open"]
        deadline = (40 * 20 / speed) * 1.5 + 30
        next_look = 0.0
        while self.exit_info is None:
            timeout = self.watch_releases()
            while actions and self.due(actions[0]):
                self.act(actions.pop(0))
            if len(self.workers) < 6 and self.releases:
                timeout = min(timeout, 0.005)
            if actions:
                timeout = min(timeout, max(0.001, (actions[0]["at"] - self.now()) / speed))
            self.read_ready(timeout)
            if time.monotonic() < next_look:
                continue
            # The slower looks, every 10 ms: workers, progress, memory, the exit.
            next_look = time.monotonic() + 0.01
            # Looking for the workers scans all of /proc, long enough to blur the
            # first release: not before it, unless it is long in coming.
            first_seen = self.releases or self.candidate or time.monotonic() - self.start > 0.5
            if len(self.workers) < 6 and first_seen:
                found = children_of(self.unit.pid)
                if len(found) > len(self.workers):
                    self.workers = found[:6]
                if len(self.workers) == 6:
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
            elif scenario.get("stop_at") and self.now() >= scenario["stop_at"]:
                break
            elif self.peer and self.peer.poll() not in (None, 0):
                break  # the far end gave up: nothing more to see
            elif scenario.get("stop_after_frames") and \
                    self.line_bytes() >= FRAME * scenario["stop_after_frames"]:
                break

    def settle(self):
        """The workers go on; give them the grace period to settle, still reading."""
        settle_until = time.monotonic() + float(self.scenario.get("grace", 1.0))
        while time.monotonic() < settle_until:
            self.read_ready(max(0.0, min(0.02, settle_until - time.monotonic())))
            self.watch_releases()
        if self.peer:
            self.peer.terminate()
            self.peer_exit = self.peer.wait()
            for data in iter(lambda: os.read(self.peer_r, 65536), b""):
                self.take(self.peer_r, data)
        if self.scenario.get("live") and sys.stderr.isatty():
            sys.stderr.write("\r\033[K")
        if self.out_file:
            self.out_file.seek(0)
            self.out_text = self.out_file.read()

    # --- the observations ---------------------------------------------------

    def frames(self):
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
        expected = bytes(1024) + bytes(self.scenario.get("readings", READINGS))
        while offset + FRAME <= len(stream):
            frame = stream[offset:offset + FRAME]
            frames.append({"first_at": arrival(offset), "complete_at": arrival(offset + FRAME - 1),
                           "picture_zero": frame[:1024] == bytes(1024),
                           "readings": list(frame[1024:]),
                           "ok": frame == expected})
            offset += FRAME
        return stream, frames, offset

    def observations(self):
        left = []
        for number, pid in enumerate(self.workers):
            info = proc_stat(pid) or {"pid": pid, "state": "gone"}
            info["worker"] = number
            left.append(info)
        try:
            queued = struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            queued = None  # a hung-up line has no queue to look at
        stream, frames, offset = self.frames()
        keep = self.scenario.get("keep_stderr")
        return {
            "speed": self.speed,
            "scenario": self.scenario,
            "line_bytes": len(stream),
            "line_trailing": len(stream) - offset,
            "line_first_bytes": stream[:16].hex(),
            "frames": frames,
            "opened_at": self.opened_at,
            "releases": self.releases,
            "acted": self.acted,
            "unseen_releases": self.unseen_releases,
            "harness_fds": self.harness_fds,
            "controller_fds": self.controller_fds,
            "controller_tty": self.controller_tty,
            "line_device": self.line_device,
            "echo_before_start": self.echo_before_start,
            "stdout": self.out_text.decode(errors="replace"),
            "stderr_head": self.err_text.decode(errors="replace")[:4096],
            "stderr_lines": dict(self.stderr_lines),
            "stderr": b"".join(self.err_all).decode(errors="replace") if keep else None,
            "peer_lines": self.peer_lines,
            "peer_exit": self.peer_exit,
            "exit": self.exit_info,
            "controller_cpu_s": self.rusage.ru_utime + self.rusage.ru_stime if self.rusage else None,
            "controller_peak_rss_kib": self.controller_rss,
            "sets": self.sets.observe(),
            "processes": left,
            "commands_written": self.written,
            "commands_left": queued,
            "commands_consumed": None if queued is None else self.written - queued,
            "line_before": self.line_before,
            "line_after": line_settings(self.slave),
            "shm_files": sorted(os.listdir("/dev/shm")),
        }


def run(scenario, binary):
    r = Run(scenario, binary)
    r.prepare_line_and_sets()
    env, runner = r.environment()
    r.start_unit(env, runner)
    r.event_loop()
    r.settle()
    return r.observations()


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
    out, _ = inner.communicate(json.dumps(scenario))
    if inner.returncode != 0 or not out.strip():
        raise SystemExit(f"bench failed inside the namespaces (status {inner.returncode})")
    observed = json.loads(out)
    observed["host_leftovers"] = {
        "processes": [p for p in os.listdir("/proc")
                      if p.isdigit() and namespace and pid_namespace(p) == namespace],
        "shm_files": sorted(set(os.listdir("/dev/shm")) - shm_before),
    }
    json.dump(observed, sys.stdout)
    sys.stdout.write("\n")


def whole_run(binary, scenario):
    """One whole run from another script: the observations, or None when the
    bench itself failed (what it said is on standard error)."""
    with subprocess.Popen([sys.executable, os.path.abspath(__file__), "--binary",
                           os.path.abspath(binary), "-"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as bench:
        try:
            out, _ = bench.communicate(json.dumps(scenario))
        except KeyboardInterrupt:
            bench.wait()  # it has the interrupt too, and ends its run
            raise
    return json.loads(out) if bench.returncode == 0 else None


def main():
    args = sys.argv[1:]
    binary, source = None, "-"
    while args:
        a = args.pop(0)
        if a == "--binary":
            binary = os.path.abspath(args.pop(0))
        elif a == "--inside":
            pass
        else:
            source = a
    if binary is None:
        raise SystemExit(__doc__)
    text = sys.stdin.read() if source == "-" else open(source).read()
    scenario = json.loads(text or "{}")
    if os.environ.get("SA110_PRIVATE_DEV") != "1":
        outside(scenario, binary)
        return
    json.dump(run(scenario, binary), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        # Ctrl-C reaches every process of the run; the namespaces go with
        # their first process, and with them all of the run.
        sys.exit(130)
