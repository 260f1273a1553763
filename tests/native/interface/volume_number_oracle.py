"""Checks the volume writer against numpy's shortest round-trip formatting.

Usage: volume_number_oracle.py <volume_number_dump program>
"""
import random
import struct
import subprocess
import sys

import numpy as np


def bits_of(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


def sample_bits():
    rng = random.Random(20261230)
    bits = set()
    # Uniform over all bit patterns, so every exponent is visited.
    bits.update(rng.getrandbits(32) for _ in range(150000))
    # The volume range, where real values live.
    bits.update(rng.randrange(0, 0x3F800001) for _ in range(100000))
    bits.update(bits_of(np.float32(k / 1000)) for k in range(1001))
    bits.update(bits_of(np.float32(k / 65536)) for k in range(65537))
    # Powers of ten and their neighbours, around the notation boundaries too.
    for e in range(-45, 39):
        b = bits_of(np.float32(10.0 ** e))
        for d in range(-3, 4):
            if 0 <= b + d < 0x7F800000:
                bits.add(b + d)
    for b in (0, 1, 0x7F7FFFFF, 0x00800000, 0x007FFFFF, 0x7F800000, 0x7FC00000, 0x7F800001):
        bits.add(b)
        bits.add(b | 0x80000000)
    return sorted(bits)


def expected(value):
    if not np.isfinite(value):
        return "null"
    scientific = np.format_float_scientific(value, unique=True, trim="-", exp_digits=1)
    exponent = int(scientific.split("e")[1])
    if -6 <= exponent <= 12:
        return np.format_float_positional(value, unique=True, trim="0")
    return scientific


def significant_digits(text):
    mantissa = text.lstrip("-").split("e")[0].replace(".", "")
    return len(mantissa.strip("0")) or 1


def main():
    bits = sample_bits()
    feed = "".join("%08x\n" % b for b in bits)
    run = subprocess.run([sys.argv[1]], input=feed, capture_output=True, text=True, check=True)
    lines = run.stdout.split("\n")[:-1]
    if len(lines) != len(bits):
        print("expected %d lines, got %d" % (len(bits), len(lines)))
        return 1
    failures = 0
    values = np.array(bits, dtype=np.uint32).view(np.float32)
    for b, value, text in zip(bits, values, lines):
        problem = None
        want = expected(value)
        if text != want:
            problem = "expected %s" % want
        elif text != "null":
            back = np.float32(float(text))
            if bits_of(back) != b:
                problem = "reads back as %08x" % bits_of(back)
            shortest = np.format_float_scientific(value, unique=True, trim="-")
            if significant_digits(text) > significant_digits(shortest):
                problem = "more digits than %s" % shortest
        if problem:
            failures += 1
            if failures <= 20:
                print("%08x: wrote %s, %s" % (b, text, problem))
    print("%d values checked, %d failures" % (len(bits), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
