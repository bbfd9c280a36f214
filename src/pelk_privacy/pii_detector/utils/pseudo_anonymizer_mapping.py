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

    It stands in for the Faker: the generators of one anonymizer hold it, so
    the Faker is reused only once the anonymizer, its operators and every
    shallow copy of them are gone; a deep copy lends a Faker of its own. A
    Faker's draws depend on its seed alone, which every lending sets anew.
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

    def __deepcopy__(self, memo: dict[int, Any]) -> "_LentFaker":
        # A deep copy draws from a Faker of its own, from where this one
        # stands: the two then draw alike, each on its own.
        copied = _LentFaker(None)
        for source, target in zip(self._faker.factories, copied._faker.factories):
            target.random.setstate(source.random.getstate())
        return copied

    def __del__(self) -> None:
        # At exit the module's globals may be gone already.
        shelf = globals().get("_shelf")
        faker = getattr(self, "_faker", None)
        if shelf is not None and faker is not None and len(shelf) < _SHELF_SIZE:
            shelf.append(faker)


# What each entity type draws from a Faker.
_DRAWS: dict[str, Callable[[Faker], str]] = {
    "PERSON": lambda fake: fake.name(),
    "EMAIL_ADDRESS": lambda fake: fake.email(),
    "PHONE_NUMBER": lambda fake: fake.phone_number(),
    "IBAN_CODE": lambda fake: fake.iban(),
    "CREDIT_CARD": lambda fake: fake.credit_card_number(),
    "CRYPTO": lambda fake: "bc1" + "".join(fake.random_choices(string.ascii_lowercase + string.digits, length=26)),
    "IP_ADDRESS": lambda fake: fake.ipv4_public(),
    "LOCATION": lambda fake: fake.city(),
    "DATE_TIME": lambda fake: fake.date(),
    "NRP": lambda fake: str(fake.random_number(digits=8, fix_len=True)),
    "MEDICAL_LICENSE": lambda fake: fake.bothify(text="??######").upper(),
    "URL": lambda fake: fake.url(),
    "NIK": lambda fake: str(fake.random_number(digits=16, fix_len=True)),
    "ID_NPWP": lambda fake: fake.bothify(text="##.###.###.#-###.###"),
    "ORGANIZATION": lambda fake: fake.custom_company(),
    "ID_KTP": lambda fake: fake.ktp(),
    "EMPLOYEE_ID": lambda fake: str(fake.random_number(digits=8, fix_len=True)),
    "US_BANK_NUMBER": lambda fake: fake.bban(),
    "US_DRIVER_LICENSE": lambda fake: str(fake.random_number(digits=9, fix_len=True)),
    "US_ITIN": lambda fake: fake.bothify(text="9##-7#-####"),
    "US_PASSPORT": lambda fake: fake.bothify(text="#####??").upper(),
    "US_SSN": lambda fake: fake.ssn(),
    "UK_NHS": lambda fake: str(fake.random_number(digits=10, fix_len=True)),
    "ES_NIF": lambda fake: fake.bothify(text="########?").upper(),
    "IT_FISCAL_CODE": lambda fake: fake.bothify(text="??????##?##?###?").upper(),
    "IT_DRIVER_LICENSE": lambda fake: fake.bothify(text="?A#######?").upper(),
    "IT_VAT_CODE": lambda fake: fake.bothify(text="IT???????????"),
    "IT_PASSPORT": lambda fake: str(fake.random_number(digits=9, fix_len=True)),
    "IT_IDENTITY_CARD": lambda fake: str(fake.random_number(digits=7, fix_len=True)),
    "SG_NRIC_FIN": lambda fake: fake.bothify(text="????####?").upper(),
    "AU_ABN": lambda fake: str(fake.random_number(digits=11, fix_len=True)),
    "AU_ACN": lambda fake: str(fake.random_number(digits=9, fix_len=True)),
    "AU_TFN": lambda fake: str(fake.random_number(digits=9, fix_len=True)),
    "AU_MEDICARE": lambda fake: str(fake.random_number(digits=10, fix_len=True)),
}


class _Draw:
    """One entity type's fake-data generator: it ignores the text and draws from a Faker.

    An object rather than a closure: a deep copy of an anonymizer's operators
    then holds a deep copy of their Faker, shared by them alone.
    """

    __slots__ = ("_fake", "_draw")

    def __init__(self, fake: Faker, draw: Callable[[Faker], str]) -> None:
        self._fake = fake
        self._draw = draw

    def __call__(self, _text: str) -> str:
        return self._draw(self._fake)


def _fake_generators(fake: Faker) -> dict[str, Callable[[str], str]]:
    # Every generator draws from `fake`, which its owner may seed again.
    return {entity_type: _Draw(fake, draw) for entity_type, draw in _DRAWS.items()}
