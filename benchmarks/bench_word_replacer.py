"""WordReplacer: cost against the text length, whatever the terms.

Plain script; prints seconds per case (best of a few runs).

1. A self-similar original of 272 KB (seeded Faker id_ID names and addresses,
   repeated and merged into one run of text, as the whitespace merge of the
   anonymizer produces it), recorded beside its pieces and replaced in a text
   that holds it. Target: under 1 s. The first call after the terms were added
   also links the automaton; it is printed apart.
2. Ordinary 50 KB texts against 1,000 / 10,000 / 100,000 recorded names and
   numbers. Target: flat, the time of a search does not grow with the terms
   (100,000 terms within 1.5x the time of 1,000).
3. Hard cases: terms nested at every position ("a", "a a", "a a a", ...) in a
   272 KB text of "a a a ...", both selection orders.
4. The known limit of the mapping order: nested terms whose priorities
   interleave with those of short terms inside them make the entry of an end
   position move once per short term kept; the cost grows with the text length
   times the nesting depth. Longest first is immune; both anonymize and
   deanonymize use it, the mapping order is kept only for comparison.
5. A growing mapping: 1,000 / 10,000 / 100,000 terms recorded at once, then
   calls that each add one new term and replace in a 5 KB text, as a service
   does request after request. Target: the mean time of such a call within
   2x from 1,000 to 100,000 terms (the additions are built in on the next
   search, and their cost spread over the calls; the slowest call is printed
   too). Not flat as in 2.: on a 5 KB text the automaton's states are few and
   far apart, and those of 100,000 terms miss the processor's caches more often
   (measured about 1.7x on a quiet machine, "replace alone" the same).

Every case runs in full each time; ``--full`` is accepted, as
``make bench FULL=1`` passes it, and changes nothing.

Usage: python benchmarks/bench_word_replacer.py [--full]
"""

from __future__ import annotations

import argparse
import random
import time

from faker import Faker

from pelk_privacy._native import WordReplacer
from pelk_privacy.pii_detector.utils._value_forms import case_classes

from _targets import best_of, report

TARGET_BYTES = 272_000
# How much a time may grow with a hundred times the terms and still count as flat.
FLAT = 1.5
FILLER = "dan yang di ke dari untuk dengan pada ini itu akan sudah kami mereka bekerja tinggal kota".split()


def fake_pieces(count: int, seed: int) -> list[str]:
    fake = Faker("id_ID")
    fake.seed_instance(seed)
    pieces = []
    for index in range(count):
        pieces.append(fake.name() if index % 2 else fake.street_address())
    return pieces


def self_similar_original() -> tuple[str, list[str]]:
    pieces = fake_pieces(40, seed=7)
    rng = random.Random(7)
    parts: list[str] = []
    size = 0
    while size < TARGET_BYTES:
        piece = rng.choice(pieces)
        parts.append(piece)
        size += len(piece) + 1
    return " ".join(parts)[:TARGET_BYTES].rstrip(), pieces


def replacer(longest_first: bool, entries) -> WordReplacer:
    result = WordReplacer(longest_first, case_classes())
    result.extend(entries)
    return result


def part_one() -> None:
    original, pieces = self_similar_original()
    text = "Data pelanggan: " + original + ". Mohon diperiksa, " + pieces[0] + " menunggu."
    entries = [(original, "<PERSON_1>", 0)] + [(piece, f"<P_{i}>", i + 1) for i, piece in enumerate(pieces)]
    print(f"1. self-similar original of {len(original.encode()) // 1000} KB, text {len(text.encode()) // 1000} KB")
    for longest_first, label in ((True, "longest first"), (False, "mapping order")):
        fresh = replacer(longest_first, entries)
        start = time.perf_counter()
        result = fresh.replace(text, [])
        first = time.perf_counter() - start
        assert result.startswith("Data pelanggan: <PERSON_1>."), result[:60]
        again = best_of(3, lambda r=fresh: r.replace(text, []))
        print(f"   {label:14s} first call (links the automaton) {first:.3f} s, later calls {again:.3f} s")
        report(f"self-similar original, {label}, a later call", again, 1, unit=" s")
    # The same original found by the analyzer: a forced span over it.
    forced = [(16, 16 + len(original), "<PERSON>")]
    fresh = replacer(True, entries)
    print(f"   with the original as a forced span {best_of(3, lambda: fresh.replace(text, forced)):.3f} s")


def part_two() -> None:
    print("2. 50 KB texts against many terms (seconds per search)")
    rng = random.Random(11)
    fake = Faker("id_ID")
    fake.seed_instance(11)
    terms: list[str] = []
    seen: set[str] = set()
    while len(terms) < 100_000:
        value = fake.name() if len(terms) % 3 else fake.numerify("31##############")
        if value.lower() not in seen:
            seen.add(value.lower())
            terms.append(value)
    timings = []
    for count in (1_000, 10_000, 100_000):
        chosen = terms[:count]
        words: list[str] = []
        size = 0
        while size < 50_000:
            word = rng.choice(chosen) if rng.random() < 0.1 else rng.choice(FILLER)
            words.append(word)
            size += len(word) + 1
        text = " ".join(words)
        entries = [(term, f"<T_{i}>", i) for i, term in enumerate(chosen)]
        for longest_first in (True, False):
            fresh = replacer(longest_first, entries)
            start = time.perf_counter()
            fresh.replace(text, [])
            first = time.perf_counter() - start
            seconds = best_of(5, lambda r=fresh: r.replace(text, []))
            timings.append((count, longest_first, seconds))
            order = "longest first" if longest_first else "mapping order"
            print(f"   {count:>7,} terms, {order:14s} {seconds:.4f} s  (first call, linking {first:.3f} s)")
    for longest_first in (True, False):
        small = next(s for c, lf, s in timings if c == 1_000 and lf == longest_first)
        large = next(s for c, lf, s in timings if c == 100_000 and lf == longest_first)
        report(f"a search, 100,000 / 1,000 terms, {'longest first' if longest_first else 'mapping order'}",
               large / small, FLAT)


def print_both_orders(label: str, entries, text: str, runs: int) -> None:
    """Seconds per search in both selection orders, the automaton linked beforehand."""
    for longest_first, order in ((True, "longest first"), (False, "mapping order")):
        fresh = replacer(longest_first, entries)
        fresh.replace("a", [])
        print(f"   {label}, {order:14s} {best_of(runs, lambda r=fresh: r.replace(text, [])):.3f} s")


def part_three() -> None:
    print("3. nested terms ending at every position, 272 KB of 'a a a ...'")
    text = " ".join(["a"] * (TARGET_BYTES // 2))
    for count in (10, 100, 1_000):
        entries = [(" ".join(["a"] * k), f"<{k}>", (k * 7919) % 1009) for k in range(1, count + 1)]
        print_both_orders(f"{count:>5} nested terms", entries, text, runs=3)


def part_four() -> None:
    print("4. interleaved priorities, 272 KB of a repeated block of distinct symbols")
    for period in (10, 20, 50):
        symbols = [chr(0x2190 + i) for i in range(period)]
        block = "".join(symbols)
        text = block * (TARGET_BYTES // period)
        step = 10**6
        entries = [(symbol, f"<D{i}>", 2 * (i + 1) * step) for i, symbol in enumerate(symbols)]
        for offset in range(1, period + 1):
            span = block[offset:] + block[:offset]
            entries.append((span, f"<C{offset}>", 2 * step + 1 + offset))
            for inner in range(1, offset):
                priority = 2 * (inner + 1) * step + 1 + offset
                entries.append((span[period - offset + inner :], f"<C{offset}_{inner}>", priority))
        print_both_orders(f"block of {period:>3}, {len(entries):>5} terms", entries, text, runs=1)


def part_five() -> None:
    print("5. add one term, then replace a 5 KB text (milliseconds per call)")
    rng = random.Random(5)

    def word() -> str:
        return "".join(rng.choices("abcdefghijklmnopqrstuvwxyz", k=rng.randint(5, 12)))

    text = " ".join(word() for _ in range(800))
    calls = 2_000
    means = []
    for count in (1_000, 10_000, 100_000):
        fresh = replacer(True, [(f"{word()} {word()}", f"<P_{i}>", i) for i in range(count)])
        fresh.replace(text, [])
        slowest = 0.0
        start = time.perf_counter()
        for k in range(calls):
            before = time.perf_counter()
            fresh.add(f"new{k} {word()}", f"<N_{k}>", count + k)
            fresh.replace(text, [])
            slowest = max(slowest, time.perf_counter() - before)
        per_call = (time.perf_counter() - start) / calls
        means.append(per_call)
        alone = best_of(20, lambda r=fresh: r.replace(text, []))
        print(
            f"   {count:>7,} terms: add + replace {per_call * 1e3:.2f} ms (slowest call {slowest * 1e3:.1f} ms),"
            f" replace alone {alone * 1e3:.2f} ms"
        )
    report("add one term + replace, 100,000 / 1,000 terms", means[-1] / means[0], 2)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="accepted as `make bench FULL=1` passes it; nothing here is left out")
    parser.parse_args()
    part_one()
    part_two()
    part_three()
    part_four()
    part_five()


if __name__ == "__main__":
    main()
