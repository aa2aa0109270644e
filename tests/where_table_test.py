#!/usr/bin/env python3
"""The testing notes' table of which scenario runs where is the one the
bench runs by (bench/where.py): the whole table, row for row, with nothing
before or after it in the same table.

    where_table_test.py SOURCE_DIR
"""
import os
import sys

top = sys.argv[1]
sys.path.insert(0, os.path.join(top, "bench"))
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


def main():
    notes = os.path.join(top, "docs", "testing.md")
    want, shown = where.table(), shown_table(open(notes).read())
    # The judge itself, on the table with one row gone and with one row added.
    rows = want.splitlines(keepends=True)
    for legend, faulty in (("a row lost", "".join(rows[:3] + rows[4:])),
                           ("a row too many", want + "| `extra` | yes |  |  |\n")):
        if shown_table("intro\n\n" + faulty + "\nafter\n") == want:
            print(f"  BAD the comparison cannot see {legend}")
            return 1
    ok = shown == want
    print(f"  {'ok ' if ok else 'BAD'} docs/testing.md shows bench/where.py's table" +
          ("" if ok else ":\nwant\n" + want + "shown\n" + shown))
    print("PASS" if ok else "FAIL: docs/testing.md's table is not the bench's "
          "(python3 bench/where.py --table)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
