"""Document and account number recognizers: digit counts, KTP dates, NPWP layout, overlaps."""

from __future__ import annotations

import pytest

from pelk_privacy.pii_detector.recognizer.bank_account_number_recognizer import BankAccountNumberRecognizer
from pelk_privacy.pii_detector.recognizer.bpjs_number_recognizer import BPJSNumberRecognizer
from pelk_privacy.pii_detector.recognizer.family_card_number_recognizer import FamilyCardNumberRecognizer
from pelk_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import (
    IndonesianPhoneNumberRecognizer,
)
from pelk_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer
from pelk_privacy.pii_detector.recognizer.npwp_recognizer import NPWPRecognizer

RECOGNIZERS = [
    BankAccountNumberRecognizer(),
    BPJSNumberRecognizer(),
    FamilyCardNumberRecognizer(),
    KTPRecognizer(),
    NPWPRecognizer(),
    IndonesianPhoneNumberRecognizer(),
]

BANK = ("BANK_ACCOUNT", 0.01)
BPJS = ("ID_BPJS_NUMBER", 0.01)
FAMILY = ("FAMILY_CARD_NUMBER", 0.1)
KTP = ("ID_KTP", 0.5)
NPWP = ("ID_NPWP", 0.5)
PHONE = ("PHONE_NUMBER", 0.7)

# Sixteen digits: region 317101, day 45 (a woman born on the 5th), month 01, year 90, sequence 0001.
KTP_NUMBER = "3171014501900001"


def ktp_with(day: str, month: str) -> str:
    return f"317101{day}{month}900001"


def found(text: str) -> set[tuple[str, str, float]]:
    """(entity type, covered text, score) of every result of every recognizer."""
    return {
        (result.entity_type, text[result.start : result.end], result.score)
        for recognizer in RECOGNIZERS
        for result in recognizer.analyze(text, entities=None, nlp_artifacts=None)
    }


def expect(covered: str, *kinds: tuple[str, float]) -> set[tuple[str, str, float]]:
    return {(entity, covered, score) for entity, score in kinds}


# Runs that start with 1 keep the phone patterns out of the digit-count rows.
@pytest.mark.parametrize(
    ("digits", "kinds"),
    [
        (9, ()),
        (10, (BANK,)),
        (11, ()),
        (12, (BANK,)),
        (13, (BANK, BPJS)),
        (14, ()),
        (15, (BANK,)),
        (17, ()),
        (20, ()),
    ],
)
def test_digit_runs_by_count(digits, kinds):
    run = ("1234567890" * 2)[:digits]
    assert found(f"no {run} x") == expect(run, *kinds)


@pytest.mark.parametrize(
    ("number", "is_ktp"),
    [
        (KTP_NUMBER, True),
        (ktp_with("01", "01"), True),
        (ktp_with("31", "02"), True),  # no calendar check
        (ktp_with("71", "12"), True),
        (ktp_with("00", "01"), False),
        (ktp_with("32", "01"), False),
        (ktp_with("40", "01"), False),
        (ktp_with("72", "01"), False),
        (ktp_with("45", "00"), False),
        (ktp_with("45", "13"), False),
    ],
)
def test_sixteen_digits_by_day_and_month(number, is_ktp):
    kinds = (BANK, FAMILY, KTP) if is_ktp else (BANK, FAMILY)
    assert found(f"nomor {number}\n") == expect(number, *kinds)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        # The KTP end is a look-ahead for ASCII letters and digits, not a word boundary.
        (KTP_NUMBER + "_", expect(KTP_NUMBER, KTP)),
        (KTP_NUMBER + "é", expect(KTP_NUMBER, KTP)),
        (KTP_NUMBER + "a", set()),
        (KTP_NUMBER + "7", set()),
        ("9" + KTP_NUMBER, set()),
        ("ab1234567890", set()),
        ("(1234567890)", expect("1234567890", BANK)),
        ("1234567890.50", expect("1234567890", BANK)),
        ("1234 5678 90", set()),
        ("0000000000", expect("0000000000", BANK)),
        # Non-ASCII digits count for \d but not for the KTP day and month.
        ("１２３４５６４５０１９００００１", expect("１２３４５６４５０１９００００１", BANK, FAMILY)),
        ("١٢٣٤٥٦4501900001", expect("١٢٣٤٥٦4501900001", BANK, FAMILY, KTP)),
    ],
)
def test_boundaries_and_unicode_digits(text, expected):
    assert found(text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("NPWP: 01.234.567.8-901.234.", expect("01.234.567.8-901.234", NPWP)),
        ("01.234.567-8.901.234", set()),
        ("01 234 567 8-901 234", set()),
        ("01.234.567.8 - 901.234", set()),
        ("01.234.567.8-901.2345", set()),
        ("101.234.567.8-901.234", set()),
        ("x01.234.567.8-901.234", set()),
        ("012345678901234", expect("012345678901234", BANK)),
    ],
)
def test_npwp_layout(text, expected):
    assert found(text) == expected


def test_npwp_span_is_twenty_characters():
    (result,) = NPWPRecognizer().analyze("npwp 01.234.567.8-901.234", entities=None, nlp_artifacts=None)
    assert (result.start, result.end, result.score) == (5, 25, 0.5)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("081234567890", expect("081234567890", BANK, PHONE)),
        ("0812345678901", expect("0812345678901", BANK, BPJS, PHONE)),
        # With +62 the phone result takes the plus sign; the digit-run results cannot.
        ("+6281234567890", expect("+6281234567890", PHONE) | expect("6281234567890", BANK, BPJS)),
        ("+62812345678901", expect("+62812345678901", PHONE)),
    ],
)
def test_phone_overlaps(text, expected):
    assert found(text) == expected
