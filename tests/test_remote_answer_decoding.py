"""The token-by-token answer decoder reads what json.loads reads, and fails where it fails.

`reference` is the plain reading: json.loads (an integer of more than
``MAX_INTEGER_DIGITS`` digits read as a float), then the entity lists picked
out, each entity cut down to the members read, exact repeats in a list
dropped. The decoder must give the same answer, or the same error, for any
JSON text and for texts broken on purpose.
"""

from __future__ import annotations

import json
import math
import time

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from pelk_privacy.pii_detector.recognizer._remote._answer_decoding import AnswerShape, decode_answer
from pelk_privacy.pii_detector.recognizer._remote._remote_answer import (
    MAX_INTEGER_DIGITS,
    Deadline,
    MalformedAnswerError,
    entity_limit,
    json_type,
)

NER = AnswerShape(
    what="the NER API answer",
    lists_member="entities",
    read_members=frozenset({"entity_type", "start", "end", "score"}),
    list_name='"entities" of {what}',
    entity_name="entity {entity} of {what}",
)
PROSA = AnswerShape(
    what="the Prosa API answer",
    lists_member=None,
    read_members=frozenset({"begin_offset", "length", "type"}),
    list_name="member {member} of {what}",
    entity_name="entity {entity} of member {member} of {what}",
)
LONG_TEXT = "x" * 1_000


def decoded(body: bytes, shape: AnswerShape, text: str = LONG_TEXT) -> dict | str:
    try:
        return decode_answer(body, shape, text, Deadline(60))
    except MalformedAnswerError as error:
        return str(error)


def reference(body: bytes, shape: AnswerShape) -> dict | str:
    """Decode with json.loads, then keep what the decoder keeps; an error as its message."""
    what = shape.what

    def long_as_float(digits: str) -> int | float:
        return int(digits) if len(digits.lstrip("-")) <= MAX_INTEGER_DIGITS else float(digits)

    try:
        value = json.loads(body.decode(json.detect_encoding(body), "replace"), parse_int=long_as_float)
    except json.JSONDecodeError as error:
        return f"{what} is not valid JSON ({error.msg}: line {error.lineno} column {error.colno})"
    if not isinstance(value, dict):
        return f"{what} is a JSON {json_type(value)}, not an object"
    answer = {}
    for member, (name, items) in enumerate(value.items()):
        if shape.lists_member is not None and name != shape.lists_member:
            continue
        if not isinstance(items, list):
            if items in ("", {}):
                continue
            where = shape.list_name.format(what=what, member=member)
            return f"{where} is a JSON {json_type(items)}, not a list of entities"
        kept, seen = [], set()
        for index, item in enumerate(items):
            if not isinstance(item, dict):
                name_of = shape.entity_name.format(what=what, member=member, entity=index)
                return f"{name_of} is a JSON {json_type(item)}, not an object"
            raw = json.dumps(item)
            if raw not in seen:
                seen.add(raw)
                read = {key: value for key, value in item.items() if key in shape.read_members}
                kept.append({key: type(v)() if isinstance(v, (list, dict)) else v for key, v in read.items()})
        if kept:
            answer[name] = kept
    return answer


def comparable(result: dict | str, repeats_by_bytes: bool = True) -> str:
    """The JSON text of a result (NaN is not equal to itself, its text is), or the error.

    Where an edit made two copies of an entity differ in their bytes only,
    the decoder keeps both and the reference one: with
    ``repeats_by_bytes`` false, copies are compared by value.
    """
    if isinstance(result, str):
        return result
    lists = {name: items for name, items in result.items() if items}
    if not repeats_by_bytes:
        lists = {name: list(dict.fromkeys(json.dumps(item) for item in items)) for name, items in lists.items()}
    return json.dumps(lists)


names = st.sampled_from(["entity_type", "start", "end", "score", "begin_offset", "length", "type", "entities", "note"])
# Strings full of what could be mistaken for structure or an escape.
tricky_text = st.text(st.sampled_from('[]{}"\\ab\n\x01é😀'), max_size=6)
scalars = (
    st.none()
    | st.booleans()
    | st.integers(-1_000, 1_000)
    | st.integers(-(10**21), 10**21)
    | st.floats(allow_nan=True, allow_infinity=True)
    | tricky_text
)
json_values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(names | tricky_text, inner, max_size=4),
    max_leaves=10,
)
entities = st.dictionaries(names, json_values, max_size=5)
# A few items, each listed one or more times.
entity_lists = st.lists(entities | json_values, min_size=1, max_size=3).flatmap(
    lambda pool: st.lists(st.sampled_from(pool), max_size=8)
)
answer_objects = st.dictionaries(names | tricky_text, entity_lists | entity_lists | json_values, max_size=4)
answers = st.one_of(answer_objects, answer_objects, answer_objects, json_values)
layouts = st.sampled_from(
    [{}, {"indent": 1}, {"separators": (",", ":")}, {"ensure_ascii": False}, {"indent": "\t", "ensure_ascii": False}]
)


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow])
@given(answers, layouts, st.sampled_from(["utf-8", "utf-16", "utf-32-be"]), st.sampled_from([NER, PROSA]))
def test_decoder_reads_any_json_as_the_reference_does(value, layout, encoding, shape):
    body = json.dumps(value, **layout).encode(encoding, "surrogatepass")
    assert comparable(decoded(body, shape)) == comparable(reference(body, shape))


@settings(max_examples=600, suppress_health_check=[HealthCheck.too_slow])
@given(answers, layouts, st.data(), st.sampled_from([NER, PROSA]))
def test_decoder_fails_on_broken_json_as_the_reference_does(value, layout, data, shape):
    text = json.dumps(value, **layout)
    at = data.draw(st.integers(0, len(text)))
    edit = data.draw(st.sampled_from(["cut", "drop", "insert"]))
    if edit == "cut":
        text = text[:at]
    elif edit == "drop":
        text = text[:at] + text[at + 1 :]
    else:
        text = text[:at] + data.draw(st.sampled_from(list('{}[],:"\\ a1-.eEtnu\n\x01\x7fé'))) + text[at:]
    body = text.encode("utf-8", "surrogatepass")
    assert comparable(decoded(body, shape), False) == comparable(reference(body, shape), False)


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        (b'\xef\xbb\xbf{"entities": [{"start": 1}]}', {"entities": [{"start": 1}]}),  # UTF-8 with a BOM
        (b'{"entities": [{"start": 1}], "entities": []}', {"entities": []}),  # the last of a name counts
        (b'{"entities": [{"start": 1}], "entities": [{"start": 1}]}', {"entities": [{"start": 1}]}),
        (b'{"entities": [{"start": 1, "start": 2, "note": [[[]]]}]}', {"entities": [{"start": 2}]}),
        (b'{"entities": [{"start": [[1]], "end": {"a": 1}}]}', {"entities": [{"start": [], "end": {}}]}),
        (b'{"entities": [{"start": 1}, {"start": 1}, {"start":1}, {"start": 1}]}',
         {"entities": [{"start": 1}, {"start": 1}]}),  # exact repeats only: the bytes decide
        (b'{"entities": [{"start": 1, "note": [1]}, {"start": 1, "note": [1]}, {"start": 1, "note": [2]}]}',
         {"entities": [{"start": 1}, {"start": 1}]}),  # the same for entities read member by member
        # Integers longer than any offset: passed over where nothing reads them, read as floats where read.
        (b'{"trace": 123456789012345678901, "entities": [{"start": 1, "note": -' + b"9" * 5_000 + b"}]}",
         {"entities": [{"start": 1}]}),
        (b'{"entities": [{"start": 1, "note": [' + b"9" * 5_000 + b"]}]}", {"entities": [{"start": 1}]}),
        (b'{"entities": [{"start": 123456789012345678901, "end": -' + b"9" * 5_000 + b"}]}",
         {"entities": [{"start": 1.2345678901234568e20, "end": -math.inf}]}),
        # Too large an entity to decode at once: read member by member.
        (b'{"entities": [{"end": 1' + b"0" * 70_000 + b"}]}", {"entities": [{"end": math.inf}]}),
    ],
)
def test_decoder_edge_cases(body, expected):
    assert decoded(body, NER) == expected


def repeated(entity: bytes, count: int, separator: bytes = b",") -> bytes:
    return b'{"entities": [' + separator.join([entity] * count) + b"]}"


@pytest.mark.parametrize("separator", [b",", b", ", b",\n  "])
@pytest.mark.parametrize("count", [1, 2, 3, 1_000, 100_003])
def test_runs_of_repeats_are_passed_over_and_what_follows_is_read(separator, count):
    entity = b'{"entity_type": "PERSON", "start": 0, "end": 4, "score": 0.5}'
    body = repeated(entity, count, separator)[:-2] + separator + b'{"start": 7}, 5]}'
    # The fault after the run is named at its place: the run was counted, not lost.
    assert decoded(body, NER) == f"entity {count + 1} of the NER API answer is a JSON number, not an object"
    assert decoded(repeated(entity, count, separator), NER) == {
        "entities": [{"entity_type": "PERSON", "start": 0, "end": 4, "score": 0.5}]
    }


def best_time(body: bytes, shape: AnswerShape) -> float:
    times = []
    for _ in range(3):
        started = time.perf_counter()
        decoded(body, shape)
        times.append(time.perf_counter() - started)
    return min(times)


@pytest.mark.parametrize(
    ("heavy", "plain", "every"),
    [
        # A row of digits in a string nothing reads, in every entity or in one of a hundred.
        (b'"score": 0.9, "text": "1234567890123456789012"', b'"score": 0.9, "text": "abcdefghijabcdefghijab"', 1),
        (b'"score": 0.9, "text": "1234567890123456789012"', b'"score": 0.9, "text": "abcdefghijabcdefghijab"', 100),
        (b'"score": 0.12345678901234567890123', b'"score": 0.5, "t": "abcdefghijabc"', 1),  # a long fraction
        (b'"score": 0.9, "trace": 12345678901234567890123', b'"score": 0.9, "trace": "abcdefghijabcdefghijk"', 1),
        (b'"score": tru', b'"score": 0.9', 1_500),  # a fault in the middle of a run: what comes before is read once
    ],
)
@pytest.mark.parametrize("shape", [NER, PROSA])
def test_decoding_time_is_that_of_the_answer_whatever_it_holds(heavy, plain, every, shape):
    assert len(heavy) == len(plain)
    entity = b'{"entity_type": "PERSON", "start": %d, "end": %d, %s}'
    items = [entity % (index, index + 1, heavy if index % every == every - 1 else plain) for index in range(3_000)]
    body = b'{"entities": [' + b", ".join(items) + b"]}"
    twin = body.replace(heavy, plain)
    assert len(body) == len(twin)
    assert comparable(decoded(body, shape)) == comparable(reference(body, shape))
    # Generous: what matters is that the cost does not grow with the entities before the odd one.
    assert best_time(body, shape) < 4 * best_time(twin, shape)


def test_distinct_entities_are_bounded_by_the_text():
    text = "Budi"
    limit = entity_limit(len(text))
    distinct = [b'{"start": %d}' % index for index in range(limit)]
    assert len(decoded(b'{"entities": [' + b",".join(distinct) + b"]}", NER, text)["entities"]) == limit
    # One more distinct entity is refused; repeats of those read are not counted.
    body = b'{"entities": [' + b",".join(distinct + distinct + [b'{"start": -1}']) + b"]}"
    assert decoded(body, NER, text) == (
        f"the NER API answer lists more than {limit} distinct entities, "
        "more than the analysed text can hold; the request was ended"
    )
    # Prosa counts across its members.
    halves = b'{"a": [' + b",".join(distinct[:40]) + b'], "b": [' + b",".join(distinct[40:] + [b"{}"]) + b"]}"
    assert "distinct entities" in decoded(halves, PROSA, text)
    # And the lists it keeps, empty ones too.
    members = b"{" + b",".join(b'"%d": []' % index for index in range(limit + 1)) + b"}"
    assert decoded(members, PROSA, text) == (
        f"the Prosa API answer has more than {limit} members, "
        "more than the analysed text can hold; the request was ended"
    )


def test_decoding_stops_at_the_deadline():
    # Each member differs, so nothing is passed over at once: every token is read.
    body = b'{"entities": [], "other": [' + b",".join(b"[%d]" % index for index in range(200_000)) + b"]}"
    deadline = Deadline(0)
    with pytest.raises(TimeoutError):
        decode_answer(body, NER, LONG_TEXT, deadline)
