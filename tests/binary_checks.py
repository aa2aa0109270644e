#!/usr/bin/env python3
"""Checks on what the build produced.

    binary_checks.py needed READELF PROGRAM         needs the C library and nothing else
    binary_checks.py no_heap NM FILE...             calls no heap allocator
    binary_checks.py armv4 OBJDUMP FILE...          every instruction ARMv4, ARM state
    binary_checks.py static READELF PROGRAM         static, no constructor tables
    binary_checks.py symbols NM LIST OBJECT...      the objects' external symbols are LIST
"""
import re
import subprocess
import sys

# ARMv4 (the SA-110: no Thumb, no BX), ARM state, every mnemonic as objdump
# writes it: UAL order (ldrheq) and the older divided order (ldreqh) alike.
COND = "(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
ARMV4 = re.compile("^(?:" + "|".join([
    rf"(?:and|eor|sub|rsb|add|adc|sbc|rsc|orr|bic|mov|mvn|lsl|lsr|asr|ror|rrx"
    rf"|mul|mla|umull|umlal|smull|smlal)s?{COND}s?",
    rf"(?:tst|teq|cmp|cmn){COND}",
    rf"(?:ldr|str)(?:b|h|sh|sb|t|bt)?{COND}", rf"(?:ldr|str){COND}(?:b|h|sh|sb|t|bt)",
    rf"(?:ldm|stm)(?:ia|ib|da|db|fd|ed|fa|ea)?{COND}", rf"(?:ldm|stm){COND}(?:ia|ib|da|db|fd|ed|fa|ea)",
    rf"(?:push|pop){COND}", rf"bl?{COND}", rf"swpb?{COND}", rf"swp{COND}b",
    rf"(?:mrs|msr){COND}", rf"(?:svc|swi){COND}", rf"adr{COND}",
]) + ")$")
# The one alias whose encoding decides: mov r0, r0 is ARMv4, the hint NOP is v6K.
ARMV4_NOP = "e1a00000"
DATA = re.compile(r"^\.(word|short|byte|inst)")


def non_armv4(objdump, path):
    """Every instruction of the file that the SA-110 cannot run, with where it is."""
    listing = subprocess.run([objdump, "-d", path], capture_output=True, text=True,
                             check=True).stdout
    bad, count, function = [], 0, "?"
    for line in listing.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if head:
            function = head.group(1)
            continue
        cols = line.split("\t")
        if len(cols) < 3 or not re.match(r"^\s*[0-9a-f]+:$", cols[0]):
            continue
        raw, text = cols[1].strip(), cols[2].strip()
        mnemonic = text.split()[0] if text else ""
        if DATA.match(mnemonic):
            continue
        count += 1
        thumb = not re.fullmatch(r"[0-9a-f]{8}", raw)
        ok = not thumb and (ARMV4.match(mnemonic) or (mnemonic == "nop" and raw == ARMV4_NOP))
        if not ok:
            bad.append(f"{function}: {line.strip()}")
    return count, bad


def armv4(objdump, files):
    status = 0
    for path in files:
        count, bad = non_armv4(objdump, path)
        print(f"{path}: {count} instructions, {len(bad)} not ARMv4")
        for b in bad[:40]:
            print("  " + b)
        status |= bool(bad) or count == 0
    return status


def static(readelf, program):
    """One static executable: no interpreter, no needed library, and no
    constructor tables, which klibc's static start-up would never run."""
    headers = subprocess.run([readelf, "-lSd", "-W", program], capture_output=True, text=True,
                             check=True).stdout
    found = {
        "program interpreter": "INTERP" in headers,
        "needed library": "(NEEDED)" in headers,
        "dynamic section": "DYNAMIC" in headers,
        ".init_array": ".init_array" in headers,
        ".ctors": ".ctors" in headers,
    }
    for what, present in found.items():
        print(f"  {'BAD' if present else 'ok '} {what}: {'present' if present else 'none'}")
    return 1 if any(found.values()) else 0


def external_symbols(nm, files):
    """What the files ask for from outside themselves."""
    def listed(*flags):
        return set(subprocess.run([nm, *flags, "--format=just-symbols", *files],
                                  capture_output=True, text=True, check=True).stdout.split())
    return sorted(listed("-u") - listed("--defined-only") - {"_GLOBAL_OFFSET_TABLE_"})


def symbols(nm, files):
    """The unit's external symbols, against the checked list (first file)."""
    listing, objects = files[0], files[1:]
    want = sorted(l.split("#")[0].strip() for l in open(listing) if l.split("#")[0].strip())
    have = external_symbols(nm, objects)
    extra, missing = sorted(set(have) - set(want)), sorted(set(want) - set(have))
    print(f"{len(have)} external symbols; not in {listing}: {extra or 'none'}; "
          f"listed but unused: {missing or 'none'}")
    return 1 if extra or missing else 0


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


def says_armv4(readelf, program):
    """What the binary's ELF attributes claim of its processor: ARMv4, ARM
    state only (no Thumb), as every instruction in it is."""
    attributes = subprocess.run([readelf, "-A", program], capture_output=True, text=True,
                                check=True).stdout
    arch = re.search(r"Tag_CPU_arch: (\S+)", attributes)
    thumb = re.search(r"Tag_THUMB_ISA_use: (\S+)", attributes)
    print(f"{program}: Tag_CPU_arch {arch.group(1) if arch else '?'}, "
          f"Tag_THUMB_ISA_use {thumb.group(1) if thumb else 'absent'}")
    return 0 if arch and arch.group(1) == "v4" and (not thumb or thumb.group(1) == "No") else 1


if __name__ == "__main__":
    what, tool, *files = sys.argv[1:]
    checks = {"no_heap": no_heap,
              "needed": lambda t, f: needed(t, f[0]), "armv4": armv4,
              "static": lambda t, f: static(t, f[0]), "symbols": symbols,
              "says_armv4": lambda t, f: says_armv4(t, f[0])}
    sys.exit(checks[what](tool, files))
