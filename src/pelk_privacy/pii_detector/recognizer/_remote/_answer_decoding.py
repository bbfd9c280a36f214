"""Decoding a remote service's JSON answer in time and memory bounded by the request.

Decoded at once, an answer of ``max_answer_bytes`` would become a structure
many times its size (an empty object, three bytes on the wire, takes some
sixty in memory), and millions of entities take far longer to turn into
results than any time-out allows. The answer is therefore read token by
token: only the entities of its entity lists are built, and of each only the
members the conversion reads (an array or object there is read as an empty
one: no format puts one there); every other value is checked as JSON and
passed over, whatever its numbers. An integer of more than
``MAX_INTEGER_DIGITS`` digits, which no offset, length or score has, is read
as the float it stands for, as many JSON readers read it: the conversion
then drops its entity as it drops any with unusable offsets or score. A run
of flat entities, as services send them, is decoded by the json module a
bounded piece at a time, in time proportional to the run whatever its
strings and numbers hold. An entity listed again byte for
byte in the same list is read once (a run of such repeats is passed over at
the speed of a byte comparison), and an answer may hold no more distinct entities, nor entity
lists, than `entity_limit` allows for the text. The reading ends at the
request's deadline.

What the reading accepts, and the messages it fails with, are those of the
``json`` module: the answer either reads as `json.loads` reads it (long
integers aside), or fails as `MalformedAnswerError` where `json.loads` fails.
"""

from __future__ import annotations

import hashlib
import json
import math
import re
from dataclasses import dataclass
from typing import Any

from pelk_privacy.pii_detector.recognizer._remote._remote_answer import (
    MAX_ANSWER_DEPTH,
    MAX_INTEGER_DIGITS,
    Deadline,
    MalformedAnswerError,
    entity_limit,
)


@dataclass(frozen=True)
class AnswerShape:
    """Where an answer format keeps its entities, and what is read of each.

    The answer is an object; its entity lists are the values of the member
    ``lists_member``, or of every member when that is None. The names are
    format strings for messages, with the fields ``what`` (the answer's
    name), ``member`` (the position of the member) and ``entity`` (the
    position of the entity in its list).
    """

    what: str
    lists_member: str | None
    read_members: frozenset[str]
    list_name: str
    entity_name: str


_WHITESPACE = re.compile(rb"[ \t\n\r]*+")
_STRING_PART = rb'"(?:[^"\\\x00-\x1f]++|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*+'
_STRING = re.compile(_STRING_PART + b'"')
_STRING_START = re.compile(_STRING_PART)
# Bytes the json module may read past where a string stops matching, to name the fault:
# a surrogate pair's two escapes.
_LONGEST_ESCAPE = 12
_NUMBER = re.compile(rb"-?(?:0|[1-9][0-9]*+)(\.[0-9]++)?+([eE][-+]?[0-9]++)?+")
_LITERALS = ((b"true", True), (b"false", False), (b"null", None), (b"NaN", math.nan), (b"Infinity", math.inf))
# An object with no array or object inside: an entity as services send them.
_FLAT_OBJECT = re.compile(rb'\{(?:[^"{}\[\]]++|"(?:[^"\\]++|\\.)*+")*+\}', re.DOTALL)
# Flat entities up to this size are decoded whole by the json module, a
# fast path; larger ones are read member by member, which builds only what
# is read of them.
_FLAT_ENTITY_BYTES = 64 * 1024
# A run of flat entities, as most answers are, is decoded by one call of the
# json module, within ``_FLAT_ENTITY_BYTES`` (which bounds the memory the
# call takes, and keeps every entity of a run one that is known by its bytes).
_FLAT_ITEM = re.compile(rb"(" + _FLAT_OBJECT.pattern + rb")[ \t\n\r]*+,[ \t\n\r]*+", re.DOTALL)
# Every digit made "0", every other byte " ": a run that holds a longer row
# of "0" than an integer may have digits may hold a long integer, which the
# json module would read in time quadratic in its length (and refuse past
# some thousands of digits). Such a run is decoded with `_integer` instead,
# which is slower for every integer, and so kept to those runs.
_DIGITS_AS_ZEROS = bytes(0x30 if byte in b"0123456789" else 0x20 for byte in range(256))
_TOO_MANY_DIGITS = b"0" * (MAX_INTEGER_DIGITS + 1)
# Most bytes of repeated entities compared at once.
_REPEAT_BLOCK_BYTES = 64 * 1024
# Starts the key of an entity known by its digest; no entity's bytes start so.
_BIG_ENTITY = b"#"
_JSON_TYPES = {ord("{"): "object", ord("["): "array", ord('"'): "string", ord("t"): "boolean", ord("f"): "boolean"}


def _integer(digits: str) -> int | float:
    """Read an integer; one of more than ``MAX_INTEGER_DIGITS`` digits as a float, in time proportional to it."""
    return int(digits) if len(digits.lstrip("-")) <= MAX_INTEGER_DIGITS else float(digits)


_JSON = json.JSONDecoder()
_LONG_INTEGERS = json.JSONDecoder(parse_int=_integer)


def decode_answer(body: bytes, shape: AnswerShape, text: str, deadline: Deadline) -> dict[str, Any]:
    """Decode an answer's entity lists, bounded in depth, entities and time.

    The encoding is detected as for any JSON text (UTF-8, 16 or 32); bytes
    that are not valid in it are replaced, as the HTTP libraries do.

    Args:
        body: The answer's body.
        shape: Where the format keeps its entities.
        text: The analysed text, which bounds how many entities are read.
        deadline: The request's deadline.

    Returns:
        The answer object with its entity-list members only, as decoded: a
        list of entities (each with the members of ``shape.read_members`` it
        has, an exact repeat of an earlier entity of the list left out), or
        an empty string or object. Members are in the order `json.loads`
        gives them; an integer of more than ``MAX_INTEGER_DIGITS`` digits is
        a float.

    Raises:
        MalformedAnswerError: When the body is not JSON, nests deeper than
            ``MAX_ANSWER_DEPTH``, holds more distinct entities or
            entity lists than `entity_limit` allows, or is of another
            structure than ``shape`` (not an object, an entity list that is
            no list, an entity that is no object). The error names the
            place, never the content.
        TimeoutError: When the deadline passes while the answer is read.
    """
    encoding = json.detect_encoding(body)
    if encoding == "utf-8-sig":
        data, start = body, 3
    elif encoding == "utf-8":
        data, start = body, 0
    else:
        data, start = body.decode(encoding, "replace").encode("utf-8"), 0
    return _Reader(data, start, shape, entity_limit(len(text)), deadline).answer()


class _Reader:
    """One pass over an answer's UTF-8 bytes; ``_pos`` is where reading stands."""

    def __init__(self, data: bytes, start: int, shape: AnswerShape, limit: int, deadline: Deadline) -> None:
        self._data = data
        self._start = start
        self._pos = start
        self._shape = shape
        self._limit = limit
        self._deadline = deadline
        self._held = 0  # entities in the answer's lists
        self._scan = _LONG_INTEGERS.scan_once
        # No run is tried before here: one that did not read as JSON is read
        # entity by entity up to its end, where its fault is met.
        self._runs_from = start

    # --- the answer and its entity lists ---------------------------------------------

    def answer(self) -> dict[str, Any]:
        """Read the whole answer; see `decode_answer`."""
        pos = self._skip_whitespace(self._pos)
        answer: dict[str, Any] = {}
        problems: dict[str, str] = {}
        problem = None
        if self._data[pos : pos + 1] == b"{":
            self._members(pos, 1, lambda name, index: self._entity_list_member(name, index, answer, problems))
        else:
            problem = f"{self._shape.what} is a JSON {self._json_type(pos)}, not an object"
            self._pos = pos
            self._skip(0)
        pos = self._skip_whitespace(self._pos)
        if pos != len(self._data):
            raise self._invalid("Extra data", pos)
        # Raised once the whole answer was checked: a JSON fault comes first, as in json.loads.
        problem = problem or next((problems[name] for name in answer if name in problems), None)
        if problem is not None:
            raise MalformedAnswerError(problem)
        return answer

    def _entity_list_member(
        self, name: str, member: int, answer: dict[str, Any], problems: dict[str, str]
    ) -> None:
        """Read the member ``name``, the ``member``-th of the answer, if it holds an entity list.

        Each such member is kept, even when empty, and counts against the
        same limit as entities: millions of empty lists would take as much
        memory as millions of entities.
        """
        shape = self._shape
        if shape.lists_member is not None and name != shape.lists_member:
            self._skip(1)
            return
        problems.pop(name, None)
        earlier = answer.get(name)
        if isinstance(earlier, list):
            self._held -= len(earlier)
        pos = self._skip_whitespace(self._pos)
        opener = self._data[pos : pos + 1]
        if opener == b"[":
            value, problem = self._entity_list(pos, member)
        else:
            kind = self._json_type(pos)
            inside = self._skip_whitespace(pos + 1)
            empty = self._data[pos : pos + 2] == b'""' or (opener == b"{" and self._data[inside : inside + 1] == b"}")
            self._pos = pos
            self._skip(1)
            value = {} if opener == b"{" else ""
            where = shape.list_name.format(what=shape.what, member=member)
            problem = None if empty else f"{where} is a JSON {kind}, not a list of entities"
        if problem is not None:
            problems[name] = problem
        answer[name] = value
        if len(answer) > self._limit:
            raise MalformedAnswerError(
                f"{shape.what} has more than {self._limit} members, "
                "more than the analysed text can hold; the request was ended"
            )

    def _entity_list(self, pos: int, member: int) -> tuple[list[dict[str, Any]], str | None]:
        """Read the entity list at ``pos`` (its "["); return its new entities and its first structure fault."""
        data = self._data
        self._enter(2)
        entities: list[dict[str, Any]] = []
        problem = None
        pos = self._skip_whitespace(pos + 1)
        if data[pos : pos + 1] == b"]":
            self._pos = pos + 1
            return entities, problem
        # Exact repeats are looked for within a list: a member named again replaces an earlier list.
        seen: set[bytes] = set()
        index, previous, previous_end = 0, b"", -1
        after_run = False
        while True:
            self._deadline.step()
            # A run is followed by one entity read on its own, which passes over repeats of the run's last one.
            run = None if problem is not None or after_run else self._flat_run(pos, seen, entities)
            after_run = run is not None
            if run is not None:
                count, previous, end = run
                previous_end = end
                index += count - 1
            elif problem is None and data[pos : pos + 1] == b"{":
                key, end = self._entity(pos, seen, entities)
                if key == previous:
                    # The same entity again and again (with the same bytes between) is passed over at once.
                    unit = data[previous_end:end]
                    repeats, end = self._repeats(unit, end)
                    index += repeats
                previous, previous_end = key, end
            else:
                if problem is None:
                    name = self._shape.entity_name.format(what=self._shape.what, member=member, entity=index)
                    problem = f"{name} is a JSON {self._json_type(pos)}, not an object"
                self._pos = pos
                self._skip(2)
                end = self._pos
            index += 1
            pos = self._skip_whitespace(end)
            separator = data[pos : pos + 1]
            if separator == b"]":
                self._pos = pos + 1
                return entities, problem
            if separator != b",":
                raise self._invalid("Expecting ',' delimiter", pos)
            pos = self._skip_whitespace(pos + 1)

    def _flat_run(
        self, pos: int, seen: set[bytes], entities: list[dict[str, Any]]
    ) -> tuple[int, bytes, int] | None:
        """Read the run of flat entities at ``pos`` at once, if there is one that reads as JSON.

        Returns:
            How many entities the run holds, the bytes of its last and its
            end; None when there is no such run, and nothing was read.
        """
        data, window = self._data, pos + _FLAT_ENTITY_BYTES
        if pos < self._runs_from or _FLAT_ITEM.match(data, pos, window) is None:
            return None  # the entity here is read on its own, and no run is looked for further on
        raws: list[bytes] = []
        end = after = pos
        for item in _FLAT_ITEM.finditer(data, pos, window):
            if item.start() != after:
                break
            raws.append(item.group(1))
            end, after = item.end(1), item.end()
        run = data[pos:end]
        decoder = _LONG_INTEGERS if _TOO_MANY_DIGITS in run.translate(_DIGITS_AS_ZEROS) else _JSON
        try:
            values = decoder.decode("[" + run.decode("utf-8", "replace") + "]")
        except json.JSONDecodeError:
            self._runs_from = end  # read entity by entity, which names the fault as json.loads does
            return None
        self._deadline.step()
        self._add({raw: entity for raw, entity in zip(raws, values) if raw not in seen}, seen, entities)
        return len(raws), raws[-1], end

    def _entity(self, pos: int, seen: set[bytes], entities: list[dict[str, Any]]) -> tuple[bytes, int]:
        """Read the entity object at ``pos`` unless read before; return its key and its end.

        The key tells the entity's bytes apart: the bytes themselves, or the
        digest of an entity read member by member (which may be large, and
        is not copied).
        """
        flat = _FLAT_OBJECT.match(self._data, pos)
        if flat is not None and flat.end() - pos <= _FLAT_ENTITY_BYTES:
            raw = self._data[pos : flat.end()]
            if raw in seen:
                return raw, flat.end()
            entity = self._flat_entity(raw)
            if entity is not None:
                self._add({raw: entity}, seen, entities)
                return raw, flat.end()
        self._pos = pos
        entity = self._object_members()
        key = _BIG_ENTITY + hashlib.sha256(memoryview(self._data)[pos : self._pos]).digest()
        if key not in seen:
            self._add({key: entity}, seen, entities)
        return key, self._pos

    def _flat_entity(self, raw: bytes) -> dict[str, Any] | None:
        try:
            entity, end = self._scan(raw.decode("utf-8", "replace"), 0)
        except (json.JSONDecodeError, StopIteration):
            return None  # read again member by member, which names the fault as json.loads does
        return entity

    def _object_members(self) -> dict[str, Any]:
        entity: dict[str, Any] = {}
        read = self._shape.read_members

        def member(name: str, index: int) -> None:
            if name not in read:
                self._skip(3)
                return
            pos = self._skip_whitespace(self._pos)
            opener = self._data[pos : pos + 1]
            self._pos = pos
            if opener in (b"[", b"{"):
                self._skip(3)
                entity[name] = [] if opener == b"[" else {}
            else:
                entity[name] = self._scalar()

        self._members(self._pos, 3, member)
        return entity

    def _add(self, new: dict[bytes, dict[str, Any]], seen: set[bytes], entities: list[dict[str, Any]]) -> None:
        """Keep entities not seen before in the list, by their keys, with the members read of each."""
        seen.update(new)
        self._held += len(new)
        if self._held > self._limit:
            raise MalformedAnswerError(
                f"{self._shape.what} lists more than {self._limit} distinct entities, "
                "more than the analysed text can hold; the request was ended"
            )
        read = self._shape.read_members
        entities.extend(
            entity if entity.keys() <= read else {name: value for name, value in entity.items() if name in read}
            for entity in new.values()
        )

    def _repeats(self, unit: bytes, pos: int) -> tuple[int, int]:
        """Count the copies of ``unit`` that follow ``pos`` back to back; return the count and their end."""
        count, block, per_block = 0, unit, 1
        while True:
            if self._data.startswith(block, pos):
                pos += len(block)
                count += per_block
                self._deadline.step()
                if len(block) < _REPEAT_BLOCK_BYTES:
                    block, per_block = block + block, per_block * 2
            elif per_block > 1:
                per_block //= 2
                block = block[: per_block * len(unit)]
            else:
                return count, pos

    # --- any JSON value ---------------------------------------------------------

    def _members(self, pos: int, depth: int, member: Any) -> None:
        """Walk the object at ``pos`` (its "{"), at nesting level ``depth``.

        ``member`` is called with each member's name and position, with
        ``_pos`` before its value, and must leave ``_pos`` after the value.
        """
        data = self._data
        self._enter(depth)
        pos = self._skip_whitespace(pos + 1)
        if data[pos : pos + 1] == b"}":
            self._pos = pos + 1
            return
        index = 0
        while True:
            self._deadline.step()
            name, pos = self._name(pos)
            self._pos = pos
            member(name, index)
            index += 1
            pos = self._skip_whitespace(self._pos)
            separator = data[pos : pos + 1]
            if separator == b"}":
                self._pos = pos + 1
                return
            if separator != b",":
                raise self._invalid("Expecting ',' delimiter", pos)
            pos = self._skip_whitespace(pos + 1)

    def _name(self, pos: int, build: bool = True) -> tuple[str | None, int]:
        """Read a member name and its ":" at ``pos``; return the name (when ``build``) and where its value starts."""
        if self._data[pos : pos + 1] != b'"':
            raise self._invalid("Expecting property name enclosed in double quotes", pos)
        self._pos = pos
        name = self._scalar(build)
        pos = self._skip_whitespace(self._pos)
        if self._data[pos : pos + 1] != b":":
            raise self._invalid("Expecting ':' delimiter", pos)
        return name, pos + 1

    def _skip(self, depth: int) -> None:
        """Check and pass over the value at ``_pos``, inside ``depth`` arrays and objects."""
        data = self._data
        closers = bytearray()
        while True:
            self._deadline.step()
            pos = self._skip_whitespace(self._pos)
            opener = data[pos : pos + 1]
            if opener == b"[" or opener == b"{":
                self._enter(depth + len(closers) + 1)
                closer = b"]" if opener == b"[" else b"}"
                pos = self._skip_whitespace(pos + 1)
                if data[pos : pos + 1] == closer:
                    self._pos = pos + 1
                else:
                    closers += closer
                    self._pos = self._name(pos, build=False)[1] if closer == b"}" else pos
                    continue
            else:
                self._pos = pos
                self._scalar(build=False)
            while closers:
                pos = self._skip_whitespace(self._pos)
                separator = data[pos : pos + 1]
                if separator == b",":
                    pos = self._skip_whitespace(pos + 1)
                    self._pos = self._name(pos, build=False)[1] if closers[-1] == ord("}") else pos
                    break
                if separator and separator[0] == closers[-1]:
                    closers.pop()
                    self._pos = pos + 1
                    continue
                raise self._invalid("Expecting ',' delimiter", pos)
            else:
                return

    def _scalar(self, build: bool = True) -> Any:
        """Read the string, number or literal at ``_pos``; None when not ``build``."""
        data, pos = self._data, self._pos
        first = data[pos : pos + 1]
        if first == b'"':
            match = _STRING.match(data, pos)
            if match is None:
                raise self._string_fault(pos)
            end = self._pos = match.end()
            if not build:
                return None
            if data.find(b"\\", pos, end) < 0:
                return str(memoryview(data)[pos + 1 : end - 1], "utf-8", "replace")  # no copy of the bytes first
            return self._scan(data[pos:end].decode("utf-8", "replace"), 0)[0]
        if data.startswith(b"-Infinity", pos):
            self._pos = pos + 9
            return -math.inf
        for literal, value in _LITERALS:
            if data.startswith(literal, pos):
                self._pos = pos + len(literal)
                return value
        match = _NUMBER.match(data, pos)
        if match is None:
            raise self._invalid("Expecting value", pos)
        self._pos = match.end()
        if not build:
            return None
        if match.group(1) is None and match.group(2) is None:
            return _integer(match.group().decode("ascii"))
        return float(match.group())

    def _string_fault(self, pos: int) -> MalformedAnswerError:
        # Named by the json module itself, which reads the string from its quote to the fault.
        end = _STRING_START.match(self._data, pos).end()
        piece = self._data[pos : end + _LONGEST_ESCAPE].decode("utf-8", "replace")
        try:
            self._scan(piece, 0)
        except json.JSONDecodeError as error:
            return self._invalid(error.msg, pos, error.pos)
        raise AssertionError("a string that does not match is one json does not read")

    # --- helpers ------------------------------------------------------------------

    def _skip_whitespace(self, pos: int) -> int:
        return _WHITESPACE.match(self._data, pos).end()

    def _enter(self, depth: int) -> None:
        if depth > MAX_ANSWER_DEPTH:
            raise MalformedAnswerError(f"{self._shape.what} nests deeper than {MAX_ANSWER_DEPTH} levels")

    def _json_type(self, pos: int) -> str:
        first = self._data[pos : pos + 1]
        if first == b"n" and self._data.startswith(b"null", pos):
            return "null"
        return _JSON_TYPES.get(first[0], "number") if first else "number"

    def _invalid(self, message: str, pos: int, characters: int = 0) -> MalformedAnswerError:
        """The error for JSON that is not valid at byte ``pos`` (and ``characters`` after it on its line).

        The place is given as json.loads gives it.
        """
        data = self._data
        line = data.count(b"\n", self._start, pos) + 1
        line_start = max(data.rfind(b"\n", self._start, pos) + 1, self._start)
        column = len(data[line_start:pos].decode("utf-8", "replace")) + characters + 1
        return MalformedAnswerError(f"{self._shape.what} is not valid JSON ({message}: line {line} column {column})")

