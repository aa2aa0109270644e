"""The bench's judges on recorded text, in milliseconds: each passes its
recording and fails a copy with one fault put in, showing the difference as a
person would read it.

The recordings (tests/fixtures): a host run's `strace -f` over its first
cycles, the board binary's `qemu-arm -strace` text over two cycles (each
process's own writes put together), a board image's console over two
cycles, and the bench's observations of a host run started with standard
input and output closed and no /dev/null.
"""
import contextlib
import io
import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import board_scenarios  # noqa: E402
import contract  # noqa: E402
import scenarios  # noqa: E402
from board_image import Observations  # noqa: E402
from scenarios import Check  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")
HOST_SPEED = 40  # the recorded run's compression
BOARD_LINE = 0xB  # the line's descriptor in the recorded board run


def fixture(name):
    with open(os.path.join(FIXTURES, name), encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def judge_host(text):
    j = contract.judge_trace(contract.strace_calls(text), HOST_SPEED, whole=False)
    return not j.failures


def judge_board(text):
    j = contract.judge_board(contract.qemu_calls(text), BOARD_LINE)
    return not j.failures


def judge_console(text):
    """The board image's checks of a two-cycle run, on what its console says."""
    o = Observations()
    for line in text.splitlines():
        o.take(line)
    c = Check("console")
    c.expect(o.done, "the init reported to the end", o.reports[-1:])
    board_scenarios.timing(c, {"releases": o.releases, "tx": o.tx}, 2)
    board_scenarios.sets(c, {"sets": o.sets})
    board_scenarios.workers(c, {"processes": o.processes}, controller_running=True)
    return not c.failures


def judge_no_dev_null(text):
    """The host run's checks with standard input and output closed and no
    /dev/null, on its recorded observations."""
    c = Check("closed_without_dev_null")
    scenarios.check_closed_without_dev_null(c, json.loads(text))
    return not c.failures


def descriptor_as(number, other):
    """The recorded observations with descriptor `number` the same as `other`."""
    def fault(text):
        o = json.loads(text)
        o["controller_fds"][str(number)] = o["controller_fds"][str(other)]
        return json.dumps(o)
    return fault


def with_line_after(text, after, extra):
    """The text with one line added after the first that starts with `after`."""
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(after))
    return "\n".join(lines[:at + 1] + [extra] + lines[at + 1:])


def without_line(text, starting):
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(starting))
    return "\n".join(lines[:at] + lines[at + 1:])


def replaced(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


# legend, recording, judge, the fault put in (None: as recorded), what the
# judge must show of it
CASES = [
    ("host trace as recorded", "host.strace", judge_host, None, ""),
    ("host trace, an extra read in the receiver's pass", "host.strace", judge_host,
     lambda t: with_line_after(t, '37    read(13, "A", 1)', '37    read(13, "A", 1) = 1'),
     ">> wait on semaphore 5"),
    ("board trace as recorded", "board.qemu-strace", judge_board, None, ""),
    ("board trace, the temperature/battery record written in two writes", "board.qemu-strace",
     judge_board,
     lambda t: replaced(t, "35 write(6,0x40800534,2) = 2",
                        "35 write(6,0x40800534,1) = 1\n35 write(6,0x40800535,1) = 1"),
     ">> temperature/battery record"),
    # A frame write cut short by a signal is retried whole, as the unit does:
    # the failed write sends nothing.
    ("board trace, the frame write interrupted and retried whole", "board.qemu-strace",
     judge_board,
     lambda t: replaced(t, "39 write(11,0x14730,1028) = 1028",
                        "39 write(11,0x14730,1028) = -1 errno=4 (Interrupted system call)\n"
                        "39 write(11,0x14730,1028) = 1028"), None),
    ("board trace, the frame write interrupted and retried a byte short", "board.qemu-strace",
     judge_board,
     lambda t: replaced(t, "39 write(11,0x14730,1028) = 1028",
                        "39 write(11,0x14730,1028) = -1 errno=4 (Interrupted system call)\n"
                        "39 write(11,0x14731,1027) = 1027"),
     "the frame, whole: write_all {'fd': '@line', 'size': 1}"),
    ("no /dev/null as recorded", "closed_without_dev_null.json", judge_no_dev_null, None, ""),
    ("no /dev/null, descriptors 0 and 1 one pipe's", "closed_without_dev_null.json",
     judge_no_dev_null, descriptor_as(1, 0), "BAD descriptors 0 and 1 each held by a pipe"),
    ("no /dev/null, descriptor 0 a channel's end", "closed_without_dev_null.json",
     judge_no_dev_null, descriptor_as(0, 3), "BAD descriptors 0 and 1 each held by a pipe"),
    ("board console as recorded", "board.console", judge_console, None, ""),
    ("board console, the second release missing", "board.console", judge_console,
     lambda t: without_line(t, "sa110-init: release 2 "),
     "BAD 2 releases seen inside the guest: 1"),
]


@pytest.mark.parametrize("name, judge, fault, shown", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_judge_on_recorded_text(name, judge, fault, shown):
    text = fixture(name)
    if fault:
        text = fault(text)
        assert text != fixture(name)
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        passed = judge(text)
    # A fault with nothing to show is one the judge must pass.
    if fault is None or shown is None:
        assert passed, said.getvalue()
    else:
        assert not passed and shown in said.getvalue(), said.getvalue()
