"""Credit-card recognizer: merged context words and scores capped at 0.2."""

from __future__ import annotations

import pytest
from presidio_analyzer import Pattern, RecognizerResult
from presidio_analyzer.predefined_recognizers import CreditCardRecognizer as LibraryCreditCardRecognizer

from pelk_privacy.pii_detector.recognizer.credit_card_recognizer import CREDIT_CARD_BASE_SCORE, CreditCardRecognizer

DEFAULTS = set(CreditCardRecognizer.DEFAULT_CONTEXT)
VALID_CARD = "4111 1111 1111 1111"  # passes the checksum, which the library scores 1.0


def test_library_patterns_stay_untouched():
    library_scores = [p.score for p in LibraryCreditCardRecognizer.PATTERNS]
    ours = CreditCardRecognizer()
    CreditCardRecognizer("en")

    assert [p.score for p in LibraryCreditCardRecognizer.PATTERNS] == library_scores == [0.3]
    assert [p.score for p in LibraryCreditCardRecognizer().patterns] == [0.3]
    assert [p.score for p in ours.patterns] == [CREDIT_CARD_BASE_SCORE]
    assert [p.regex for p in ours.patterns] == [p.regex for p in LibraryCreditCardRecognizer.PATTERNS]
    assert not set(map(id, ours.patterns)) & set(map(id, LibraryCreditCardRecognizer.PATTERNS))


@pytest.mark.parametrize(("score", "capped"), [(1.0, 0.2), (0.5, 0.2), (0.2, 0.2), (0.1, 0.1)])
def test_caller_patterns_are_capped_on_copies(score, capped):
    given = Pattern("card", r"\b\d{16}\b", score)
    recognizer = CreditCardRecognizer(patterns=[given])
    assert [p.score for p in recognizer.patterns] == [capped]
    assert given.score == score


def test_context_is_merged_normalised_and_unique():
    recognizer = CreditCardRecognizer(context=["  VISA ", "CC", "Kartu Debit", "visa"])
    assert sorted(recognizer.context) == sorted(DEFAULTS | {"kartu debit"})
    assert all(term == term.strip().lower() for term in recognizer.context)


def test_library_default_context_joins_normalised():
    # the library's own list carries "cc " with a trailing space and "discover"
    context = CreditCardRecognizer().context
    assert set(context) >= DEFAULTS | {"discover", "jcb", "card"}
    assert len(context) == len(set(context)) and "cc " not in context


class _NoBaseContext(CreditCardRecognizer):
    CONTEXT: list[str] = []


@pytest.mark.parametrize("extra", [[], ["", "  "]])
def test_empty_base_context_leaves_the_defaults(extra):
    # A blank term would end the enhancer's search early; it is dropped.
    recognizer = _NoBaseContext(context=extra)
    assert sorted(recognizer.context) == sorted(DEFAULTS)


@pytest.mark.parametrize("language", ["id", "en"])
def test_analysis_caps_scores(language):
    recognizer = CreditCardRecognizer(language)
    text = f"kartu {VALID_CARD} ok"
    (result,) = recognizer.analyze(text, entities=["CREDIT_CARD"])
    assert (result.entity_type, text[result.start : result.end]) == ("CREDIT_CARD", VALID_CARD)
    assert result.score == CREDIT_CARD_BASE_SCORE
    assert recognizer.supported_language == language
    assert recognizer.analyze("no card here 1234", entities=["CREDIT_CARD"]) == []


def test_analysis_returns_the_base_list(monkeypatch):
    base_results = [
        RecognizerResult("CREDIT_CARD", 0, 4, 1.0),
        RecognizerResult("CREDIT_CARD", 5, 9, 0.05),
    ]
    seen = {}

    def fake_analyze(self, **kwargs):
        seen.update(kwargs)
        return base_results

    monkeypatch.setattr(LibraryCreditCardRecognizer, "analyze", fake_analyze)
    returned = CreditCardRecognizer().analyze("text", ["CREDIT_CARD"], None, 2)
    assert returned is base_results
    assert [r.score for r in returned] == [0.2, 0.05]
    assert seen == {"text": "text", "entities": ["CREDIT_CARD"], "nlp_artifacts": None, "regex_flags": 2}


def test_unknown_keyword_fails_in_the_base():
    with pytest.raises(TypeError):
        CreditCardRecognizer(unknown=True)
