"""Recognizer for Norvane employee ids."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities

_NORVANE_EMPLOYEE_ID_PATTERNS = [
    Pattern("Employee ID (low)", r"\b0\d{7}\b", 0.5),
]

_NORVANE_EMPLOYEE_ID_CONTEXT = [
    "id karyawan",
    "employee id",
    "employee number",
    "employee identifier",
    "identifikasi",
    "nomor identifikasi",
    "karyawan",
    "employee",
    "nik",
]


class NorvaneEmployeeIdRecognizer(PatternRecognizer):
    """Recognize employee ids: eight digits starting with 0, standing as a whole word."""

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.EMPLOYEE_ID,
            patterns=_NORVANE_EMPLOYEE_ID_PATTERNS,
            supported_language=supported_language,
            context=_NORVANE_EMPLOYEE_ID_CONTEXT,
        )
