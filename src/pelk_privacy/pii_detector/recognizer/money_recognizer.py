"""Recognizer for money amounts, with or without a currency marker."""

from presidio_analyzer import Pattern, PatternRecognizer

from pelk_privacy.pii_detector.constants import Entities


class MoneyRecognizer(PatternRecognizer):
    """Recognize money amounts.

    An amount with a currency symbol or code scores 0.7; a bare number scores
    0.01 and needs one of the context words nearby to pass the default
    threshold. Amounts of zero that end a line are left out.
    """

    _money_patterns = [
        Pattern(
            "MONEY_WITH_SYMBOL",
            r"(?<!\d)(?:[\$€£¥]|USD|EUR|GBP|JPY|Rp)\s?(?!0+(?:\.\d+)?$)(?:\d{1,3}(?:[.,]\d{3})*|\d+)(?:\.\d{2})?(?!\d)",
            0.7,
        ),
        Pattern(
            "MONEY_WITHOUT_SYMBOL",
            r"\b(?!0+(?:\.\d+)?$)(?:\d{1,3}(?:[.,]\d{3})*|\d{2,})(?:[.,]\d{2})?\b",
            0.01,
        ),
    ]

    STRONG_CONTEXT = [
        "bill",
        "bonus",
        "budget",
        "bunga",
        "cicilan",
        "cost",
        "credit",
        "currency",
        "debt",
        "expense",
        "fee",
        "financial",
        "gaji",
        "income",
        "invoice",
        "loss",
        "monetary",
        "payment",
        "pemasukan",
        "pendapatan",
        "pengeluaran",
        "pesangon",
        "pinjaman",
        "pph",
        "price",
        "profit",
        "receipt",
        "revenue",
        "salary",
        "THP",
        "transaction",
        "tunjangan",
    ]

    def __init__(self, supported_language: str = "id") -> None:
        """Initialize the recognizer.

        Args:
            supported_language: Language code the recognizer serves.
        """
        super().__init__(
            supported_entity=Entities.MONEY,
            patterns=self._money_patterns,
            supported_language=supported_language,
            context=self.STRONG_CONTEXT,
        )
