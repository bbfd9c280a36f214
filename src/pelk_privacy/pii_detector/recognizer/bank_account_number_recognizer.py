"""Recognizer for Indonesian bank-account numbers written as one run of digits."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class BankAccountNumberRecognizer(PatternRecognizer):
    """Recognize bank-account numbers of 10, 12, 13, 15 or 16 digits.

    A bare digit run says little on its own, so every pattern scores 0.01 and a
    match is reported at the default threshold only when a context word backs it.
    """

    _bank_account_patterns = [
        Pattern("BANK_ACCOUNT", r"\b\d{15}\b", 0.01),
        Pattern("BANK_ACCOUNT", r"\b\d{10}\b", 0.01),
        Pattern("BANK_ACCOUNT", r"\b\d{13}\b", 0.01),
        Pattern("BANK_ACCOUNT", r"\b\d{16}\b", 0.01),
        Pattern("BANK_ACCOUNT", r"\b\d{12}\b", 0.01),
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.BANK_ACCOUNT,
            patterns=self._bank_account_patterns,
            supported_language=supported_language,
            context=[
                "bank account",
                "rekening",
                "bank",
                "account number",
                "nomor akun",
                "akun bank",
                "nomor rekening",
                "rekening bank",
            ],
        )
