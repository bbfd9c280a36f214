"""Recognizer for Indonesian family-card (Kartu Keluarga) numbers."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class FamilyCardNumberRecognizer(PatternRecognizer):
    """Recognize family-card numbers: a run of exactly 16 digits.

    KTP numbers have the same length, so the score stays low (0.1) unless a
    context word backs the match.
    """

    _family_card_number_patterns = [
        Pattern("FAMILY_CARD_NUMBER", r"\b\d{16}\b", 0.1),
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.FAMILY_CARD_NUMBER,
            patterns=self._family_card_number_patterns,
            supported_language=supported_language,
            context=["family card", "kartu keluarga", "kk", "KK", "Kartu Keluarga", "Nomor KK"],
        )
