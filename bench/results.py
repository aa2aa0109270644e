"""The benchmarks' one way into bench/RESULTS.md: each benchmark's table
between markers of its own, replaced where they stand, or added at the end
under a heading with the command that makes it."""
import argparse
import datetime
import os
import platform
import re

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")


def monitor_benchmark_arguments(description, table):
    """A monitor benchmark's command line: the monitor measured (its path,
    absolute) and the results file its `table` goes into."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--monitor", required=True, help="status_monitor, a release build")
    parser.add_argument("--out", default=RESULTS,
                        help=f"the results file, its {table} table replaced")
    args = parser.parse_args()
    return os.path.abspath(args.monitor), args.out


def write_table(path, name, heading, command, conditions, rows):
    """Puts the table of `rows` ((measure, value) pairs), after the day, the
    machine and the `conditions` measured under, between the markers of
    `name` in the results file at `path`."""
    lines = [f"Measured {datetime.date.today()} on {platform.machine()}, {os.cpu_count()} cores: "
             f"{conditions}.", "", "| measure | value |", "|---|---|"] + \
        [f"| {a} | {b} |" for a, b in rows]
    begin, end = f"<!-- {name} -->", f"<!-- /{name} -->"
    with open(path) as f:
        text = f.read()
    block = begin + "\n" + "\n".join(lines) + "\n" + end
    if begin in text:
        text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block, text,
                      flags=re.S)
    else:
        text = text.rstrip("\n") + f"\n\n## {heading}\n\n    {command}\n\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)
