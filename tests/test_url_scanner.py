"""Native web-address scanner: the same spans as ``URL_PATTERN.finditer``, in linear time."""

from __future__ import annotations

import unicodedata

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from pelk_privacy._native import url_spans
from pelk_privacy.pii_detector.recognizer.project_name_recognizer import URL_PATTERN


def reference(text: str) -> list[tuple[int, int]]:
    return [match.span() for match in URL_PATTERN.finditer(text)]


# Pieces from which the generated texts are built: the characters the pattern
# treats specially, letters that re's case folding maps onto ASCII (Kelvin sign,
# dotted and dotless i, long s), non-ASCII letters and decimals, Unicode
# whitespace, the closing punctuation an address may not end on, and whole
# prefixes so that schemes occur often enough.
_PIECES = [
    *".../:-_@#=+",
    *"abcdeioswxyzHTPWK019",
    "\u212a", "\u0130", "\u0131", "\u017f", "é", "ß", "\u03bc",
    "\u0663", "\uff11", "\u00b2",
    " ", "\t", "\n", "\u00a0", "\u2028", "\x1c",
    *")]}>\"',;!?",
    "http", "https://", "HTTP://", "http\u017f://", "www.", "WWW.", "com", "co.id", ":8080", "a-b",
]


@settings(max_examples=2000)
@given(st.lists(st.sampled_from(_PIECES), max_size=40).map("".join))
def test_spans_equal_the_pattern_on_generated_texts(text):
    assert url_spans(text) == reference(text)


@settings(max_examples=300)
@given(st.text(max_size=60))
def test_spans_equal_the_pattern_on_arbitrary_text(text):
    assert url_spans(text) == reference(text)


_CORPUS = [
    "",
    "no address here, just words.",
    "See https://example.com/path?q=1&r=2#frag).",
    "Buka (http://intranet.norvane.local:8443/wiki/Brimso).",
    "at www.kemenkeu.go.id, then HTTPS://X.CO.ID/a/b/;",
    'quote "https://a.bc/x" and <http://a.bc> or [www.a.bc].',
    "mail dev.team@norvane.co.id or a_b@sub-domain.example.org!",
    "host example.com:8080/api and example.com:1/x and example.com:123456",
    "ports: a.io:80, a.io:\u0663\u0664/p, a.io:12x",
    "Brimso.pdf report.Brimso VELTO.x2 VELTO.xy2 PLOMB.Io TESSIL 2.0",
    "label -a.com a-.com a--b.com 1.2.3.4 10.0.0.1.nip.io",
    "x" * 63 + ".com " + "y" * 64 + ".com " + "a." + "b" * 30,
    "the \u212aelvin.org and \u0130stanbul.gov.tr and \u017fite.io",
    "http://",
    "https:// www. http://x",
    "line\u2028www.a.io\u00a0next",
    "tab\twww.a.io\x1cnext",
    "\u0663.com caf\u00e9.com \u00e9a.com _a.com",
]

_ADVERSARIAL = ["a." * 1500, "a1." * 1000, "1." * 1500, "a-" * 1500 + ".com", "ab." * 1000 + "1", "www." * 800]


@pytest.mark.parametrize("text", _CORPUS + _ADVERSARIAL)
def test_spans_equal_the_pattern_on_the_corpus(text):
    assert url_spans(text) == reference(text)


@pytest.mark.parametrize(
    ("text", "addresses"),
    [
        # Closing brackets, quotes and sentence punctuation stay outside.
        ("(https://x.io/a).", ["https://x.io/a"]),
        ('"www.x.io/?q=1",', ["www.x.io/?q=1"]),
        ("go to example.com.", ["example.com"]),
        # E-mail domains are bare hosts.
        ("ana@norvane.co.id", ["norvane.co.id"]),
        # The top-level part may be the start of a longer word, up to 24 letters.
        ("VELTO.xy2", ["VELTO.xy"]),
        ("a." + "b" * 30, ["a." + "b" * 24]),
        # Ports of 2 to 5 decimals, path after it.
        ("a.io:8080/x, a.io:1/x", ["a.io:8080/x", "a.io"]),
        # A label of 64 characters is not a label.
        ("x" * 64 + ".com", []),
        # Nothing but dotted digits and single letters: no top-level part.
        ("1.2.3.4 a.b.c", []),
        # re's case folding: the Kelvin sign and the long s count as "k" and "s".
        ("\u212a\u212a.io http\u017f://x", ["\u212a\u212a.io", "http\u017f://x"]),
    ],
)
def test_address_shapes(text, addresses):
    assert [text[start:end] for start, end in url_spans(text)] == addresses


def _assigned_code_points() -> str:
    # Unassigned and private-use code points carry no case, digit or space
    # property, so they add nothing but time.
    return "".join(
        chr(code)
        for code in range(0x110000)
        if unicodedata.category(chr(code)) not in ("Cn", "Co")
    )


@pytest.fixture(scope="module")
def every_character() -> str:
    return _assigned_code_points()


# Each probe puts one character where one character class of the pattern is
# tested: top-level letter, label character, word boundary, port decimal,
# whitespace ending a prefixed address, trailing character, scheme letter.
@pytest.mark.parametrize("probe", ["q.a{c}{c}", "a{c}b.cd", "{c}a.bc", "a.bc:1{c}", "www.a{c}b", "a.bc/x{c}", "http{c}://x"])
def test_every_character_is_classified_like_re(probe, every_character):
    text = " ".join(probe.format(c=c) for c in every_character)
    assert url_spans(text) == reference(text)


def test_rejects_non_text():
    with pytest.raises(TypeError):
        url_spans(b"www.example.com")
