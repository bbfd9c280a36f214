"""Recognizer for Indonesian BPJS (social security) numbers."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class BPJSNumberRecognizer(PatternRecognizer):
    """Recognize BPJS numbers: a run of exactly 13 digits.

    The score is 0.01 because many other numbers have 13 digits; context words
    such as "bpjs" lift a match above the default threshold.
    """

    _bpjs_number_patterns = [
        Pattern("BPJS_NUMBER", r"\b\d{13}\b", 0.01),
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.ID_BPJS_NUMBER,
            patterns=self._bpjs_number_patterns,
            supported_language=supported_language,
            context=["bpjs", "social security", "jaminan sosial", "bpjs kesehatan"],
        )
