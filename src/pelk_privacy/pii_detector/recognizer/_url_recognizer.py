"""The analyzer library's web-address recognizer, matched in time linear in the text.

The library's four URL patterns share one body, ``[a-z0-9.\\-]+[.]`` followed by
an ordered alternation of several hundred top-level names. A greedy body runs
to the end of its run of host characters and gives back one character at a
time, trying the whole alternation at every dot; and the search tries that
again from every position of the run. A few kilobytes of digits and dots thus
keep one pattern busy until the library's regex time-out, after which it skips
the rest of the pattern without a word.

The spans are the library's own (same patterns, same order, same scores and
context), found from what every match needs:

- A dot "opens" a name when some top-level name follows it. The body is made
  of host characters, so the dot a match ends its host on is the last opening
  dot of the run of host characters the body starts in (the greedy body stops
  there first), and it must stand after the body's first character.
- A search fails at every later position of a run where it failed at the
  run's first one, so an unquoted match starts where a run starts, or where a
  "www" prefix holds a decimal that is no host character (Arabic-Indic digits),
  which starts the body in the next run.
- The schemes and quotes end on characters that are no host characters, so
  the body after them also starts a run.
- After the dot, the name and the path are the library's own expression,
  matched once: its alternation picks the name the library picks. A quoted
  match needs the closing quote right after the name or its path, so only the
  run's last dot can close it, and that dot opens a name.

Every character test is made by the regex module with the caller's flags, so
its Unicode tables and case rules are the ones the library's patterns use.
"""

from __future__ import annotations

import functools
from bisect import bisect_left
from collections.abc import Iterator
from dataclasses import dataclass

import regex
from presidio_analyzer.predefined_recognizers import UrlRecognizer

from pelk_privacy.pii_detector.recognizer._linear_matcher import PLAIN_FLAGS, LinearMatcher

_BODY_START = r"((www\d{0,3}[.])?[a-z0-9.\-]+[.]"
_PATH = r"(?:/[^\s()<>\"']*)?"
_BODY_END = _PATH + ")"
_NAME = regex.compile(r"\(\?:([a-z]+)\)")


def _prefix_test(words: set[str]) -> str:
    """Build a regex that matches where one of ``words`` starts, as a trie.

    An alternation of several hundred words is tried word by word at every
    dot; the trie tries a letter or two.

    Args:
        words: Non-empty lower-case words.

    Returns:
        The regex, without groups that capture.
    """
    if "" in words:
        return ""
    by_first: dict[str, set[str]] = {}
    for word in words:
        by_first.setdefault(word[0], set()).add(word[1:])
    branches = [first + _prefix_test(rests) for first, rests in sorted(by_first.items())]
    return branches[0] if len(branches) == 1 else "(?:" + "|".join(branches) + ")"


@dataclass(frozen=True)
class _UrlGrammar:
    """The library's URL patterns taken apart: their top-level names and their shapes."""

    names_alternation: str
    names: frozenset[str]
    pattern_regexes: tuple[str, str, str, str]

    @classmethod
    def of_patterns(cls, base: str, pattern_regexes: tuple[str, ...]) -> _UrlGrammar | None:
        """Take the library's URL patterns apart.

        Args:
            base: The library's URL expression that its patterns are made from.
            pattern_regexes: The expressions of its patterns, in order.

        Returns:
            The grammar, or None when the patterns have another shape than
            the one the linear matcher is built for.
        """
        if not (base.startswith(_BODY_START) and base.endswith(_BODY_END)):
            return None
        alternation = base[len(_BODY_START) : -len(_BODY_END)]
        names = _NAME.findall(alternation)
        if not names or alternation != "(?:" + "|".join(f"(?:{name})" for name in names) + ")":
            return None
        regexes = (
            "(?i)(?:https?://)" + base,
            "(?i)" + base,
            r'(?i)["\'](https?://' + base + r')["\']',
            r'(?i)["\'](' + base + r')["\']',
        )
        if pattern_regexes != regexes:
            return None
        return cls(alternation, frozenset(names), regexes)


@dataclass(frozen=True)
class _Expressions:
    """The expressions of one set of flags; each is matched without backtracking over runs."""

    opening_dot: regex.Pattern
    run_forward: regex.Pattern
    run_backward: regex.Pattern
    odd_www: regex.Pattern
    scheme: regex.Pattern
    name_and_path: regex.Pattern
    quoted_name_and_path: regex.Pattern


@functools.cache
def _expressions(grammar: _UrlGrammar, flags: int) -> _Expressions:
    """Compile the expressions for ``grammar`` under ``flags``, once per process.

    Args:
        grammar: The library's URL patterns taken apart.
        flags: The flags the library compiles its patterns with.

    Returns:
        The compiled expressions.
    """
    names = _prefix_test(set(grammar.names))
    host = r"[a-z0-9.\-]"
    return _Expressions(
        # Every name has at least two letters: the cheap test fails most dots.
        opening_dot=regex.compile(r"(?i)[.](?=[a-z][a-z])(?=" + names + ")", flags),
        run_forward=regex.compile("(?i)" + host + "+", flags),
        run_backward=regex.compile("(?i)" + host + "+", flags | regex.REVERSE),
        # "www", up to three decimals of which one is no ASCII digit, and a dot.
        odd_www=regex.compile(r"(?i)www(?=\d{0,3}[.])(?=[0-9]{0,2}[^0-9.])", flags),
        scheme=regex.compile(r"(?i)https?://", flags),
        name_and_path=regex.compile("(?i)" + grammar.names_alternation + _PATH, flags),
        quoted_name_and_path=regex.compile("(?i)" + grammar.names_alternation + _PATH + r"[\"']", flags),
    )


class _Spans:
    """Spans of the four library patterns in one text, each in ``finditer`` order."""

    def __init__(self, text: str, expressions: _Expressions) -> None:
        self._text = text
        self._expressions = expressions
        self._opening_dots = [match.start() for match in expressions.opening_dot.finditer(text)]

    def _last_opening_dot(self, position: int) -> int | None:
        """Return the last opening dot of the run of host characters holding ``position``.

        Args:
            position: A position in the text.

        Returns:
            The dot's position, or None when the run has none after ``position``.
        """
        index = bisect_left(self._opening_dots, position + 1)
        if index == len(self._opening_dots):
            return None
        run = self._expressions.run_forward.match(self._text, position)
        if run is None or self._opening_dots[index] >= run.end():
            return None
        return self._opening_dots[bisect_left(self._opening_dots, run.end()) - 1]

    def _body_starts(self) -> Iterator[tuple[int, int]]:
        """Yield where a body may start and the dot its host ends on, in text order.

        Yields:
            Pairs (start of the match's body or its "www" prefix, last opening
            dot of the body's run).
        """
        starts: dict[int, int] = {}
        index = 0
        text, expressions = self._text, self._expressions
        while index < len(self._opening_dots):
            dot = self._opening_dots[index]
            run_start = expressions.run_backward.match(text, 0, dot + 1).start()
            run_end = expressions.run_forward.match(text, dot).end()
            index = bisect_left(self._opening_dots, run_end, lo=index)
            last = self._opening_dots[index - 1]
            if last > run_start:
                starts[run_start] = last
        for www in expressions.odd_www.finditer(text):
            body = text.index(".", www.end()) + 1
            last = self._last_opening_dot(body)
            if last is not None:
                starts.setdefault(www.start(), last)
        return iter(sorted(starts.items()))

    def _scheme_before(self, position: int) -> int | None:
        for length in (7, 8):
            if position >= length and self._expressions.scheme.fullmatch(self._text, position - length, position):
                return position - length
        return None

    def _quoted_end(self, start: int, dot: int) -> int | None:
        if start == 0 or self._text[start - 1] not in "\"'":
            return None
        closed = self._expressions.quoted_name_and_path.match(self._text, dot + 1)
        return closed.end() if closed else None

    def by_pattern(self) -> tuple[list[tuple[int, int]], ...]:
        """Find the spans of the library's four URL patterns.

        Returns:
            The spans of the scheme, bare, quoted-scheme and quoted-bare
            patterns, each list as that pattern's ``finditer`` gives them.
        """
        found: tuple[list[tuple[int, int]], ...] = ([], [], [], [])
        for body, dot in self._body_starts():
            scheme = self._scheme_before(body)
            starts = (scheme, body, None if scheme is None else scheme - 1, body - 1)
            # A search goes on where its last match ended. A start inside the
            # last match is passed over before its path is read: addresses
            # whose paths run into the next one would otherwise have the rest
            # of the run read again from every one of them.
            wanted = [start is not None and (not spans or start >= spans[-1][1]) for spans, start in zip(found, starts)]
            if wanted[0] or wanted[1]:
                end = self._expressions.name_and_path.match(self._text, dot + 1).end()
                for pattern in (0, 1):
                    if wanted[pattern]:
                        found[pattern].append((starts[pattern], end))
            for pattern, opened in ((2, scheme), (3, body)):
                if wanted[pattern] and (quoted := self._quoted_end(opened, dot)) is not None:
                    found[pattern].append((opened - 1, quoted))
        return found


class LinearUrlRecognizer(LinearMatcher, UrlRecognizer):
    """The library's web-address recognizer, found in time linear in the text.

    Same patterns, scores, context and name ("UrlRecognizer") as the library's,
    and the same results where the library's search finishes. Safe to share
    across threads and forks: it holds no state between analyses but compiled
    expressions.
    """

    # Unicode word boundaries change nothing in patterns that test none.
    linear_flags = PLAIN_FLAGS | regex.WORD

    def __init__(self, grammar: _UrlGrammar, supported_language: str = "en") -> None:
        """Build the recognizer.

        Args:
            grammar: The installed library's URL patterns taken apart, from
                ``linear_url_grammar``.
            supported_language: Language code of the texts the recognizer serves.
        """
        super().__init__(supported_language=supported_language, name=UrlRecognizer.__name__)
        self._grammar = grammar
        _expressions(grammar, self.global_regex_flags)  # off the first analysis

    def _spans_by_pattern(self, text: str, flags: int) -> tuple[list[tuple[int, int]], ...]:
        return _Spans(text, _expressions(self._grammar, flags)).by_pattern()


def linear_url_grammar() -> _UrlGrammar | None:
    """Return the installed library's URL patterns taken apart, or None if they have another shape.

    Returns:
        The grammar ``LinearUrlRecognizer`` is built from, or None.
    """
    return _grammar_of(UrlRecognizer.BASE_URL_REGEX, tuple(pattern.regex for pattern in UrlRecognizer.PATTERNS))


@functools.lru_cache(maxsize=4)
def _grammar_of(base: str, pattern_regexes: tuple[str, ...]) -> _UrlGrammar | None:
    # One grammar object per shape of the library's patterns: the compiled
    # expressions are cached by it, and a new one per analyzer would be
    # compared by value, several kilobytes, at every analysis.
    return _UrlGrammar.of_patterns(base, pattern_regexes)
