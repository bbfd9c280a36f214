"""A package for PII recognizer."""

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

from pelk_privacy.pii_detector.recognizer.bank_account_number_recognizer import BankAccountNumberRecognizer
from pelk_privacy.pii_detector.recognizer.bpjs_number_recognizer import BPJSNumberRecognizer
from pelk_privacy.pii_detector.recognizer.credit_card_recognizer import CreditCardRecognizer
from pelk_privacy.pii_detector.recognizer.facebook_account_recognizer import FacebookAccountRecognizer
from pelk_privacy.pii_detector.recognizer.family_card_number_recognizer import FamilyCardNumberRecognizer
from pelk_privacy.pii_detector.recognizer.norvane_employee_id_recognizer import NorvaneEmployeeIdRecognizer
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer,
    NorvaneNerApiRemoteRecognizerAsync,
)
from pelk_privacy.pii_detector.recognizer.indonesian_phone_number_recognizer import IndonesianPhoneNumberRecognizer
from pelk_privacy.pii_detector.recognizer.ktp_recognizer import KTPRecognizer
from pelk_privacy.pii_detector.recognizer.linkedin_account_recognizer import LinkedinAccountRecognizer
from pelk_privacy.pii_detector.recognizer.money_recognizer import MoneyRecognizer
from pelk_privacy.pii_detector.recognizer.npwp_recognizer import NPWPRecognizer
from pelk_privacy.pii_detector.recognizer.organization_name_recognizer import OrganizationNameRecognizer
from pelk_privacy.pii_detector.recognizer.project_name_recognizer import ProjectNameRecognizer
from pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer

logger = LoggerManager().get_logger(__name__)

__all__ = [
    "NorvaneEmployeeIdRecognizer",
    "KTPRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "MoneyRecognizer",
    "FamilyCardNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "FacebookAccountRecognizer",
    "LinkedinAccountRecognizer",
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "NorvaneNerApiRemoteRecognizer",
    "NorvaneNerApiRemoteRecognizerAsync",
    "ProsaRemoteRecognizer",
    "CreditCardRecognizer",
]

# The model-based recognizers need optional libraries; without them the
# package still serves the rule-based and remote recognizers.
try:
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TRANSFORMERS_AVAILABLE

    if TRANSFORMERS_AVAILABLE:
        from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

        __all__.append("TransformersRecognizer")
except ImportError:
    logger.info("Transformers is not installed, make sure to add extra dependencies for 'transformers'")

try:
    from pelk_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer

    __all__.append("FlairRecognizer")
except ImportError:
    logger.info("Flair is not installed, make sure to add extra dependencies for 'flair'")
