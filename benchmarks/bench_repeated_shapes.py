"""Analysis in "en" of long runs of one short shape.

Plain script: ``python benchmarks/bench_repeated_shapes.py``.

Runs of digits and dots ("1.1.1."), of date shapes ("12/12/12/") and of
colons ("::::") are the alphabets of the analyzer library's web-address, IP
address and date patterns. Each run is analysed by ``TextAnalyzer`` in "en" at
100 KB and just under 1 MB (spaCy refuses texts of 1,000,000 characters or
more); the time per KB and the ratio 1 MB / 100 KB are printed. Target: each
ratio at most 12x, the bound the large-document benchmark holds for prose.

Two known costs still grow with the square of a run without a space, and the
ratios show them (about 30x and 40x for the first two shapes here):

- the context search of the enhancer reads the run's whole lemma again for
  every finding in it, to test whether a context word lies inside it;
- spaCy's tokenizer splits a run of punctuation one mark at a time and searches
  the whole rest of the run for each (16 KB of colons take about 25 s), so the
  colon runs are measured at 4 KB and 16 KB only, and their 100 KB and 1 MB
  figures extrapolated with the square from 16 KB, marked as such.

The whole script takes about 10 minutes.
"""

from __future__ import annotations

import sys

from bench_large_documents import ensure_pipeline, nlp_configuration, timed

SIZES = (100_000, 999_000)
QUADRATIC_SIZES = (4_000, 16_000)
# Target for every shape measured at both sizes.
RATIO_TARGET = 12

SHAPES = {
    "digits and dots": "1.",
    "date shapes": "12/",
    "colons": ":",
}
# Shapes whose cost is the tokenizer's square: measured small, extrapolated.
QUADRATIC = {"colons"}


def run_of(unit: str, size: int) -> str:
    return (unit * (size // len(unit) + 1))[:size]


def main() -> None:
    ensure_pipeline()

    from pelk_privacy.pii_detector import TextAnalyzer

    analyzer = TextAnalyzer(nlp_configuration=nlp_configuration())
    analyzer.analyze("warm up 12/12/2024 1.1.1.1 ::1", language="en")

    def analyze(text: str) -> list:
        return analyzer.analyze(text, language="en")

    figures: dict[tuple[str, int], tuple[float, bool]] = {}
    for name, unit in SHAPES.items():
        if name in QUADRATIC:
            for size in QUADRATIC_SIZES:
                seconds, _ = timed(analyze, run_of(unit, size))
                print(f"  {name:<16} {size // 1000:>4} KB {seconds:8.2f} s (measured)", file=sys.stderr, flush=True)
            for size in SIZES:
                figures[(name, size)] = (seconds * (size / QUADRATIC_SIZES[-1]) ** 2, True)
            continue
        for size in SIZES:
            seconds, _ = timed(analyze, run_of(unit, size))
            figures[(name, size)] = (seconds, False)
            print(f"  {name:<16} {size // 1000:>4} KB {seconds:8.2f} s", file=sys.stderr, flush=True)

    print("\nTime per KB in milliseconds, 'en' (KB = 1,000 characters; '*' = extrapolated, not run)")
    print(f"{'':<16} " + " ".join(f"{size // 1000:>9} KB" for size in SIZES) + f"  1 MB / 100 KB (target <= {RATIO_TARGET}x)")
    for name in SHAPES:
        cells = []
        for size in SIZES:
            seconds, extrapolated = figures[(name, size)]
            cells.append(f"{seconds * 1_000_000 / size:11.1f}{'*' if extrapolated else ' '}")
        ratio = figures[(name, SIZES[1])][0] / figures[(name, SIZES[0])][0]
        print(f"{name:<16} " + " ".join(cells) + f"  {ratio:8.1f}x{' (extrapolated)' if name in QUADRATIC else ''}")


if __name__ == "__main__":
    main()
