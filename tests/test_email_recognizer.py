"""The linear e-mail recognizer gives the analyzer library's e-mail results, in linear time."""

from __future__ import annotations

import pytest
import regex
from hypothesis import given, settings
from hypothesis import strategies as st
from presidio_analyzer.predefined_recognizers import EmailRecognizer

from pelk_privacy.pii_detector import text_analyzer
from pelk_privacy.pii_detector.recognizer._email_recognizer import (
    LinearEmailRecognizer,
    _EmailGrammar,
    _expressions,
    _spans,
    linear_email_grammar,
)
from _linear_matchers import DEFAULT_FLAGS, FLAGS, every_character, result_rows  # noqa: F401 (a fixture)

GRAMMAR = linear_email_grammar()
LIBRARY = EmailRecognizer()
LINEAR = LinearEmailRecognizer(GRAMMAR)
# The library validates a domain against the public-suffix list; offline here, as in every analyzer.
text_analyzer._validate_email_domains_offline([LIBRARY, LINEAR])
PATTERN = EmailRecognizer.PATTERNS[0].regex


def _library_spans(text: str, flags: int) -> list[tuple[int, int]]:
    return [match.span() for match in regex.compile(PATTERN, flags).finditer(text)]


def _linear_spans(text: str, flags: int) -> list[tuple[int, int]]:
    return _spans(text, _expressions(GRAMMAR, flags))


# Pieces of the generated texts: local characters and the symbols the local
# part allows, dots, at signs, joins of the domain, word characters that are no
# ASCII letters (decimals, marks, the connector "_"), characters that end a
# word, and whole domains with known and unknown suffixes.
_PIECES = [
    *"....@@@--_ ",
    *"abcdexyzAB019",
    *"!#$%&'*+/=?^`{|}~",
    "é", "ß", "\u0663", "\u0301", "\u212a", "\u00b2", "\u203f",
    "\t", "\n", "\u00a0", "(", ")", ",", ";", "<", ">", '"',
    "budi", ".co.id", ".com", ".tidakada", "@contoh", "-x", "a.b",
]


@settings(max_examples=3000)
@given(st.lists(st.sampled_from(_PIECES), max_size=30).map("".join), st.sampled_from(FLAGS))
def test_results_equal_the_librarys_on_generated_texts(text, flags):
    assert result_rows(LINEAR.analyze(text, ["EMAIL_ADDRESS"], None, flags)) == result_rows(
        LIBRARY.analyze(text, ["EMAIL_ADDRESS"], None, flags)
    )
    # Validation drops some spans; the spans themselves are compared too.
    if flags in (None, DEFAULT_FLAGS):
        assert _linear_spans(text, DEFAULT_FLAGS) == _library_spans(text, DEFAULT_FLAGS)


@settings(max_examples=300)
@given(st.text(max_size=60))
def test_results_equal_the_librarys_on_arbitrary_text(text):
    found = LINEAR.analyze(text, ["EMAIL_ADDRESS"])
    assert result_rows(found) == result_rows(LIBRARY.analyze(text, ["EMAIL_ADDRESS"]))


@pytest.mark.parametrize(
    ("text", "spans"),
    [
        # A local part may start with a symbol after a word character; the
        # search goes on where the last match ended, inside the next one's run.
        ("a@b.co!x@c.co", [(0, 6), (6, 13)]),
        ("!a@b.co x!a@b.co", [(1, 7), (8, 16)]),
        # It starts after a dot, and ends on no dot.
        (".a.b@c.d a.@b.co", [(1, 8)]),
        # The domain needs a "." between word runs, and ends where its chain does.
        ("a@b-c a@b..co a@b.c-d.e_f. a@@b.co", [(14, 25)]),
        ("1." * 50 + " budi@contoh.co.id", [(101, 118)]),
        ("1." * 50 + "1@contoh.co.id", [(0, 114)]),
    ],
)
def test_spans(text, spans):
    assert _linear_spans(text, DEFAULT_FLAGS) == spans == _library_spans(text, DEFAULT_FLAGS)


# Each probe puts one character where the pattern tests one character class:
# first, middle and last local character (and the word boundary before the
# first), domain word character, and the join of the domain.
@pytest.mark.parametrize("probe", ["{c}q@q.io", "q{c}@q.io", "q{c}q@q.io", "q@{c}.io", "q@q.i{c}", "q@q{c}q.io"])
def test_every_character_is_classified_like_the_library(probe, every_character):
    text = " ".join(probe.format(c=c) for c in every_character)
    assert _linear_spans(text, DEFAULT_FLAGS) == _library_spans(text, DEFAULT_FLAGS)


def test_the_installed_library_has_the_pattern_the_matcher_knows():
    assert GRAMMAR is not None
    assert (LINEAR.name, LINEAR.context, LINEAR.supported_language) == (LIBRARY.name, LIBRARY.context, "en")


@pytest.mark.parametrize(
    "patterns",
    [
        (PATTERN, PATTERN),
        (PATTERN.replace("{0,}", "*"),),
        # A local class that admits the at sign would join two addresses.
        (PATTERN.replace("[!#", "[@!#"),),
    ],
)
def test_patterns_of_another_shape_have_no_grammar(patterns):
    assert _EmailGrammar.of_patterns(patterns) is None


def test_flags_that_change_the_patterns_meaning_are_served_by_the_librarys_search(monkeypatch):
    searched = []
    monkeypatch.setattr(EmailRecognizer, "analyze", lambda self, **kwargs: searched.append(kwargs["regex_flags"]) or [])
    for flags in (regex.WORD, regex.VERSION1, DEFAULT_FLAGS, None):
        LINEAR.analyze("a@b.co", ["EMAIL_ADDRESS"], None, flags)
    assert searched == [regex.WORD, regex.VERSION1]


@pytest.mark.parametrize("patterns_known", [True, False])
def test_the_registry_serves_both_languages_with_the_linear_recognizer_where_it_knows_the_pattern(
    monkeypatch, caplog, patterns_known
):
    if not patterns_known:
        monkeypatch.setattr(text_analyzer, "linear_email_grammar", lambda: None)
    registry = text_analyzer.TextAnalyzer._initialize_registry()
    emails = [r for r in registry.recognizers + text_analyzer._built_in_recognizers() if isinstance(r, EmailRecognizer)]
    expected_class = LinearEmailRecognizer if patterns_known else EmailRecognizer
    assert [(type(r), r.supported_language, r.name, r.context, r.global_regex_flags) for r in emails] == [
        (expected_class, language, "EmailRecognizer", LIBRARY.context, DEFAULT_FLAGS) for language in ("en", "id")
    ]
    assert ("e-mail patterns" in caplog.text) is not patterns_known

