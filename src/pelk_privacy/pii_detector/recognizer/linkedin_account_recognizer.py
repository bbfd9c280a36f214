"""Recognizer for LinkedIn profile addresses."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class LinkedinAccountRecognizer(PatternRecognizer):
    """Recognize LinkedIn personal profile addresses (paths under /in/ or /en/)."""

    _linkedin_account_patterns = [
        Pattern(
            "LINKEDIN_ACCOUNT",
            r"(?:https?://)?(?:www\.)?" r"linkedin\.com" r"/(?:in|en)/([a-zA-Z0-9-]+)",
            0.8,
        ),
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.LINKEDIN_ACCOUNT,
            patterns=self._linkedin_account_patterns,
            supported_language=supported_language,
            context=["linkedin"],
        )
