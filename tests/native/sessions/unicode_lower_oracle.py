"""Checks unicode_lower against Python's str.lower(), an independent
implementation of the same full mapping and final-sigma rule.

Usage: unicode_lower_oracle.py <unicode_lower_dump program> [ucd folder]

Python may carry an older Unicode version than the generated table; code
points assigned after it are left out. Python skips a letter that is both
cased and case-ignorable (U+0345, U+02B0) when it looks for the cased letter
next to a sigma, where the rule's definition counts it; sigma contexts here
avoid such letters (the native test covers them).
"""
import random
import subprocess
import sys
import unicodedata

UCD = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/unicode"


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def ucd_entries(name):
    """(code points, remaining fields) of each data line of a UCD file."""
    with open(UCD + "/" + name, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            fields = [field.strip() for field in line.split(";")]
            low, _, high = fields[0].partition("..")
            yield range(int(low, 16), int(high or low, 16) + 1), fields[1:]


def newer_points():
    known = version_tuple(unicodedata.unidata_version)
    newer = set()
    for points, (age, *_) in ucd_entries("DerivedAge.txt"):
        if version_tuple(age) > known:
            newer.update(points)
    return newer


def derived(name):
    points = set()
    for entry, (prop, *_) in ucd_entries("DerivedCoreProperties.txt"):
        if prop == name:
            points.update(entry)
    return points


def main():
    newer = newer_points()
    texts = [chr(cp) for cp in range(0x110000)
             if cp not in newer and cp != 0x0A and not 0xD800 <= cp <= 0xDFFF]

    cased = derived("Cased") - newer
    ignorable = derived("Case_Ignorable") - newer
    both = cased & ignorable
    rng = random.Random(20261230)
    pool = ([chr(cp) for cp in sorted(cased - both)] + [chr(cp) for cp in sorted(ignorable - both)])
    common = list("ΣΣΣΣ AΑaα'.\u0301\u00AD1")
    for _ in range(60000):
        length = rng.randint(1, 7)
        text = "".join(rng.choice(common) if rng.random() < 0.7 else rng.choice(pool) for _ in range(length))
        if "\n" not in text:
            texts.append(text)

    feed = ("\n".join(texts) + "\n").encode("utf-8")
    run = subprocess.run([sys.argv[1]], input=feed, capture_output=True, check=True)
    lines = run.stdout.decode("utf-8").split("\n")[:-1]
    if len(lines) != len(texts):
        print("expected %d lines, got %d" % (len(texts), len(lines)))
        return 1
    failures = 0
    for text, got in zip(texts, lines):
        if got != text.lower():
            failures += 1
            if failures <= 20:
                print("%s: wrote %s, expected %s" % (ascii(text), ascii(got), ascii(text.lower())))
    print("%d texts checked, %d failures" % (len(texts), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
