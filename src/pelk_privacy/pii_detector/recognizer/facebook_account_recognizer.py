"""Recognizer for Facebook profile addresses."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class FacebookAccountRecognizer(PatternRecognizer):
    """Recognize Facebook profile addresses, with or without scheme and "www".

    A profile ends before a query ("?"), which holds tracking parameters,
    except a profile given by number ("profile.php?id=" and digits), where
    the query is the profile.
    """

    _facebook_account_patterns = [
        Pattern(
            "FACEBOOK_ACCOUNT",
            r"(?:https?://)?(?:www\.)?" r"facebook\.com" r"/(profile\.php\?id=[0-9]+|[a-zA-Z0-9\.]+)",
            0.8,
        ),
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.FACEBOOK_ACCOUNT,
            patterns=self._facebook_account_patterns,
            supported_language=supported_language,
            context=["facebook", "fb"],
        )
