"""Analysis of long runs of one short shape, against ordinary prose.

Plain script: ``python benchmarks/bench_repeated_shapes.py [--quick | --full] [--shape NAME ...]``.

Each shape is a unit repeated into a text ("😀😀😀…", "aa:aa:…", "1 1 1 …"):
runs of marks and emoji, which spaCy's tokenizer splits one mark at a time,
runs its web-address pattern backtracks over, runs of many findings and
candidates, and a run of "1." followed by an e-mail address. Each shape is
analysed by ``TextAnalyzer`` in "id" and in "en" at 10 KB and 100 KB (and the
emoji, colon and "1." runs at 1 MB), and so is Indonesian prose with PII
(``bench_large_documents.document``). Every shape and the prose run in a
process of their own, one after the other, so that no shape inherits another's
caches or memory. KB = 1,000 characters; 1 MB = 1,000,000, the longest text
spaCy accepts.

Targets, each with a verdict:
- per shape and language: 100 KB at most 10x the time of 100 KB of prose,
  and at most 14x the shape's own 10 KB time;
- the emoji, colon and "1." runs at 1 MB, per language: at most 10x the time
  of 1 MB of prose.

A figure below 100 KB is the time of as many analyses as make 100 KB, divided
by their number. Python's cyclic garbage collector passes over every live
object once per so many allocations, which a single 10 KB analysis mostly
escapes and a 100 KB one pays (some 0.3 s for a run of "12/", whose 66,000
candidates live at once); over the same amount of text both pay their share.
Each figure is the best of a few such measurements, each started just after a
full collection, so that none pays for another's garbage.

``--quick`` leaves the 1 MB figures out (their targets say "not measured")
and takes about 7 minutes; the whole script takes about 17 minutes.
``--full`` asks for that whole run, the default, as ``make bench FULL=1``
passes it.
``--shape`` measures only the shapes named (and the prose).
"""

from __future__ import annotations

import argparse
import gc
import json
import subprocess
import sys
import time

from _targets import not_measured, report
from bench_large_documents import document, ensure_pipeline, nlp_configuration

LANGUAGES = ("id", "en")
SIZES = (10_000, 100_000)
LARGE = 1_000_000
EMAIL = " budi@contoh.co.id"

# name: unit repeated into a text (a unit ending in EMAIL: the run, then the address).
SHAPES = {
    "emoji": "😀",
    "colons": ":",
    "brackets": "(",
    "exclamation marks": "!",
    "hashes": "#",
    "underscores": "_",
    "aa:": "aa:",
    "fe80::1:": "fe80::1:",
    "1:": "1:",
    "http://": "http://",
    "1.": "1.",
    "12/": "12/",
    "1 (spaced)": "1 ",
    "1. then e-mail": "1." + EMAIL,
}
LARGE_SHAPES = ("emoji", "colons", "1.")

PROSE_RATIO = 10
GROWTH_RATIO = 14
LARGE_RATIO = 10


def text_of(shape: str, size: int) -> str:
    """The text of `size` characters of a shape (the prose for "prose")."""
    if shape == "prose":
        return document(size)
    unit = SHAPES[shape]
    if unit.endswith(EMAIL):
        run = unit[: -len(EMAIL)]
        return (run * size)[: size - len(EMAIL)] + EMAIL
    return (unit * size)[:size]


def measure(shape: str, sizes: list[int]) -> dict[str, float]:
    """Seconds of one analysis per language and size, keyed "language size"."""
    from pelk_privacy.pii_detector import TextAnalyzer

    analyzer = TextAnalyzer(nlp_configuration=nlp_configuration())
    figures = {}
    for language in LANGUAGES:
        analyzer.analyze("Nama: Budi. NIK 3171015508900001, gaji Rp 5.000.000.", language=language)
        for size in sizes:
            text = text_of(shape, size)
            # The best of a few, the same for both sizes a ratio compares: the
            # first analysis of a text fills caches (spaCy's tokens of each
            # piece among them) that later ones find.
            repeats = 3 if size <= SIZES[1] else 1
            batch = max(1, SIZES[1] // size)
            seconds = min(_seconds(analyzer, text, language, batch) for _ in range(repeats))
            figures[f"{language} {size}"] = seconds
            print(f"  {shape:<18} {language} {size // 1000:>5} KB {seconds:8.2f} s", file=sys.stderr, flush=True)
    return figures


def _seconds(analyzer, text: str, language: str, batch: int) -> float:
    """Seconds per analysis of `batch` analyses in a row, after a full collection."""
    gc.collect()
    started = time.perf_counter()
    for _ in range(batch):
        analyzer.analyze(text, language=language)
    return (time.perf_counter() - started) / batch


def in_own_process(shape: str, sizes: list[int]) -> dict[str, float]:
    """`measure` run in a fresh interpreter."""
    completed = subprocess.run(
        [sys.executable, __file__, "--worker", shape, *map(str, sizes)],
        stdout=subprocess.PIPE,
        text=True,
        check=True,
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="leave the 1 MB figures out")
    size.add_argument("--full", action="store_true", help="measure the 1 MB figures too (the default)")
    parser.add_argument("--shape", action="append", choices=sorted(SHAPES), help="measure only this shape (repeatable)")
    parser.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        shape, *sizes = arguments.worker
        print(json.dumps(measure(shape, [int(size) for size in sizes])))
        return

    ensure_pipeline()
    started = time.perf_counter()
    shapes = arguments.shape or list(SHAPES)
    large = [] if arguments.quick else [LARGE]
    figures = {"prose": in_own_process("prose", [*SIZES, *large])}
    for shape in shapes:
        figures[shape] = in_own_process(shape, [*SIZES, *(large if shape in LARGE_SHAPES else [])])

    print("\nTime per KB in milliseconds (KB = 1,000 characters)")
    sizes = [*SIZES, LARGE]
    print(f"{'':<18} " + " ".join(f"{language} {size // 1000:>5} KB" for language in LANGUAGES for size in sizes))
    for shape, cells in figures.items():
        row = [
            f"{cells[key] * 1_000_000 / size:11.2f}" if (key := f"{language} {size}") in cells else f"{'-':>11}"
            for language in LANGUAGES
            for size in sizes
        ]
        print(f"{shape:<18} " + " ".join(row))

    print()
    prose = figures["prose"]
    for shape in shapes:
        for language in LANGUAGES:
            cells = figures[shape]
            small, large_run = cells[f"{language} {SIZES[0]}"], cells[f"{language} {SIZES[1]}"]
            report(f"{shape} {language}, 100 KB / prose 100 KB", large_run / prose[f"{language} {SIZES[1]}"], PROSE_RATIO)
            report(f"{shape} {language}, 100 KB / 10 KB", large_run / small, GROWTH_RATIO)
    for shape in LARGE_SHAPES:
        for language in LANGUAGES:
            key = f"{language} {LARGE}"
            if key not in figures.get(shape, {}) or key not in prose:
                not_measured(f"{shape} {language}, 1 MB / prose 1 MB", LARGE_RATIO)
                continue
            report(f"{shape} {language}, 1 MB / prose 1 MB", figures[shape][key] / prose[key], LARGE_RATIO)
    print(f"\nwhole run: {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
