"""TextAnonymizer: the replacement step as the mapping grows, and the whole step as documents grow.

Plain script. Part one prints timings and ratios for a 5 KB text and mappings of
1,000, 10,000 and 100,000 recorded originals. The regex reference is the
straightforward form: one compiled whole-word, case-insensitive pattern and one
pass over the text per recorded pair. Targets: at least 50x faster than the
reference at 10,000 originals, and a call at 100,000 originals no more than 1.5x
the time of a call at 1,000. The whole anonymize call (with a fixed analyzer) is
printed beside it; it also holds the engine steps and the mapping update. The
next column is a whole call that records ten new originals each time, so the
record's test of taken values and its numbering run too; the last is that call
on a new instance sharing the record, as a service making one per request has it.

Part two is a record kept in a session store and loaded for every request:
unpickle, a new instance, one short `anonymize` that records a new original, at
10,000 and 100,000 recorded originals, against unpickling a plain dictionary
of the same pairs plus one steady call of a warm instance. Targets: at 10,000
originals within 4x the reference, and growing at most 12x from 10,000 to
100,000 originals. Beside it, both ways: the same request also deanonymizes
the output (as a service restores a model's answer), against the plain
unpickle plus both steps on the warm instance. Targets: within 4x the
reference at 10,000 originals and within 5x at 100,000. Then both ways for
every operator (placeholders, constants, masks, hash, encrypt, redact, keep,
a custom operator, fake data), on a record made by anonymize calls: the
request names two recorded originals and one new person, and the text
restored is a model's answer built from the output (values in bold and
quotes, the output quoted); the reference unpickles the record's pairs (and
its redacted originals) as plain dictionaries and makes both calls on a warm
instance. Targets: within 3x the reference at 10,000 originals and within 4x
at 100,000. Last, the size of a record's pickle against the pickle of its
pairs alone, at 10,000 pairs: pairs put in directly, by the kind of key and
the length of the originals, and records made by anonymize calls on lists of
names, with the readings of their outputs they hold per value (figures, no
target: the README quotes them).

Part three times `anonymize` on a fresh instance for seeded Faker id_ID documents
of 10 KB, 100 KB and 1 MB with a fixed analyzer result list (overlapping and
repeated findings included), so the analysis is not measured, and `deanonymize`
of the result. Target: 1 MB within 12x the time at 100 KB. The anonymizer
library's own conflict and merge steps are timed beside it at 10 KB and
100 KB; they grow with the square of the findings, so at 1 MB only with
``--full``.

Usage: python benchmarks/bench_anonymizer.py [--full]
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import pickle
import random
import re
import statistics
import time

from presidio_anonymizer.entities import OperatorConfig

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

from _targets import figure, report, verdict

SIZES = (1_000, 10_000, 100_000)
TEXT_BYTES = 5_000
SYLLABLES = ["ba", "di", "su", "ra", "to", "ni", "ma", "ka", "li", "wan", "sih", "dar", "ti", "ar", "yo"]
FILLER = "dan yang di ke dari untuk dengan pada ini itu akan sudah kami mereka bekerja tinggal kota".split()


def name(rng: random.Random) -> str:
    words = rng.randint(1, 3)
    return " ".join("".join(rng.choices(SYLLABLES, k=rng.randint(2, 4))).capitalize() for _ in range(words))


def build_mapping(size: int, rng: random.Random) -> DeanonymizerMapping:
    types = ["PERSON", "LOCATION", "ORGANIZATION", "EMAIL_ADDRESS"]
    record = DeanonymizerMapping()
    seen: set[str] = set()
    counters = dict.fromkeys(types, 0)
    while len(seen) < size:
        original = name(rng)
        if original in seen:
            continue
        seen.add(original)
        entity_type = types[len(seen) % len(types)]
        counters[entity_type] += 1
        record.mapping[entity_type][f"<{entity_type}_{counters[entity_type]}>"] = original
    return record


def build_text(record: DeanonymizerMapping, rng: random.Random) -> tuple[str, list[tuple[int, int]]]:
    """A text of filler words and recorded originals, and the spans of those originals."""
    originals = [value for values in record.mapping.values() for value in values.values()]
    words: list[str] = []
    spans: list[tuple[int, int]] = []
    length = 0
    while length < TEXT_BYTES:
        if rng.random() < 0.05:
            word = rng.choice(originals)
            spans.append((length, length + len(word)))
        else:
            word = rng.choice(FILLER)
        if rng.random() < 0.1:
            word += rng.choice([",", "."])
        words.append(word)
        length += len(word) + 1
    return " ".join(words)[:TEXT_BYTES], [span for span in spans if span[1] <= TEXT_BYTES]


def regex_passes(text: str, pairs: list[tuple[str, str]]) -> str:
    for term, value in pairs:
        pattern = re.compile(r"(?<!\w)" + re.escape(term) + r"(?!\w)", re.IGNORECASE)
        text = pattern.sub(lambda _match, value=value: value, text)
    return text


def anonymize_pairs(record: DeanonymizerMapping) -> list[tuple[str, str]]:
    pairs = [(original, key) for values in record.mapping.values() for key, original in values.items()]
    return sorted(pairs, key=lambda pair: -len(pair[0]))


def deanonymize_pairs(record: DeanonymizerMapping) -> list[tuple[str, str]]:
    return [(key, original) for values in record.mapping.values() for key, original in values.items()]


class FixedAnalyzer(BaseTextAnalyzer):
    """Returns the same results for every call: the analysis is not measured."""

    def __init__(self, results: list[RecognizerResult]) -> None:
        self.results = results

    def analyze(self, text, language="id", entities=None, score_threshold=None, allow_list=None,
                allow_list_match="exact", regex_flags=None, **kwargs):
        return [RecognizerResult(r.entity_type, r.start, r.end, r.score) for r in self.results]


class NewNamesAnalyzer(BaseTextAnalyzer):
    """Finds the new names that `new_names_text` puts in."""

    def analyze(self, text, **kwargs):
        return [RecognizerResult("PERSON", m.start(), m.end(), 0.9) for m in re.finditer(r"Baru[0-9]+x", text)]


def new_names_text(text: str, call: int) -> str:
    return text + " " + " ".join(f"Baru{call * 10 + i}x" for i in range(10))


def timed(function, repeat: int) -> float:
    samples = []
    for _ in range(repeat):
        # Start each sample on a collected heap, so that the garbage of the one
        # before is not charged to it; collections the call itself causes still are.
        gc.collect()
        start = time.perf_counter()
        function()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> None:
    rng = random.Random(20261214)
    rows = []
    for size in SIZES:
        record = build_mapping(size, rng)
        text, spans = build_text(record, rng)
        # Ten found spans of recorded originals, as an analyzer would report them.
        found = [RecognizerResult("PERSON", start, end, 0.9) for start, end in spans[:10]]
        anonymizer = TextAnonymizer(FixedAnalyzer(found), deanonymizer_mapping=record)

        start = time.perf_counter()
        compiled = anonymizer._replacers()
        replacer = compiled.direction(record, True).whole()
        compiled.direction(record, False).whole()
        build = time.perf_counter() - start

        anonymized = replacer.replace(text, [])
        assert anonymized == regex_passes(text, anonymize_pairs(record)) or size > 10_000
        reference_repeat = 3 if size <= 10_000 else 1
        native_anonymize = timed(lambda: replacer.replace(text, []), 50)
        native_deanonymize = timed(lambda: anonymizer.deanonymize(anonymized), 50)
        full_call = timed(lambda: anonymizer.anonymize(text), 20)
        recorder = TextAnonymizer(NewNamesAnalyzer(), deanonymizer_mapping=record)
        calls = iter(range(1_000))
        recorder.anonymize(new_names_text(text, next(calls)))  # the first call indexes the record once
        new_call = timed(lambda: recorder.anonymize(new_names_text(text, next(calls))), 20)
        per_request = timed(
            lambda: TextAnonymizer(NewNamesAnalyzer(), deanonymizer_mapping=record).anonymize(
                new_names_text(text, next(calls))
            ),
            20,
        )
        regex_anonymize = timed(lambda: regex_passes(text, anonymize_pairs(record)), reference_repeat)
        regex_deanonymize = timed(lambda: regex_passes(anonymized, deanonymize_pairs(record)), reference_repeat)
        rows.append((size, build, native_anonymize, native_deanonymize, full_call, regex_anonymize, regex_deanonymize,
                     new_call, per_request))

    print(f"text: {TEXT_BYTES} characters; times are medians in milliseconds")
    print(f"{'originals':>10} {'compile':>9} {'anon':>8} {'deanon':>8} {'anon call':>10}"
          f" {'regex anon':>11} {'regex deanon':>13} {'x anon':>8} {'x deanon':>9} {'new-10 call':>12}"
          f" {'per request':>12}")
    for size, build, anon, deanon, call, ref_anon, ref_deanon, new_call, per_request in rows:
        print(f"{size:>10} {build * 1e3:>9.1f} {anon * 1e3:>8.3f} {deanon * 1e3:>8.3f} {call * 1e3:>10.3f}"
              f" {ref_anon * 1e3:>11.1f} {ref_deanon * 1e3:>13.1f} {ref_anon / anon:>8.0f} {ref_deanon / deanon:>9.0f}"
              f" {new_call * 1e3:>12.3f} {per_request * 1e3:>12.3f}")
    first, last = rows[0], rows[-1]
    print(f"growth 1,000 -> 100,000 originals: anonymize replacement {last[2] / first[2]:.2f}x, "
          f"deanonymize {last[3] / first[3]:.2f}x, whole anonymize call {last[4] / first[4]:.2f}x, "
          f"with ten new originals {last[7] / first[7]:.2f}x, on a new instance {last[8] / first[8]:.2f}x")
    report("whole anonymize call, 100,000 / 1,000 originals", last[4] / first[4], 1.5)
    middle = rows[1]
    report("anonymize replacement, speed-up over the regex passes at 10,000 originals",
           middle[5] / middle[2], 50, at_most=False)
    report("deanonymize replacement, speed-up over the regex passes at 10,000 originals",
           middle[6] / middle[3], 50, at_most=False)


LOAD_SIZES = (10_000, 100_000)
REQUEST = "Surat dari Pak Andi Wijaya untuk kantor pusat, mohon segera dibalas."


def per_request() -> None:
    rows = []
    for size in LOAD_SIZES:
        record = build_mapping(size, random.Random(size))
        # The request names someone new: the call records a pair, so the
        # record's test of taken values and its numbering run too.
        start = REQUEST.index("Andi")
        analyzer = FixedAnalyzer([RecognizerResult("PERSON", start, start + len("Andi Wijaya"), 0.9)])
        stored = pickle.dumps(record)
        plain = pickle.dumps(record.data)
        warm = TextAnonymizer(analyzer, deanonymizer_mapping=pickle.loads(stored))
        warm.deanonymize(warm.anonymize(REQUEST))

        def load() -> None:
            TextAnonymizer(analyzer, deanonymizer_mapping=pickle.loads(stored)).anonymize(REQUEST)

        def reference() -> None:
            pickle.loads(plain)
            warm.anonymize(REQUEST)

        def load_both_ways() -> None:
            anonymizer = TextAnonymizer(analyzer, deanonymizer_mapping=pickle.loads(stored))
            anonymizer.deanonymize(anonymizer.anonymize(REQUEST))

        def reference_both_ways() -> None:
            pickle.loads(plain)
            warm.deanonymize(warm.anonymize(REQUEST))

        rows.append((size, timed(load, 31), timed(reference, 31), timed(load_both_ways, 31),
                     timed(reference_both_ways, 31)))

    print("\nper request: unpickle + new instance + one short anonymize (one way), and the deanonymize"
          " of its output after it (both ways); medians in milliseconds")
    print(f"{'originals':>10} {'load':>8} {'plain unpickle + steady call':>29} {'ratio':>6}"
          f" {'load both ways':>15} {'plain + steady both ways':>25} {'ratio':>6}")
    for size, load, reference, both, both_reference in rows:
        print(f"{size:>10} {load * 1e3:>8.2f} {reference * 1e3:>29.2f} {load / reference:>6.1f}"
              f" {both * 1e3:>15.2f} {both_reference * 1e3:>25.2f} {both / both_reference:>6.1f}")
    report("load at 10,000 originals / the reference", rows[0][1] / rows[0][2], 4)
    report("load, 100,000 / 10,000 originals", rows[1][1] / rows[0][1], 12)
    report("both ways at 10,000 originals / the reference", rows[0][3] / rows[0][4], 4)
    report("both ways at 100,000 originals / the reference", rows[1][3] / rows[1][4], 5)


MASKS = {"PERSON": OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 64, "from_end": False})}
MASKED_REQUEST = "Surat dari {} untuk {} dan Pak Andi Wijaya, mohon segera dibalas."
# The request's values in the output, which a model's answer quotes.
OUTPUT_VALUES = re.compile(re.escape(MASKED_REQUEST).replace(r"\{\}", "(.*)").replace("Andi\\ Wijaya", "(.*)"))
# Every operator of the anonymizer library, and fake data: (row, operators, faker operators).
OPERATOR_ROWS = [
    ("placeholders", None, False),
    ("constant [NAMA]", {"PERSON": OperatorConfig("replace", {"new_value": "[NAMA]"})}, False),
    ("constant XXX", {"PERSON": OperatorConfig("replace", {"new_value": "XXX"})}, False),
    ("mask", MASKS, False),
    ("partial mask", {"PERSON": OperatorConfig("mask", {"masking_char": "#", "chars_to_mask": 4, "from_end": True})},
     False),
    ("hash", {"PERSON": OperatorConfig("hash", {"hash_type": "sha256"})}, False),
    ("encrypt", {"PERSON": OperatorConfig("encrypt", {"key": "WmZq4t7w!z%C&F)J"})}, False),
    ("redact", {"PERSON": OperatorConfig("redact", {})}, False),
    ("keep", {"PERSON": OperatorConfig("keep", {})}, False),
    ("custom", {"PERSON": OperatorConfig("custom", {"lambda": lambda value: "ID" + str(zlib_crc(value))})}, False),
    ("fake data", None, True),
]
# Originals recorded per call while a record is built.
BATCH = 1_000


def zlib_crc(value: str) -> int:
    import zlib

    return zlib.crc32(value.encode())


class NamesAnalyzer(BaseTextAnalyzer):
    """Finds every name of a batch text: the names are joined by ", "."""

    def analyze(self, text, **kwargs):
        results, start = [], 0
        for name_ in text.split(", "):
            results.append(RecognizerResult("PERSON", start, start + len(name_), 0.9))
            start += len(name_) + 2
        return results


def recorded_by_calls(size: int, rng: random.Random, operators, faker: bool) -> tuple[DeanonymizerMapping, list[str]]:
    """A record made by anonymize calls of `BATCH` names each, as a service grows one, and its originals."""
    originals: dict[str, None] = {}
    while len(originals) < size:
        originals[name(rng)] = None
    names = list(originals)
    record = DeanonymizerMapping(skip_format_duplicates=operators is not None)
    anonymizer = TextAnonymizer(NamesAnalyzer(), operators=operators, add_default_faker_operators=faker,
                                deanonymizer_mapping=record)
    for start in range(0, size, BATCH):
        anonymizer.anonymize(", ".join(names[start : start + BATCH]))
    return record, names


def model_reply(output: str) -> str:
    """A model's answer about an anonymized request: its values in bold and quotes, the output quoted."""
    first, second, third = OUTPUT_VALUES.fullmatch(output).groups()
    return f'Ringkasan: **"{first}"** menulis kepada "{second}" tentang **"{third}"**. Teks: "{output}"'


def operator_row(operators, faker: bool, size: int, repeat: int = 31) -> tuple[float, float]:
    """Both ways per request on a record of `size` originals made with `operators`, and its reference."""
    rng = random.Random(size)
    record, originals = recorded_by_calls(size, rng, operators, faker)
    first, second = rng.sample(originals, 2)
    request = MASKED_REQUEST.format(first, second)
    # Two recorded originals and one new person.
    analyzer = FixedAnalyzer([
        RecognizerResult("PERSON", request.index(value), request.index(value) + len(value), 0.9)
        for value in (first, second, "Andi Wijaya")
    ])
    stored = pickle.dumps(record)
    # Every pair, and the originals redacted beside the first, which a mapping cannot hold.
    plain = pickle.dumps((record.data, record._redacted))

    def new_instance(loaded: DeanonymizerMapping) -> TextAnonymizer:
        return TextAnonymizer(analyzer, operators=operators, add_default_faker_operators=faker,
                              deanonymizer_mapping=loaded)

    warm = new_instance(pickle.loads(stored))
    restored = warm.deanonymize(model_reply(warm.anonymize(request)))
    # The answer quotes the output, which restores as the request but for redacted names, which are gone.
    redacted = operators is not None and operators["PERSON"].operator_name == "redact"
    assert redacted or f'"{request}"' in restored

    def load_both_ways() -> None:
        anonymizer = new_instance(pickle.loads(stored))
        anonymizer.deanonymize(model_reply(anonymizer.anonymize(request)))

    def reference_both_ways() -> None:
        pickle.loads(plain)
        warm.deanonymize(model_reply(warm.anonymize(request)))

    return timed(load_both_ways, repeat), timed(reference_both_ways, repeat)


def operators_per_request() -> None:
    print("\nper request, every operator: unpickle a record made by anonymize calls + new instance + anonymize of a"
          " request naming two recorded originals and one new person + deanonymize of a model's answer built from"
          " its output, against a plain unpickle of its pairs + both calls on a warm instance; medians in"
          " milliseconds; targets: within 3x the reference at 10,000 originals, within 4x at 100,000")
    print(f"{'operator':>16} {'originals':>10} {'load both ways':>15} {'plain + steady both ways':>25}"
          f" {'ratio':>6} {'target':>7}")
    for label, operators, faker in OPERATOR_ROWS:
        for size in LOAD_SIZES:
            both, both_reference = operator_row(operators, faker, size)
            target = 3 if size <= 10_000 else 4
            ratio = both / both_reference
            print(f"{label:>16} {size:>10} {both * 1e3:>15.2f} {both_reference * 1e3:>25.2f}"
                  f" {figure(ratio, target):>6} {target:>6}x  {verdict(ratio <= target)}", flush=True)


DOCUMENT_SIZES = (10_000, 100_000, 999_000)


def faker_document(size: int, seed: int) -> tuple[str, list[RecognizerResult]]:
    """An Indonesian-looking document and what an analyzer would find in it."""
    from faker import Faker

    fake = Faker("id_ID")
    fake.seed_instance(seed)
    rng = random.Random(seed)
    pieces: list[str] = []
    found: list[RecognizerResult] = []
    length = 0

    def put(piece: str, entity_type: str | None = None, score: float = 0.85) -> None:
        nonlocal length
        if entity_type:
            found.append(RecognizerResult(entity_type, length, length + len(piece), score))
        pieces.append(piece)
        length += len(piece)

    people = [fake.name() for _ in range(200)]
    while length < size:
        person = rng.choice(people)
        put("Saya ")
        start = length
        put(person, "PERSON")
        if rng.random() < 0.2:
            # A second recognizer reports the family name with the company after it.
            family = person.split()[-1]
            put(" Group")
            found.append(RecognizerResult("ORGANIZATION", start + len(person) - len(family), length, 0.6))
        put(", NIK ")
        put(str(rng.randrange(3171000000000000, 3172000000000000)), "ID_KTP", 0.5)
        if rng.random() < 0.3:
            found.append(RecognizerResult("ID_KTP", found[-1].start, found[-1].end, 0.9))  # the same span twice
        put(", telepon ")
        put(fake.phone_number(), "PHONE_NUMBER", 0.7)
        put(", surel ")
        put(fake.email(), "EMAIL_ADDRESS", 1.0)
        put(", bekerja di ")
        put(fake.company(), "ORGANIZATION", 0.5)
        put(". " + fake.sentence(nb_words=rng.randint(4, 12)) + "\n")
    text = "".join(pieces)[:size]
    return text, [result for result in found if result.end <= len(text)]


def library_steps(text: str, found: list[RecognizerResult]) -> None:
    from presidio_anonymizer import AnonymizerEngine

    engine = AnonymizerEngine()
    results = [RecognizerResult(r.entity_type, r.start, r.end, r.score) for r in found]
    results.sort(key=lambda result: (result.start, result.end))
    kept = engine._remove_conflicts_and_get_text_manipulation_data(results, None)
    engine._merge_entities_with_whitespace_between(text, kept)


def documents(full: bool = False) -> None:
    rows = []
    for size in DOCUMENT_SIZES:
        text, found = faker_document(size, seed=size)
        analyzer = FixedAnalyzer(found)
        repeat = 5 if size < 500_000 else 3
        anonymize = timed(lambda: TextAnonymizer(analyzer).anonymize(text), repeat)
        keeper = TextAnonymizer(analyzer)
        anonymized = keeper.anonymize(text)
        deanonymize = timed(lambda: keeper.deanonymize(anonymized), repeat)
        library = timed(lambda: library_steps(text, found), 1) if size <= 100_000 or full else None
        rows.append((size, len(found), anonymize, deanonymize, library))

    print(f"\nFaker id_ID documents, fixed analyzer results; medians in milliseconds")
    print(f"{'characters':>10} {'findings':>9} {'anonymize':>10} {'deanonymize':>12} {'library conflict+merge':>23}")
    for size, count, anonymize, deanonymize, library in rows:
        reference = f"{library * 1e3:>23.1f}" if library is not None else f"{'(not run; --full)':>23}"
        print(f"{size:>10} {count:>9} {anonymize * 1e3:>10.1f} {deanonymize * 1e3:>12.1f} {reference}")
    print(f"growth 100 KB -> 1 MB: deanonymize {rows[2][3] / rows[1][3]:.1f}x")
    report("anonymize, 1 MB / 100 KB", rows[2][2] / rows[1][2], 12)


PICKLED_PAIRS = 10_000


def direct_originals(length: int) -> list[str]:
    """`PICKLED_PAIRS` distinct originals of about `length` characters (and a number that sets them apart)."""
    rng = random.Random(length)
    originals: dict[str, None] = {}
    while len(originals) < PICKLED_PAIRS:
        words: list[str] = []
        while sum(map(len, words)) + len(words) < length:
            words.append(name(rng).split()[0])
        originals[" ".join(words)[:length] + str(len(originals))] = None
    return list(originals)


def pickle_sizes() -> None:
    print(f"\nrecord pickle / pickle of its pairs alone (`data`), {PICKLED_PAIRS:,} pairs")
    print(f"{'pairs':>32} {'originals (mean characters)':>28} {'ratio':>6} {'readings per value':>19}")

    def row(label: str, record: DeanonymizerMapping) -> None:
        originals = [original for values in record.mapping.values() for original in values.values()]
        ratio = len(pickle.dumps(record)) / len(pickle.dumps(record.data))
        readings = len(record._readings_bytes()) / 8 / len(originals)
        print(f"{label:>32} {sum(map(len, originals)) / len(originals):>28.1f} {ratio:>6.2f} {readings:>19.1f}")

    keys = {
        "put in: hex digests": lambda index, original: hashlib.sha256(original.encode()).hexdigest(),
        "put in: HEX DIGESTS": lambda index, original: hashlib.sha256(original.encode()).hexdigest().upper(),
        "put in: placeholders": lambda index, original: f"<PERSON_{index + 1}>",
    }
    for label, key in keys.items():
        for length in (0, 8, 15, 60):
            record = DeanonymizerMapping()
            record.mapping["PERSON"].update(
                {key(index, original): original for index, original in enumerate(direct_originals(length))}
            )
            row(label, record)
    for label, operators, faker in OPERATOR_ROWS:
        if label in ("placeholders", "mask", "hash"):
            row(f"anonymize calls: {label}", recorded_by_calls(PICKLED_PAIRS, random.Random(1), operators, faker)[0])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also time the library's conflict and merge steps at 1 MB")
    full = parser.parse_args().full
    main()
    per_request()
    operators_per_request()
    documents(full)
    pickle_sizes()
