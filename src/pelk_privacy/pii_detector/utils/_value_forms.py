"""How anonymized values are compared and written, for the record and the value decision alike.

Letter-case folding (two values are one to the replacers when their folds
are equal), the shapes of placeholders and of numbered values, and
bracketed literals: values that cannot be ordinary text.
"""

import functools
import re
from itertools import compress
from re._casefix import _EXTRA_CASES

import _sre

from pelk_privacy._native import segments_among


@functools.cache
def case_classes() -> dict[int, int]:
    """The canonical member of each class of lower-case letters that re.IGNORECASE takes as one.

    Returns:
        dict[int, int]: Code point to canonical code point, only where they differ.
    """
    # re.IGNORECASE treats a few distinct lower-case letters as equal (i and
    # dotless i, s and long s, ...); the replacers fold each to one member.
    classes = {}
    for lower, others in _EXTRA_CASES.items():
        canonical = min((lower, *others))
        if canonical != lower:
            classes[lower] = canonical
    return classes


@functools.cache
def _fold_character(character: str) -> str:
    code = ord(character)
    if not _sre.unicode_iscased(code):
        return character
    lower = _sre.unicode_tolower(code)
    return chr(case_classes().get(lower, lower))


def fold(value: str) -> str:
    """The form in which the replacers compare `value`: simple lower case per code point, then the case classes."""
    if value.isascii():
        return value.lower()
    return "".join(map(_fold_character, value))


def fold_all(values: list[str]) -> list[str]:
    """`fold` of every value, in one pass over them all where they are ASCII.

    Args:
        values (list[str]): The values.

    Returns:
        list[str]: Their folds, in their order.
    """
    joined = "\0".join(values)
    if joined.isascii():
        lowered = joined.lower()
        # Values that are their own folds (masks, hex digests) are given back
        # as they are: no new string each.
        if lowered == joined:
            return list(values)
        folds = lowered.split("\0")
        # A separator inside a value splits it: then one by one.
        if len(folds) == len(values):
            return folds
    return [fold(value) for value in values]


def joined_folds(values: list[str]) -> str | None:
    """The folds of `values` joined by NUL, or None where a value holds a NUL itself (or there are none).

    Args:
        values (list[str]): The values.

    Returns:
        str | None: One string for a native scan or a search of it, with no string made per value.
    """
    joined = "\0".join(values)
    if not values or joined.count("\0") != len(values) - 1:
        return None
    return joined.lower() if joined.isascii() else "\0".join(map(fold, values))


class FoldedTerms:
    """The folds of a list of terms that grows at its end, asked which of them are among a set of pieces.

    The terms given at the start are folded into one NUL-joined string and
    scanned natively: a record loaded for one request makes no string per
    original it holds. Terms appended later are kept folded in a list.
    """

    __slots__ = ("_joined", "_count", "_later")

    def __init__(self, terms: list[str]) -> None:
        joined = joined_folds(terms)
        if joined is not None:
            self._joined, self._count, self._later = joined, len(terms), []
        else:
            self._joined, self._count, self._later = "", 0, fold_all(terms)

    def append(self, term: str) -> None:
        self._later.append(fold(term))

    def __len__(self) -> int:
        return self._count + len(self._later)

    def among(self, pieces: set[str], start: int = 0) -> list[int]:
        """The positions, from `start` on, of the terms whose folds are in `pieces`, ascending."""
        found = segments_among(self._joined, self._count, pieces, start) if start < self._count else []
        first = max(start, self._count)
        found += compress(range(first, len(self)), map(pieces.__contains__, self._later[first - self._count :]))
        return found


def is_placeholder(value: str) -> bool:
    """Whether `value` has the shape of the engine's placeholders: in angle brackets."""
    return value.startswith("<") and value.endswith(">")


def is_word(character: str) -> bool:
    """Whether `character` is a word character as the replacers tell them (`\\w`)."""
    return character.isalnum() or character == "_"


# A run of word characters, as the replacers tell them (str.isalnum() or "_").
WORD_RUN = re.compile(r"\w+")


def bracketed(value: str) -> bool:
    """Whether `value` has non-word characters at both edges around a word character ("<PERSON_1>", "[NAMA]").

    Such a value cannot be ordinary text and is restored even where it
    touches a word. Judged on the fold, as the de-anonymizing replacer judges it.
    """
    folded = fold(value)
    return bool(folded) and not is_word(folded[0]) and not is_word(folded[-1]) and any(map(is_word, folded))


# A numbered value: whatever precedes "_" and the number, and the non-word
# characters after it (the closing edge of a bracketed value).
NUMBERED = re.compile(r"(.*)_([0-9]+)(\W*)", re.DOTALL)
# A number as numbering writes it, after its "_".
NUMBER = re.compile(r"_([1-9][0-9]{0,17})(?![0-9])")
# Placeholder-shaped and bracketed literals ("<PERSON_1>", "[NAMA]"): a value
# of that shape is restored wherever it stands, so a text that holds one keeps
# it for good. Parentheses are left out: prose is full of them.
BRACKETED_LITERAL = re.compile(r"(?=(<[^<>\n]{1,64}>|\[[^\[\]\n]{1,64}\]|\{[^{}\n]{1,64}\}))")

# A number longer than this is never the highest one given out: it is no
# count the record made, and int() refuses numbers of some thousand digits.
_MAX_COUNT_DIGITS = 100


def format_duplicated_operator(operator_name: str, count: int) -> str:
    """Format the operator name with the count.

    Args:
        operator_name (str): The anonymized value to number, normally a
            placeholder such as "<PERSON>".
        count (int): The number to give it.

    Returns:
        str: "<NAME_count>" for a bracketed placeholder, otherwise the name
        without angle brackets and without a final "_" and digits.
    """
    clean_operator_name = re.sub(r"[<>]", "", operator_name)
    clean_operator_name = re.sub(r"_\d+$", "", clean_operator_name)
    if is_placeholder(operator_name):
        return f"<{clean_operator_name}_{count}>"
    return clean_operator_name


def count_of(folded: str) -> tuple[str, int] | None:
    """The numbered base of a folded value and its number, if it has one."""
    numbered_match = NUMBERED.fullmatch(folded)
    if numbered_match is None or len(numbered_match[2]) > _MAX_COUNT_DIGITS:
        return None
    return numbered_match[1] + numbered_match[3], int(numbered_match[2])


def formatted(name: str, count: int) -> str:
    """`format_duplicated_operator`, but a value made only of angle brackets keeps them.

    Stripped, it would become the empty key, which holds one original and
    restores none.
    """
    return format_duplicated_operator(name, count) or name


def numbered(name: str, count: int) -> str:
    """`name` with the number `count`, where numbering puts it.

    Placeholders are numbered inside their brackets, and so are other
    bracketed values ("[NAMA_2]"): outside, the number would leave the
    bracketed value whole for the replacer where it is glued to a word.
    Other values get a suffix.
    """
    if is_placeholder(name):
        return format_duplicated_operator(name, count)
    if bracketed(name):
        folded = fold(name)
        edge = len(folded)
        while not is_word(folded[edge - 1]):
            edge -= 1
        return f"{name[:edge]}_{count}{name[edge:]}"
    return f"{name}_{count}"


@functools.lru_cache(maxsize=1024)
def numbered_base(name: str) -> str:
    """What the numbered forms of `name` share, folded: "<person>" for "<PERSON_3>"."""
    numbered_match = NUMBERED.fullmatch(fold(numbered(name, 1)))
    return numbered_match[1] + numbered_match[3]


def unnumbered(value: str) -> str:
    """The name that `numbered` made `value` from, or `value` itself."""
    numbered_match = NUMBERED.fullmatch(value)
    if numbered_match is None or len(numbered_match[2]) > _MAX_COUNT_DIGITS or numbered_match[2].startswith("0"):
        return value
    name = numbered_match[1] + numbered_match[3]
    return name if name and numbered(name, int(numbered_match[2])) == value else value
