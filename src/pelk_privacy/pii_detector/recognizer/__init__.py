"""A package for PII recognizer."""

# The recognizers are imported at their first use (see
# `pelk_privacy._lazy_exports`). The model-based ones need optional libraries:
# `__all__` lists them, and the package offers them, only where those load;
# without them it still serves the rule-based and remote recognizers.

import importlib
from types import ModuleType
from typing import Any

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

from pelk_privacy._fork_locks import importing_package
from pelk_privacy._lazy_exports import lazy_exports

logger = LoggerManager().get_logger(__name__)

_REQUIRED = {
    "NorvaneEmployeeIdRecognizer": "norvane_employee_id_recognizer",
    "KTPRecognizer": "ktp_recognizer",
    "NPWPRecognizer": "npwp_recognizer",
    "OrganizationNameRecognizer": "organization_name_recognizer",
    "ProjectNameRecognizer": "project_name_recognizer",
    "MoneyRecognizer": "money_recognizer",
    "FamilyCardNumberRecognizer": "family_card_number_recognizer",
    "IndonesianPhoneNumberRecognizer": "indonesian_phone_number_recognizer",
    "FacebookAccountRecognizer": "facebook_account_recognizer",
    "LinkedinAccountRecognizer": "linkedin_account_recognizer",
    "BankAccountNumberRecognizer": "bank_account_number_recognizer",
    "BPJSNumberRecognizer": "bpjs_number_recognizer",
    "NorvaneNerApiRemoteRecognizer": "norvane_ner_api_remote_recognizer",
    "NorvaneNerApiRemoteRecognizerAsync": "norvane_ner_api_remote_recognizer",
    "ProsaRemoteRecognizer": "prosa_remote_recognizer",
    "CreditCardRecognizer": "credit_card_recognizer",
}
# Set by `_offer_the_model_recognizers`, at the first read of any of them.
_OPTIONAL = frozenset({"__all__", "TRANSFORMERS_AVAILABLE", "TransformersRecognizer", "FlairRecognizer"})

_required_getattr, __dir__ = lazy_exports(
    globals(), {name: f"{__name__}.{module}" for name, module in _REQUIRED.items()}
)


def __getattr__(name: str) -> Any:
    if name in _OPTIONAL:
        # Once `__all__` is set, a name still missing is one whose library did not load: not tried again.
        if "__all__" not in globals():
            _offer_the_model_recognizers()
        if name in globals():
            return globals()[name]
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return _required_getattr(name)


def _offer_the_model_recognizers() -> None:
    """Import the model-based recognizers that load, and list what the package offers in ``__all__``."""
    names = list(_REQUIRED)
    transformers_module = _optional_module("transformers_recognizer", "Transformers", "transformers")
    if transformers_module is not None:
        globals()["TRANSFORMERS_AVAILABLE"] = transformers_module.TRANSFORMERS_AVAILABLE
        if transformers_module.TRANSFORMERS_AVAILABLE:
            globals()["TransformersRecognizer"] = transformers_module.TransformersRecognizer
            names.append("TransformersRecognizer")
    flair_module = _optional_module("flair_recognizer", "Flair", "flair")
    if flair_module is not None:
        globals()["FlairRecognizer"] = flair_module.FlairRecognizer
        names.append("FlairRecognizer")
    # Last: a thread that finds it set finds the rest set too. Threads that
    # get here at once all set the same values.
    globals()["__all__"] = names


def _optional_module(module: str, library: str, extra: str) -> ModuleType | None:
    try:
        # Forks wait from here, before Python takes the module's import lock.
        with importing_package():
            return importlib.import_module(f"{__name__}.{module}")
    except ImportError:
        logger.info(f"{library} is not installed, make sure to add extra dependencies for '{extra}'")
        return None
