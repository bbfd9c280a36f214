"""Custom Faker providers: Indonesian company names and KTP numbers."""

from __future__ import annotations

import random
import re
from collections import Counter

import pytest
from faker import Faker

from pelk_privacy.pii_detector.utils import faker_provider
from pelk_privacy.pii_detector.utils.faker_provider import CompanyProvider, KTPProvider

KTP_LAYOUT = re.compile(r"[1-9]\d{5}(?P<day>\d\d)(?P<month>\d\d)(?P<year>\d\d)(?P<sequence>\d{4})")


@pytest.fixture(autouse=True)
def _keep_global_random():
    # The providers draw from the process-wide generator; leave it as found.
    state = random.getstate()
    yield
    random.setstate(state)


def _faker(seed: int | None = None) -> Faker:
    fake = Faker()
    fake.add_provider(CompanyProvider)
    fake.add_provider(KTPProvider)
    fake.seed_instance(seed)
    return fake


def test_package_exports_both_providers():
    assert faker_provider.__all__ == ["CompanyProvider", "KTPProvider"]


@pytest.mark.parametrize(
    ("kwargs", "first_day"),
    [
        ({}, 1),
        ({"gender": "male"}, 1),
        ({"gender": "female"}, 41),
        ({"gender": "Male"}, 41),
        ({"gender": None}, 41),
    ],
)
def test_ktp_layout_and_day_range_by_gender(kwargs, first_day):
    random.seed(1)
    fake = _faker(1)
    for _ in range(2000):
        value = fake.ktp(**kwargs)
        match = KTP_LAYOUT.fullmatch(value)
        assert match, value
        assert 1 <= int(match["month"]) <= 12
        assert match["sequence"] != "0000"
        assert first_day <= int(match["day"]) <= first_day + 30, value


@pytest.mark.parametrize(("gender", "offset"), [("male", 0), ("female", 40)])
def test_ktp_field_bounds(monkeypatch, gender, offset):
    fake = _faker()
    monkeypatch.setattr(random, "randint", lambda low, high: high)
    highest = fake.ktp(gender)
    monkeypatch.setattr(random, "randint", lambda low, high: low)
    lowest = fake.ktp(gender)

    assert highest == f"999999{31 + offset:02d}12999999"
    assert lowest == f"100000{1 + offset:02d}01000001"


def test_ktp_digits_follow_the_global_random_not_the_faker_seed():
    first, second = _faker(42), _faker(42)
    random.seed(7)
    seeded_run = [first.ktp() for _ in range(5)]
    assert [second.ktp() for _ in range(5)] != seeded_run
    random.seed(7)
    assert [second.ktp() for _ in range(5)] == seeded_run


LEGAL_FORM = re.compile(r"(?P<form>PT|CV) (?P<name>.+?)(?P<tbk> Tbk)?")


def _split_company(value: str) -> tuple[str, str]:
    match = LEGAL_FORM.fullmatch(value)
    assert match, value
    form = "PT_Tbk" if match["tbk"] else match["form"]
    return form, match["name"]


@pytest.mark.parametrize(
    ("form", "expected"),
    [("PT", "PT {}"), ("CV", "CV {}"), ("PT_Tbk", "PT {} Tbk")],
)
def test_custom_company_formats_each_legal_form(monkeypatch, form, expected):
    plain = Faker()
    plain.seed_instance(9)
    name = plain.company()
    monkeypatch.setattr(random, "choice", lambda forms: form if form in forms else pytest.fail(forms))
    assert _faker(9).custom_company() == expected.format(name)


def test_custom_company_forms_are_evenly_drawn_and_never_leak_the_token():
    random.seed(3)
    fake = _faker(3)
    values = [fake.custom_company() for _ in range(3000)]
    assert not any("PT_Tbk" in value for value in values)
    forms = Counter(_split_company(value)[0] for value in values)
    assert set(forms) == {"PT", "CV", "PT_Tbk"}
    assert all(850 <= count <= 1150 for count in forms.values()), forms


def test_custom_company_name_follows_the_faker_seed_and_form_the_global_random():
    first, second = _faker(42), _faker(42)
    first_run = [_split_company(first.custom_company()) for _ in range(30)]
    second_run = [_split_company(second.custom_company()) for _ in range(30)]
    assert [name for _, name in first_run] == [name for _, name in second_run]
    assert [form for form, _ in first_run] != [form for form, _ in second_run]

    random.seed(11)
    first_forms = [_split_company(_faker(5).custom_company())[0] for _ in range(30)]
    random.seed(11)
    assert [_split_company(_faker(6).custom_company())[0] for _ in range(30)] == first_forms
