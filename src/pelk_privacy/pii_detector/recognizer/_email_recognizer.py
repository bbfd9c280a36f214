"""The analyzer library's e-mail recognizer, matched in time linear in the text.

The library's one e-mail pattern is ``\\b`` and a local part (one local
character, or a local character, any run of local characters and dots, and a
local character), an at sign, a domain (word runs joined by "-" or ".", with
at least one "."), and ``\\b``. Its search tries every start in a run of local
characters and dots, and from each one runs to the end of the run before it
gives back, character by character, what it took. Ten kilobytes of "1."
keep it busy for seconds, about seven times longer for each doubling.

The spans are the library's own, found from what every match needs:

- Local characters and dots hold no at sign, so a local part runs from its
  start to the end of its run of local characters and dots, and that run must
  end on a local character followed by the at sign. Each at sign thus has one
  run, read backwards from it, and its match starts at the first position of
  that run, not before where the search goes on, where ``\\b`` holds before a
  local character.
- Every word run of the domain is taken whole (``\\w+`` is followed by "-",
  "." or ``\\b``), so the domain is the longest chain of word runs joined by
  single "-" or "." after the at sign; it matches, up to the chain's end, when
  one of its joins is a ".".
- Runs and chains of different at signs do not overlap, so every character is
  read a bounded number of times.

Every character test is made by the regex module with the caller's flags, so
its Unicode tables and case rules are the ones the library's pattern uses.
Flags that change what the pattern means, Unicode word boundaries among them,
are served by the library's own search.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass

import regex
from presidio_analyzer.predefined_recognizers import EmailRecognizer

from pelk_privacy.pii_detector.recognizer._linear_matcher import LinearMatcher

# The library's expression around the symbols of its first local-character class.
_SYMBOLS_START = r"\b(((["
_SYMBOLS_END = r"\w])|("


def _pattern_of(symbols: str) -> str:
    """Write the library's e-mail expression for a set of local symbols.

    Args:
        symbols: The body of the local-character class before its ``\\w``.

    Returns:
        The expression.
    """
    local = "[" + symbols + r"\w]"
    local_or_dot = "[" + symbols + r"\.\w]"
    return (
        r"\b(((" + local + r")|(" + local + local_or_dot + "{0,}" + local + r"))"
        r"[@]\w+([-.]\w+)*\.\w+([-.]\w+)*)\b"
    )


@dataclass(frozen=True)
class _EmailGrammar:
    """The library's e-mail pattern taken apart: the symbols its local part may hold."""

    symbols: str

    @classmethod
    def of_patterns(cls, pattern_regexes: tuple[str, ...]) -> _EmailGrammar | None:
        """Take the library's e-mail pattern apart.

        Args:
            pattern_regexes: The expressions of its patterns, in order.

        Returns:
            The grammar, or None when the patterns have another shape than
            the one the linear matcher is built for.
        """
        if len(pattern_regexes) != 1 or not pattern_regexes[0].startswith(_SYMBOLS_START):
            return None
        pattern = pattern_regexes[0]
        symbols = pattern[len(_SYMBOLS_START) : pattern.find(_SYMBOLS_END)]
        if pattern != _pattern_of(symbols):
            return None
        # The spans are worked out for local parts that hold neither an at
        # sign nor a dot but where the pattern's middle class allows one.
        try:
            local = regex.compile("[" + symbols + r"\w]", regex.IGNORECASE)
            local_or_dot = regex.compile("[" + symbols + r"\.\w]", regex.IGNORECASE)
        except regex.error:
            return None
        if local.match("@") or local.match(".") or local_or_dot.match("@"):
            return None
        return cls(symbols)


@dataclass(frozen=True)
class _Expressions:
    """The expressions of one set of flags; each is matched without backtracking over runs."""

    at_sign: regex.Pattern
    local_run_backward: regex.Pattern
    local_start: regex.Pattern
    domain_chain: regex.Pattern
    dot: regex.Pattern


@functools.cache
def _expressions(grammar: _EmailGrammar, flags: int) -> _Expressions:
    """Compile the expressions for ``grammar`` under ``flags``, once per process.

    Args:
        grammar: The library's e-mail pattern taken apart.
        flags: The flags the library compiles its pattern with.

    Returns:
        The compiled expressions.
    """
    local = "[" + grammar.symbols + r"\w]"
    return _Expressions(
        # An at sign after a local character and before a word character:
        # no other can be the one of a match.
        at_sign=regex.compile("(?<=" + local + r")[@](?=\w)", flags),
        local_run_backward=regex.compile("[" + grammar.symbols + r"\.\w]+", flags | regex.REVERSE),
        local_start=regex.compile(r"\b" + local, flags),
        domain_chain=regex.compile(r"\w++(?:[-.]\w++)*+", flags),
        dot=regex.compile(r"\.", flags),
    )


def _spans(text: str, expressions: _Expressions) -> list[tuple[int, int]]:
    """Find the spans of the library's e-mail pattern in ``text``, in ``finditer`` order.

    Args:
        text: The text to search.
        expressions: The expressions of the flags the pattern is matched with.

    Returns:
        The spans.
    """
    spans: list[tuple[int, int]] = []
    searched_from = 0
    for at_sign in expressions.at_sign.finditer(text):
        at = at_sign.start()
        if at <= searched_from:
            continue  # no local part fits between where the search goes on and the at sign
        domain = expressions.domain_chain.match(text, at + 1)
        if domain is None or expressions.dot.search(text, at + 1, domain.end()) is None:
            continue
        run_start = expressions.local_run_backward.match(text, 0, at).start()
        local = expressions.local_start.search(text, max(run_start, searched_from), at)
        if local is None:
            continue
        spans.append((local.start(), domain.end()))
        searched_from = domain.end()
    return spans


class LinearEmailRecognizer(LinearMatcher, EmailRecognizer):
    """The library's e-mail recognizer, found in time linear in the text.

    Same pattern, score, validation, context and name ("EmailRecognizer") as
    the library's, and the same results where the library's search finishes.
    Safe to share across threads and forks: it holds no state between
    analyses but compiled expressions.
    """

    def __init__(self, grammar: _EmailGrammar, supported_language: str = "en") -> None:
        """Build the recognizer.

        Args:
            grammar: The installed library's e-mail pattern taken apart, from
                ``linear_email_grammar``.
            supported_language: Language code of the texts the recognizer serves.
        """
        super().__init__(supported_language=supported_language, name=EmailRecognizer.__name__)
        self._grammar = grammar
        _expressions(grammar, self.global_regex_flags)  # off the first analysis

    def _spans_by_pattern(self, text: str, flags: int) -> tuple[list[tuple[int, int]]]:
        return (_spans(text, _expressions(self._grammar, flags)),)


def linear_email_grammar() -> _EmailGrammar | None:
    """Return the installed library's e-mail pattern taken apart, or None if it has another shape.

    Returns:
        The grammar ``LinearEmailRecognizer`` is built from, or None.
    """
    return _grammar_of(tuple(pattern.regex for pattern in EmailRecognizer.PATTERNS))


@functools.lru_cache(maxsize=4)
def _grammar_of(pattern_regexes: tuple[str, ...]) -> _EmailGrammar | None:
    # One grammar object per shape of the library's pattern, as for the URL
    # patterns: the compiled expressions are cached by it.
    return _EmailGrammar.of_patterns(pattern_regexes)
