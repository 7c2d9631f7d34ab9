#!/usr/bin/env python3
"""System calls of one code's write-back in a running process.

Runs the SDK bench's code case under strace and cuts the trace at every
rename onto the store file: each piece is one code (lock, read, decrypt,
code, encrypt, write, registry copy). Prints how long the pieces are and,
for the piece of median length (the steady state), the calls by name with
the failing ones; --show prints that piece.

  bench/sdk/syscalls_per_code.py BUILD/bench/sdk/sdk_bench [--show]
"""
import collections
import os
import re
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    show = "--show" in sys.argv[2:]
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        subprocess.run(["strace", "-f", "-o", trace, bench, "--benchmark_filter=SdkCode",
                        "--benchmark_min_time=0.3"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(trace, errors="replace") as f:
            lines = f.read().splitlines()
    call = re.compile(r"^\d+\s+(\w+)\(")
    renames = [i for i, line in enumerate(lines)
               if re.search(r'rename\("[^"]*", "[^"]*/CredentialStore"\)', line)]
    pieces = []
    for start, end in zip(renames, renames[1:]):
        piece = []
        for line in lines[start + 1:end + 1]:
            m = call.match(line)  # unfinished/resumed halves count once
            if m:
                piece.append((m.group(1), " = -1 " in line, line))
        pieces.append(piece)
    if not pieces:
        sys.exit("no codes in the trace")
    sizes = sorted(len(p) for p in pieces)
    steady = sorted(pieces, key=len)[len(pieces) // 2]
    print(f"codes: {len(renames)}; calls per code: min {sizes[0]}, "
          f"median {sizes[len(sizes) // 2]}, max {sizes[-1]}")
    names = collections.Counter(name for name, _, _ in steady)
    failing = collections.Counter(name for name, failed, _ in steady if failed)
    print(f"steady state: {len(steady)} calls, {sum(failing.values())} failing, "
          f"{names['fsync'] + names['fdatasync']} fsync")
    for name, count in names.most_common():
        extra = f"  ({failing[name]} failing)" if failing[name] else ""
        print(f"  {name:16s}{count:4d}{extra}")
    slow = [p for p in pieces if len(p) > sizes[len(sizes) // 2]]
    syncs = sum(1 for p in slow for name, _, _ in p if name in ("fsync", "fdatasync"))
    print(f"longer pieces: {len(slow)} (their fsyncs beyond two per code: "
          f"{syncs - 2 * len(slow)})")
    if show:
        for _, _, line in steady:
            print(line[:160])


if __name__ == "__main__":
    main()
