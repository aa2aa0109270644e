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
  stdout       "pipe" (default) or "file"
  sets         semaphore sets to create first:
               [{"key": 4660, "nsems": 6, "mode": 438, "counts": [0, 2, 0, 0, 0, 3]}]
  actions      things to do during the run, each at a moment "at": fake seconds
               since the start, or "open" (when the "Opened" line appears):
               {"at": 5, "write": "0a0d"}          bytes (hex) from the peer
               {"at": 25, "stop": 1}, {"at": 27, "cont": 1}   a worker by number
               {"at": 300, "close_master": true}   the peer hangs up
  lflag_clear  local flags to turn off before the run, e.g. ["ICANON", "ECHO"]
  grace        real seconds to wait after the controller ends, default 1
  stop_after_frames  end the run (all of it) once this many frames have arrived
  keep_stderr  true: return standard error whole ("stderr"), e.g. for strace
  watch_first_command  true: write one command byte before the start and time
               how long the unit takes to consume it ("first_command_ms", real)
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
cut from them, standard output and error, the controller's exit, the semaphore
sets after the run, the unit's processes left, the command bytes consumed and
the line settings before and after.  Times are in fake seconds from the start;
"opened_at" is when the "Opened" line reached a piped standard output, which the
unit flushes just before its forks and so just before its first release.
"""

import collections
import ctypes
import fcntl
import json
import os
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
SETVAL, GETVAL = 16, 12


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
    info = {"pid": pid, "state": fields[0], "ppid": int(fields[1]),
            "cpu_s": (int(fields[11]) + int(fields[12])) / tick}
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

    def create(self, key, nsems, mode, counts):
        set_id = self.libc.semget(key, nsems, IPC_CREAT | mode)
        if set_id < 0:
            raise SystemExit(f"semget {key:#x}: {os.strerror(ctypes.get_errno())}")
        for n, count in enumerate(counts):
            self.libc.semctl(set_id, n, SETVAL, ctypes.c_int(count))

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
        self.first_command_ms = None
        self.peer, self.peer_r, self.peer_lines, self.peer_partial = None, None, [], b""
        self.peer_exit = None
        self.shown = 0.0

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
        if self.scenario.get("serial", True):
            os.symlink(os.ttyname(self.slave), DEVICE)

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

    def start_unit(self, env, runner):
        scenario = self.scenario
        self.out_file = None
        if scenario.get("stdout") == "file":
            self.out_file = tempfile.TemporaryFile(dir="/dev/shm")
        self.err_r, err_w = os.pipe()
        self.out_r, out_w = (None, None) if self.out_file else os.pipe()
        if scenario.get("watch_first_command"):
            self.written += os.write(self.master, b"C")
        self.start = time.monotonic()
        self.unit = subprocess.Popen(runner + [self.binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out_file or out_w, stderr=err_w, close_fds=True)
        os.close(err_w)
        if out_w is not None:
            os.close(out_w)
        if scenario.get("watch_first_command"):
            while time.monotonic() - self.start < 5:
                if struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0\0\0\0"))[0] == 0:
                    self.first_command_ms = (time.monotonic() - self.start) * 1000
                    break
                time.sleep(0.0001)
        if scenario.get("peer"):
            # The far end of the line: a program given the master side as a descriptor.
            argv = [arg.replace("{fd}", str(self.master)) for arg in scenario["peer"]]
            self.peer = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                         pass_fds=(self.master,))
            self.peer_r = self.peer.stdout.fileno()
        self.streams = [self.err_r] + ([self.out_r] if self.out_r is not None else []) + \
            ([self.peer_r] if self.peer else [])

    def now(self):
        return (time.monotonic() - self.start) * self.speed

    # --- the event loop: triggers and streams -------------------------------

    def act(self, a):
        if "write" in a and self.master_open:
            data = bytes.fromhex(a["write"])
            os.write(self.master, data)
            self.written += len(data)
        if "stop" in a and len(self.workers) > a["stop"]:
            pid = self.workers[a["stop"]]
            os.kill(pid, signal.SIGSTOP)
            while (proc_stat(pid) or {}).get("state") not in ("T", "t", None):
                time.sleep(0.001)
        if "cont" in a and len(self.workers) > a["cont"]:
            os.kill(self.workers[a["cont"]], signal.SIGCONT)
        if a.get("close_master") and self.master_open:
            os.close(self.master)
            self.master_open = False

    def show_progress(self):
        if self.scenario.get("live") and time.monotonic() - self.shown > 0.2:
            self.shown = time.monotonic()
            cycle = min(40, int(max(0.0, self.now() - (self.opened_at or 0)) // 20) + 1)
            sys.stderr.write(f"\r  cycle {cycle:2d} of 40   fake time {self.now():6.1f} s ")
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
                    sys.stderr.write(f"\r  {now:6.1f} s  {text}\033[K\n")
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

    def event_loop(self):
        scenario, speed = self.scenario, self.speed
        actions = sorted((a for a in scenario.get("actions", []) if a.get("at") != "open"),
                         key=lambda a: a["at"])
        self.on_open = [a for a in scenario.get("actions", []) if a.get("at") == "open"]
        deadline = (40 * 20 / speed) * 1.5 + 30
        while self.exit_info is None:
            if len(self.workers) < 6:
                found = children_of(self.unit.pid)
                if len(found) > len(self.workers):
                    self.workers = found[:6]
            while actions and actions[0]["at"] <= self.now():
                self.act(actions.pop(0))
            timeout = 0.005 if len(self.workers) < 6 else 0.05
            if actions:
                timeout = min(timeout, max(0.0, (actions[0]["at"] - self.now()) / speed))
            self.read_ready(timeout)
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
            elif scenario.get("stop_after_frames") and \
                    sum(len(d) for _, d in self.chunks) >= FRAME * scenario["stop_after_frames"]:
                break

    def settle(self):
        """The workers go on; give them the grace period to settle, still reading."""
        settle_until = time.monotonic() + float(self.scenario.get("grace", 1.0))
        while time.monotonic() < settle_until:
            self.read_ready(max(0.0, settle_until - time.monotonic()))
        if self.peer:
            self.peer.terminate()
            self.peer_exit = self.peer.wait()
            for data in iter(lambda: os.read(self.peer_r, 65536), b""):
                self.take(self.peer_r, data)
        if self.scenario.get("live"):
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
        while offset + FRAME <= len(stream):
            frame = stream[offset:offset + FRAME]
            frames.append({"first_at": arrival(offset), "complete_at": arrival(offset + FRAME - 1),
                           "picture_zero": frame[:1024] == bytes(1024),
                           "readings": list(frame[1024:]),
                           "ok": frame == bytes(1024) + bytes([72, 70, 12, 16])})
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
            "stdout": self.out_text.decode(errors="replace"),
            "stderr_head": self.err_text.decode(errors="replace")[:4096],
            "stderr_lines": dict(self.stderr_lines),
            "stderr": b"".join(self.err_all).decode(errors="replace") if keep else None,
            "first_command_ms": self.first_command_ms,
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
    run = subprocess.run([sys.executable, os.path.abspath(__file__), "--binary",
                          os.path.abspath(binary), "-"],
                         input=json.dumps(scenario), stdout=subprocess.PIPE, text=True)
    return json.loads(run.stdout) if run.returncode == 0 else None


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
    main()
