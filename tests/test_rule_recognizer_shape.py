"""What every rule-based recognizer hands to the library: entity, language, context words."""

from __future__ import annotations

import pytest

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

# (class, entity type, context words, whether all instances share one context list)
SHAPES = [
    (
        BankAccountNumberRecognizer,
        "BANK_ACCOUNT",
        ["bank account", "rekening", "bank", "account number", "nomor akun", "akun bank",
         "nomor rekening", "rekening bank"],
        False,
    ),
    (BPJSNumberRecognizer, "ID_BPJS_NUMBER", ["bpjs", "social security", "jaminan sosial", "bpjs kesehatan"], False),
    (
        FamilyCardNumberRecognizer,
        "FAMILY_CARD_NUMBER",
        ["family card", "kartu keluarga", "kk", "KK", "Kartu Keluarga", "Nomor KK"],
        False,
    ),
    (KTPRecognizer, "ID_KTP", ["ktp", "kartu tanda penduduk", "nik", "nomor induk kependudukan", "KTP"], True),
    (NPWPRecognizer, "ID_NPWP", ["npwp", "pajak", "nomor pokok wajib pajak"], True),
    (
        NorvaneEmployeeIdRecognizer,
        "EMPLOYEE_ID",
        ["id karyawan", "employee id", "employee number", "employee identifier", "identifikasi",
         "nomor identifikasi", "karyawan", "employee", "nik"],
        True,
    ),
    (
        IndonesianPhoneNumberRecognizer,
        "PHONE_NUMBER",
        ["phone", "mobile", "cell", "telephone", "tel", "kontak", "nomor", "telepon"],
        False,
    ),
    (FacebookAccountRecognizer, "FACEBOOK_ACCOUNT", ["facebook", "fb"], False),
    (LinkedinAccountRecognizer, "LINKEDIN_ACCOUNT", ["linkedin"], False),
    (
        OrganizationNameRecognizer,
        "ORGANIZATION",
        ["organization", "company", "perusahaan", "PT", "CV", "organisasi"],
        True,
    ),
    (
        MoneyRecognizer,
        "MONEY",
        ["bill", "bonus", "budget", "bunga", "cicilan", "cost", "credit", "currency", "debt", "expense",
         "fee", "financial", "gaji", "income", "invoice", "loss", "monetary", "payment", "pemasukan",
         "pendapatan", "pengeluaran", "pesangon", "pinjaman", "pph", "price", "profit", "receipt",
         "revenue", "salary", "THP", "transaction", "tunjangan"],
        True,
    ),
]


@pytest.mark.parametrize(("cls", "entity", "context", "shared_context"), SHAPES, ids=lambda v: getattr(v, "__name__", ""))
def test_constructor_shape(cls, entity, context, shared_context):
    default, english = cls(), cls("en")
    assert (default.supported_language, english.supported_language) == ("id", "en")
    assert default.supported_entities == english.supported_entities == [entity]
    assert default.name == cls.__name__
    assert default.context == context
    assert (default.context is english.context) is shared_context
    # one pattern table per process, untouched by construction
    assert default.patterns is english.patterns
    assert default.patterns and default.deny_list == []
