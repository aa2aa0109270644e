"""What a whole run may be asked to do: the scenario and its actions, as typed
records.  Their fields are the whole list of what a scenario may say; a key
that is not one of them is refused, naming the scenario.  A run's own state
(the descriptor limit it worked out, when an action began to wait) stays in
the run, never in these.
"""
import dataclasses
from dataclasses import dataclass
from typing import Optional, Union

import unit as facts


class ScenarioError(ValueError):
    """A scenario that says something no run can do."""


def from_dict(cls, d, where):
    """An instance of dataclass cls from a dict, refusing unknown keys."""
    if not isinstance(d, dict):
        raise ScenarioError(f"{where}: expected an object, not {d!r}")
    names = {f.name for f in dataclasses.fields(cls)}
    unknown = sorted(set(d) - names)
    if unknown:
        raise ScenarioError(f"{where}: unknown key{'s' if len(unknown) > 1 else ''} "
                            f"{', '.join(unknown)} (known: {', '.join(sorted(names))})")
    return cls(**d)


@dataclass(frozen=True)
class SetSpec:
    """A semaphore set made before the unit starts, as an earlier run may have
    left it."""
    key: int
    nsems: int
    mode: int = 0o666
    counts: tuple = ()


@dataclass(frozen=True)
class Action:
    """One thing done during the run.

    at: fake seconds from the start, or "open" (when the Opened line appears).
    when: a state it must land in, waited for from its moment on: "in_wait"
    (the stopped worker queued on its release semaphore) or {"frames": n}
    (exactly n whole frames on the line and nothing of the next)."""
    at: Union[float, str]
    write: str = ""  # bytes (hex) from the peer
    stop: Optional[int] = None  # a worker by number, SIGSTOP
    cont: Optional[int] = None  # SIGCONT
    close_master: bool = False  # the peer hangs up
    bench_stall_s: float = 0.0  # the bench itself held up, as a busy machine may
    when: Union[None, str, dict] = None

    def said(self):
        """The action as its scenario says it: its moment and the fields it
        sets, as a dict."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)
                if f.name == "at" or getattr(self, f.name) != f.default}

    def __post_init__(self):
        if self.at != "open" and not isinstance(self.at, (int, float)):
            raise ScenarioError(f"an action's moment is seconds or \"open\", not {self.at!r}")
        if self.when == "in_wait" and self.stop is None:
            raise ScenarioError("\"when\": \"in_wait\" is for a stop")
        if self.when not in (None, "in_wait") and not (
                isinstance(self.when, dict) and set(self.when) == {"frames"}):
            raise ScenarioError(f"unknown state {self.when!r}")


@dataclass(frozen=True)
class Scenario:
    """One whole run's conditions.  Every field has the ordinary run's value."""
    speed: float = 40  # libfaketime's factor
    serial: bool = True  # False: no /dev/ttyS1 at all (the open fails)
    iflag_set: tuple = ()  # input flags turned on in the line before the run, e.g. ("IXON",)
    iflag_clear: tuple = ()
    lflag_clear: tuple = ()  # local flags turned off before the run
    stdin: str = "null"  # or "closed"
    stdout: str = "pipe"  # "file", "closed", "unread" (a pipe whose reader has gone) or
    #                       "terminal" (a pseudo-terminal, read raw by the bench)
    stderr: str = "pipe"  # or "closed"
    dev_null: bool = True  # False: no /dev/null in the run's /dev (the bench keeps its own)
    session_leader: bool = False  # start the unit in a session of its own, as an init may
    nofile: Optional[int] = None  # the unit's RLIMIT_NOFILE
    nofile_after_harness: Optional[int] = None  # the same, as descriptors left past the
    #                                             standard ones and the harness's (the probe)
    before_start: str = ""  # bytes (hex) on the line before the unit starts
    probe: Optional[str] = None  # the descriptor probe, started as the unit is
    readings: tuple = tuple(facts.READINGS)  # what every frame must carry
    release_poll: float = 0.001  # real seconds between looks near a release
    sets: tuple = ()  # SetSpec, made first
    actions: tuple = ()  # Action, in any order
    grace: float = 1.0  # real seconds to watch after the controller ends
    stop_after_frames: Optional[int] = None  # end the run (all of it) after this many frames
    stop_at: Optional[float] = None  # end it at this many fake seconds
    keep_stderr: bool = False  # return standard error whole, e.g. for strace
    no_faketime: bool = False  # the real clock (speed must then be 1)
    peer: tuple = ()  # a program at the line's far end, "{fd}" its master descriptor
    live: bool = False  # progress and the peer's lines on standard error
    # the peer goes on after the run (a page it serves, say): the run's
    # observations are given first, then the peer is waited for, not ended
    peer_lingers: bool = False
    runner: tuple = ()  # a command prefix for the binary, e.g. ("qemu-arm",)
    faketime: Optional[str] = None  # libfaketime for the binary (default: the host's)
    pass_env: str = "environ"  # or "qemu" (QEMU_SET_ENV) or "strace" (its -E)
    answers: int = 0  # command bytes the peer sends (for the summary)

    def __post_init__(self):
        for name, kinds in (("stdin", ("null", "closed")),
                            ("stdout", ("pipe", "file", "closed", "unread", "terminal")),
                            ("stderr", ("pipe", "closed")),
                            ("pass_env", ("environ", "qemu", "strace"))):
            if getattr(self, name) not in kinds:
                raise ScenarioError(f"{name} is one of {', '.join(kinds)}, not "
                                    f"{getattr(self, name)!r}")
        if self.no_faketime and self.speed != 1:
            raise ScenarioError("the real clock runs at speed 1")

    @classmethod
    def from_dict(cls, d, name="the scenario"):
        d = dict(d)
        try:
            d["sets"] = tuple(from_dict(SetSpec, s, f"{name}, set {i}")
                              for i, s in enumerate(d.get("sets", ())))
            d["sets"] = tuple(dataclasses.replace(s, counts=tuple(s.counts)) for s in d["sets"])
            d["actions"] = tuple(from_dict(Action, a, f"{name}, action {i}")
                                 for i, a in enumerate(d.get("actions", ())))
            for listed in ("iflag_set", "iflag_clear", "lflag_clear", "readings", "peer",
                           "runner"):
                if listed in d:
                    d[listed] = tuple(d[listed])
            return from_dict(cls, d, name)
        except ScenarioError as e:
            raise ScenarioError(f"{name}: {e}" if not str(e).startswith(name) else str(e)) \
                from None

    def replace(self, **changes):
        return dataclasses.replace(self, **changes)

    def to_dict(self):
        return dataclasses.asdict(self)

