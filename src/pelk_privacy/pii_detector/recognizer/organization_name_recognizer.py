"""Recognizer for Indonesian organisation names that begin with "PT" or "CV"."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities

# Letter case is what tells a company name from ordinary words here, so the
# pattern turns case-insensitive matching off for itself, whatever flags the
# analyzer runs with.
_ORGANIZATION_NAME_PATTERNS = [
    Pattern(
        "ORGANIZATION (medium)",
        r"(?-i:\b(?:PT|CV)\s(?:[A-Z][a-z]+|[A-Z]{2,})(?:\s(?:[A-Z][a-z]+|[A-Z]{2,}))*)",
        0.5,
    ),
]

_ORGANIZATION_NAME_CONTEXT = ["organization", "company", "perusahaan", "PT", "CV", "organisasi"]


class OrganizationNameRecognizer(PatternRecognizer):
    """Recognize organisation names: "PT" or "CV" followed by capitalised words."""

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.ORGANIZATION_NAME,
            patterns=_ORGANIZATION_NAME_PATTERNS,
            supported_language=supported_language,
            context=_ORGANIZATION_NAME_CONTEXT,
        )
