#!/usr/bin/env python3
"""Which whole-run scenario runs where: one table, by name.

    where.py --list host|qemu-arm|image     the names that run there
    where.py --table                        the table, as docs/testing.md shows it

The places: this machine's builds (the host's, with the sanitizers, and the
armel one under qemu-arm), on the compressed clock, against a pseudo-terminal;
the board binary under qemu-arm -cpu sa1110, on the real clock; the board
image, the board binary under Linux on qemu's SA-1110 model, its line the
chip's UART.  A scenario has one name everywhere; each place says how it is
run there, since each reaches the unit by its own means (the bench's actions
on this machine, the image's init and the ground's bytes on the board).
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board_scenarios  # noqa: E402
import scenarios  # noqa: E402

PLACES = {"host": scenarios.SCENARIOS, "qemu-arm": scenarios.BOARD_SCENARIOS,
          "image": board_scenarios.SCENARIOS}
HEADINGS = {"host": "host and armel (compressed clock)", "qemu-arm": "qemu-arm -cpu sa1110",
            "image": "board image"}


def names():
    """Every scenario's name, in the order the tables first give them."""
    seen = []
    for table in PLACES.values():
        seen += [n for n in table if n not in seen]
    return seen


def table():
    rows = ["| scenario | " + " | ".join(HEADINGS[p] for p in PLACES) + " |",
            "|---|" + "---|" * len(PLACES)]
    for name in names():
        rows.append(f"| `{name}` | " + " | ".join("yes" if name in PLACES[p] else ""
                                                  for p in PLACES) + " |")
    return "\n".join(rows) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Which whole-run scenario runs where.")
    what = parser.add_mutually_exclusive_group(required=True)
    what.add_argument("--list", choices=list(PLACES), help="the names that run there")
    what.add_argument("--table", action="store_true", help="the whole table, in Markdown")
    args = parser.parse_args()
    if args.table:
        sys.stdout.write(table())
    else:
        print("\n".join(PLACES[args.list]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
