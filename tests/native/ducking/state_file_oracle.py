"""Checks the state file reader against Python's strict JSON parser over
generated texts: well-formed files, files with wrong values, and random edits
of both. Python's parser is made to agree on what it leaves open: duplicate
names keep the last value, numbers become the nearest 32-bit float (exactly,
through fractions), NaN and Infinity are refused, an unpaired surrogate in a
name makes the text invalid, and the top level must be an object of numbers.

Usage: state_file_oracle.py <state_file_dump program>
"""
import json
import random
import struct
import subprocess
import sys
from fractions import Fraction

FLOAT_INFINITY_BITS = 0x7F800000
# From here on a magnitude rounds to infinity: the midpoint between the largest
# float and 2**128 goes up, since the largest float's significand is odd.
INFINITY_FROM = Fraction(2 ** 128) - Fraction(2 ** 103)


class Members:
    def __init__(self, pairs):
        self.pairs = pairs


class Number:
    def __init__(self, literal):
        self.bits = nearest_float_bits(literal)


def refuse_constant(name):
    raise ValueError(name)


def nearest_float_bits(literal):
    negative = literal.startswith("-")
    body = literal.lstrip("-")
    mantissa, _, exponent = body.lower().partition("e")
    sign = 0x80000000 if negative else 0
    if set(mantissa) <= set("0."):
        return sign
    exponent = int(exponent or "0")
    # Far outside the float range for the short significands generated here.
    if exponent > 5000:
        return sign | FLOAT_INFINITY_BITS
    if exponent < -5000:
        return sign
    value = Fraction(mantissa) * Fraction(10) ** exponent
    if value >= INFINITY_FROM:
        return sign | FLOAT_INFINITY_BITS
    # The binade of the value; below the normal range the step stays 2**-149.
    e = value.numerator.bit_length() - value.denominator.bit_length()
    while Fraction(2) ** e > value:
        e -= 1
    while Fraction(2) ** (e + 1) <= value:
        e += 1
    step = Fraction(2) ** (max(e, -126) - 23)
    scaled = value / step
    whole = scaled.numerator // scaled.denominator
    rest = scaled - whole
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and whole % 2 == 1):
        whole += 1
    rounded = float(whole * step)  # exact: at most 25 significant bits
    return sign | struct.unpack("<I", struct.pack("<f", rounded))[0]


def oracle(text):
    """The map the reader must give, as {name bytes: float bits}, or None."""
    try:
        value = json.loads(text, object_pairs_hook=Members, parse_float=Number, parse_int=Number,
                           parse_constant=refuse_constant)
    except (ValueError, RecursionError):
        return None
    if not isinstance(value, Members):
        return None
    result = {}
    for name, member in value.pairs:
        if not isinstance(member, Number):
            return None
        try:
            key = name.encode("utf-8")
        except UnicodeEncodeError:  # an unpaired surrogate escape
            return None
        result[key] = member.bits
    return result


NAME_PIECES = ["a", "Z", "0", " ", "/", "{", "}", ":", ",", "[", "\x7f", "é", "€", "😀", "\ufeff", "\uffff",
               '\\"', "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00E9", "\\u0000", "\\u001f",
               "\\ud83d\\ude00", "\\uD83D\\uDE00", "\\udbff\\udfff", "{0.0.0.00000000}.{", "|#%b"]
# Each makes its name invalid.
BAD_NAME_PIECES = ["\\ud800", "\\udc00", "\\ud800\\u0041", "\\x", "\\u12", "\t", "\x01", "\\U0041"]
NUMBER_PIECES = ["0", "1", "5", "9", ".", "e", "E", "+", "-"]
WHITESPACE = ["", " ", "\t", "\n", "\r", "  \r\n"]
BAD_WHITESPACE = ["\f", "\v", "\u00a0", "\u2028"]
OTHER_VALUES = ["null", "true", "false", "\"x\"", "[]", "[1]", "{}", "{\"b\":1}", "NaN", "Infinity", "-Infinity",
                "[[[[[[[[[[[[[[1]]]]]]]]]]]]]]"]
EDIT_ALPHABET = list("{}[]\":,.-+eE0123456789 \t\n\\u/abnrtfd") + ["é", "\x00", "\x1f", "\ufeff"]


def random_name(rng):
    pieces = [rng.choice(NAME_PIECES) for _ in range(rng.randrange(0, 6))]
    if rng.random() < 0.03:
        pieces.insert(rng.randrange(len(pieces) + 1), rng.choice(BAD_NAME_PIECES))
    return "".join(pieces)


def random_number(rng):
    kind = rng.randrange(40)
    if kind == 0:  # anything built from number characters
        return "".join(rng.choice(NUMBER_PIECES) for _ in range(rng.randrange(1, 8)))
    sign = "-" if rng.random() < 0.2 else ""
    if kind == 1:
        whole = "0"
    elif kind == 2:
        whole = str(rng.randrange(1, 10)) + "".join(rng.choice("0123456789") for _ in range(rng.randrange(0, 45)))
    else:
        whole = str(rng.choice([0, 0, 1, rng.randrange(0, 100000)]))
    fraction = ""
    if rng.random() < 0.7:
        fraction = "." + "".join(rng.choice("0123456789") for _ in range(rng.randrange(1, 30)))
    exponent = ""
    if rng.random() < 0.4:
        exponent = rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.choice(
            [rng.randrange(0, 60), rng.randrange(30, 50), rng.randrange(0, 400), 99999999999999999999]))
    return sign + whole + fraction + exponent


def random_float_text(rng):
    """A literal near a float boundary or midpoint, where rounding matters."""
    bits = rng.choice([rng.randrange(0, 0x3F800001), rng.randrange(0, 0x7F800000), rng.randrange(0, 0x800000)])
    value = struct.unpack("<f", struct.pack("<I", bits))[0]
    following = struct.unpack("<f", struct.pack("<I", bits + 1))[0] if bits + 1 < 0x7F800000 else value * 2
    midpoint = (Fraction(value) + Fraction(following)) / 2
    nudge = rng.choice([Fraction(0), Fraction(1, 10 ** 60), -Fraction(1, 10 ** 60)]) * Fraction(value or 1)
    target = midpoint + nudge if rng.random() < 0.6 else Fraction(value)
    digits = rng.randrange(9, 80)
    text = f"{target.numerator * 10 ** digits // target.denominator}e-{digits}"
    return text


def random_document(rng):
    members = []
    for _ in range(rng.randrange(0, 6)):
        name = random_name(rng)
        if members and rng.random() < 0.15:
            name = rng.choice(members)[0]  # a duplicate
        roll = rng.random()
        if roll < 0.05:
            value = rng.choice(OTHER_VALUES)
        elif roll < 0.35:
            value = random_float_text(rng)
        else:
            value = random_number(rng)
        members.append((name, value))
    def ws():
        roll = rng.random()
        if roll < 0.005:
            return rng.choice(BAD_WHITESPACE)
        return rng.choice(WHITESPACE) if roll < 0.5 else ""

    body = ",".join(f"{ws()}\"{name}\"{ws()}:{ws()}{value}{ws()}" for name, value in members)
    text = f"{ws()}{{{body}{ws()}}}{ws()}"
    if rng.random() < 0.03:
        text = "\ufeff" + text
    if rng.random() < 0.03:
        text += rng.choice(["x", "{}", "0", ","])
    return text


def edited(rng, text):
    chars = list(text)
    for _ in range(rng.randrange(1, 4)):
        where = rng.randrange(0, len(chars) + 1)
        action = rng.randrange(3)
        if action == 0 or not chars:
            chars.insert(where, rng.choice(EDIT_ALPHABET))
        elif action == 1 and where < len(chars):
            del chars[where]
        elif where < len(chars):
            chars[where] = rng.choice(EDIT_ALPHABET)
    return "".join(chars)


def generated_texts(count, seed):
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        text = random_document(rng)
        if rng.random() < 0.35:
            text = edited(rng, text)
        texts.append(text)
    return texts


def parse_dump(line):
    words = line.split()
    if words == ["invalid"]:
        return None
    assert words[0] == "ok", line
    result = {}
    for word in words[1:]:
        name, bits = word.split("=")
        result[bytes.fromhex(name)] = int(bits, 16)
    return result


def main(program):
    texts = generated_texts(60000, 20261230)
    encoded = [text.encode("utf-8") for text in texts]
    run = subprocess.run([program], input="".join(e.hex() + "\n" for e in encoded).encode(),
                         stdout=subprocess.PIPE, check=True)
    lines = run.stdout.decode().splitlines()
    assert len(lines) == len(texts), f"{len(lines)} answers for {len(texts)} texts"
    mismatches = 0
    valid = 0
    for text, line in zip(texts, lines):
        want = oracle(text)
        got = parse_dump(line)
        valid += want is not None
        if want != got:
            mismatches += 1
            if mismatches <= 10:
                print(f"MISMATCH {text!r}: oracle {want}, reader {got}")
    print(f"{len(texts)} texts, {valid} valid by the oracle, {mismatches} mismatches")
    # The generator must reach both sides, or the comparison says little.
    if valid < len(texts) // 5 or valid > len(texts) * 4 // 5:
        print("FAIL: the generated texts are too one-sided")
        return 1
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
