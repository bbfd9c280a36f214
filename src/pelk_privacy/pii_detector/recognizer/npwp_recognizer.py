"""Recognizer for Indonesian tax registration (NPWP) numbers."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities

# dd.ddd.ddd.d-ddd.ddd: tax identity, registration number, check digit,
# tax-office code and tax status. The written separators are required, which
# keeps the pattern apart from plain digit runs.
_NPWP_PATTERNS = [
    Pattern(
        "NPWP (medium)",
        r"(\b[\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)",
        0.5,
    ),
]

_NPWP_CONTEXT = ["npwp", "pajak", "nomor pokok wajib pajak"]


class NPWPRecognizer(PatternRecognizer):
    """Recognize NPWP numbers written in the layout dd.ddd.ddd.d-ddd.ddd."""

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.NPWP,
            patterns=_NPWP_PATTERNS,
            supported_language=supported_language,
            context=_NPWP_CONTEXT,
        )
