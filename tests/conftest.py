"""What the bench's pytest modules share: the status monitor under test, and
the things a test starts that must be ended on every way out (pseudo-
terminals, monitors)."""
import contextlib
import os
import re
import resource
import select
import shlex
import signal
import subprocess
import termios
import time

import pytest

FRAME = bytes(1024) + bytes([72, 70, 12, 16])
# What a monitor with --listen says at the start: the address it serves, on
# the loopback address.
SERVED = re.compile(r"^status_monitor: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  "
                    r"the watch is served at (http://127\.0\.0\.1:(\d+)/)$")


def numbered_frame(n):
    """Frame n of a stream, its readings telling it apart from its neighbours."""
    return bytes((n + i) % 256 for i in range(1024)) + bytes([n % 256, n // 256 % 256, 12, 16])


def environment_of(*names):
    """The values of environment variables a test module is given (the
    binaries the build made); a run without them ends at once, saying which."""
    given = {name: os.environ.get(name) for name in names}
    missing = [name for name, value in given.items() if not value]
    if missing:
        pytest.exit(f"{', '.join(missing)} not set", 2)
    return given


@pytest.fixture(scope="session")
def monitor():
    """The monitor's command: STATUS_MONITOR, with an emulator before it when
    the build is for another processor."""
    return shlex.split(environment_of("STATUS_MONITOR")["STATUS_MONITOR"])


def emulated(monitor):
    """Under qemu-user the calls seen are the emulator's, and so is the wait."""
    return len(monitor) > 1


def faked_clock(monitor, env=None, speed=40):
    """The environment that runs the monitor's clocks `speed` times fast
    (libfaketime, FAKETIME_LIBRARY), for the host's build or the emulated."""
    settings = {"LD_PRELOAD": os.environ["FAKETIME_LIBRARY"], "FAKETIME": f"+0 x{speed}",
                "FAKETIME_DONT_FAKE_MONOTONIC": "0"}
    env = dict(env or os.environ)
    # A sanitized build's runtime must otherwise come first.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                 "verify_asan_link_order=0"]))
    if emulated(monitor):
        env["QEMU_SET_ENV"] = ",".join(f"{k}={v}" for k, v in settings.items())
    else:
        env.update(settings)
    return env


class Pty:
    """A pseudo-terminal: the master plays the unit, the monitor reads the slave."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.before = termios.tcgetattr(self.slave)
        self.proc = None  # the monitor reading it, when the pty starts one

    def taken(self, timeout=10):
        """Waits until the monitor has made the line raw; False if it never does."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not termios.tcgetattr(self.slave)[3] & termios.ICANON:
                return True
            time.sleep(0.001)
        return False

    def restored(self):
        return termios.tcgetattr(self.slave) == self.before

    def hang_up(self):
        """The far end goes away, as an adapter pulled out does."""
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None

    def close(self):
        self.hang_up()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class Watched:
    """A running monitor's output as it comes, each line with the real time it
    was read: ("out" or "err", time, text)."""

    def __init__(self, proc):
        self.proc, self.lines = proc, []
        self.pending = {proc.stdout.fileno(): b"", proc.stderr.fileno(): b""}

    def pump(self, seconds):
        """Reads for `seconds`, or until both streams end."""
        end = time.monotonic() + seconds
        while self.pending and time.monotonic() < end:
            ready, _, _ = select.select(list(self.pending), [], [], max(0, end - time.monotonic()))
            for fd in ready:
                data = os.read(fd, 65536)
                if not data:
                    del self.pending[fd]
                    continue
                self.pending[fd] += data
                *whole, self.pending[fd] = self.pending[fd].split(b"\n")
                name = "out" if fd == self.proc.stdout.fileno() else "err"
                self.lines += [(name, time.time(), x.decode()) for x in whole]

    def until(self, what, timeout=5, nth=1):
        """Reads until the nth line containing `what` has come; its (stream,
        time, text) or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [line for line in self.lines if what in line[2]]
            if len(found) >= nth:
                return found[nth - 1]
            if not self.pending:
                return None
            self.pump(0.02)
        return None

    def finish(self, timeout=10):
        self.pump(timeout)
        self.proc.wait(timeout=timeout)
        return self

    def out(self):
        return [t for s, _, t in self.lines if s == "out"]

    def reports(self):
        """What the monitor said on standard error before its summary."""
        err = [t for s, _, t in self.lines if s == "err"]
        at = next((i for i, t in enumerate(err) if t.startswith("--- status_monitor:")), len(err))
        return err[:at]

    def summary(self):
        err = [t for s, _, t in self.lines if s == "err"]
        at = next(i for i, t in enumerate(err) if t.startswith("--- status_monitor:"))
        return err[at:at + 3]


def served_url(watched):
    """The address a monitor with --listen serves (a Watched), once it says it."""
    said = watched.until("the watch is served at", timeout=10)
    assert said is not None, watched.lines
    m = SERVED.match(said[2])
    assert m, said[2]
    return m.group(1)


def adapter_watch(spawn, ptys, folder, argv, **kw):
    """A monitor (argv, the link's path after it) of an adapter behind a link
    in `folder`, once it has taken the adapter: (link, the adapter's Pty,
    the process, its Watched)."""
    link = str(folder / "usb-adapter")
    pty = ptys()
    os.symlink(pty.path, link)
    proc = spawn(argv + [link], **kw)
    watched = Watched(proc)
    assert pty.taken()
    return link, pty, proc, watched


def relink(link, pty):
    tmp = f"{link}.new"
    os.symlink(pty.path, tmp)
    os.replace(tmp, link)


def plug_in(link, make_pty):
    """A new adapter behind the link (a pseudo-terminal made by `make_pty`,
    the ptys fixture), once the monitor waiting for it has taken it."""
    pty = make_pty()
    relink(link, pty)
    assert pty.taken(timeout=5)
    return pty


def unplug(link, pty):
    """The adapter pulled out: its link goes first, as udev takes it away, so
    that the number its pseudo-terminal frees (which another test may take at
    once) is never behind the link the monitor looks for."""
    os.unlink(link)
    pty.hang_up()


@pytest.fixture
def ptys():
    """Makes pseudo-terminals (of `kind`, a Pty) on demand; all are closed,
    and any monitor one started is ended, at the test's end."""
    made = []

    def make(kind=Pty):
        made.append(kind())
        return made[-1]

    yield make
    for p in made:
        p.close()


@pytest.fixture
def spawn():
    """Starts monitors (or anything) with no core file on a stop signal, each
    in a process group of its own; at the test's end every process of each
    group still running is killed (a tracer's tracee too, which would
    otherwise outlive its tracer and hold the test's pipes open)."""
    started = []

    def start(argv, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("preexec_fn", lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        if not kw.get("start_new_session"):
            kw.setdefault("process_group", 0)
        started.append(subprocess.Popen(argv, **kw))
        return started[-1]

    yield start
    for p in started:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(p.pid, signal.SIGKILL)
        p.communicate()
