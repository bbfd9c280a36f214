"""The recognizer package entry: exports, optional model recognizers and the logger fallback.

The package is re-imported fresh in each test, with the optional modules
blocked or replaced through ``sys.modules``; the recognizer modules themselves
stay loaded, so the classes keep their identity for the rest of the suite.
"""

from __future__ import annotations

import importlib
import logging
import sys
import types

import pytest

import pelk_privacy.pii_detector
import pelk_privacy.pii_detector.recognizer

PACKAGE = "pelk_privacy.pii_detector.recognizer"
TRANSFORMERS_MODULE = f"{PACKAGE}.transformers_recognizer"
FLAIR_MODULE = f"{PACKAGE}.flair_recognizer"
TRANSFORMERS_MESSAGE = "Transformers is not installed, make sure to add extra dependencies for 'transformers'"
FLAIR_MESSAGE = "Flair is not installed, make sure to add extra dependencies for 'flair'"

SIXTEEN = [
    "NorvaneEmployeeIdRecognizer",
    "KTPRecognizer",
    "NPWPRecognizer",
    "OrganizationNameRecognizer",
    "ProjectNameRecognizer",
    "MoneyRecognizer",
    "FamilyCardNumberRecognizer",
    "IndonesianPhoneNumberRecognizer",
    "FacebookAccountRecognizer",
    "LinkedinAccountRecognizer",
    "BankAccountNumberRecognizer",
    "BPJSNumberRecognizer",
    "NorvaneNerApiRemoteRecognizer",
    "NorvaneNerApiRemoteRecognizerAsync",
    "ProsaRemoteRecognizer",
    "CreditCardRecognizer",
]


@pytest.fixture
def fresh_package(monkeypatch, caplog):
    """Import the package entry again; returns (module, package log lines)."""
    monkeypatch.setattr(pelk_privacy.pii_detector, "recognizer", pelk_privacy.pii_detector.recognizer)
    monkeypatch.delitem(sys.modules, PACKAGE)

    def load():
        with caplog.at_level(logging.DEBUG, logger=PACKAGE):
            module = importlib.import_module(PACKAGE)
            module.__all__  # the model recognizers are looked for at the first read
        lines = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == PACKAGE]
        return module, lines

    return load


def fake_module(name: str, **attributes) -> types.ModuleType:
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    return module


class TransformersRecognizer:
    pass


class FlairRecognizer:
    pass


MISSING = None  # a None entry in sys.modules makes the import raise ImportError


@pytest.mark.parametrize(
    ("transformers_module", "flair_module", "added", "messages"),
    [
        (MISSING, MISSING, [], [TRANSFORMERS_MESSAGE, FLAIR_MESSAGE]),
        ("unavailable", MISSING, [], [FLAIR_MESSAGE]),
        ("available", MISSING, ["TransformersRecognizer"], [FLAIR_MESSAGE]),
        (MISSING, "present", ["FlairRecognizer"], [TRANSFORMERS_MESSAGE]),
        ("available", "present", ["TransformersRecognizer", "FlairRecognizer"], []),
    ],
)
def test_exports_follow_the_optional_modules(
    monkeypatch, caplog, fresh_package, transformers_module, flair_module, added, messages
):
    if transformers_module is MISSING:
        monkeypatch.setitem(sys.modules, TRANSFORMERS_MODULE, None)
    else:
        monkeypatch.setitem(
            sys.modules,
            TRANSFORMERS_MODULE,
            fake_module(
                TRANSFORMERS_MODULE,
                TRANSFORMERS_AVAILABLE=transformers_module == "available",
                TransformersRecognizer=TransformersRecognizer,
            ),
        )
    if flair_module is MISSING:
        monkeypatch.setitem(sys.modules, FLAIR_MODULE, None)
    else:
        monkeypatch.setitem(sys.modules, FLAIR_MODULE, fake_module(FLAIR_MODULE, FlairRecognizer=FlairRecognizer))

    package, lines = fresh_package()

    assert package.__all__ == SIXTEEN + added
    assert lines == [(logging.INFO, message) for message in messages]
    assert hasattr(package, "TRANSFORMERS_AVAILABLE") == (transformers_module is not MISSING)
    assert hasattr(package, "TransformersRecognizer") == ("TransformersRecognizer" in added)
    assert hasattr(package, "FlairRecognizer") == ("FlairRecognizer" in added)
    # A library that did not load is not tried again at each read of its name.
    with caplog.at_level(logging.DEBUG, logger=PACKAGE):
        hasattr(package, "FlairRecognizer"), hasattr(package, "TransformersRecognizer")
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == PACKAGE] == lines


def test_exported_names_are_the_recognizer_classes(monkeypatch, fresh_package):
    monkeypatch.setitem(sys.modules, TRANSFORMERS_MODULE, None)
    monkeypatch.setitem(sys.modules, FLAIR_MODULE, None)
    package, _ = fresh_package()
    assert package.__doc__ == "A package for PII recognizer."
    for name in package.__all__:
        cls = getattr(package, name)
        assert isinstance(cls, type) and cls.__name__ == name
        assert cls.__module__.startswith(PACKAGE + ".")
        assert sys.modules[cls.__module__].__dict__[name] is cls


def test_logger_factory_falls_back_to_the_older_home(monkeypatch, fresh_package):
    names = []

    class LoggerManager:
        def get_logger(self, name):
            names.append(name)
            return logging.getLogger(name)

    monkeypatch.setitem(sys.modules, "pelk_core.logging", None)
    monkeypatch.setitem(sys.modules, "pelk_core.utils", fake_module("pelk_core.utils", LoggerManager=LoggerManager))
    monkeypatch.setitem(sys.modules, TRANSFORMERS_MODULE, None)
    monkeypatch.setitem(sys.modules, FLAIR_MODULE, None)
    package, lines = fresh_package()
    assert package.LoggerManager is LoggerManager and names == [PACKAGE]
    assert len(lines) == 2
