"""BaseTextAnalyzer class to analyze the text and extract the PII entities.

Hosts of the core library drive an analyzer through ``execute`` (or ``_run``
on hosts older than 0.4) with keyword arguments; applications call
``analyze`` directly.
"""

import re
from abc import ABC, abstractmethod
from typing import Any

from pelk_core.schema import Component
from pelk_core.schema.component import main

from pelk_privacy.pii_detector.constants import RecognizerResult

_TEXT_ERROR = "The input kwargs for analyzer must include a non-empty `text` key of type `str`."
_LANGUAGE_ERROR = "The input kwargs for analyzer must include a non-empty `language` key of type `str`."


def _is_non_blank_str(kwargs: dict[str, Any], key: str) -> bool:
    value = kwargs.get(key)
    return isinstance(value, str) and bool(value.strip())


class BaseTextAnalyzer(Component, ABC):
    """Analyzer class to analyze the text and extract the PII entities."""

    @abstractmethod
    def analyze(
        self,
        text: str,
        language: str,
        entities: list[str] | None = None,
        score_threshold: float | None = None,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = re.DOTALL | re.MULTILINE | re.IGNORECASE,
        **kwargs: Any,
    ) -> list[RecognizerResult]:
        """Analyze the text and extract the PII entities.

        Args:
            text: The text to be analyzed.
            language: The language of the text.
            entities: The entities to be extracted.
            score_threshold: The threshold score for the extracted entities.
            allow_list: Words that the user allows to keep in the text.
            allow_list_match: The matching strategy for the allow list.
            regex_flags: The regex flags for the text analysis.
            **kwargs: Additional keyword arguments for the analysis.

        Returns:
            The extracted entities.
        """

    @main
    async def execute(self, **kwargs: Any) -> list[RecognizerResult]:
        """Execute the analysis process.

        The whole analysis runs synchronously inside the coroutine.

        Args:
            **kwargs: Keyword arguments of ``analyze``; "text" and "language"
                are required.

        Returns:
            The extracted entities.

        Raises:
            ValueError: If a required key is missing or has an invalid value.
        """
        if not _is_non_blank_str(kwargs, "text"):
            raise ValueError(_TEXT_ERROR)
        if not _is_non_blank_str(kwargs, "language"):
            raise ValueError(_LANGUAGE_ERROR)
        return self.analyze(**kwargs)

    async def _run(self, **kwargs: Any) -> list[RecognizerResult]:
        """Backwards-compatible entrypoint for pelk-core < 0.4."""
        return await self.execute(**kwargs)
