"""BaseTextAnonymizer is an abstract class that defines the interface for anonymizing text."""

from abc import ABC, abstractmethod
from enum import StrEnum
from typing import Any

from pelk_core.schema import Component
from pelk_core.schema.component import main
from presidio_anonymizer import ConflictResolutionStrategy

_TEXT_ERROR = "The input kwargs for anonymizer must include a non-empty `text` key of type `str`."
_OPERATION_ERROR = "The `operation` key of the anonymizer must be one of: 'anonymize', 'deanonymize'."


class Operation(StrEnum):
    """Enum represent the valid operation for the anonymizer."""

    ANONYMIZE = "anonymize"
    DEANONYMIZE = "deanonymize"


class BaseTextAnonymizer(Component, ABC):
    """Anonymizer class to anonymize the text."""

    @abstractmethod
    def anonymize(
        self,
        text: str,
        entities: list[str] | None = None,
        language: str = "id",
        conflict_resolution: ConflictResolutionStrategy | None = None,
        analyzer_score_threshold: float = 0.46,
    ) -> str:
        """Anonymize the text.

        Args:
            text (str): The text to be anonymized.
            entities (list[str] | None): The list of entities to be anonymized.
                Default is None.
            language (str): The language of the text to be analyzed. Default is "id".
            conflict_resolution (ConflictResolutionStrategy | None): The conflict
                resolution strategy. Default is None.
            analyzer_score_threshold (float): The score threshold for the
                analyzer, default is 0.46.

        Returns:
            str: The anonymized text
        """

    @abstractmethod
    def deanonymize(self, text: str) -> str:
        """Deanonymize the text.

        Args:
            text (str): The text to be deanonymized

        Returns:
            str: The deanonymized text
        """

    @main
    async def execute(self, **kwargs: Any) -> str:
        """Run the anonymizer.

        The chosen operation runs synchronously inside the coroutine.

        Args:
            **kwargs: Additional keyword arguments; "text" is required,
                "operation" is "anonymize" (default) or "deanonymize".

        Returns:
            str: The result of the anonymizer

        Raises:
            ValueError: If the kwargs lack a non-empty `text` key of type `str`,
                the text is empty, or "operation" names no known operation.
        """
        text = kwargs.get("text")
        if not isinstance(text, str) or not text.strip():
            raise ValueError(_TEXT_ERROR)

        operation = kwargs.get("operation", Operation.ANONYMIZE)
        entities = kwargs.get("entities")
        language = kwargs.get("language", "id")
        conflict_resolution = kwargs.get("conflict_resolution")
        analyzer_score_threshold = kwargs.get("analyzer_score_threshold", 0.46)

        # An unknown operation must not fall through to de-anonymization: that
        # would hand out originals where anonymization was asked for.
        if operation == Operation.ANONYMIZE:
            return self.anonymize(
                text=text,
                entities=entities,
                language=language,
                conflict_resolution=conflict_resolution,
                analyzer_score_threshold=analyzer_score_threshold,
            )
        if operation == Operation.DEANONYMIZE:
            return self.deanonymize(text=text)
        raise ValueError(_OPERATION_ERROR)

    async def _run(self, **kwargs: Any) -> str:
        """Backwards-compatible entrypoint for pelk-core < 0.4."""
        return await self.execute(**kwargs)
