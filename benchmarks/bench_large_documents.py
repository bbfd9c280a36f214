"""Analysis and anonymization of large Indonesian documents.

Plain script: ``python benchmarks/bench_large_documents.py [--full]``.

Documents are generated with a seeded Faker id_ID (names, addresses, phone
numbers, e-mail addresses, 16-digit NIKs, "Rp" amounts, web addresses) at
10 KB, 100 KB and just under 1 MB (spaCy accepts at most 1,000,000 characters
by default), plus a table of 4,000 KTP numbers. One run prints, side by side, the
time per KB of:

- the bare analyzer library: an ``AnalyzerEngine`` with its default
  recognizers over the same offline spaCy pipeline, in "en";
- ``TextAnalyzer`` in "id" and in "en";
- ``TextAnonymizer`` with placeholders and with fake data ("id"; the
  analysis is part of its time).

The library and ``TextAnalyzer`` are compared in "en": the library's default
recognizers are registered for "en" only, so in "id" it would have next to
nothing to run, and ``TextAnalyzer`` in "en" runs those same recognizers and
its own on top of them.

Targets: 1 MB analysed in "en" at least 20x faster than the bare library in
"en"; 1 MB in "id" within 12x the time of 100 KB; the 4,000-KTP table within
2x the time of the analyzer library's phone recognizer alone on it. That recognizer is
registered for "id" too and parses each 16-digit number as a phone number of
each of its eight regions, some 32,000 parses for 4,000 rows, which no step of
ours can spare without changing what it finds: it is about two thirds of the
table's time (2.6 s of 3.9 s, 1.5x, on the machine these figures come from),
so a bound in seconds would judge the machine, not the package.

The bare library grows with the square of its findings and took 7 minutes at
1 MB on a test machine (in "en"), so by default its 1 MB run is left out: the 20x target then says
"not measured", and two estimates are printed beside it, each with how it was
made: the 100 KB time carried on with the square of the size, and carried on
with the library's own growth from 10 KB to 100 KB (smaller than the square,
where its linear steps still weigh). The ratios at 10 KB and 100 KB, which are
measured, are printed above it. ``--full`` runs the library at 1 MB, and the
target is judged on that figure.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import sys
import time
from pathlib import Path

from _targets import best_of, not_measured, report

ROOT = Path(__file__).resolve().parents[1]
PIPELINE = ROOT / "build" / "offline-spacy" / "pelk_lookup_lemma"

SIZES = (10_000, 100_000, 999_000)
KTP_ROWS = 4_000
# The columns compared: both in "en", where the library has its recognizers.
BARE = "bare library (en)"
ALIKE = "TextAnalyzer en"
LIBRARY_RATIO = 20

# The library's e-mail recognizer fetches the public-suffix list on first use;
# keep the bare-library baseline offline as well. Read when tldextract loads.
os.environ.setdefault("TLDEXTRACT_PUBLIC_SUFFIX_LIST_URLS", "")
os.environ.setdefault("PRESIDIO_DEVICE", "cpu")


def document(size: int, seed: int = 7) -> str:
    """An Indonesian-looking document of `size` characters."""
    from faker import Faker

    fake = Faker("id_ID")
    fake.seed_instance(seed)
    rng = random.Random(seed)
    pieces: list[str] = []
    length = 0
    while length < size:
        nik = str(rng.randrange(3171000000000000, 3172000000000000))
        amount = f"Rp {rng.randrange(10, 99_999):,}.000".replace(",", ".")
        piece = (
            f"Nama: {fake.name()}. NIK {nik}, alamat {fake.address().replace(chr(10), ', ')}. "
            f"Telepon {fake.phone_number()}, surel {fake.email()}, situs {fake.url()}. "
            f"Gaji {amount} per bulan; {fake.sentence(nb_words=rng.randint(6, 14))}\n"
        )
        pieces.append(piece)
        length += len(piece)
    return "".join(pieces)[:size]


def ktp_table(rows: int = KTP_ROWS, seed: int = 11) -> str:
    """A table of KTP numbers, one per line (68 KB for 4,000)."""
    rng = random.Random(seed)
    return "".join(f"{rng.randrange(3171000000000000, 3172000000000000)}\n" for _ in range(rows))


def nlp_configuration() -> dict:
    return {
        "nlp_engine_name": "spacy",
        "models": [
            {"lang_code": "en", "model_name": str(PIPELINE)},
            {"lang_code": "id", "model_name": str(PIPELINE)},
        ],
    }


def ensure_pipeline() -> None:
    # Always asked: the builder builds a folder of another recipe again and leaves a current one.
    import importlib.util

    spec = importlib.util.spec_from_file_location("builder", ROOT / "scripts" / "build_offline_spacy_pipeline.py")
    module = importlib.util.module_from_spec(spec)
    assert spec.loader is not None
    spec.loader.exec_module(module)
    module.build(PIPELINE)


def timed(function, text: str) -> tuple[float, int]:
    """Seconds of one call and the number of results it returned (0 for a text)."""
    started = time.perf_counter()
    result = function(text)
    return time.perf_counter() - started, len(result) if isinstance(result, list) else 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--full",
        action="store_true",
        help="also run the bare library at 1 MB (minutes: 7 on a test machine) instead of extrapolating it",
    )
    arguments = parser.parse_args()
    ensure_pipeline()

    from presidio_analyzer import AnalyzerEngine
    from presidio_analyzer.predefined_recognizers import PhoneRecognizer
    from presidio_analyzer.nlp_engine import NlpEngineProvider

    from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer

    configuration = nlp_configuration()
    english_only = {**configuration, "models": configuration["models"][:1]}
    started = time.perf_counter()
    # As AnalyzerEngine() builds itself: one pipeline, for "en".
    AnalyzerEngine(nlp_engine=NlpEngineProvider(nlp_configuration=english_only).create_engine())
    default_seconds = time.perf_counter() - started
    started = time.perf_counter()
    bare = AnalyzerEngine(nlp_engine=NlpEngineProvider(nlp_configuration=configuration).create_engine())
    bare_seconds = time.perf_counter() - started
    started = time.perf_counter()
    analyzer = TextAnalyzer(nlp_configuration=configuration)
    analyzer_seconds = time.perf_counter() - started
    print(
        f"construction: AnalyzerEngine with 'en' {default_seconds:.2f} s, with 'en' and 'id' {bare_seconds:.2f} s; "
        f"TextAnalyzer {analyzer_seconds:.2f} s ({analyzer_seconds / default_seconds:.1f}x and "
        f"{analyzer_seconds / bare_seconds:.1f}x)"
    )

    def fresh(anonymizer_factory):
        def run(text: str) -> str:
            return anonymizer_factory().anonymize(text, language="id")

        return run

    columns = {
        BARE: lambda text: bare.analyze(text, language="en"),
        "TextAnalyzer id": lambda text: analyzer.analyze(text, language="id"),
        ALIKE: lambda text: analyzer.analyze(text, language="en"),
        "anonymize placeholders": fresh(lambda: TextAnonymizer(analyzer)),
        "anonymize fake data": fresh(
            lambda: TextAnonymizer(analyzer, add_default_faker_operators=True, faker_seed=42)
        ),
    }
    for function in columns.values():  # warm-up: lazy loads and first compilations
        function("Nama: Budi. NIK 3171015508900001, gaji Rp 5.000.000.")

    texts = [(f"{size // 1000} KB", document(size)) for size in SIZES]
    table = ktp_table()
    texts.append((f"{KTP_ROWS} KTP", table))

    figures: dict[tuple[str, str], tuple[float, str]] = {}
    for label, text in texts:
        for column, function in columns.items():
            if column == BARE and label == "999 KB" and not arguments.full:
                # Quadratic in the findings, which grow with the text.
                large = figures[(column, "100 KB")][0]
                figures[(column, label)] = (large * (len(text) / SIZES[1]) ** 2, "extrapolated")
                continue
            seconds, count = timed(function, text)
            figures[(column, label)] = (seconds, f"{count} found" if count else "")
            print(f"  {label:>9} {column:<24} {seconds:8.2f} s", file=sys.stderr, flush=True)

    print("\nTime per KB in milliseconds (KB = 1,000 characters; '*' = not run: the 100 KB time"
          " carried on with the square of the size)")
    print(f"{'':>9} " + " ".join(f"{column:>24}" for column in columns))
    for label, text in texts:
        kilobytes = len(text) / 1000
        row = []
        for column in columns:
            seconds, note = figures[(column, label)]
            mark = "*" if note == "extrapolated" else " "
            row.append(f"{seconds * 1000 / kilobytes:23.1f}{mark}")
        print(f"{label:>9} " + " ".join(row))

    print("\nRatios")
    compare_library(figures, len(texts[2][1]))
    id_1mb = figures[("TextAnalyzer id", "999 KB")][0]
    id_100kb = figures[("TextAnalyzer id", "100 KB")][0]
    ktp = figures[("TextAnalyzer id", f"{KTP_ROWS} KTP")][0]
    report("TextAnalyzer id, 1 MB / 100 KB", id_1mb / id_100kb, 12)
    phones = best_of(3, lambda: PhoneRecognizer(supported_language="id").analyze(table, ["PHONE_NUMBER"]))
    warm_ktp = best_of(3, lambda: analyzer.analyze(table, language="id"))
    print(f"  {KTP_ROWS}-KTP table: TextAnalyzer id {warm_ktp:.2f} s warm ({ktp:.2f} s first), "
          f"the library's phone recognizer alone {phones:.2f} s")
    report(f"TextAnalyzer id, {KTP_ROWS}-KTP table / the library's phone recognizer alone", warm_ktp / phones, 2)


def compare_library(figures: dict[tuple[str, str], tuple[float, str]], large: int) -> None:
    """The bare library against ``TextAnalyzer`` in "en": the ratios measured, and the 1 MB target.

    The target is judged only on a measured 1 MB figure; without one it is
    "not measured", with the two estimates beside it and how each was made.
    """
    def ratio(label: str) -> float:
        return figures[(BARE, label)][0] / figures[(ALIKE, label)][0]

    for label in ("10 KB", "100 KB"):
        print(f"  bare library / TextAnalyzer en at {label}, measured: {ratio(label):.2f}x")
    name = "bare library / TextAnalyzer en at 1 MB"
    if figures[(BARE, "999 KB")][1] != "extrapolated":
        report(name, ratio("999 KB"), LIBRARY_RATIO, at_most=False)
        return
    small, medium = figures[(BARE, "10 KB")][0], figures[(BARE, "100 KB")][0]
    growth = math.log(medium / small) / math.log(SIZES[1] / SIZES[0])
    at_growth = medium * (large / SIZES[1]) ** growth / figures[(ALIKE, "999 KB")][0]
    not_measured(
        name,
        LIBRARY_RATIO,
        at_most=False,
        note=f"run with --full; estimates: {ratio('999 KB'):.2f}x with the library's 100 KB time carried on with"
        f" the square of the size, {at_growth:.2f}x carried on with its growth from 10 KB to 100 KB"
        f" (size to the power {growth:.2f})",
    )


if __name__ == "__main__":
    main()
