"""The analyzer matches with the third-party `regex` module; the patterns are written for `re`.

On generated texts every pattern must give, through the library, the spans that the
interpreter's `re` gives under the analyzer's default flags.
"""

from __future__ import annotations

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st
from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.recognizer.bank_account_number_recognizer import BankAccountNumberRecognizer
from pelk_privacy.pii_detector.recognizer.bpjs_number_recognizer import BPJSNumberRecognizer
from pelk_privacy.pii_detector.recognizer.facebook_account_recognizer import FacebookAccountRecognizer
from pelk_privacy.pii_detector.recognizer.family_card_number_recognizer import FamilyCardNumberRecognizer
from pelk_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import (
    IndonesianPhoneNumberRecognizer,
)
from pelk_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer
from pelk_privacy.pii_detector.recognizer.linkedin_account_recognizer import LinkedinAccountRecognizer
from pelk_privacy.pii_detector.recognizer.money_recognizer import MoneyRecognizer
from pelk_privacy.pii_detector.recognizer.norvane_employee_id_recognizer import NorvaneEmployeeIdRecognizer
from pelk_privacy.pii_detector.recognizer.npwp_recognizer import NPWPRecognizer
from pelk_privacy.pii_detector.recognizer.organization_name_recognizer import OrganizationNameRecognizer

FLAGS = re.DOTALL | re.MULTILINE | re.IGNORECASE

PATTERNS = [
    pattern
    for cls in (
        BankAccountNumberRecognizer,
        BPJSNumberRecognizer,
        FamilyCardNumberRecognizer,
        KTPRecognizer,
        NPWPRecognizer,
        NorvaneEmployeeIdRecognizer,
        IndonesianPhoneNumberRecognizer,
        FacebookAccountRecognizer,
        LinkedinAccountRecognizer,
        OrganizationNameRecognizer,
        MoneyRecognizer,
    )
    for pattern in cls().patterns
]

# Pieces that the patterns care about, including the characters on which Unicode
# rules and case folding differ most (non-ASCII digits and letters, no-break space,
# the letters that `re` pairs with ASCII ones when case is ignored).
PIECES = st.sampled_from(
    [
        "0", "1", "4", "5", "7", "8", "9", "12", "0812", "45", "01", "62", "+62", "000",
        "١", "５", ".", ",", "-", "_", "+", "/", "?", "(", ")", " ", "  ", "\n", "\t", "\u00a0",
        "a", "é", "K", "k", "\u212a", "\u0130", "\u0131", "\u017f", "X", "De", "Maju", "ABC",
        "PT", "CV", "pt", "Rp", "rp", "USD", "$", "€", "£", "¥", "https://", "HTTP://", "www.",
        "facebook.com", "facebook.com/", "FACEBOOK.COM/", "linkedin.com", "linkedin.com/in/",
        "LinkedIn.com/EN/", "/in/", "/", "john", "j.doe",
    ]
)
TEXTS = st.lists(PIECES, max_size=24).map("".join)


@pytest.mark.parametrize("pattern", PATTERNS, ids=lambda p: f"{p.name}:{p.regex[:24]}")
@given(text=TEXTS)
def test_library_spans_equal_re_spans(pattern, text):
    recognizer = PatternRecognizer(supported_entity="X", patterns=[Pattern(pattern.name, pattern.regex, 0.5)])
    library = sorted((r.start, r.end) for r in recognizer.analyze(text, entities=None, nlp_artifacts=None))
    expected = [m.span() for m in re.finditer(pattern.regex, text, FLAGS) if m.end() > m.start()]
    assert library == expected
