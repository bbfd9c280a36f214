"""The value every span of an anonymized text gets, decided in one place.

`decide`, before anything is recorded: a call's findings take the values
their operators give, unless the value may not be given: taken by another
original (fake data is drawn again), put where `deanonymize` would not take
it (the type's placeholder goes there instead), or standing in the text
already (the record numbers past it). The record is only read there: it
stores what `decide` returns. `put_in`, once it is stored, builds the output
and checks it as `deanonymize` will read it: a value that would not restore
where it ends up, or a value given out before that stands in the text as
ordinary text, gets the type's numbered placeholder, recorded with it, so
that every output restores exactly. `joined_stretches` gives the readings of
the output that later values must keep clear of.
"""

from __future__ import annotations

import re
from bisect import bisect_right
from collections.abc import Callable
from typing import Any, NamedTuple

from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import EngineResult, InvalidParamError, OperatorConfig
from presidio_anonymizer.operators import OperatorType

from pelk_privacy._native import WordReplacer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.utils._value_forms import (
    BRACKETED_LITERAL,
    NUMBER,
    NUMBERED,
    WORD_RUN,
    bracketed,
    case_classes,
    fold,
    formatted,
    is_placeholder,
    numbered,
)
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import (
    DeanonymizerMapping,
    MappingDataType,
    create_anonymizer_mapping,
)

# The engine's operator for entity types without one of their own.
_DEFAULT_OPERATOR = "replace"
# Draws of an operator for one value before a taken fake value is left to numbering.
_DRAWS = 5

Span = tuple[int, int, str]
# Gives the anonymizing replacer serving one call's text.
Serving = Callable[[], WordReplacer]


class _Item(NamedTuple):
    """Where the engine's result puts one replaced entity and what it puts there; a tuple keeps it light."""

    start: int
    end: int
    entity_type: str
    text: str


class Decision(NamedTuple):
    """What one call records and puts in, in text order.

    `new_mapping` and `redacted` go to the record's `_update`, `standing` is
    what stands in the text (numbered past while recording), `literals` the
    bracketed literals of the text (never given out later) and `found` the
    spans with the values their operators gave (the replacement's forced spans).
    """

    new_mapping: MappingDataType
    redacted: list[tuple[str, str]]
    standing: frozenset[str]
    literals: list[str]
    found: list[Span]


def _deanonymizing_replacer() -> WordReplacer:
    # Longer values first, so that none is cut by a shorter one inside it. A
    # found value glued to a word ("NIK3174...") leaves its value glued to it:
    # a bracketed value ("<ID_KTP_1>", "[NAMA]") cannot be ordinary text and is
    # restored there too; a value of non-word characters alone ("***") only
    # where nothing that could continue it touches it, or inside angle
    # brackets; any other value only where it stands as a whole word.
    return WordReplacer(True, case_classes(), glue_bracketed=True)


def _anonymizing_replacer() -> WordReplacer:
    # A recorded original glued to a found span ("Budi081234...") stands alone
    # once the span's value is in ("Budi<PHONE_NUMBER_1>"): whole words are
    # judged on the text being built.
    return WordReplacer(True, case_classes(), output_edges=True)


def _taken(value: str, original: str, record: DeanonymizerMapping, issued: dict[str, str]) -> bool:
    # Placeholders are numbered when recorded; an empty value is never restored.
    if not value or is_placeholder(value):
        return False
    # The record's own test, and the same test among the values of this call.
    return record._taken(value, original) or issued.get(fold(value), original) != original


def _recorded_value(original: str, anonymizer: Serving, fallback: str) -> str:
    # The value the output carries for a recorded original: that of the entity
    # type that recorded it first, as the replacement puts it.
    return anonymizer().replace(original, [(0, len(original), fallback)])


def serving(
    record: DeanonymizerMapping, replacers: Callable[[], Any], text: str, spans: list[tuple[int, int]]
) -> Serving:
    """The anonymizing replacer for one text, made on first use and kept.

    It acts as the replacer of the whole record on `text` and on the text of
    each span alone, as the record stands when it is made: a record loaded
    for one short text is not compiled whole. Made again after the record
    changes.

    Args:
        record (DeanonymizerMapping): The record.
        replacers (Callable[[], Any]): Gives the record's compiled form.
        text (str): The text it serves.
        spans (list[tuple[int, int]]): (start, end) of the spans of `text`
            it may be given as forced spans, or alone.

    Returns:
        Serving: Gives the replacer.
    """
    made: list[WordReplacer] = []

    def anonymizer() -> WordReplacer:
        if not made:
            made.append(replacers().direction(record, True).for_text(text, spans))
        return made[0]

    return anonymizer


def _clipped(text: str, results: list[RecognizerResult]) -> tuple[list[RecognizerResult], list[int]]:
    """The results from the end of the text to its start, and where the part each one replaces ends.

    The engine replaces each result up to the start of the one after it.

    Raises:
        InvalidParamError: If a result lies outside the text.
    """
    ordered = sorted(results, key=lambda result: (result.start, result.end), reverse=True)
    ends: list[int] = []
    last = len(text)
    for result in ordered:
        if len(text) < result.start or result.end > len(text):
            raise InvalidParamError(
                f"Invalid analyzer result, start: {result.start} and end: "
                f"{result.end}, while text length is only {len(text)}."
            )
        ends.append(max(min(result.end, last), result.start))
        last = result.start
    return ordered, ends


def _replaced_spans(ordered: list[RecognizerResult], ends: list[int]) -> list[tuple[int, int]]:
    # In text order, as the spans of the values put are given after recording:
    # the replacer serving the text then finds its last search of it again.
    return [(result.start, end) for result, end in zip(reversed(ordered), reversed(ends)) if end > result.start]


def operate(
    text: str,
    results: list[RecognizerResult],
    record: DeanonymizerMapping,
    replacers: Callable[[], Any],
    engine: AnonymizerEngine,
    operators: dict[str, OperatorConfig] | None,
    anonymizer: Serving | None = None,
) -> tuple[list[RecognizerResult], EngineResult]:
    """Run the engine's operators on resolved results, as its own operator step does.

    The engine replaces from the end of the text to its start, each result
    up to the start of the one after it; the part of the text that each
    result replaced is what is recorded and replaced here. Unlike the
    engine, this builds no intermediate texts. A fake value that is already
    taken by another original is drawn again; an original recorded under its
    entity type, in any letter case, keeps its value and draws nothing.

    Args:
        text (str): The analysed text.
        results (list[RecognizerResult]): The resolved, merged results.
        record (DeanonymizerMapping): The record, read only.
        replacers (Callable[[], Any]): Gives the record's compiled replacers.
        engine (AnonymizerEngine): The engine whose operators run.
        operators (dict[str, OperatorConfig] | None): The operators per entity type.
        anonymizer (Serving | None): Gives the anonymizing replacer serving
            `text` and the replaced parts; made here when None.

    Returns:
        tuple[list[RecognizerResult], EngineResult]: The replaced part of
        every result that replaced something, in text order, and the
        engine result with one item per such part.

    Raises:
        InvalidParamError: If a result lies outside the text.
    """
    default_operator = OperatorConfig(_DEFAULT_OPERATOR)
    # The engine adds its default operator to the operators it is given.
    if not operators:
        operators = {"DEFAULT": default_operator}
    elif not operators.get("DEFAULT"):
        operators["DEFAULT"] = default_operator
    # The values issued in this call, folded as `deanonymize` compares them, and their originals.
    issued: dict[str, str] = {}
    # Parallel lists, from the end of the text to its start.
    ordered, ends = _clipped(text, results)
    if anonymizer is None:
        anonymizer = serving(record, replacers, text, _replaced_spans(ordered, ends))
    # Whether each original is recorded, asked of a type's originals together.
    originals_of: dict[str, list[str]] = {}
    for result, end in zip(ordered, ends):
        if end > result.start:
            originals_of.setdefault(result.entity_type, []).append(text[result.start : end])
    for entity_type, originals in originals_of.items():
        if len(originals) > 1:
            record._learn_recorded(entity_type, originals)
    values: list[str] = []
    for result, end in zip(ordered, ends):
        config = operators.get(result.entity_type) or operators.get("DEFAULT")
        original = text[result.start : end]
        if original and record._recorded(result.entity_type, original):
            value = _recorded_value(original, anonymizer, original)
        else:
            previous = None
            for attempt in range(_DRAWS):
                value = engine._EngineBase__operate_on_text(
                    result, text[result.start : result.end], config, OperatorType.Anonymize, {}
                )
                # An operator that repeats its value (a constant, a mask) leaves it to the numbering.
                if value == previous or attempt + 1 == _DRAWS or not _taken(value, original, record, issued):
                    break
                previous = value
            if value and not is_placeholder(value):
                issued.setdefault(fold(value), original)
        values.append(value)

    covered = []
    replaced = []
    for index in range(len(ordered) - 1, -1, -1):
        result, end = ordered[index], ends[index]
        if end > result.start:
            if end != result.end:
                result = RecognizerResult(result.entity_type, result.start, end, result.score)
            covered.append(result)
            replaced.append(values[index])
        elif values[index]:
            # Nothing replaced, but the engine still puts the value in.
            covered.append(RecognizerResult(result.entity_type, result.start, result.start, result.score))
            replaced.append(values[index])
    return _engine_result(covered, replaced)


def _engine_result(covered: list[RecognizerResult], values: list[str]) -> tuple[list[RecognizerResult], EngineResult]:
    # Items where the engine's output text would hold them; empty spans give none.
    kept, items, shift = [], [], 0
    for result, value in zip(covered, values):
        if result.end > result.start:
            kept.append(result)
            items.append(_Item(result.start + shift, result.start + shift + len(value), result.entity_type, value))
        shift += len(value) - (result.end - result.start)
    return kept, EngineResult(text=None, items=items)


def values_put(
    text: str, found: list[Span], types: list[str], record: DeanonymizerMapping, anonymizer: Serving
) -> list[Span]:
    """The found spans with the values that the output will carry there.

    An original recorded before keeps its recorded value, that of the
    entity type that recorded it first; one found under several types in
    this call takes the value of the type recorded first, the type whose
    first finding comes first. Called under the record's lock: before
    this call's pairs are recorded it gives the values they will take,
    after that the values they took.

    Args:
        text (str): The text being anonymized.
        found (list[Span]): The found spans and the values the operators
            gave them, in text order.
        types (list[str]): The entity type of each found span.
        record (DeanonymizerMapping): The record.
        anonymizer (Serving): Gives the anonymizing replacer serving `text`
            and the found spans, as the record stands.

    Returns:
        list[Span]: The found spans and the values put there.
    """
    rank: dict[str, int] = {}
    for entity_type in types:
        rank.setdefault(entity_type, len(rank))
    first: dict[str, tuple[int, str]] = {}
    for (start, end, value), entity_type in zip(found, types):
        folded = fold(text[start:end])
        if folded not in first or rank[entity_type] < first[folded][0]:
            first[folded] = (rank[entity_type], value)
    recorded = bool(record.mapping)
    put = []
    for start, end, _ in found:
        original = text[start:end]
        value = first[fold(original)][1]
        if recorded:
            # The recorded value where the original is recorded, else the one given.
            value = _recorded_value(original, anonymizer, value)
        put.append((start, end, value))
    return put


def _built(text: str, put: list[tuple]) -> tuple[str, list[tuple[int, int]]]:
    # The text with the values put in, and where each value stands in it;
    # `put` holds (start, end, value, ...) in text order.
    pieces, spans, cursor, length = [], [], 0, 0
    for start, end, value, *_ in put:
        piece = text[cursor:start]
        length += len(piece)
        pieces += [piece, value]
        spans.append((length, length + len(value)))
        length += len(value)
        cursor = end
    pieces.append(text[cursor:])
    return "".join(pieces), spans


def _stand_apart(
    text: str,
    found: list[Span],
    types: list[str],
    record: DeanonymizerMapping,
    anonymizer: Serving,
) -> tuple[list[Span], list[Span]]:
    """The found spans, where a value would not be taken in its place given the type's placeholder.

    Judged on the text with every value put in, by the rule `deanonymize`
    takes values with; the placeholder is taken anywhere. An empty value
    (redaction) is never restored and stays; so does the value of an
    original recorded before. Also gives `values_put` of the spans it
    returns, which `decide` needs next.
    """
    put = values_put(text, found, types, record, anonymizer)
    built, spans = _built(text, put)
    judged = [index for index, (_, _, value) in enumerate(put) if value and not is_placeholder(value)]
    if not judged:
        return found, put
    # The rule alone judges: no term is needed.
    stands = _deanonymizing_replacer().stands(built, [spans[index] for index in judged])
    # One value per original and type: where one of its places would not keep it, none gets it.
    unplaced = set()
    for index, standing in zip(judged, stands):
        start, end, value = found[index]
        # Only where the output carries this span's own value: the value of
        # an original recorded before is left to the output's check.
        if not standing and put[index][2] == value and not record._recorded(types[index], text[start:end]):
            unplaced.add((types[index], fold(text[start:end])))
    if not unplaced:
        return found, put
    placed = [
        (start, end, f"<{entity_type}>") if (entity_type, fold(text[start:end])) in unplaced else (start, end, value)
        for (start, end, value), entity_type in zip(found, types)
    ]
    return placed, values_put(text, placed, types, record, anonymizer)


def values_in_text(text: str, found: list[Span], values: set[str]) -> tuple[frozenset[str], list[str]]:
    """The values that already stand in the text, where `deanonymize` would take them.

    Looked for in the text with the found spans' values put in, but for each
    value where it was put: `values`, the names that recording may number
    them under, those names numbered as the text holds them, and bracketed
    literals of any name outside the found spans. A value reads as standing
    also where values put side by side, or one inside a longer one, spell
    it. One pass of the text per kind, whatever the number of values.

    Args:
        text (str): The text being anonymized.
        found (list[Span]): The found spans and their values, in text order,
            without overlaps.
        values (set[str]): The values given to the found spans.

    Returns:
        tuple[frozenset[str], list[str]]: The values standing in the text,
        folded, and the bracketed literals among them as they stand.
    """
    built, put = _built(text, found)
    # Literals only where the text itself holds them.
    outside = []
    cursor = 0
    for start, end, _ in found:
        outside.append(text[cursor:start])
        cursor = end
    outside.append(text[cursor:])
    outside_text = " ".join(outside)

    names = {name for value in values if value for name in (value, formatted(value, 1))}
    terms = set(names)
    # Numbered forms, from the numbers in the text and what precedes them.
    heads: dict[int, dict[str, list[str]]] = {}
    for name in names:
        head = NUMBERED.fullmatch(numbered(name, 1))[1]
        heads.setdefault(len(head), {}).setdefault(fold(head), []).append(name)
    for number in NUMBER.finditer(built):
        at = number.start()
        for size, by_head in heads.items():
            for name in by_head.get(fold(built[at - size : at]), ()) if size <= at else ():
                terms.add(numbered(name, int(number[1])))
    standing: set[str] = set()
    if terms:
        ordered = list(terms)
        finder = _deanonymizing_replacer()
        finder.extend([(term, "", index) for index, term in enumerate(ordered)])
        standing.update(fold(ordered[index]) for index in finder.present(built, put))

    # Every one, also those inside another ("[NAMA]" in "<[NAMA]>").
    literals = [match[1] for match in BRACKETED_LITERAL.finditer(outside_text) if bracketed(match[1])]
    standing.update(map(fold, literals))
    return frozenset(standing), literals


# The last run of word characters of a search's window, tried only where a
# run starts, so found in one pass; the run that starts the window is matched
# there, whatever stands before it.
_LAST_WORD_RUN = re.compile(r"(?<!\w)\w++(?=\W*+\Z)")
_ONLY_WORD_RUN = re.compile(r"\w++(?=\W*+\Z)")
# What stands between a place and the next white space; and the last white
# space of a window, tried only at white space, so found in one pass.
_NON_SPACE_RUN = re.compile(r"\S*+")
_LAST_SPACE = re.compile(r"\s(?=\S*+\Z)")


def _through_marks(output: str, at: int, high: int) -> int:
    # Where the marks (and words) glued to `at` end: the next white space, or `high`.
    return _NON_SPACE_RUN.match(output, at, high).end()


def _back_through_marks(output: str, at: int, low: int) -> int:
    # Where those glued to `at` from before start: after the last white space, or `low`.
    space = _LAST_SPACE.search(output, low, at)
    return space.end() if space else low


def joined_stretches(output: str, spans: list[tuple[int, int]]) -> list[str]:
    """The stretches of an output that join a value put in to what stands beside it.

    `deanonymize` takes the longest key that stands in a text: a later value
    spelt as a value with its neighbour, a word of the text or another
    value ("**di Santoso" after "Kepada **di Santoso", "Widi Joko" after
    "Widi" and "Joko"), would restore this output as its own original; so
    would one spelt with the marks beside them ("**di S." after "Kepada **di
    S. di", "(Q1" after "(Q1)"). Per value, on each side: nothing, the marks
    glued to it up to white space, the word or value beside it, and that
    with the marks glued to it; the value read with each choice of both
    sides; and every run of values put next to each other, joined.

    Args:
        output (str): The anonymized text.
        spans (list[tuple[int, int]]): Where the values put in stand in
            `output`, in text order, without overlaps.

    Returns:
        list[str]: The stretches, each once.
    """
    stretches: dict[str, None] = {}
    run_start = None
    count = len(spans)
    for index, (start, end) in enumerate(spans):
        # The neighbours: the nearest word between this value and the next
        # value on each side, or else that value, or else nothing. Marks
        # reach no further than the value beyond.
        low = spans[index - 1][1] if index else 0
        high = spans[index + 1][0] if index + 1 < count else len(output)
        word = _LAST_WORD_RUN.search(output, low, start) or _ONLY_WORD_RUN.match(output, low, start)
        if word:
            before, beyond = word.start(), low
        elif index:
            before, beyond = spans[index - 1][0], spans[index - 2][1] if index > 1 else 0
        else:
            before, beyond = start, low
        firsts = {start, _back_through_marks(output, start, low), before, _back_through_marks(output, before, beyond)}
        word = WORD_RUN.search(output, end, high)
        if word:
            after, beyond = word.end(), high
        elif index + 1 < count:
            after, beyond = spans[index + 1][1], spans[index + 2][0] if index + 2 < count else len(output)
        else:
            after, beyond = end, high
        lasts = {end, _through_marks(output, end, high), after, _through_marks(output, after, beyond)}
        for first in sorted(firsts):
            for last in sorted(lasts):
                if (first, last) != (start, end):
                    stretches[output[first:last]] = None
        # A run of touching values, joined once its last value is seen.
        touching = index + 1 < count and spans[index + 1][0] == end
        if run_start is None and touching:
            run_start = start
        elif run_start is not None and not touching:
            stretches[output[run_start:end]] = None
            run_start = None
    return list(stretches)


def decide(
    text: str,
    results: list[RecognizerResult],
    record: DeanonymizerMapping,
    replacers: Callable[[], Any],
    engine: AnonymizerEngine,
    operators: dict[str, OperatorConfig] | None,
    skip_format_duplicates: bool,
) -> Decision:
    """Decide the value of every span of one call; called once per call, under the record's lock.

    Args:
        text (str): The text being anonymized.
        results (list[RecognizerResult]): The resolved, merged findings.
        record (DeanonymizerMapping): The record, read only.
        replacers (Callable[[], Any]): Gives the record's compiled replacers.
        engine (AnonymizerEngine): The engine whose operators run.
        operators (dict[str, OperatorConfig] | None): The operators per entity type.
        skip_format_duplicates (bool): Keep repeated values of the call unnumbered.

    Returns:
        Decision: What to record and what to put in.
    """
    # One replacer serves every step before recording: the record stays as it is.
    anonymizer = serving(record, replacers, text, _replaced_spans(*_clipped(text, results)))
    covered, engine_result = operate(text, results, record, replacers, engine, operators, anonymizer)
    found = [(result.start, result.end, item.text) for result, item in zip(covered, engine_result.items)]
    types = [item.entity_type for item in engine_result.items]
    placed, put = _stand_apart(text, found, types, record, anonymizer)
    if placed != found:
        covered, engine_result = _engine_result(covered, [value for _, _, value in placed])
        found = placed

    # A mapping holds one original per empty value: the further ones of an
    # entity type are recorded beside it.
    redacted: list[tuple[str, str]] = []
    if any(not item.text for item in engine_result.items):
        kept, kept_items, emptied = [], [], set()
        for result, item in zip(covered, engine_result.items):
            if not item.text:
                if item.entity_type in emptied:
                    redacted.append((item.entity_type, text[result.start : result.end]))
                    continue
                emptied.add(item.entity_type)
            kept.append(result)
            kept_items.append(item)
        covered, engine_result = kept, EngineResult(text=None, items=kept_items)
    new_mapping = create_anonymizer_mapping(
        text, covered, engine_result, is_reversed=True, skip_format_duplicates=skip_format_duplicates
    )
    # A value that stands in the text already is numbered past it; a
    # bracketed literal stays out of reach of later calls too, or this
    # output would restore it as someone.
    standing, bracketed_literals = values_in_text(text, put, {item.text for item in engine_result.items})
    return Decision(new_mapping, redacted, standing, bracketed_literals, found)


def put_in(
    text: str,
    found: list[Span],
    record: DeanonymizerMapping,
    replacers: Callable[[], Any],
) -> tuple[str, list[tuple[int, int]]]:
    """The output: every found span and every recorded original standing as a whole word replaced.

    Called after the call's pairs are recorded, under the record's lock.
    Mostly the values decided before recording are all the output needs.
    Where the output still holds a value that `deanonymize` would not take
    where it is put (a recorded original glued to a word, or a mark beside
    a mark), or a value given out before that it would take as ordinary
    text (set apart by a neighbour that changed), that original or literal
    gets a numbered placeholder of its entity type, recorded and put in
    wherever it stands from then on; a placeholder restores anywhere.

    Args:
        text (str): The text being anonymized.
        found (list[Span]): The found spans and their values, in text order.
        record (DeanonymizerMapping): The record.
        replacers (Callable[[], Any]): Gives the record's compiled form.

    Returns:
        tuple[str, list[tuple[int, int]]]: The anonymized text, and where
        each value put in stands in it, in text order.
    """
    placeholders: dict[tuple[str, str], str] = {}
    while True:
        # As the record stands: made anew after placeholders are recorded.
        anonymizer = serving(record, replacers, text, [(start, end) for start, end, _ in found])
        chosen = anonymizer().chosen(text, found)
        output, spans = _built(text, chosen)
        put = [span for span, (_, _, value, _) in zip(spans, chosen) if value]
        if not record.mapping:
            return output, put
        # What `deanonymize` will take in the output must be exactly the
        # values put in; only keys that could stand in it are looked for.
        taken = {(start, end) for start, end, _, _ in replacers().reader(record, output).chosen(output)}
        values = {spans[index]: value for index, (_, _, value, _) in enumerate(chosen) if value}
        # (entity type, original) of every value or literal that would not restore as itself.
        unrestored = []
        literals = []
        # A literal that is itself a recorded original takes its recorded value, checked like any value put in.
        own_value = False
        for span, value in values.items():
            if span not in taken and (holder := record._restored_as(value)) is not None:
                unrestored.append(holder)
        starts = [start for start, _ in spans]
        for start, end in sorted(taken - values.keys()):
            index = bisect_right(starts, start) - 1
            inside = []
            for span in spans[max(index, 0) :]:
                if span[0] >= end:
                    break
                if span[1] > start:
                    inside.append(span)
            if inside:
                # Values that with their neighbours spell another (or it reaches across a removed one).
                unrestored += [holder for span in inside if span in values
                               and (holder := record._restored_as(values[span])) is not None]
                continue
            # A value given out before, standing in the text as ordinary text.
            shift = 0 if index < 0 else chosen[index][1] - spans[index][1]
            literal = text[start + shift : end + shift]
            holder = record._restored_as(literal)
            if holder is not None and fold(holder[1]) != fold(literal):
                literals.append((start + shift, end + shift, ""))
                if record._recorded_anywhere(literal):
                    own_value = True
                else:
                    unrestored.append((holder[0], literal))
        # A placeholder only ever lets its neighbours stand apart better, and
        # each original or literal gets one: this ends.
        added = False
        for entity_type, original in unrestored:
            slot = (entity_type, fold(original))
            if slot in placeholders:
                continue
            placeholders[slot] = record._add_placeholder(entity_type, original)
            added = True
        if not added and not own_value:
            return output, put
        # Replaced again, and the literals with them, whatever now stands beside them.
        found = sorted([(start, end, value) for start, end, value, _ in chosen if end > start] + literals)
