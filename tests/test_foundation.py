"""Vocabulary, core-library stand-in, analyzer component and import hygiene."""

from __future__ import annotations

import asyncio
import subprocess
import sys

import pytest
from presidio_analyzer import RecognizerResult as LibraryResult

from pelk_privacy.pii_detector import constants
from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.constants import (
    DEFAULT_PROSA_SUPPORTED_PII_ENTITIES,
    PELK_PRIVACY_ENTITIES,
    PROSA_ENTITY_MAP,
    Entities,
    ProsaNERConstant,
)


def test_entity_values_and_tuple():
    members = list(Entities)
    assert len(members) == 36 and members[0] is Entities.KTP and members[-1] is Entities.MEASUREMENT
    assert len(set(PELK_PRIVACY_ENTITIES)) == 36
    assert all(type(value) is str for value in PELK_PRIVACY_ENTITIES)
    assert (PELK_PRIVACY_ENTITIES[0], PELK_PRIVACY_ENTITIES[3]) == ("ID_KTP", "ORGANIZATION")
    assert (PELK_PRIVACY_ENTITIES[14], PELK_PRIVACY_ENTITIES[-1]) == ("CREDIT_CARD", "MEASUREMENT")
    assert "ORGANIZATION_NAME" not in PELK_PRIVACY_ENTITIES
    assert "KTP" not in PELK_PRIVACY_ENTITIES and "NPWP" not in PELK_PRIVACY_ENTITIES
    renamed = {m.name for m in Entities if m.name != m.value}
    assert renamed == {"KTP", "NPWP", "ORGANIZATION_NAME"}
    assert str(Entities.NPWP) == "ID_NPWP" and f"{Entities.KTP}" == "ID_KTP"
    assert {Entities.ORGANIZATION_NAME: 1}["ORGANIZATION"] == 1


def test_prosa_constants():
    assert PROSA_ENTITY_MAP["ORG"] is Entities.ORGANIZATION_NAME and PROSA_ENTITY_MAP["ORG"] == "ORGANIZATION"
    assert (PROSA_ENTITY_MAP["DTE"], PROSA_ENTITY_MAP["TME"]) == ("DATE_TIME", "TIME")
    assert "per" not in PROSA_ENTITY_MAP and len(PROSA_ENTITY_MAP) == 12
    assert DEFAULT_PROSA_SUPPORTED_PII_ENTITIES == ["PERSON", "ORGANIZATION", "LOCATION"]
    assert type(ProsaNERConstant.RESPONSE_TIMEOUT) is int and ProsaNERConstant.RESPONSE_TIMEOUT == 100
    assert type(ProsaNERConstant.DEFAULT_SCORE) is float and ProsaNERConstant.DEFAULT_SCORE == 0.5
    assert ProsaNERConstant.PAYLOAD_VERSION_VAL == "v2"
    assert len(ProsaNERConstant.__annotations__) == 21


def test_result_type_is_the_library_class():
    assert constants.RecognizerResult is constants.PresidioRecognizerResult is LibraryResult


class _EchoAnalyzer(BaseTextAnalyzer):
    def analyze(self, text, language, **kwargs):
        return [(text, language, kwargs)]


_TEXT_ERROR = "The input kwargs for analyzer must include a non-empty `text` key of type `str`."
_LANGUAGE_ERROR = "The input kwargs for analyzer must include a non-empty `language` key of type `str`."


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({}, _TEXT_ERROR),
        ({"text": "", "language": "id"}, _TEXT_ERROR),
        ({"text": "  \n", "language": "id"}, _TEXT_ERROR),
        ({"text": None, "language": "id"}, _TEXT_ERROR),
        ({"text": 5, "language": "id"}, _TEXT_ERROR),
        ({"text": ["a"], "language": ""}, _TEXT_ERROR),
        ({"text": "a"}, _LANGUAGE_ERROR),
        ({"text": "a", "language": " "}, _LANGUAGE_ERROR),
        ({"text": "a", "language": 1}, _LANGUAGE_ERROR),
    ],
)
@pytest.mark.parametrize("entry", ["execute", "_run"])
def test_component_entry_validation(kwargs, message, entry):
    with pytest.raises(ValueError) as excinfo:
        asyncio.run(getattr(_EchoAnalyzer(), entry)(**kwargs))
    assert str(excinfo.value) == message


@pytest.mark.parametrize("entry", ["execute", "_run"])
def test_component_entry_passes_everything_unchanged(entry):
    result = asyncio.run(getattr(_EchoAnalyzer(), entry)(text=" a b ", language="id", score_threshold=0.9, x=1))
    assert result == [(" a b ", "id", {"score_threshold": 0.9, "x": 1})]


def test_abstract_analyzer_cannot_be_built():
    class Incomplete(BaseTextAnalyzer):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    with pytest.raises(TypeError):
        BaseTextAnalyzer()


def test_logger_manager_fallback_import(monkeypatch):
    import pelk_core.utils

    monkeypatch.setitem(sys.modules, "pelk_core.logging", None)  # import of it now raises ImportError
    try:
        from pelk_core.logging import LoggerManager  # noqa: F401
    except ImportError:
        from pelk_core.utils import LoggerManager
    assert LoggerManager is pelk_core.utils.LoggerManager
    assert LoggerManager().get_logger("x.y").name == "x.y"


def test_importing_the_top_package_loads_nothing():
    code = (
        "import sys, pelk_privacy;"
        "heavy = [m for m in sys.modules if m.startswith(('pelk_privacy.', 'presidio', 'spacy', 'pelk_core',"
        " 'torch', 'transformers', 'flair', 'httpx', 'requests', 'faker'))];"
        "print(heavy)"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_detector_package_exports_and_quiets_library_loggers():
    import logging

    import pelk_privacy.pii_detector as detector
    from pelk_privacy.pii_detector import text_analyzer, text_anonymizer

    assert detector.__all__ == ["TextAnalyzer", "TextAnonymizer"]
    assert detector.TextAnalyzer is text_analyzer.TextAnalyzer
    assert detector.TextAnonymizer is text_anonymizer.TextAnonymizer
    for name in ("presidio-analyzer", "presidio-anonymizer"):
        library_logger = logging.getLogger(name)
        assert library_logger.level == logging.CRITICAL
        assert not library_logger.isEnabledFor(logging.ERROR)
        assert library_logger.isEnabledFor(logging.CRITICAL)
