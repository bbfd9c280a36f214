"""Money recognizer: each pattern on its own, and what the recognizer reports with both."""

from __future__ import annotations

import pytest

from pelk_privacy.pii_detector.recognizer.money_recognizer import MoneyRecognizer

WITH_SYMBOL, WITHOUT_SYMBOL = MoneyRecognizer._money_patterns


class _OnePattern(MoneyRecognizer):
    """The recognizer reduced to one pattern, to see that pattern's own matches."""

    def __init__(self, pattern) -> None:
        self._money_patterns = [pattern]
        super().__init__()


def covered(recognizer: MoneyRecognizer, text: str) -> list[str]:
    results = sorted(recognizer.analyze(text, entities=None, nlp_artifacts=None), key=lambda r: r.start)
    return [text[r.start : r.end] for r in results]


@pytest.mark.parametrize(
    ("text", "with_symbol", "without_symbol"),
    [
        ("Rp 1.500.000", ["Rp 1.500.000"], ["1.500.000"]),
        ("Rp1.500.000,00", ["Rp1.500.000"], ["500.000,00"]),
        ("$1,234.56", ["$1,234.56"], ["1,234.56"]),
        ("$ 1,234.56", ["$ 1,234.56"], ["1,234.56"]),
        ("$  5", [], ["5"]),
        ("$1234.5", ["$1234"], ["1234", "5"]),
        ("$1,2345", ["$1"], ["1", "2345"]),
        ("usd100", ["usd100"], []),
        ("rp 25000", ["rp 25000"], ["25000"]),
        ("RP 25.000", ["RP 25.000"], ["25.000"]),
        ("IDR 5000", [], ["5000"]),
        ("Rp. 5000", [], ["5000"]),
        ("Rp-500", [], ["500"]),
        ("1$100", [], ["1", "100"]),
        ("US$100", ["$100"], ["100"]),
        ("$100abc", ["$100"], []),
        ("Rp5jt", ["Rp5"], []),
        ("€20 £30 ¥40", ["€20", "£30", "¥40"], ["20", "30", "40"]),
        ("Rp 0", [], []),
        ("$0.00", [], []),
        ("Rp 000.000", [], []),
        ("Rp 0.5", [], ["5"]),
        ("Rp 0 rupiah", ["Rp 0"], ["0"]),
        ("$0.00 fee", ["$0.00"], ["0.00"]),
        ("Rp 0,00", ["Rp 0"], ["0,00"]),
        ("Rp\n5000", ["Rp\n5000"], ["5000"]),
        # the zero test stops at the end of the line
        ("Rp 0\nlalu Rp 5", ["Rp 5"], ["5"]),
    ],
)
def test_symbol_and_bare_patterns(text, with_symbol, without_symbol):
    assert covered(_OnePattern(WITH_SYMBOL), text) == with_symbol
    assert covered(_OnePattern(WITHOUT_SYMBOL), text) == without_symbol


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("0", []),
        ("0.00 x", ["0.00"]),
        ("0,00", ["0,00"]),
        ("7", ["7"]),
        ("12,34", ["12,34"]),
        ("1.234.567,89", ["1.234.567,89"]),
        ("1234.567", ["1234", "567"]),
        ("10.5", ["10", "5"]),
        ("2024-01-01", ["2024", "01", "01"]),
        ("x1,000y", []),
    ],
)
def test_bare_pattern(text, expected):
    assert covered(_OnePattern(WITHOUT_SYMBOL), text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        # the bare match lies inside the currency match and is dropped as a duplicate
        ("Rp 1.500.000", [("Rp 1.500.000", 0.7)]),
        # overlapping but not contained: both stay
        ("Rp1.500.000,00", [("Rp1.500.000", 0.7), ("500.000,00", 0.01)]),
        ("gaji 1.500.000", [("1.500.000", 0.01)]),
        ("tidak ada angka", []),
    ],
)
def test_recognizer_reports(text, expected):
    results = sorted(MoneyRecognizer().analyze(text, entities=None, nlp_artifacts=None), key=lambda r: r.start)
    assert all(r.entity_type == "MONEY" for r in results)
    assert [(text[r.start : r.end], r.score) for r in results] == expected
