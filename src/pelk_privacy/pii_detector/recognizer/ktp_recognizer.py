"""Recognizer for Indonesian identity-card (KTP, NIK) numbers."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities

# Region code (6), day of birth (01-31, or 41-71 for women), month (01-12),
# year (2) and sequence (4). Only day and month are checked; the end is a
# look-ahead rather than a word boundary so a trailing underscore still counts.
_KTP_REGEX_PATTERNS = [
    Pattern(
        "KTP (medium)",
        r"(\b\d{6}([04][1-9]|[1256][0-9]|[37][01])(0[1-9]|1[0-2])\d{2}\d{4})(?![a-zA-Z0-9])",
        0.5,
    ),
]

_KTP_CONTEXT = ["ktp", "kartu tanda penduduk", "nik", "nomor induk kependudukan", "KTP"]


class KTPRecognizer(PatternRecognizer):
    """Recognize 16-digit KTP numbers with a plausible day and month of birth."""

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.KTP,
            patterns=_KTP_REGEX_PATTERNS,
            supported_language=supported_language,
            context=_KTP_CONTEXT,
        )
