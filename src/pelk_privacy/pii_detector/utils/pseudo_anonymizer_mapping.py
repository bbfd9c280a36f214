"""Mapping of the Presidio analyzer's entity types to fake-data generators.

Every entity type maps to a one-argument function that returns a freshly made
fake value of its kind, generated with the Faker library; the package's own
Indonesian types use the custom providers of ``faker_provider``.
"""

import string
from typing import Any, Callable

from faker import Faker

from pelk_privacy.pii_detector.utils.faker_provider.faker_company_provider import CompanyProvider
from pelk_privacy.pii_detector.utils.faker_provider.faker_ktp_provider import KTPProvider


def get_pseudoanonymizer_mapping(seed: int | None = None) -> dict[str, Callable]:
    """Get a mapping of entities to pseudo anonymize them.

    The functions of one mapping share one seeded Faker generator, so each value
    depends on every value drawn before it from the same mapping. The legal form
    of an "ORGANIZATION" value and the digits of an "ID_KTP" value come from the
    process-wide ``random`` module and are not fixed by ``seed``.

    Args:
        seed (int | None): An optional seed for the random number generator to
            ensure reproducibility. Defaults to None.

    Returns:
        dict[str, Callable]: A dictionary whose keys are entity types and whose
        values are functions that generate pseudo-anonymized data. Each function
        takes one positional argument (the detected text), ignores it and
        returns a ``str``.

    Raises:
        ImportError: If the Faker library is not installed (raised when this
            module is imported).
    """
    return _fake_generators(_seeded_faker(seed))


def _seeded_faker(seed: int | str | None) -> Faker:
    fake = Faker()
    fake.add_provider(CompanyProvider)
    fake.add_provider(KTPProvider)
    fake.seed_instance(seed)
    return fake


# Idle fake-data generators, at most this many: building one costs about a
# millisecond, which a service making an anonymizer per request pays per request.
_SHELF_SIZE = 32
_shelf: list[Faker] = []


class _LentFaker:
    """A seeded fake-data generator, taken from the shelf and put back once nothing holds this.

    It stands in for the Faker: the generators of one anonymizer close over
    it, so the Faker is reused only once the anonymizer, its operators and
    every copy of them are gone. A Faker's draws depend on its seed alone,
    which every lending sets anew.
    """

    __slots__ = ("_faker",)

    def __init__(self, seed: int | str | None) -> None:
        try:
            faker = _shelf.pop()
        except IndexError:
            faker = _seeded_faker(seed)
        else:
            faker.seed_instance(seed)
        self._faker = faker

    def __getattr__(self, name: str) -> Any:
        # Copying and pickling look for special methods on the instance: those
        # of this object, not of the Faker; and a copy not yet filled in holds no Faker.
        if name == "_faker" or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self._faker, name)

    def __copy__(self) -> "_LentFaker":
        # Two holders of one Faker would put it on the shelf twice.
        return self

    def __del__(self) -> None:
        # At exit the module's globals may be gone already.
        shelf = globals().get("_shelf")
        faker = getattr(self, "_faker", None)
        if shelf is not None and faker is not None and len(shelf) < _SHELF_SIZE:
            shelf.append(faker)


def _fake_generators(fake: Faker) -> dict[str, Callable]:
    # Every generator draws from `fake`, which its owner may seed again.
    return {
        "PERSON": lambda _: fake.name(),
        "EMAIL_ADDRESS": lambda _: fake.email(),
        "PHONE_NUMBER": lambda _: fake.phone_number(),
        "IBAN_CODE": lambda _: fake.iban(),
        "CREDIT_CARD": lambda _: fake.credit_card_number(),
        "CRYPTO": lambda _: "bc1"
        + "".join(fake.random_choices(string.ascii_lowercase + string.digits, length=26)),
        "IP_ADDRESS": lambda _: fake.ipv4_public(),
        "LOCATION": lambda _: fake.city(),
        "DATE_TIME": lambda _: fake.date(),
        "NRP": lambda _: str(fake.random_number(digits=8, fix_len=True)),
        "MEDICAL_LICENSE": lambda _: fake.bothify(text="??######").upper(),
        "URL": lambda _: fake.url(),
        "NIK": lambda _: str(fake.random_number(digits=16, fix_len=True)),
        "ID_NPWP": lambda _: fake.bothify(text="##.###.###.#-###.###"),
        "ORGANIZATION": lambda _: fake.custom_company(),
        "ID_KTP": lambda _: fake.ktp(),
        "EMPLOYEE_ID": lambda _: str(fake.random_number(digits=8, fix_len=True)),
        "US_BANK_NUMBER": lambda _: fake.bban(),
        "US_DRIVER_LICENSE": lambda _: str(fake.random_number(digits=9, fix_len=True)),
        "US_ITIN": lambda _: fake.bothify(text="9##-7#-####"),
        "US_PASSPORT": lambda _: fake.bothify(text="#####??").upper(),
        "US_SSN": lambda _: fake.ssn(),
        "UK_NHS": lambda _: str(fake.random_number(digits=10, fix_len=True)),
        "ES_NIF": lambda _: fake.bothify(text="########?").upper(),
        "IT_FISCAL_CODE": lambda _: fake.bothify(text="??????##?##?###?").upper(),
        "IT_DRIVER_LICENSE": lambda _: fake.bothify(text="?A#######?").upper(),
        "IT_VAT_CODE": lambda _: fake.bothify(text="IT???????????"),
        "IT_PASSPORT": lambda _: str(fake.random_number(digits=9, fix_len=True)),
        "IT_IDENTITY_CARD": lambda _: str(fake.random_number(digits=7, fix_len=True)),
        "SG_NRIC_FIN": lambda _: fake.bothify(text="????####?").upper(),
        "AU_ABN": lambda _: str(fake.random_number(digits=11, fix_len=True)),
        "AU_ACN": lambda _: str(fake.random_number(digits=9, fix_len=True)),
        "AU_TFN": lambda _: str(fake.random_number(digits=9, fix_len=True)),
        "AU_MEDICARE": lambda _: str(fake.random_number(digits=10, fix_len=True)),
    }
