"""The linear web-address recognizer gives the analyzer library's URL results, in linear time."""

from __future__ import annotations

import time

import pytest
import regex
from hypothesis import given, settings
from hypothesis import strategies as st
from presidio_analyzer import pattern_recognizer
from presidio_analyzer.predefined_recognizers import UrlRecognizer

from pelk_privacy.pii_detector.recognizer._url_recognizer import (
    LinearUrlRecognizer,
    _expressions,
    _Spans,
    linear_url_grammar,
)
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer
from _linear_matchers import DEFAULT_FLAGS, FLAGS, every_character, result_rows  # noqa: F401 (a fixture)

GRAMMAR = linear_url_grammar()
LIBRARY = UrlRecognizer()
LINEAR = LinearUrlRecognizer(GRAMMAR)


def _library_spans(text: str, flags: int) -> tuple[list[tuple[int, int]], ...]:
    return tuple(
        [match.span() for match in regex.compile(pattern.regex, flags).finditer(text)]
        for pattern in UrlRecognizer.PATTERNS
    )


def _linear_spans(text: str, flags: int) -> tuple[list[tuple[int, int]], ...]:
    return _Spans(text, _expressions(GRAMMAR, flags)).by_pattern()


# Pieces of the generated texts: host characters, dots and top-level names (also
# names that start longer words, and "co" before "com"), schemes and "www"
# prefixes in several cases and with decimals that are no host characters,
# quotes, path characters and the characters that end a path, and letters the
# regex module's case folding maps onto ASCII ones.
_PIECES = [
    *"..../:-_@\"'\"' ",
    *"abcdehimnopstwxyzCOMKW019",
    "\u212a", "\u0130", "\u0131", "\u017f", "é", "ß", "\u0663", "\uff11",
    "\t", "\n", "\u00a0", "\x1c", "\u0085",
    *")(<>]",
    "http://", "https://", "HTTP://", "http\u017f://", "www.", "WWW1.", "www\u0663.", "www1\u0663.", "www\u0663\u06641.",
    ".com", ".co", ".id", ".community", ".uk", ".\u212aiwi", "/x", "/",
]


@settings(max_examples=3000)
@given(st.lists(st.sampled_from(_PIECES), max_size=30).map("".join), st.sampled_from(FLAGS))
def test_results_equal_the_librarys_on_generated_texts(text, flags):
    assert result_rows(LINEAR.analyze(text, ["URL"], None, flags)) == result_rows(
        LIBRARY.analyze(text, ["URL"], None, flags)
    )


@settings(max_examples=300)
@given(st.text(max_size=60))
def test_results_equal_the_librarys_on_arbitrary_text(text):
    assert result_rows(LINEAR.analyze(text, ["URL"])) == result_rows(LIBRARY.analyze(text, ["URL"]))


@pytest.mark.parametrize(
    ("text", "spans"),
    [
        # The first top-level name of the library's list wins, also inside a longer word.
        ("see example.community now", ([], [(4, 15)], [], [])),
        # A quoted address must close on its quote: there the name that reaches it wins.
        ('"example.community"', ([], [(1, 12)], [], [(0, 19)])),
        ("'https://a.co.uk/x?q=1' and http://b.io", ([(1, 22), (28, 39)], [(9, 22), (35, 39)], [(0, 23)], [])),
        # A "www" prefix with an Arabic-Indic decimal starts a match before a run that holds no dot.
        ("www\u0663.a.io", ([], [(0, 9)], [], [])),
        # The greedy host ends on the run's last dot that opens a name.
        ("1.2.3.example.com.12/p q", ([], [(0, 17)], [], [])),
        ("a.com/(x) .com ..com", ([], [(0, 6), (15, 20)], [], [])),
    ],
)
def test_spans_of_each_pattern(text, spans):
    assert _linear_spans(text, DEFAULT_FLAGS) == spans == _library_spans(text, DEFAULT_FLAGS)


# Each probe puts one character where the patterns test one character class:
# host character, top-level letter, "www" decimal, scheme letter, path end, quote.
@pytest.mark.parametrize(
    "probe", ["{c}.com", "q.{c}o", "www{c}.q.io", "http{c}://q.io", "q.io/{c}x", '{c}q.io"', '"q.{c}{c}"']
)
def test_every_character_is_classified_like_the_library(probe, every_character):
    text = " ".join(probe.format(c=c) for c in every_character)
    assert _linear_spans(text, DEFAULT_FLAGS) == _library_spans(text, DEFAULT_FLAGS)


def test_the_installed_library_has_the_patterns_the_matcher_knows():
    assert GRAMMAR is not None
    assert (LINEAR.name, LINEAR.context, LINEAR.supported_language) == (LIBRARY.name, LIBRARY.context, "en")


def test_flags_that_change_the_patterns_meaning_are_served_by_the_librarys_search(monkeypatch):
    searched = []
    monkeypatch.setattr(UrlRecognizer, "analyze", lambda self, **kwargs: searched.append(kwargs["regex_flags"]) or [])
    LINEAR.analyze("a.com", ["URL"], None, regex.REVERSE)
    LINEAR.analyze("a.com", ["URL"], None, DEFAULT_FLAGS)
    assert searched == [regex.REVERSE]


@pytest.fixture(scope="module")
def analyzer(offline_nlp_configuration) -> TextAnalyzer:
    return TextAnalyzer(nlp_configuration=offline_nlp_configuration)


def test_an_address_after_a_long_run_of_digits_and_dots_is_found(analyzer, monkeypatch):
    # The library gives up a pattern at its regex time-out and drops what
    # follows; a short time-out shows that without waiting for the real one.
    monkeypatch.setattr(pattern_recognizer, "REGEX_TIMEOUT_SECONDS", 1)
    text = "1." * 6000 + " see norvane.com"
    found = [text[r.start : r.end] for r in analyzer.analyze(text, language="en", entities=["URL"])]
    assert found == ["norvane.com"]


def _seconds(analyzer: TextAnalyzer, text: str) -> float:
    start = time.perf_counter()
    analyzer.analyze(text, language="en", entities=["URL"])
    return time.perf_counter() - start


# Runs of host characters, and runs of addresses whose paths run into the next
# address (each address starts inside the path of the one before it).
@pytest.mark.parametrize("unit", ["1.", "12345.", "a.", ".", "ab.1-", "a.co/", "www.a.co/x"])
def test_runs_of_host_characters_cost_about_what_prose_costs(analyzer, unit):
    size = 200_000
    prose = _seconds(analyzer, ("Budi pergi ke pasar. " * size)[:size])
    run = _seconds(analyzer, (unit * size)[:size])
    assert run < 10 * prose + 0.5


@pytest.mark.parametrize("patterns_known", [True, False])
def test_the_registry_serves_en_with_the_linear_recognizer_where_it_knows_the_patterns(
    monkeypatch, caplog, patterns_known
):
    from pelk_privacy.pii_detector import text_analyzer

    if not patterns_known:
        monkeypatch.setattr(text_analyzer, "linear_url_grammar", lambda: None)
    registry = TextAnalyzer._initialize_registry()
    urls = [r for r in registry.recognizers if isinstance(r, UrlRecognizer)]
    assert [(type(r), r.supported_language, r.name, r.context, r.global_regex_flags) for r in urls] == [
        (LinearUrlRecognizer if patterns_known else UrlRecognizer, "en", "UrlRecognizer", LIBRARY.context, DEFAULT_FLAGS)
    ]
    assert ("URL patterns" in caplog.text) is not patterns_known
