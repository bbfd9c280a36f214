"""Recognizer for Indonesian phone numbers."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class IndonesianPhoneNumberRecognizer(PatternRecognizer):
    """Recognize Indonesian phone numbers with a 0, 62 or +62 prefix.

    The first pattern takes numbers written without separators, the second
    numbers written in three groups separated by a hyphen or whitespace.
    """

    _indonesian_phone_number_patterns = [
        Pattern(
            "PHONE_NUMBER",
            r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b",
            0.7,
        ),
        Pattern(
            "PHONE_NUMBER",
            r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])"
            r"\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b",
            0.7,
        ),
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.PHONE_NUMBER,
            patterns=self._indonesian_phone_number_patterns,
            supported_language=supported_language,
            context=["phone", "mobile", "cell", "telephone", "tel", "kontak", "nomor", "telepon"],
        )
