"""Random sequences of anonymizer calls and record edits, checked after every step.

A case is a plan drawn from a seed: calls on texts made of found originals,
originals the analysis misses, originals glued to a phone number and literals
shaped like values ("[DIHAPUS]", "<PERSON_1>", "****", " - "), with
operations between calls: a new instance per request, a change of operators,
erasure by `del` and by overwrite (the empty key of redacted originals
included), pickle, deep copy and a JSON round trip. After every step it
checks what the anonymizer promises, no more:

- the round trip is exact, letter case aside as `deanonymize` compares;
  redacted originals are not restored; a value glued to a word is restored
  only when bracketed, a value of marks alone only where no other mark
  touches it; a value given out before that stands in a later text is
  restored as its original; an original found under several types takes
  the value of the type that recorded it first;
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
import itertools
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
# "Budi" and "Rudi" mask alike; "İsmail" and its lower case "i̇smail" differ.
NAMES = ["Budi", "Rudi", "Wati", "Joko Susilo", "Dewi", "Siti Aminah", "Bambang", "İsmail", "i̇smail"]
NUMBERS = ["081234567890", "081298765432", "ref_1234"]
HUGE = "ref_" + "9" * 4400
TYPES = ["PERSON", "person", "PERSON_2", "LOCATION", "PHONE_NUMBER", "URL", "ID"]
LITERALS = [
    "[DIHAPUS]", "Nama: [DIHAPUS], NIK: [DIHAPUS]", "<PERSON_1>", '"<PERSON_1> menelepon"', "<PERSON>",
    "[NAMA]", "[DIHAPUS_2]", "<LOCATION_2>", "<person_1>", "****", "Kartu **** **** **** 1234", "A****",
    "Jakarta - Bandung", "a -- b", "->", "dst...", "Joko_2", "-_2", "B.",
]
SEPARATORS = [" ; ", ", ", " dan ", ". ", "\n", " - "]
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
        if roll < 0.5:
            return ("found", original, plan["types"][original] if rng.random() < 0.9 else rng.choice(TYPES))
        if roll < 0.65:
            return ("seen", rng.choice([original, original.upper(), original.lower()]))
        if roll < 0.75:
            name, number = rng.choice(NAMES), rng.choice(NUMBERS[:2])
            return ("glued", name, rng.random() < 0.5, number, rng.random() < 0.7)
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

    def call(self, pieces: list[tuple], separators: list[str]) -> None:
        text, results, places = text_of(pieces, separators, self.plan["types"])
        before = self.record.data
        self.analyzer.results = results
        # What the record holds before the call decides which found originals
        # keep their values. Within the call, entity types in the order they
        # first appear, each with its originals in text order, but for the
        # redacted ones after the first of each type, which a mapping cannot
        # hold beside it and which come last; an original stored under one
        # type is skipped under the next.
        recorded = {et: set(values.values()) - {""} for et, values in before.items()}
        by_type: dict[str, list[str]] = {}
        further: list[tuple[str, str]] = []
        for result in sorted(results, key=lambda r: r.start):
            original, entity_type = text[result.start : result.end], result.entity_type
            if self.operator_name(entity_type) == "redact" and entity_type in by_type:
                further.append((entity_type, original))
            else:
                by_type.setdefault(entity_type, []).append(original)
        stored: set[str] = set()
        for entity_type, original in [(et, o) for et, originals in by_type.items() for o in originals] + further:
            kept = self.redacted.setdefault(entity_type, [])
            if original in stored or original in recorded.get(entity_type, ()) or original in kept:
                continue
            stored.add(original)
            if self.operator_name(entity_type) == "redact":
                kept.append(original)
            else:
                recorded.setdefault(entity_type, set()).add(original)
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
        # Every value as `deanonymize` finds it, put aside; what remains is the text around them.
        sentinel = {et: {key: "\x00" for key in values if key} for et, values in self.record.data.items()}
        around = _restorer(sentinel).deanonymize(output)
        for original in self.originals():
            if re.search(rf"(?<!\w){re.escape(original)}(?!\w)", around, re.IGNORECASE):
                raise Failure("a recorded original stands as a whole word in the output",
                              f"{original[:40]!r} in {output[:200]!r}")

    def check_round_trip(self, output: str, text: str, pieces: list[tuple], places: list, before: dict) -> None:
        mapping = self.record.data
        redacted = [fold(original) for kept in self.redacted.values() for original in kept]
        recorded = {fold(original) for values in mapping.values() for key, original in values.items() if key}
        earlier = _restorer(before)
        known_before = {fold(key) for values in before.values() for key in values if key}

        def found(original: str, entity_type: str, glued_to: str) -> list[str]:
            # Where an original is recorded under several types, the one recorded first wins.
            if original in self.redacted.get(entity_type, ()):
                accepted = ["", original] if fold(original) in recorded else [""]
            else:
                accepted = [original, ""] if fold(original) in redacted else [original]
            # A value glued to a word is restored only when bracketed, a value of
            # non-word characters only where no other non-space character touches
            # it. The value of the type recorded first stands for every finding.
            keys = [key for values in mapping.values() for key, value in values.items() if key and value == original]
            if glued_to == "word":
                accepted += [key for key in keys if not bracketed(key)]
            elif glued_to == "mark":
                accepted += [key for key in keys if not re.search(r"\w", key)]
            return accepted

        def glue(start: int, end: int) -> str:
            edges = text[start - 1 : start] + text[end : end + 1]
            if re.search(r"\w", edges):
                return "word"
            return "mark" if edges.strip() else ""

        def literal(value: str) -> list[str]:
            # A value given out before stands for its original wherever it
            # stands; redacted originals go, unless recorded with a value first.
            # Returns patterns, folded.
            accepted = set()
            for removed in ([o for o in redacted if o not in recorded], redacted):
                kept = value
                for original in removed:
                    kept = re.sub(rf"(?<!\w){re.escape(original)}(?!\w)", "", kept, flags=re.IGNORECASE)
                accepted.update(unrestored(variant) for variant in (kept, given_before(kept)))
            return sorted(accepted)

        originals = sorted({o for values in mapping.values() for k, o in values.items() if k and o}, key=len,
                           reverse=True)

        def given_before(value: str) -> str:
            # Values given out before the call, where they stand as literals:
            # recorded originals are replaced first, and restored as themselves.
            saved: list[str] = []

            def save(match: re.Match) -> str:
                saved.append(match[0])
                return f"\x01{chr(0xE000 + len(saved) - 1)}\x01"

            for original in originals:
                value = re.sub(rf"(?<!\w){re.escape(original)}(?!\w)", save, value, flags=re.IGNORECASE)
            value = earlier.deanonymize(value)
            return re.sub("\x01(.)\x01", lambda match: saved[ord(match[1]) - 0xE000], value)

        marks: dict[str, list[str]] = {}
        for values in mapping.values():
            for key, original in values.items():
                if key and original and not re.search(r"\w", key):
                    marks.setdefault(fold(original), []).append(fold(key))

        def unrestored(value: str) -> str:
            # A recorded original whose value is made of marks alone is
            # replaced by it also where a mark touches it, and not restored there.
            if not marks:
                return re.escape(fold(value))
            pieces, cursor = [], 0
            finder = "|".join(re.escape(o) for o in sorted(marks, key=len, reverse=True))
            for match in re.finditer(rf"(?<!\w)(?:{finder})(?!\w)", fold(value)):
                options = [match[0], *marks[match[0]]]
                pieces += [re.escape(fold(value)[cursor : match.start()]),
                           "(?:" + "|".join(map(re.escape, options)) + ")"]
                cursor = match.end()
            return "".join(pieces) + re.escape(fold(value)[cursor:])

        def plain(values: list[str]) -> list[str]:
            return [re.escape(fold(value)) for value in values]

        def glued(part: str, was_found: bool) -> list[str]:
            if was_found:
                return plain(found(part, self.plan["types"][part], "word"))
            # Standing alone once its neighbour is replaced, it is replaced too;
            # left glued, a value given out before may stand inside it.
            keys = [key for values in mapping.values() for key, value in values.items()
                    if key and fold(value) == fold(part)]
            return literal(part) + plain(keys + [part, earlier.deanonymize(part)])

        def spelt(*parts: str) -> list[str]:
            # Values glued together and left unrestored may hold a value given
            # out before (a fake value, a kept original); never one of this call.
            options = [[key for values in mapping.values() for key, value in values.items()
                        if key and fold(value) == fold(part)] + [part] for part in parts]
            readings = []
            for values in itertools.product(*options):
                glued_text = "".join(values)
                ours = {et: {key: original for key, original in pairs.items()
                             if key in values or fold(key) in known_before}
                        for et, pairs in mapping.items()}
                reading = self.anonymizer.deanonymize(glued_text)
                if _restorer(ours).deanonymize(glued_text) == reading:
                    readings.append(reading)
            return readings

        # Text between findings as one piece: a value given out before may
        # span a literal and a separator.
        alternatives: list[list[str]] = []
        cursor = 0
        for piece, (start, end) in zip(pieces, places):
            if piece[0] in ("seen", "literal"):
                continue
            alternatives.append(literal(text[cursor:start]))
            if piece[0] == "found":
                alternatives.append(plain(found(piece[1], piece[2], glue(start, end))))
            elif piece[2] or piece[4]:
                _, name, name_found, number, number_found = piece
                alternatives.append([a + b for a in glued(name, name_found) for b in glued(number, number_found)]
                                    + plain(spelt(name, number)))
            else:
                alternatives.append(literal(text[start:end]))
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
