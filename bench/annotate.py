#!/usr/bin/env python3
"""Annotates the i386 driver image's disassembly with instruction counts.

  bench/annotate.py COUNTS ELF [FUNCTION]

COUNTS is the file `image_bench --profile SYMBOLS --counts COUNTS` wrote
("offset count" lines, offsets in hex); ELF the image linked at base 0
(build/image/spkdrv_0.elf). Prints every instruction of the image, or of the
functions whose demangled name contains FUNCTION, with the number of times
it ran in front.
"""
import re
import signal
import subprocess
import sys


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly stop when the reader does
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    counts = {}
    with open(sys.argv[1]) as f:
        for line in f:
            offset, n = line.split()
            counts[int(offset, 16)] = int(n)
    wanted = sys.argv[3] if len(sys.argv) == 4 else None
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", sys.argv[2]],
                             capture_output=True, text=True, check=True).stdout
    inside = wanted is None
    for line in listing.splitlines():
        head = re.match(r"^[0-9a-f]+ <(.*)>:$", line)
        if head:
            inside = wanted is None or wanted in head.group(1)
            if inside:
                print(line)
            continue
        insn = re.match(r"^\s*([0-9a-f]+):", line)
        if insn and inside:
            print("%10d  %s" % (counts.get(int(insn.group(1), 16), 0), line))


if __name__ == "__main__":
    main()
