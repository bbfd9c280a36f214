"""The README's Python blocks run as written, on the offline spaCy pipeline and the tests' tiny models."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from _tiny_bert import SENTENCE, SENTENCE_FINDINGS, findings, tiny_model  # noqa: F401
from _tiny_flair import build_tiny_tagger

import pelk_privacy.pii_detector as pii_detector
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text(encoding="utf-8")
KTP_TEXT = "NIK saya 3171015508900001"


def blocks(section: str) -> list[str]:
    """The Python blocks of a "## " section of the README, in their order."""
    body = README.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return [textwrap.dedent(block) for block in re.findall(r"```python\n(.*?)```", body, re.S)]


def run(block: str, namespace: dict) -> dict:
    exec(compile(block, "README.md", "exec"), namespace)
    return namespace


def every_block() -> list[tuple[int, str]]:
    """(line, source) of every Python block of the README, whatever its section, those inside list items too."""
    return [
        (README.count("\n", 0, match.start("source")) + 1, textwrap.dedent(match["source"]))
        for match in re.finditer(r"^(?P<indent>[ \t]*)```python\n(?P<source>.*?)^(?P=indent)```", README, re.S | re.M)
    ]


# Sets a fresh interpreter up as the tests are: no network, the offline spaCy
# pipeline behind `TextAnalyzer()`, the tiny tagger behind `FlairRecognizer()`;
# then runs the block given, alone, in a namespace of its own.
ALONE = """
import ipaddress, json, socket, sys

settings = json.loads(sys.argv[1])
_connect = socket.socket.connect


def _local_only(self, address):
    host = address[0] if isinstance(address, tuple) else None
    if host is not None and host != "localhost" and not ipaddress.ip_address(host).is_loopback:
        raise OSError("a README block must not use the network")
    return _connect(self, address)


socket.socket.connect = _local_only

import pelk_privacy.pii_detector as pii_detector
from pelk_privacy.pii_detector.recognizer import FlairRecognizer


class OfflineTextAnalyzer(pii_detector.TextAnalyzer):
    def __init__(self, *args, nlp_configuration=None, **kwargs):
        super().__init__(*args, nlp_configuration=nlp_configuration or settings["nlp_configuration"], **kwargs)


pii_detector.TextAnalyzer = OfflineTextAnalyzer
FlairRecognizer.MODEL_LANGUAGES = {"en": settings["tagger"], "id": settings["tagger"]}
exec(compile(settings["block"], settings["name"], "exec"), {"__name__": "__main__"})
"""


@pytest.fixture(scope="module")
def blocks_run_alone(offline_nlp_configuration, tiny_model, tmp_path_factory):  # noqa: F811
    """The result of every README block run alone in a fresh interpreter, by line; run side by side."""
    tagger = str(build_tiny_tagger(tmp_path_factory.mktemp("readme") / "tiny-ner.pt"))
    # Model folders the README names, and the tests' tiny stand-ins: a copy for
    # each block, as one block exports into its folder.
    stand_ins = {"/models/bert-base-indonesian-NER": tiny_model}
    started = {}
    for line, block in every_block():
        for folder, stand_in in stand_ins.items():
            written = repr(folder).replace("'", '"')
            if written in block:
                copy = shutil.copytree(stand_in, tmp_path_factory.mktemp(f"line-{line}") / Path(folder).name)
                block = block.replace(written, repr(str(copy)))
        settings = {"nlp_configuration": offline_nlp_configuration, "tagger": tagger, "block": block,
                    "name": f"README.md, block at line {line}"}
        started[line] = subprocess.Popen(
            [sys.executable, "-c", ALONE, json.dumps(settings)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=os.environ.copy(),
        )
    results = {}
    for line, process in started.items():
        output = process.communicate(timeout=600)[0]
        results[line] = (process.returncode, output)
    return results


@pytest.mark.parametrize("line", [line for line, _ in every_block()], ids=lambda line: f"line-{line}")
def test_every_block_runs_alone_in_a_fresh_interpreter(blocks_run_alone, line):
    returncode, output = blocks_run_alone[line]
    assert returncode == 0, output


@pytest.fixture
def analyzers(monkeypatch, offline_nlp_configuration) -> list[TextAnalyzer]:
    """`TextAnalyzer` as the package exports it, on the offline pipeline; returns the ones built."""
    built: list[TextAnalyzer] = []

    class OfflineTextAnalyzer(TextAnalyzer):
        def __init__(self, *args, nlp_configuration=None, **kwargs):
            super().__init__(*args, nlp_configuration=nlp_configuration or offline_nlp_configuration, **kwargs)
            built.append(self)

    monkeypatch.setattr(pii_detector, "TextAnalyzer", OfflineTextAnalyzer)
    return built


def test_every_python_block_is_found_whatever_its_indent():
    # Blocks inside list items are indented with the item's text.
    assert len(every_block()) == len(re.findall(r"^[ \t]*```python$", README, re.M))


def test_every_section_with_python_blocks_is_run_here():
    sections = [title for title in re.findall(r"^## (.+)$", README, re.M) if blocks(title)]
    assert sections == ["Using it", "Flair NER", "Transformers NER", "Remote NER services"]


def test_context_words_of_ones_own_recognizer(analyzers):
    namespace = run(blocks("Using it")[2], {})
    text = "No. Rek. 1234567890"
    assert [(r.entity_type, text[r.start : r.end], r.score) for r in namespace["results"]] == [
        ("BANK_ACCOUNT", "1234567890", 0.46)
    ]


def test_using_it(analyzers):
    first, erasure, _ = blocks("Using it")
    namespace = run(first, {})
    assert len(analyzers) == 1
    assert [result.entity_type for result in namespace["results"]] == ["ID_KTP"]
    assert (namespace["masked"], namespace["original"]) == ("NIK saya <ID_KTP_1>", KTP_TEXT)
    fake = namespace["fake"]
    faked = fake.anonymize(KTP_TEXT)
    assert "3171015508900001" not in faked and "<" not in faked and fake.deanonymize(faked) == KTP_TEXT

    namespace = run(erasure, namespace)
    anonymizer, masked = namespace["anonymizer"], namespace["masked"]
    assert masked == "NIK saya <ID_KTP_1>" and namespace["record"].mapping["ID_KTP"] == {}
    # The erased value restores nothing and goes to no one else.
    assert anonymizer.deanonymize(masked) == masked
    assert anonymizer.anonymize(KTP_TEXT) == "NIK saya <ID_KTP_2>"


def test_flair_ner_on_the_tiny_tagger(analyzers, monkeypatch, tmp_path):
    from pelk_privacy.pii_detector.recognizer import FlairRecognizer

    tagger = str(build_tiny_tagger(tmp_path / "tiny-ner.pt"))
    monkeypatch.setattr(FlairRecognizer, "MODEL_LANGUAGES", {"en": tagger, "id": tagger})
    monkeypatch.setattr(FlairRecognizer, "MODEL_CACHE", {})
    (block,) = blocks("Flair NER")
    namespace = run(block, {})
    assert findings("Budi Santoso tinggal di Medan", namespace["results"]) == [
        ("PERSON", "Budi Santoso"), ("LOCATION", "Medan")
    ]


def test_transformers_ner_on_the_tiny_model(analyzers, monkeypatch, tiny_model):  # noqa: F811
    from pelk_privacy.pii_detector.recognizer import TransformersRecognizer

    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
    # The export block runs, as written, in test_transformers_offline.
    (block,) = [block for block in blocks("Transformers NER") if "export=True" not in block]
    assert block.count('"/models/bert-base-indonesian-NER"') == 1
    namespace = run(block.replace('"/models/bert-base-indonesian-NER"', repr(tiny_model)), {})
    assert findings(SENTENCE, namespace["analyzer"].analyze(SENTENCE, language="id")) == SENTENCE_FINDINGS


def test_remote_ner_services_are_built_as_written(analyzers):
    # Built only: the block sends nothing, and its settings pass every check made where they are given.
    (block,) = blocks("Remote NER services")
    namespace = run(block, {})
    (analyzer,) = analyzers
    registered = analyzer.analyzer.registry.recognizers
    assert {type(namespace[name]).__name__ for name in ("ner", "ner_async", "prosa")} <= {
        type(recognizer).__name__ for recognizer in registered
    } | {type(getattr(recognizer, "_recognizer", None)).__name__ for recognizer in registered}
