#!/usr/bin/env python3
"""Writes tests/double_rounding_vectors.inc: ADPCM prediction steps whose exact result is worked
out with rational arithmetic, chosen where the 64-bit rounding before the 53-bit one decides the
result (and a few where it does not), so the portable arithmetic is checked on every platform."""
import random
from fractions import Fraction

K0 = [0, 60, 115, 98]
K1 = [0, 0, -52, -55]


def round_bits(x, p):
    if x == 0:
        return Fraction(0)
    sign = -1 if x < 0 else 1
    x = abs(x)
    e = x.numerator.bit_length() - x.denominator.bit_length()
    while Fraction(2) ** e > x:
        e -= 1
    while Fraction(2) ** (e + 1) <= x:
        e += 1
    unit = Fraction(2) ** (e - p + 1)
    q, r = divmod(x, unit)
    if r * 2 > unit or (r * 2 == unit and q % 2 == 1):
        q += 1
    return sign * q * unit


def predict(f, s1, s2, scaled):
    first = round_bits(Fraction(K0[f], 64) * s1 + scaled, 64)
    return round_bits(first + Fraction(K1[f], 64) * s2, 64)


def as_double(x):
    return float(round_bits(x, 53))


def lines():
    rng = random.Random(2026)
    out = []
    # The second sum lands on a 53-bit halfway point: the tie goes to even, where rounding the
    # exact sum once would go the other way.
    while len(out) < 12:
        f = rng.choice([1, 2, 3])
        k = K0[f]
        inverse = pow(k // (k & -k), -1, 1 << 22)
        shift_k = (k & -k).bit_length() - 1
        d = rng.choice([-1, 1]) * rng.randint(1, 1 << 9)
        q = ((((1 << 21) + d) >> shift_k) * inverse) % (1 << 22)
        q |= rng.getrandbits(30) << 22
        q |= 1 << 52
        s1 = Fraction(q, 1 << (60 - 6 - shift_k)) * (1 if rng.random() < 0.5 else -1)
        s1 = Fraction(float(s1))
        scaled = 4 * 4096 * rng.choice([1, -1])
        s2 = Fraction(0)
        if f > 1 and rng.random() < 0.5:
            s2 = Fraction(rng.choice([1, -1]) * rng.getrandbits(52), 1 << 105)  # far below the last place
        exact = Fraction(K0[f], 64) * s1 + scaled + Fraction(K1[f], 64) * s2
        result = predict(f, s1, s2, scaled)
        if as_double(exact) != as_double(result):
            out.append((f, s1, s2, scaled, result))
    # Ordinary steps over a wide range, through both sums.
    for _ in range(12):
        f = rng.randrange(16)
        kf = f if f < 4 else 0
        s1 = Fraction(rng.uniform(-1, 1) * 2.0 ** rng.randint(-40, 17))
        s2 = Fraction(rng.uniform(-1, 1) * 2.0 ** rng.randint(-40, 17))
        scaled = rng.randint(-8, 7) * (1 << rng.randint(0, 12))
        out.append((f, s1, s2, scaled, predict(kf, s1, s2, scaled)))
    return out


def main():
    with open("tests/double_rounding_vectors.inc", "w") as inc:
        inc.write("// Made by tools/double_rounding_vectors.py; filter, s1, s2, n x scale, result.\n")
        for f, s1, s2, scaled, result in lines():
            inc.write("{%d, %s, %s, %d, %s},\n" % (f, float(s1).hex(), float(s2).hex(), scaled,
                                                   as_double(result).hex()))


if __name__ == "__main__":
    main()
