"""Employee id, Indonesian phone, profile address and organisation name recognizers."""

from __future__ import annotations

import pytest

from pelk_privacy.pii_detector.recognizer.facebook_account_recognizer import FacebookAccountRecognizer
from pelk_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import (
    IndonesianPhoneNumberRecognizer,
)
from pelk_privacy.pii_detector.recognizer.linkedin_account_recognizer import LinkedinAccountRecognizer
from pelk_privacy.pii_detector.recognizer.norvane_employee_id_recognizer import NorvaneEmployeeIdRecognizer
from pelk_privacy.pii_detector.recognizer.organization_name_recognizer import OrganizationNameRecognizer


# Every match of these recognizers carries one entity type and one score.
REPORTED_AS = {
    NorvaneEmployeeIdRecognizer: ("EMPLOYEE_ID", 0.5),
    IndonesianPhoneNumberRecognizer: ("PHONE_NUMBER", 0.7),
    OrganizationNameRecognizer: ("ORGANIZATION", 0.5),
    FacebookAccountRecognizer: ("FACEBOOK_ACCOUNT", 0.8),
    LinkedinAccountRecognizer: ("LINKEDIN_ACCOUNT", 0.8),
}


def covered(cls, text: str) -> list[str]:
    """Covered texts in text order; checks entity type and score on the way."""
    results = sorted(cls().analyze(text, entities=None, nlp_artifacts=None), key=lambda r: r.start)
    assert all((r.entity_type, r.score) == REPORTED_AS[cls] for r in results)
    return [text[r.start : r.end] for r in results]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("01234567", ["01234567"]),
        ("0123456", []),
        ("012345678", []),
        ("11234567", []),
        ("a01234567", []),
        ("01234567_", []),
        ("(01234567)", ["01234567"]),
        ("0.01234567", ["01234567"]),
        ("id -01234567+", ["01234567"]),
    ],
)
def test_employee_id(text, expected):
    assert covered(NorvaneEmployeeIdRecognizer, text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        # compact
        ("081234567890", ["081234567890"]),
        ("0812345678901", ["0812345678901"]),
        ("08123456789012", []),
        ("+62812345678901", ["+62812345678901"]),
        ("62812345678", ["62812345678"]),
        ("tel:081234567890", ["081234567890"]),
        ("081234567890abc", []),
        ("x+6281234567890", ["6281234567890"]),
        ("0351234567", []),
        ("0601234567", []),
        # grouped
        ("0812-3456-7890", ["0812-3456-7890"]),
        ("+62 812 3456 7890", ["+62 812 3456 7890"]),
        ("021 555 1234", ["021 555 1234"]),
        ("62 81 234 567", ["62 81 234 567"]),
        ("0812 3456\n7890", ["0812 3456\n7890"]),
        ("Hubungi 0812-3456-7890.", ["0812-3456-7890"]),
        ("0812-3456-7890/0813-1111-2222", ["0812-3456-7890", "0813-1111-2222"]),
        ("+62-812-3456-7890", []),
        ("(021) 555-1234", []),
        ("021-5551234", []),
        ("+62 8123456789", []),
        ("0812.3456.7890", []),
        ("0812--3456-7890", []),
        ("0812-34-7890", []),
        ("0812-34567-7890", []),
    ],
)
def test_phone_number(text, expected):
    assert covered(IndonesianPhoneNumberRecognizer, text) == expected


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("PT Maju Jaya", ["PT Maju Jaya"]),
        ("CV Sinar Abadi", ["CV Sinar Abadi"]),
        ("PT MAJU JAYA", ["PT MAJU JAYA"]),
        ("Kantor PT Maju Jaya di", ["PT Maju Jaya"]),
        ("PT Karya Maju Bersama Tbk menjual", ["PT Karya Maju Bersama Tbk"]),
        ("PT DeLuna", ["PT De"]),
        ("PT ABCdef", ["PT ABC"]),
        ("PT Maju\nJaya", ["PT Maju\nJaya"]),
        ("PT Maju Jaya\nCV Sinar", ["PT Maju Jaya\nCV Sinar"]),
        ("PT\u00a0Maju", ["PT\u00a0Maju"]),
        ("PT Maju  Jaya", ["PT Maju"]),
        ("PT Maju-Jaya", ["PT Maju"]),
        ("PT Maju Élan", ["PT Maju"]),
        # letter case is tested exactly although the analyzer ignores case
        ("PT maju jaya", []),
        ("pt Maju Jaya", []),
        ("Pt Maju Jaya", []),
        ("PT. Maju Jaya", []),
        ("PTMaju", []),
        ("XPT Maju", []),
        ("PT A", []),
    ],
)
def test_organization_name(text, expected):
    assert covered(OrganizationNameRecognizer, text) == expected


FB = "facebook.com"
LI = "linkedin.com"


@pytest.mark.parametrize(
    ("recognizer", "text", "expected"),
    [
        (FacebookAccountRecognizer, f"https://www.{FB}/john.doe", [f"https://www.{FB}/john.doe"]),
        (FacebookAccountRecognizer, f"HTTPS://WWW.{FB.upper()}/JOHN.DOE", [f"HTTPS://WWW.{FB.upper()}/JOHN.DOE"]),
        # A profile given by number takes its query, and only the number of it.
        (FacebookAccountRecognizer, f"{FB}/profile.php?id=1000", [f"{FB}/profile.php?id=1000"]),
        (
            FacebookAccountRecognizer,
            f"{FB}/profile.php?id=1000&ref=x {FB}/PROFILE.PHP?ID=2000. {FB}/profile.php?ref=x",
            [f"{FB}/profile.php?id=1000", f"{FB}/PROFILE.PHP?ID=2000", f"{FB}/profile.php"],
        ),
        (FacebookAccountRecognizer, f"{FB}/john.doe?id=1000", [f"{FB}/john.doe"]),
        (FacebookAccountRecognizer, f"see {FB}/john.doe.", [f"{FB}/john.doe."]),
        (FacebookAccountRecognizer, f"https://m.{FB}/john", [f"{FB}/john"]),
        (FacebookAccountRecognizer, f"https://www.{FB}/", []),
        (FacebookAccountRecognizer, f"{FB}/john_doe", [f"{FB}/john"]),
        (LinkedinAccountRecognizer, f"https://www.{LI}/in/john-doe-123", [f"https://www.{LI}/in/john-doe-123"]),
        (LinkedinAccountRecognizer, f"{LI}/IN/John", [f"{LI}/IN/John"]),
        (LinkedinAccountRecognizer, f"{LI}/en/jane", [f"{LI}/en/jane"]),
        (LinkedinAccountRecognizer, f"{LI}/in/john.doe", [f"{LI}/in/john"]),
        (LinkedinAccountRecognizer, f"{LI}/in/john--", [f"{LI}/in/john--"]),
        (LinkedinAccountRecognizer, f"https://id.{LI}/in/budi", [f"{LI}/in/budi"]),
        (LinkedinAccountRecognizer, f"{LI}/company/abc", []),
    ],
)
def test_profile_addresses(recognizer, text, expected):
    assert covered(recognizer, text) == expected


def test_profiles_given_by_number_are_anonymized_whole_each_under_its_own_placeholder(offline_nlp_configuration):
    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer
    from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer

    anonymizer = TextAnonymizer(TextAnalyzer(nlp_configuration=offline_nlp_configuration))
    text = f"FB saya https://www.{FB}/profile.php?id=100012345678901 dan {FB}/profile.php?id=100098765432109"
    assert anonymizer.anonymize(text) == "FB saya <FACEBOOK_ACCOUNT_1> dan <FACEBOOK_ACCOUNT_2>"
