"""Pseudo-anonymizer mapping: entity types to seeded fake-data generators."""

from __future__ import annotations

import ipaddress
import random
import re

import pytest
from presidio_anonymizer import AnonymizerEngine
from presidio_anonymizer.entities import OperatorConfig, RecognizerResult

from pelk_privacy.pii_detector.constants import PELK_PRIVACY_ENTITIES
from pelk_privacy.pii_detector.utils.pseudo_anonymizer_mapping import get_pseudoanonymizer_mapping

# Expected shape of every value, keyed in the mapping's order.
SHAPES = {
    "PERSON": r"\S.*\S",
    "EMAIL_ADDRESS": r"[^@\s]+@[^@\s]+\.[a-z]+",
    "PHONE_NUMBER": r"[-+()x.\d ]{7,}",
    "IBAN_CODE": r"[A-Z]{2}\d{2}[A-Z0-9]+",
    "CREDIT_CARD": r"\d{13,19}",
    "CRYPTO": r"bc1[a-z0-9]{26}",
    "IP_ADDRESS": r"\d{1,3}(\.\d{1,3}){3}",
    "LOCATION": r"\S.*\S",
    "DATE_TIME": r"\d{4}-\d{2}-\d{2}",
    "NRP": r"[1-9]\d{7}",
    "MEDICAL_LICENSE": r"[A-Z]{2}\d{6}",
    "URL": r"https?://\S+",
    "NIK": r"[1-9]\d{15}",
    "ID_NPWP": r"\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}",
    "ORGANIZATION": r"(PT|CV) \S.*",
    "ID_KTP": r"[1-9]\d{15}",
    "EMPLOYEE_ID": r"[1-9]\d{7}",
    "US_BANK_NUMBER": r"[A-Z0-9]+",
    "US_DRIVER_LICENSE": r"[1-9]\d{8}",
    "US_ITIN": r"9\d{2}-7\d-\d{4}",
    "US_PASSPORT": r"\d{5}[A-Z]{2}",
    "US_SSN": r"\d{3}-\d{2}-\d{4}",
    "UK_NHS": r"[1-9]\d{9}",
    "ES_NIF": r"\d{8}[A-Z]",
    "IT_FISCAL_CODE": r"[A-Z]{6}\d{2}[A-Z]\d{2}[A-Z]\d{3}[A-Z]",
    "IT_DRIVER_LICENSE": r"[A-Z]A\d{7}[A-Z]",
    "IT_VAT_CODE": r"IT[A-Za-z]{11}",
    "IT_PASSPORT": r"[1-9]\d{8}",
    "IT_IDENTITY_CARD": r"[1-9]\d{6}",
    "SG_NRIC_FIN": r"[A-Z]{4}\d{4}[A-Z]",
    "AU_ABN": r"[1-9]\d{10}",
    "AU_ACN": r"[1-9]\d{8}",
    "AU_TFN": r"[1-9]\d{8}",
    "AU_MEDICARE": r"[1-9]\d{9}",
}
# These two take their legal form and digits from the process-wide random module.
GLOBAL_RANDOM_KEYS = {"ORGANIZATION", "ID_KTP"}
SEEDED_KEYS = [key for key in SHAPES if key not in GLOBAL_RANDOM_KEYS]


@pytest.fixture(autouse=True)
def _keep_global_random():
    state = random.getstate()
    yield
    random.setstate(state)


def test_mapping_has_the_34_keys_in_order():
    mapping = get_pseudoanonymizer_mapping(42)
    assert list(mapping) == list(SHAPES)
    assert len(mapping) == 34
    # No package type outside the table gets fake data, and 21 keys are package types.
    assert sum(key in PELK_PRIVACY_ENTITIES for key in mapping) == 21
    assert {"PROJECT", "MONEY", "BANK_ACCOUNT", "FAMILY_CARD_NUMBER"}.isdisjoint(mapping)


@pytest.mark.parametrize("key", list(SHAPES))
def test_every_value_is_a_fresh_str_of_its_shape(key):
    mapping = get_pseudoanonymizer_mapping(42)
    values = [mapping[key](argument) for argument in ("PII", None, 12345, object())]
    for value in values:
        assert isinstance(value, str)
        assert re.fullmatch(SHAPES[key], value), value
    assert len(set(values)) > 1, values


def test_ip_addresses_are_public():
    make_ip = get_pseudoanonymizer_mapping(3)["IP_ADDRESS"]
    assert all(ipaddress.IPv4Address(make_ip(None)).is_global for _ in range(50))


@pytest.mark.parametrize("arguments", [(), ("a", "b")])
def test_callables_take_exactly_one_positional_argument(arguments):
    with pytest.raises(TypeError):
        get_pseudoanonymizer_mapping(1)["PERSON"](*arguments)


def _draw_all(mapping, keys, argument):
    return [mapping[key](argument) for key in keys]


def test_same_seed_repeats_values_whatever_the_argument():
    first = _draw_all(get_pseudoanonymizer_mapping(42), SEEDED_KEYS * 2, "Budi Santoso")
    second = _draw_all(get_pseudoanonymizer_mapping(42), SEEDED_KEYS * 2, None)
    assert first == second
    assert _draw_all(get_pseudoanonymizer_mapping(43), SEEDED_KEYS * 2, None) != first


def test_without_seed_values_differ_between_mappings():
    assert get_pseudoanonymizer_mapping()["NIK"](None) != get_pseudoanonymizer_mapping()["NIK"](None)


def test_entries_of_one_mapping_share_one_generator():
    plain = get_pseudoanonymizer_mapping(42)
    interleaved = get_pseudoanonymizer_mapping(42)
    assert plain["NIK"](None) == interleaved["NIK"](None)
    second_nik = plain["NIK"](None)
    interleaved["PERSON"](None)
    assert interleaved["NIK"](None) != second_nik


def test_organization_names_follow_the_seed():
    def names(mapping):
        return [re.sub(r"^(PT|CV) | Tbk$", "", mapping["ORGANIZATION"](None)) for _ in range(20)]

    assert names(get_pseudoanonymizer_mapping(8)) == names(get_pseudoanonymizer_mapping(8))


def test_ktp_digits_follow_the_global_random():
    random.seed(5)
    first = [get_pseudoanonymizer_mapping(1)["ID_KTP"](None) for _ in range(3)]
    random.seed(5)
    assert [get_pseudoanonymizer_mapping(2)["ID_KTP"](None) for _ in range(3)] == first


def test_mapping_drives_the_anonymizer_engine_as_custom_operators():
    mapping = get_pseudoanonymizer_mapping(42)
    operators = {key: OperatorConfig("custom", {"lambda": make}) for key, make in mapping.items()}
    text = "PT Maju Jaya runs Proyek Garuda for 3171234567890001"
    results = [
        RecognizerResult("ORGANIZATION", 0, 12, 0.9),
        RecognizerResult("PROJECT", 18, 31, 0.9),
        RecognizerResult("ID_KTP", 36, 52, 0.9),
    ]

    anonymized = AnonymizerEngine().anonymize(text=text, analyzer_results=results, operators=operators)

    pattern = r"(?P<org>(PT|CV) .+) runs <PROJECT> for (?P<ktp>[1-9]\d{15})"
    match = re.fullmatch(pattern, anonymized.text)
    assert match, anonymized.text
    assert match["org"] != "PT Maju Jaya"
    assert match["ktp"] != "3171234567890001"

