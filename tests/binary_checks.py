#!/usr/bin/env python3
"""Checks on what the build produced.

    binary_checks.py instructions OBJDUMP FILE...   no instruction newer than ARMv4
    binary_checks.py needed READELF PROGRAM         needs the C library and nothing else
    binary_checks.py no_heap NM FILE...             calls no heap allocator
"""
import re
import subprocess
import sys

CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# ARMv4T and later: interworking branches (and bx for returns), v5 clz, v5TE
# doubleword and DSP instructions, v6/v7 extends, exclusives, barriers and
# wide moves, and any VFP/NEON instruction.
NEWER = re.compile(
    rf"^(bx|blx|bxj|clz|ldrd|strd|pld|pli|smla\w*|smlal\w*|smul\w*|qadd\w*|qsub\w*|qdadd|qdsub"
    rf"|ldrex\w*|strex\w*|clrex|dmb|dsb|isb|movw|movt|ubfx|sbfx|bfi|bfc|rbit|rev\w*|[us]xt\w*"
    rf"|[us]sat\w*|sel|cps\w*|setend|srs\w*|rfe\w*|wfi|wfe|sev|yield|mls|udiv|sdiv|v\w+)"
    rf"({CONDITIONS})?(\.\w+)?$")


def instructions(objdump, files):
    bad = []
    for path in files:
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", path],
                                 capture_output=True, text=True, check=True).stdout
        function = "?"
        for line in listing.splitlines():
            head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if head:
                function = head.group(1)
                continue
            cols = line.split("\t")
            if len(cols) >= 2 and re.match(r"^\s*[0-9a-f]+:$", cols[0]):
                mnemonic = cols[1].split()[0] if cols[1].split() else ""
                if NEWER.match(mnemonic):
                    bad.append(f"{path}: {function}: {line.strip()}")
    print(f"{len(files)} files checked, {len(bad)} instructions newer than ARMv4")
    for b in bad[:40]:
        print("  " + b)
    return 1 if bad else 0


def needed_libraries(readelf, program):
    dynamic = subprocess.run([readelf, "-d", program], capture_output=True, text=True,
                             check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)


def needed(readelf, program):
    libs = needed_libraries(readelf, program)
    print(f"{program} needs: {', '.join(libs) or 'nothing'}")
    return 0 if libs == ["libc.so.6"] else 1


ALLOCATORS = re.compile(
    r"^(malloc|calloc|realloc|reallocarray|free|posix_memalign|aligned_alloc|memalign|valloc|"
    r"strdup|strndup|asprintf|vasprintf|open_memstream|getline|getdelim|"
    r"_Zn[wa]\w*|_Zd[la]\w*|__cxa_allocate_exception)(@.*)?$")


def allocators_called(nm, files):
    undefined = subprocess.run([nm, "-u", "--format=just-symbols", *files], capture_output=True,
                               text=True, check=True).stdout.split()
    return sorted({s for s in undefined if ALLOCATORS.match(s)})


def no_heap(nm, files):
    used = allocators_called(nm, files)
    print(f"{len(files)} files, allocators called: {', '.join(used) or 'none'}")
    return 1 if used else 0


if __name__ == "__main__":
    what, tool, *files = sys.argv[1:]
    checks = {"instructions": instructions, "no_heap": no_heap,
              "needed": lambda t, f: needed(t, f[0])}
    sys.exit(checks[what](tool, files))
