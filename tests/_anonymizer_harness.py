"""Random sequences of anonymizer calls and record edits, checked after every step.

A case is a plan drawn from a seed: calls on texts made of found originals
(also in another letter case, glued to a word or a mark, or in angle
brackets), originals the analysis misses, originals glued to a phone number,
literals shaped like values ("[DIHAPUS]", "<PERSON_1>", "****", "**** ****",
" - ", "<****>"), values the record gave out before and earlier outputs
dropped into later texts, pieces joined by separators that include "/", "-",
"|", "<", ">" and nothing at all; with operations between calls: a new
instance per request, a change of operators, erasure by `del` and by
overwrite (the empty key of redacted originals included), pickle, deep copy
and a JSON round trip. After every step it checks what the anonymizer
promises, no more:

- the round trip is exact, letter case aside as `deanonymize` compares, glued
  values and values given out before included; redacted originals are not
  restored;
- no recorded original stands as a whole word in the output;
- no two keys that `deanonymize` takes for one another hold different originals;
- no value is given to a second original, erased or not, in copies and
  pickles too (a JSON restore knows only the values in it);
- every earlier output restores as it did, but for erased values, for later
  values that stood in its text without being bracketed (only bracketed
  literals are remembered across calls), and for values a JSON restore forgot.
"""

from __future__ import annotations

import copy
import json
import pickle
import random
import re
from dataclasses import dataclass
from typing import Any

from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import OperatorConfig

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping
from pelk_privacy.pii_detector.utils.pseudo_anonymizer_mapping import _fake_generators, _seeded_faker
from test_word_replacer import bracketed, fold

# Originals that neither fold alike nor hold one another as whole words;
# "Budi" and "Rudi" mask alike, and "Hadi." as they do with a full stop after
# them; "İsmail" and its lower case "i̇smail" differ.
NAMES = ["Budi", "Rudi", "Wati", "Joko Susilo", "Dewi", "Siti Aminah", "Bambang", "İsmail", "i̇smail", "Hadi."]
NUMBERS = ["081234567890", "081298765432", "ref_1234"]
HUGE = "ref_" + "9" * 4400
TYPES = ["PERSON", "person", "PERSON_2", "LOCATION", "PHONE_NUMBER", "URL", "ID"]
LITERALS = [
    "[DIHAPUS]", "Nama: [DIHAPUS], NIK: [DIHAPUS]", "<PERSON_1>", '"<PERSON_1> menelepon"', "<PERSON>",
    "[NAMA]", "[DIHAPUS_2]", "<LOCATION_2>", "<person_1>", "****", "Kartu **** **** **** 1234", "A****",
    "Jakarta - Bandung", "a -- b", "->", "dst...", "Joko_2", "-_2", "B.",
    # Pre-masked runs and marks beside brackets and joining marks.
    "**** ****", "Kartu **** **** **** 8630", "<****>", "a | ***", "x/-/y", "<->", "Budi-****", "<[DIHAPUS]>",
]
# "" glues a piece to the next one: values glued to words and to each other.
SEPARATORS = [" ; ", ", ", " dan ", ". ", "\n", " - ", "/", "-", " | ", "<", ">", ""]
# Words a piece may be glued to.
AFFIXES = ["Pak", "nya", "x", "2", "*", "#"]
KINDS = [
    None, "<PERSON>", "<NAMA>", "Joko", "[DIHAPUS]", "[NAMA]", "***", "-", "...", ">", "mask", "mask-all",
    "mask<", "redact", "keep", "fake", "initial",
]
ERASED = "[DIHAPUS]"

ENGINE = AnonymizerEngine()


class PlannedAnalyzer(BaseTextAnalyzer):
    """Returns the results planned for the text at hand."""

    def __init__(self) -> None:
        self.results: list[RecognizerResult] = []

    def analyze(self, text, **kwargs):
        return list(self.results)


def operator(kind: str, seed: int) -> OperatorConfig:
    if kind == "fake":
        return OperatorConfig("custom", {"lambda": _fake_generators(_seeded_faker(seed))["PERSON"]})
    if kind == "initial":
        return OperatorConfig("custom", {"lambda": lambda found: found[:1] + "."})
    return {
        "mask": OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 2, "from_end": False}),
        "mask-all": OperatorConfig("mask", {"masking_char": "*", "chars_to_mask": 100, "from_end": False}),
        "mask<": OperatorConfig("mask", {"masking_char": "<", "chars_to_mask": 100, "from_end": False}),
        "redact": OperatorConfig("redact"),
        "keep": OperatorConfig("keep"),
    }.get(kind) or OperatorConfig("replace", {"new_value": kind})


# --- plans -------------------------------------------------------------------------


def draw_plan(seed: int) -> dict[str, Any]:
    """The plan of one case: plain data, so that a failing case can be cut down and printed."""
    rng = random.Random(seed)
    originals = NAMES + NUMBERS + ([HUGE] if rng.random() < 0.1 else [])
    plan: dict[str, Any] = {
        "skip": rng.random() < 0.25,
        "types": {original: rng.choice(TYPES) for original in originals},
        "steps": [],
    }

    def instance() -> tuple:
        if rng.random() < 0.2:
            return ("instance", {"faker": rng.randrange(3)})
        operators = {et: rng.choice(KINDS) for et in rng.sample(TYPES + ["DEFAULT"], rng.randrange(4))}
        return ("instance", {"operators": {et: kind for et, kind in operators.items() if kind}, "seed": rng.randrange(3)})

    def piece() -> tuple:
        roll = rng.random()
        original = rng.choice(originals)
        if roll < 0.4:
            return ("found", original, plan["types"][original] if rng.random() < 0.9 else rng.choice(TYPES))
        if roll < 0.45:
            # A letter-case variant of an original, found.
            return ("found", rng.choice([original.upper(), original.lower()]), plan["types"][original])
        if roll < 0.5:
            # Glued to a word or a mark on one side, or wrapped in angle brackets.
            affix = rng.choice(AFFIXES + ["<>"])
            return ("affixed", original, plan["types"][original], affix, rng.random() < 0.5)
        if roll < 0.6:
            return ("seen", rng.choice([original, original.upper(), original.lower()]))
        if roll < 0.68:
            name, number = rng.choice(NAMES), rng.choice(NUMBERS[:2])
            return ("glued", name, rng.random() < 0.5, number, rng.random() < 0.7)
        if roll < 0.78:
            # A value the record gave out, at the time of the call.
            return ("given", rng.randrange(1000))
        if roll < 0.82:
            # An earlier output, or its start.
            return ("output", rng.randrange(1000), rng.choice([40, 200]))
        return ("literal", rng.choice(LITERALS))

    plan["steps"].append(instance())
    for _ in range(rng.randrange(2, 7)):
        pieces = [piece() for _ in range(rng.randrange(1, 7))]
        plan["steps"].append(("call", pieces, [rng.choice(SEPARATORS) for _ in pieces[1:]]))
        for _ in range(rng.choice([0, 0, 1, 2])):
            operation = rng.choice(
                ["instance", "operators", "remove", "erase", "overwrite", "erase-redacted", "overwrite-redacted",
                 "pickle", "deepcopy", "deepcopy-record", "json"]
            )
            if operation == "instance":
                plan["steps"].append(instance())
            elif operation == "operators":
                plan["steps"].append(("operators", {rng.choice(TYPES + ["DEFAULT"]): rng.choice(KINDS[1:])},
                                      rng.randrange(3)))
            else:
                plan["steps"].append((operation, rng.randrange(1000)))
    return plan


def text_of(pieces: list[tuple], separators: list[str], types: dict[str, str]) -> tuple[str, list, list]:
    """The text of a call, its analyzer results, and each piece's place in the text."""
    parts: list[str] = []
    results: list[RecognizerResult] = []
    places: list[tuple[int, int]] = []
    cursor = 0

    def put(value: str, entity_type: str | None) -> None:
        nonlocal cursor
        if entity_type is not None:
            results.append(RecognizerResult(entity_type, cursor, cursor + len(value), 0.9))
        parts.append(value)
        cursor += len(value)

    for index, piece in enumerate(pieces):
        if index:
            put(separators[index - 1], None)
        start = cursor
        if piece[0] == "found":
            put(piece[1], piece[2])
        elif piece[0] == "affixed":
            _, original, entity_type, affix, before = piece
            if affix == "<>":
                put("<", None), put(original, entity_type), put(">", None)
            elif before:
                put(affix, None), put(original, entity_type)
            else:
                put(original, entity_type), put(affix, None)
        elif piece[0] == "glued":
            _, name, name_found, number, number_found = piece
            put(name, types[name] if name_found else None)
            put(number, types[number] if number_found else None)
        else:
            put(piece[1], None)
        places.append((start, cursor))
    return "".join(parts), results, places


# --- running a plan ----------------------------------------------------------------


class Failure(AssertionError):
    def __init__(self, kind: str, detail: str) -> None:
        super().__init__(f"{kind}: {detail}")
        self.kind = kind


@dataclass
class Output:
    text: str
    source: str
    keys: set[str]  # the folds of the keys held when it was made
    # The folds of the keys a JSON restore since then knew: it forgot all others.
    restored_knowing: set[str] | None = None


def _restorer(mapping: dict[str, dict[str, str]]) -> TextAnonymizer:
    return TextAnonymizer(PlannedAnalyzer(), anonymizer_engine=ENGINE,
                          deanonymizer_mapping=DeanonymizerMapping(copy.deepcopy(mapping)))


def _redacted_first(mapping: dict[str, dict[str, str]], redacted: dict[str, list[str]], folded: str) -> bool:
    """Whether the value that replaces an original, given folded, is empty.

    The entity type that recorded it first decides; within that type, of the
    spellings that fold alike the one recorded first, with the last key that
    holds it (the record's inverse keeps the last). An original no type holds
    is taken as redacted.
    """
    for entity_type, values in mapping.items():
        held: dict[str, str] = {}
        for key, value in values.items():
            if fold(value) == folded:
                held[value] = key
        if held:
            return not next(iter(held.values()))
        if folded in map(fold, redacted.get(entity_type, ())):
            return True
    return True


def _remembered(key: str) -> bool:
    # Placeholders and bracketed literals of any text are remembered as taken.
    return (key.startswith("<") and key.endswith(">")) or bracketed(key)


class Run:
    """One case under way: the anonymizer, and what the harness knows it promised."""

    def __init__(self, plan: dict[str, Any]) -> None:
        self.plan = plan
        self.analyzer = PlannedAnalyzer()
        self.record = DeanonymizerMapping(skip_format_duplicates=plan["skip"])
        self.anonymizer: TextAnonymizer | None = None
        self.config: dict[str, Any] = {}
        self.ledger: dict[str, str] = {}  # fold of every value given out -> its original
        self.redacted: dict[str, list[str]] = {}  # entity type -> redacted originals kept, in order
        self.outputs: list[Output] = []

    # steps

    def new_instance(self) -> None:
        config = self.config
        if "faker" in config:
            self.anonymizer = TextAnonymizer(self.analyzer, add_default_faker_operators=True,
                                             faker_seed=config["faker"], anonymizer_engine=ENGINE,
                                             deanonymizer_mapping=self.record,
                                             skip_format_duplicates=self.plan["skip"])
        else:
            operators = {et: operator(kind, config["seed"]) for et, kind in config["operators"].items()}
            self.anonymizer = TextAnonymizer(self.analyzer, operators=operators or None, anonymizer_engine=ENGINE,
                                             deanonymizer_mapping=self.record,
                                             skip_format_duplicates=self.plan["skip"])

    def step(self, step: tuple) -> None:
        kind = step[0]
        mapping = self.record.mapping
        if kind == "instance":
            self.config = step[1]
            self.new_instance()
        elif kind == "operators":
            ((entity_type, operator_kind),) = step[1].items()
            self.anonymizer.add_operators({entity_type: operator(operator_kind, step[2])})
        elif kind == "remove":
            self.anonymizer.remove_all_operators()
        elif kind == "call":
            self.call(step[1], step[2])
        elif kind in ("erase", "overwrite"):
            keys = [(et, key) for et in sorted(mapping) for key in sorted(mapping[et]) if key]
            if not keys:
                return
            entity_type, key = keys[step[1] % len(keys)]
            if kind == "erase":
                del mapping[entity_type][key]
            else:
                # Every key `deanonymize` takes for this one, or the others would hold another original.
                for et in list(mapping):
                    for other in [k for k in mapping[et] if k and fold(k) == fold(key)]:
                        mapping[et][other] = ERASED
                self.ledger[fold(key)] = ERASED
        elif kind in ("erase-redacted", "overwrite-redacted"):
            types = sorted(et for et in mapping if "" in mapping[et])
            if not types:
                return
            entity_type = types[step[1] % len(types)]
            kept = self.redacted.setdefault(entity_type, [])
            shown = mapping[entity_type][""]
            if shown in kept:
                kept.remove(shown)
            if kind == "erase-redacted":
                del mapping[entity_type][""]
            else:
                mapping[entity_type][""] = ERASED
                if ERASED in kept:
                    kept.remove(ERASED)
                kept.insert(0, ERASED)
        elif kind == "pickle":
            self.record = pickle.loads(pickle.dumps(self.record))
            self.new_instance()
        elif kind == "deepcopy":
            self.anonymizer = copy.deepcopy(self.anonymizer)
            self.record = self.anonymizer._deanonymizer_mapping
            self.anonymizer._analyzer = self.analyzer
        elif kind == "deepcopy-record":
            self.record = copy.deepcopy(self.record)
            self.new_instance()
        elif kind == "json":
            # The JSON form holds `mapping` only: what was erased before, and
            # the redacted originals beside the empty key, are forgotten.
            self.record = DeanonymizerMapping(json.loads(json.dumps(self.record.mapping)),
                                              skip_format_duplicates=self.plan["skip"])
            self.new_instance()
            held = {fold(key) for values in self.record.mapping.values() for key in values if key}
            for output in self.outputs:
                knew = output.restored_knowing
                output.restored_knowing = held if knew is None else knew & held
            self.ledger = {fold(key): original for values in self.record.mapping.values()
                           for key, original in values.items() if key}
            self.redacted = {et: [values[""]] for et, values in self.record.mapping.items() if "" in values}
        self.check_record()

    def operator_name(self, entity_type: str) -> str:
        operators = self.anonymizer.operators or {}
        config = operators.get(entity_type) or operators.get("DEFAULT")
        return config.operator_name if config else "replace"

    def resolved(self, piece: tuple) -> tuple:
        """A piece that names a value given out or an earlier output, as the literal it is now."""
        if piece[0] == "given":
            keys = sorted({key for values in self.record.mapping.values() for key in values if key})
            return ("literal", keys[piece[1] % len(keys)] if keys else "****")
        if piece[0] == "output":
            return ("literal", self.outputs[piece[1] % len(self.outputs)].text[: piece[2]] if self.outputs else "<PERSON_1>")
        return piece

    def call(self, pieces: list[tuple], separators: list[str]) -> None:
        pieces = [self.resolved(piece) for piece in pieces]
        text, results, places = text_of(pieces, separators, self.plan["types"])
        before = self.record.data
        self.analyzer.results = results
        # What the record holds before the call decides which found originals
        # keep their values. Within the call, entity types in the order they
        # first appear, each with its originals in text order, but for the
        # redacted ones after the first of each type, which a mapping cannot
        # hold beside it and which come last; an original stored under one
        # type is skipped under the next.
        # Letter case aside, as the record compares originals.
        recorded = {et: {fold(value) for value in values.values()} - {""} for et, values in before.items()}
        by_type: dict[str, list[str]] = {}
        further: list[tuple[str, str]] = []
        def empty_value(original: str, entity_type: str) -> bool:
            # An original recorded before under its type keeps the value the
            # output carries for it, that of the type recorded first; any
            # other gets its operator's.
            if fold(original) not in recorded.get(entity_type, set()) | set(map(fold, self.redacted.get(entity_type, ()))):
                return self.operator_name(entity_type) == "redact"
            return _redacted_first(before, self.redacted, fold(original))

        emptied: set[str] = set()
        for result in sorted(results, key=lambda r: r.start):
            original, entity_type = text[result.start : result.end], result.entity_type
            if empty_value(original, entity_type):
                if entity_type in emptied:
                    further.append((entity_type, original))
                    continue
                emptied.add(entity_type)
            by_type.setdefault(entity_type, []).append(original)
        stored: set[str] = set()
        for entity_type, original in [(et, o) for et, originals in by_type.items() for o in originals] + further:
            kept = self.redacted.setdefault(entity_type, [])
            if (original in stored or fold(original) in recorded.get(entity_type, ())
                    or fold(original) in map(fold, kept)):
                continue
            stored.add(original)
            recorded.setdefault(entity_type, set()).add(fold(original))
            if self.operator_name(entity_type) == "redact":
                kept.append(original)
        try:
            output = self.anonymizer.anonymize(text)
        except Exception as error:
            raise Failure(f"anonymize raises {type(error).__name__}", f"{error}"[:200]) from error
        self.check_record()
        self.check_output(output, text, pieces, places, before)
        self.check_round_trip(output, text, pieces, places, before)
        self.outputs.append(Output(output, text, {fold(k) for values in before.values() for k in values if k}
                                   | {fold(k) for values in self.record.mapping.values() for k in values if k}))
        self.check_earlier_outputs()

    # checks

    def check_record(self) -> None:
        mapping = self.record.data
        held: dict[str, str] = {}
        for entity_type, values in mapping.items():
            for key, original in values.items():
                if not key:
                    continue
                folded = fold(key)
                if held.setdefault(folded, original) != original:
                    raise Failure("keys deanonymize confuses hold different originals",
                                  f"{key!r}: {held[folded]!r} and {original!r}")
                if self.ledger.setdefault(folded, original) != original:
                    raise Failure("a value given out before is given to another original",
                                  f"{key!r} of {self.ledger[folded]!r} now holds {original!r}")
        for entity_type in set(mapping) | set(self.redacted):
            kept = self.redacted.get(entity_type, [])
            shown = mapping.get(entity_type, {}).get("")
            if kept and shown not in kept:
                raise Failure("the empty key does not show a kept redacted original",
                              f"{entity_type}: shows {shown!r}, kept {kept!r}")
            if not kept and shown is not None:
                raise Failure("the empty key shows an original not kept", f"{entity_type}: {shown!r}")

    def originals(self) -> set[str]:
        mapping = self.record.data
        return {original for values in mapping.values() for key, original in values.items() if original} | {
            original for kept in self.redacted.values() for original in kept
        }

    def check_output(self, output: str, text: str, *_: Any) -> None:
        # Every value as `deanonymize` finds it, put aside, its edges kept word or
        # non-word; what remains is the text around them.
        def edges(key: str) -> str:
            return "".join("\u0416" if re.match(r"\w", ch) else "\x00" for ch in (key[0], key[-1]))

        sentinel = {et: {key: edges(key) for key in values if key} for et, values in self.record.data.items()}
        around = _restorer(sentinel).deanonymize(output)
        for original in self.originals():
            if re.search(rf"(?<!\w){re.escape(original)}(?!\w)", around, re.IGNORECASE):
                raise Failure("a recorded original stands as a whole word in the output",
                              f"{original[:40]!r} in {output[:200]!r}")

    def check_round_trip(self, output: str, text: str, pieces: list[tuple], places: list, before: dict) -> None:
        mapping = self.record.data
        redacted = [fold(original) for kept in self.redacted.values() for original in kept]
        recorded = {fold(original) for values in mapping.values() for key, original in values.items() if key}

        def found(original: str, entity_type: str) -> list[str]:
            # Restored exactly, but for redaction: a redacted original is gone,
            # unless an entity type recorded it with a value first.
            if fold(original) in [fold(o) for o in self.redacted.get(entity_type, ())]:
                return ["", original] if fold(original) in recorded else [""]
            return [original, ""] if fold(original) in redacted else [original]

        def literal(value: str) -> list[str]:
            # Ordinary text restores as itself, values given out before
            # included; a redacted original in it may go (the output's check
            # sees that none is left standing), unless recorded with a value
            # first: where it stands as a whole word once the redacted
            # originals beside it are gone, or where it is bracketed and
            # `deanonymize` would take it for a value given out to someone
            # else. Glued to a word that stays, it stays. Returns patterns, folded.
            folded = fold(value)
            if not removed:
                return [re.escape(folded)]
            finder = "|".join(re.escape(original) for original in sorted(removed, key=len, reverse=True))
            spans = [match.span() for match in re.finditer(finder, folded)]
            goes = [bracketed(folded[start:end]) and held.get(folded[start:end], folded[start:end]) != folded[start:end]
                    for start, end in spans]

            # Where a recorded original is replaced, the output may put a value
            # with a non-word edge beside a redacted original that the text
            # glued to it: the anonymizer judges whole words on its output.
            touching = set()
            if recorded:
                kept = "|".join(re.escape(original) for original in sorted(recorded, key=len, reverse=True))
                for match in re.finditer(kept, folded):
                    touching.update(match.span())

            def open_at(index: int, position: int, neighbour: int) -> bool:
                # The text's edge, a non-word character, a replaced recorded
                # original or a redacted original that goes, touching.
                if position in (0, len(folded)) or position in touching:
                    return True
                if not re.match(r"\w", folded[position - (neighbour < index)]):
                    return True
                return 0 <= neighbour < len(spans) and goes[neighbour] and position in spans[neighbour]

            changed = True
            while changed:
                changed = False
                for index, (start, end) in enumerate(spans):
                    if not goes[index] and open_at(index, start, index - 1) and open_at(index, end, index + 1):
                        goes[index] = changed = True
            pieces, cursor = [], 0
            for (start, end), going in zip(spans, goes):
                if going:
                    pieces += [re.escape(folded[cursor:start]), f"(?:{re.escape(folded[start:end])})?"]
                    cursor = end
            return ["".join(pieces) + re.escape(folded[cursor:])]

        removed = [original for original in redacted if _redacted_first(mapping, self.redacted, original)]
        # Every key `deanonymize` takes, folded, and the original it restores as, folded.
        held = {fold(key): fold(original) for values in mapping.values() for key, original in values.items() if key}

        def plain(values: list[str]) -> list[str]:
            return [re.escape(fold(value)) for value in values]

        alternatives: list[list[str]] = []
        cursor = 0
        for piece, (start, end) in zip(pieces, places):
            if piece[0] in ("seen", "literal"):
                continue
            alternatives.append(literal(text[cursor:start]))
            if piece[0] == "found":
                alternatives.append(plain(found(piece[1], piece[2])))
            elif piece[0] == "affixed":
                _, original, entity_type, affix, in_front = piece
                head, tail = ("<", ">") if affix == "<>" else (affix, "") if in_front else ("", affix)
                alternatives += [literal(head), plain(found(original, entity_type)), literal(tail)]
            else:
                _, name, name_found, number, number_found = piece
                for part, part_found in ((name, name_found), (number, number_found)):
                    # Not found, a part glued to its neighbour may stay as it is, if redacted.
                    alternatives.append(plain(found(part, self.plan["types"][part])) if part_found
                                        else literal(part) + plain([part]))
            cursor = end
        alternatives.append(literal(text[cursor:]))
        pattern = "".join("(?:" + "|".join(options) + ")" for options in alternatives)
        restored = self.anonymizer.deanonymize(output)
        if not re.fullmatch(pattern, fold(restored), re.DOTALL):
            raise Failure("the round trip is not exact", f"{text[:200]!r} -> {output[:200]!r} -> {restored[:200]!r}")

    def check_earlier_outputs(self) -> None:
        mapping = self.record.data
        for output in self.outputs:
            source = fold(output.source)
            kept = {
                et: {
                    key: original
                    for key, original in values.items()
                    if key
                    and (fold(key) in output.keys
                         or (output.restored_knowing is not None and fold(key) not in output.restored_knowing)
                         or (not _remembered(key)
                             and (fold(key) in source or any(fold(key) in known for known in output.keys))))
                }
                for et, values in mapping.items()
            }
            expected = _restorer(kept).deanonymize(output.text)
            restored = self.anonymizer.deanonymize(output.text)
            if restored != expected:
                raise Failure("an earlier output restores otherwise",
                              f"{output.source[:200]!r} -> {output.text[:200]!r} -> {restored[:200]!r}, "
                              f"was {expected[:200]!r}")


def run_plan(plan: dict[str, Any]) -> None:
    """Run a plan, raising Failure at the first broken promise."""
    run = Run(plan)
    for step in plan["steps"]:
        run.step(step)


# --- cutting a failing plan down ------------------------------------------------------


def first_failure(plan: dict[str, Any]) -> Failure | None:
    """The first broken promise of a plan, or None."""
    try:
        run_plan(plan)
    except Failure as failure:
        return failure
    return None


def _fails_alike(plan: dict[str, Any], kind: str) -> bool:
    failure = first_failure(plan)
    return failure is not None and failure.kind == kind


def shrink(plan: dict[str, Any], kind: str) -> dict[str, Any]:
    """A smaller plan that fails the same way: steps, then pieces, dropped one by one."""
    plan = copy.deepcopy(plan)
    changed = True
    while changed:
        changed = False
        for index in range(len(plan["steps"]) - 1, 0, -1):
            trial = copy.deepcopy(plan)
            del trial["steps"][index]
            if _fails_alike(trial, kind):
                plan, changed = trial, True
        for index, step in enumerate(plan["steps"]):
            if step[0] != "call":
                continue
            for position in range(len(step[1]) - 1, -1, -1):
                if len(step[1]) == 1:
                    break
                trial = copy.deepcopy(plan)
                pieces, separators = trial["steps"][index][1], trial["steps"][index][2]
                del pieces[position]
                del separators[max(position - 1, 0)]
                if _fails_alike(trial, kind):
                    plan, changed = trial, True
                    step = plan["steps"][index]
    used = {piece[1] for step in plan["steps"] if step[0] == "call" for piece in step[1]}
    used |= {piece[3] for step in plan["steps"] if step[0] == "call" for piece in step[1] if piece[0] == "glued"}
    plan["types"] = {original: et for original, et in plan["types"].items() if original in used}
    return plan
