"""Constants used in the pii_detector module."""

from enum import StrEnum

from presidio_analyzer import RecognizerResult as PresidioRecognizerResult

RecognizerResult = PresidioRecognizerResult


class Entities(StrEnum):
    """Supported entities for PII detection."""

    KTP = "ID_KTP"
    NPWP = "ID_NPWP"
    PROJECT = "PROJECT"
    ORGANIZATION_NAME = "ORGANIZATION"
    EMPLOYEE_ID = "EMPLOYEE_ID"
    FAMILY_CARD_NUMBER = "FAMILY_CARD_NUMBER"
    FACEBOOK_ACCOUNT = "FACEBOOK_ACCOUNT"
    LINKEDIN_ACCOUNT = "LINKEDIN_ACCOUNT"
    BANK_ACCOUNT = "BANK_ACCOUNT"
    ID_BPJS_NUMBER = "ID_BPJS_NUMBER"
    EMAIL_ADDRESS = "EMAIL_ADDRESS"
    PERSON = "PERSON"
    PHONE_NUMBER = "PHONE_NUMBER"
    IBAN_CODE = "IBAN_CODE"
    CREDIT_CARD = "CREDIT_CARD"
    CRYPTO = "CRYPTO"
    IP_ADDRESS = "IP_ADDRESS"
    LOCATION = "LOCATION"
    DATE_TIME = "DATE_TIME"
    NRP = "NRP"
    MEDICAL_LICENSE = "MEDICAL_LICENSE"
    URL = "URL"
    MONEY = "MONEY"
    US_BANK_NUMBER = "US_BANK_NUMBER"
    US_DRIVER_LICENSE = "US_DRIVER_LICENSE"
    US_ITIN = "US_ITIN"
    US_PASSPORT = "US_PASSPORT"
    US_SSN = "US_SSN"
    OTHER_NAME = "OTHER_NAME"
    GOD = "GOD"
    FACILITY = "FACILITY"
    PRODUCT = "PRODUCT"
    EVENT = "EVENT"
    TIME = "TIME"
    NUMBER = "NUMBER"
    MEASUREMENT = "MEASUREMENT"


PELK_PRIVACY_ENTITIES = tuple(entity.value for entity in Entities)


class ProsaNERConstant:
    """Constants of the Prosa NER integration: headers, payload and response keys, defaults."""

    HEADER_CONTENT_TYPE_KEY: str = "Content-Type"
    HEADER_CONTENT_TYPE_VAL: str = "application/json"
    HEADER_X_API_KEY_KEY: str = "x-api-key"
    HEADER_USER_AGENT: str = "User-Agent"
    HEADER_USER_AGENT_VAL: str = "PELK-Privacy"
    ID_LANGUAGE: str = "id"
    VERSION_CUSTOM_NER: str = "1.0"
    PAYLOAD_VERSION_KEY: str = "version"
    PAYLOAD_VERSION_VAL: str = "v2"
    PAYLOAD_TEXT_KEY: str = "text"
    RESPONSE_TIMEOUT: int = 100
    ENTITY_TYPE_KEY: str = "entity_type"
    START_KEY: str = "start"
    START_IDX_KEY: str = "begin_offset"
    END_KEY: str = "end"
    LENGTH_KEY: str = "length"
    SCORE_KEY: str = "score"
    DEFAULT_SCORE: float = 0.5
    RECOGNITION_METADATA_KEY: str = "recognition_metadata"
    NAME_KEY: str = "name"
    ENTITY_KEY: str = "type"


PROSA_ENTITY_MAP = {
    "OTN": Entities.OTHER_NAME,
    "PER": Entities.PERSON,
    "GOD": Entities.GOD,
    "ORG": Entities.ORGANIZATION_NAME,
    "LOC": Entities.LOCATION,
    "FAC": Entities.FACILITY,
    "PRO": Entities.PRODUCT,
    "EVT": Entities.EVENT,
    "TME": Entities.TIME,
    "DTE": Entities.DATE_TIME,
    "NUM": Entities.NUMBER,
    "MEA": Entities.MEASUREMENT,
}

DEFAULT_PROSA_SUPPORTED_PII_ENTITIES = [
    Entities.PERSON,
    Entities.ORGANIZATION_NAME,
    Entities.LOCATION,
]
