"""The testing notes' table of which scenario runs where is the one the
bench runs by (bench/where.py): the whole table, row for row, with nothing
before or after it in the same table.

    SA110_SOURCE=DIR python3 -m pytest where_table_test.py
"""
import os
import sys

import pytest

TOP = os.environ.get("SA110_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(TOP, "bench"))
import where  # noqa: E402


def shown_table(text):
    """The Markdown table that starts at the "| scenario |" heading, whole."""
    lines = text.splitlines()
    start = next((i for i, x in enumerate(lines) if x.startswith("| scenario |")), None)
    if start is None:
        return ""
    end = start
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return "\n".join(lines[start:end]) + "\n"


def test_the_notes_show_the_bench_s_table_whole():
    with open(os.path.join(TOP, "docs", "testing.md")) as f:
        shown = shown_table(f.read())
    assert shown == where.table(), "python3 bench/where.py --table gives the table to show"


ROWS = where.table().splitlines(keepends=True)


# legend: the table as a faulty copy of the notes would show it
@pytest.mark.parametrize("faulty", [
    "".join(ROWS[:3] + ROWS[4:]),
    "".join(ROWS[:-1]),
    where.table() + "| `extra` | yes |  |  |\n",
], ids=["a row lost", "the last row lost", "a row too many"])
def test_the_comparison_sees_a_faulty_copy(faulty):
    assert shown_table("intro\n\n" + faulty + "\nafter\n") != where.table()
