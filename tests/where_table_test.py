#!/usr/bin/env python3
"""The README's table of which scenario runs where is the one the bench
runs by (bench/where.py), row for row.

    where_table_test.py SOURCE_DIR
"""
import os
import sys

top = sys.argv[1]
sys.path.insert(0, os.path.join(top, "bench"))
import where  # noqa: E402

readme = open(os.path.join(top, "README.md")).read()
want = where.table()
ok = want in readme
print(f"  {'ok ' if ok else 'BAD'} the README shows bench/where.py's table" +
      ("" if ok else ":\n" + want))
print("PASS" if ok else "FAIL: the README's table is not the bench's (python3 bench/where.py --table)")
sys.exit(0 if ok else 1)
