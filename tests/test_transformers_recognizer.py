"""TransformersRecognizer: loading and cache, locks, clean-up, chunked inference, analysis, real back ends."""

from __future__ import annotations

import concurrent.futures
import json
import logging
import os
import random
import re
import shutil
import sys
import threading
import unicodedata
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from _forks import in_forked_child, needs_fork
from _tiny_bert import BACKENDS, SENTENCE, SENTENCE_FINDINGS, findings, load_recognizer, tiny_bert_pieces, tiny_model, unchunked_model  # noqa: F401
from _tiny_roberta import tiny_roberta  # noqa: F401
from _tiny_xlmr import tiny_xlmr, unchunked_xlmr  # noqa: F401
from _tokenizers import byte_level_bpe_tokenizer
from transformers import AutoTokenizer

from pelk_privacy.pii_detector.recognizer import config as config_module
from pelk_privacy.pii_detector.recognizer import transformers_recognizer as recognizer_module
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.pipeline_backends import OptimumPipelineManager, get_backend_capabilities
from pelk_privacy.pii_detector.recognizer._model_folder import damaged_weights, load_fast_tokenizer
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

LOGGER = "pelk_privacy.pii_detector.recognizer.transformers_recognizer"
ALL_TYPES = ["PERSON", "LOCATION", "ORGANIZATION", "ID", "DAT", "CRD"]


@pytest.fixture
def fresh_cache(monkeypatch):
    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})


@pytest.fixture(scope="module", params=BACKENDS)
def loaded(request, tiny_model):  # noqa: F811
    return load_recognizer(tiny_model, request.param)


def _names_text(repeats: int) -> str:
    return " ".join(SENTENCE for _ in range(repeats))


def _expected_sentence_findings(text: str) -> list[tuple[str, str]]:
    return [finding for _ in re.finditer(re.escape(SENTENCE), text) for finding in SENTENCE_FINDINGS]


# --- construction -------------------------------------------------------------------


def test_construction_loads_nothing_and_takes_the_configuration_defaults():
    recognizer = TransformersRecognizer()
    other = TransformersRecognizer(model_path="some/model", supported_entities=["PERSON"])

    assert recognizer.name == "Transformers model None"
    assert recognizer.supported_language == "id"
    assert recognizer.get_supported_entities() is MIRAL_BERT_CONFIGURATION["PRESIDIO_SUPPORTED_ENTITIES"]
    assert TransformersRecognizer(supported_entities=[]).get_supported_entities() == recognizer.supported_entities
    assert other.name == "Transformers model some/model" and other.get_supported_entities() == ["PERSON"]
    assert (recognizer.is_loaded, recognizer.enable_chunk_batching, recognizer.chunk_batch_size) == (False, True, 8)
    assert recognizer.tokenizer is None and recognizer.text_chunker is None and recognizer.optimum_manager is None
    assert isinstance(recognizer._tokenizer_lock, type(threading.RLock())) and recognizer._pipeline_lock is None
    assert recognizer._tokenizer_lock is not other._tokenizer_lock
    assert recognizer.load() is None and recognizer.is_loaded is False
    assert recognizer.get_pipeline_info() == {
        "backend": "transformers",
        "device": "cpu",
        "optimizations": {"fp16": False, "quantization": False, "onnx_optimization": False, "mps_acceleration": False},
        "precision": None,
    }
    for unloaded in (recognizer, TransformersRecognizer(model_path="some/model", pipeline=object())):
        with pytest.raises(RuntimeError, match="^TransformersRecognizer is not loaded: call load_transformer before analyze$"):
            unloaded.analyze("Budi", ["PERSON"])


def test_recognizer_package_exports_the_class():
    from pelk_privacy.pii_detector import recognizer as package

    assert package.TransformersRecognizer is TransformersRecognizer
    assert "TransformersRecognizer" in package.__all__


# --- loading and the component cache ---------------------------------------------------


def test_load_without_settings_uses_defaults_and_the_configured_default_path(tiny_model, fresh_cache, monkeypatch, caplog):  # noqa: F811
    # The dictionary is read at each use, so pointing it at a local folder is enough.
    monkeypatch.setitem(MIRAL_BERT_CONFIGURATION, "DEFAULT_MODEL_PATH", tiny_model)
    recognizer = TransformersRecognizer()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        recognizer.load_transformer(DEFAULT_MODEL_PATH="ignored/path")

    assert recognizer.model_path == tiny_model and recognizer.is_loaded
    assert f"Using default model_path={tiny_model}" in caplog.text
    assert (recognizer.entity_mapping, recognizer.model_to_presidio_mapping, recognizer.ignore_labels) == ({}, {}, ["O"])
    assert (recognizer.aggregation_mechanism, recognizer.default_explanation, recognizer.chunk_length) == ("simple", None, 8192)
    assert (recognizer.id_entity_name, recognizer.id_score_reduction) == ("ID", 0.5)
    backend_keys = list(MIRAL_BERT_CONFIGURATION)[12:]
    assert recognizer.optimum_manager.config == {key: MIRAL_BERT_CONFIGURATION[key] for key in backend_keys}
    assert list(recognizer.optimum_manager.config.values()) == ["auto", "auto", 0, 0, "THROUGHPUT", "AUTO", 0]
    # Without a template the explanation names the loaded model.
    (result,) = recognizer.analyze("Budi pergi", ["PER"])
    assert result.analysis_explanation.textual_explanation == f"Identified as PER by the {tiny_model} NER model"


@pytest.mark.parametrize(
    ("key", "value", "message"),
    [
        ("CHUNK_BATCH_SIZE", 0, "^CHUNK_BATCH_SIZE must be greater than 0$"),
        ("CHUNK_BATCH_SIZE", -1, "^CHUNK_BATCH_SIZE must be greater than 0$"),
        ("CHUNK_SIZE", 0, "^CHUNK_SIZE must be greater than 0$"),
        *(
            (key, value, f"^{key} must be an integer greater than 0, got {re.escape(repr(value))}$")
            for key in ("CHUNK_SIZE", "CHUNK_BATCH_SIZE")
            for value in (None, "512", 100.0, True)
        ),
        *(
            (
                "SUB_WORD_AGGREGATION",
                value,
                "^SUB_WORD_AGGREGATION must be one of 'simple', 'first', 'average', 'max' \\(the recognizer needs"
                f" word spans\\), got {re.escape(repr(value))}$",
            )
            # "none" gives one prediction per token, without the spans that analysis reads.
            for value in ("none", None, "foo")
        ),
    ],
)
def test_chunk_settings_are_checked_at_loading(key, value, message):
    recognizer = TransformersRecognizer(model_path="never/loaded")
    with pytest.raises(ValueError, match=message):
        recognizer.load_transformer(**{key: value})
    assert recognizer.optimum_manager is None


@pytest.mark.parametrize(
    ("key", "value"), [("CHUNK_BATCH_SIZE", "8"), ("CHUNK_SIZE", 0), ("CHUNK_SIZE", 2), ("SUB_WORD_AGGREGATION", "none")]
)
def test_a_refused_reload_keeps_the_loaded_settings(tiny_model, fresh_cache, key, value):  # noqa: F811
    recognizer = TransformersRecognizer(model_path=tiny_model)
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
    before = dict(vars(recognizer))
    with pytest.raises(ValueError, match=f"^{key} "):
        # Other pipeline settings too: the chunk size is checked against the folder's tokenizer all the same.
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx", "LABELS_TO_IGNORE": ["O", "PER"], key: value})
    assert vars(recognizer) == before
    text = _names_text(12)
    assert findings(text, recognizer.analyze(text, ALL_TYPES)) == _expected_sentence_findings(text)


@pytest.mark.parametrize("strategy", ["FIRST", "max"])
def test_aggregation_strategies_that_give_word_spans_load(tiny_model, fresh_cache, strategy):  # noqa: F811
    recognizer = TransformersRecognizer(model_path=tiny_model)
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "SUB_WORD_AGGREGATION": strategy})
    assert findings(SENTENCE, recognizer.analyze(SENTENCE, ALL_TYPES)) == SENTENCE_FINDINGS


@pytest.mark.parametrize("already_loaded", [False, True])
def test_a_chunk_size_without_room_for_a_token_is_refused_at_loading(tiny_model, fresh_cache, already_loaded):  # noqa: F811
    """Chunks of [CLS] and [SEP] alone would find nothing, silently."""
    if already_loaded:
        TransformersRecognizer(model_path=tiny_model).load_transformer(OPTIMUM_BACKEND="transformers")
    recognizer = TransformersRecognizer(model_path=tiny_model)
    for size in (1, 2):
        with pytest.raises(
            ValueError,
            match=f"^CHUNK_SIZE {size} leaves no room for a token beside the tokenizer's 2 special tokens; it must be at least 3$",
        ):
            recognizer.load_transformer(OPTIMUM_BACKEND="transformers", CHUNK_SIZE=size)
        assert recognizer.is_loaded is False and recognizer.text_chunker is None
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "CHUNK_SIZE": 3})
    assert findings("Siti pergi ke Jakarta", recognizer.analyze("Siti pergi ke Jakarta", ALL_TYPES)) == [("PERSON", "Siti"), ("LOCATION", "Jakarta")]


def test_chunk_settings_take_any_integer_type(tiny_model, fresh_cache):  # noqa: F811
    recognizer = TransformersRecognizer(model_path=tiny_model)
    recognizer.load_transformer(OPTIMUM_BACKEND="transformers", CHUNK_SIZE=np.int64(32), CHUNK_BATCH_SIZE=1)
    assert type(recognizer.chunk_length) is int and recognizer.text_chunker.get_max_chunk_tokens() == 32


def test_pipeline_without_model_path_cannot_load(fresh_cache):
    marker = object()
    recognizer = TransformersRecognizer(pipeline=marker)
    with pytest.raises(ValueError, match="^model_path must be set before loading the pipeline$"):
        recognizer.load_transformer(**MIRAL_BERT_CONFIGURATION)
    assert recognizer.is_loaded is False and recognizer.pipeline is marker


def _copy_without(source: str, target, *patterns: str) -> str:
    shutil.copytree(source, target, ignore=shutil.ignore_patterns(*patterns))
    return str(target)


_TOKENIZER_FILES = ("vocab.txt", "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json")
_WEIGHT_FILES = ("model.safetensors", "model.onnx", "openvino_model.*")
_NO_VOCABULARY = (
    "lacks a tokenizer vocabulary (tokenizer.json, vocab.txt, vocab.json with merges.txt, or a sentencepiece model"
    " such as spiece.model)"
)


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize(
    ("make_path", "problem"),
    [
        (lambda tmp, model: str(tmp / "missing"), "does not exist"),
        (lambda tmp, model: "./missing-model-folder", "does not exist"),
        (lambda tmp, model: "models/indonesian/ner", "does not exist"),
        (lambda tmp, model: (tmp / "file.bin").write_text("x") and str(tmp / "file.bin"), "is not a folder"),
        (lambda tmp, model: (tmp / "empty").mkdir() or str(tmp / "empty"), "lacks config.json (the model configuration); model weights"),
        (lambda tmp, model: _copy_without(model, tmp / "no_tokenizer", *_TOKENIZER_FILES), _NO_VOCABULARY),
        # What a download of "*.json" and "*.safetensors" gives: a tokenizer configuration without its vocabulary.
        (lambda tmp, model: _copy_without(model, tmp / "config_only", "vocab.txt", "tokenizer.json", "*.onnx"), _NO_VOCABULARY),
        (lambda tmp, model: _copy_without(model, tmp / "no_weights", *_WEIGHT_FILES), "lacks model weights"),
    ],
    ids=["absolute", "dot-relative", "three-parts", "file", "empty", "no-tokenizer", "tokenizer-config-only", "no-weights"],
)
def test_a_local_path_that_cannot_load_is_named_before_any_loading(tiny_model, tmp_path, fresh_cache, backend, make_path, problem):  # noqa: F811
    path = make_path(tmp_path, tiny_model)
    recognizer = TransformersRecognizer(model_path=path)
    with pytest.raises(OSError, match=re.escape(repr(path)) + ".*" + re.escape(problem)):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
    assert recognizer.tokenizer is None and recognizer.is_loaded is False


@pytest.mark.parametrize(
    ("make_path", "problem"),
    [
        (lambda tmp, model: tmp / "missing", "does not exist"),
        (lambda tmp, model: (tmp / "empty").mkdir() or tmp / "empty", "lacks config.json"),
        (lambda tmp, model: Path(_copy_without(model, tmp / "no_tokenizer", *_TOKENIZER_FILES)), _NO_VOCABULARY),
    ],
    ids=["missing", "empty", "no-tokenizer"],
)
def test_a_path_object_is_checked_like_its_text(tiny_model, tmp_path, fresh_cache, make_path, problem):  # noqa: F811
    path = make_path(tmp_path, tiny_model)
    recognizer = TransformersRecognizer(model_path=path)
    with pytest.raises(OSError, match=re.escape(repr(str(path))) + ".*" + re.escape(problem)):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})


def _truncated(path: Path, keep) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: keep(len(data))])


def _with_pytorch_weights(folder: Path) -> None:
    from transformers import AutoModelForTokenClassification

    AutoModelForTokenClassification.from_pretrained(folder).save_pretrained(folder, safe_serialization=False)
    (folder / "model.safetensors").unlink()


@pytest.mark.parametrize(
    ("file_name", "keep", "damage"),
    [
        ("model.safetensors", lambda size: size // 2, "its tensors take"),
        ("model.safetensors", lambda size: 4, "4 bytes, shorter than its header"),
        ("model.safetensors", lambda size: 40, "its header claims"),
        ("pytorch_model.bin", lambda size: size - 64, "a truncated zip archive"),
    ],
    ids=["half", "length-cut", "header-cut", "pytorch-zip"],
)
def test_damaged_weights_are_named_with_their_folder(tiny_model, tmp_path, fresh_cache, file_name, keep, damage):  # noqa: F811
    # Without model.onnx ONNX Runtime exports from the weights, fails, and falls back to PyTorch, which fails too.
    folder = Path(_copy_without(tiny_model, tmp_path / "model", "*.onnx", "openvino_model.*"))
    if file_name == "pytorch_model.bin":
        _with_pytorch_weights(folder)
    assert damaged_weights(folder) is None  # an intact file is never blamed for another failure
    _truncated(folder / file_name, keep)
    recognizer = TransformersRecognizer(model_path=str(folder))
    with pytest.raises(OSError, match=f"^Model folder {re.escape(repr(str(folder)))}: the weights file {file_name} is damaged \\({re.escape(damage)}"):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"})
    assert recognizer.is_loaded is False


@pytest.mark.parametrize(
    ("damage", "problem"),
    [
        (lambda data: data[: len(data) // 2], "it ends inside a field"),
        (lambda data: data[:40], "it ends inside a field"),
        (lambda data: bytes(len(data)), "it is no ONNX model"),
        (lambda data: b"", "it is empty"),
        (lambda data: b"\xff" * len(data), "it is no ONNX model"),
    ],
    ids=["half", "header-cut", "zeros", "empty", "endless-number"],
)
def test_a_damaged_onnx_file_that_is_the_only_weights_is_named_with_its_folder(tiny_model, tmp_path, fresh_cache, damage, problem):  # noqa: F811
    # ONNX Runtime fails on it and steps down to PyTorch, which finds no weights of its own.
    folder = Path(_copy_without(tiny_model, tmp_path / "model", "*.safetensors", "openvino_model.*"))
    assert damaged_weights(folder) is None
    _damaged_file_is_named(folder, "model.onnx", "weights", damage, problem)


def test_a_damaged_file_that_the_back_end_does_not_read_is_no_obstacle(tiny_model, tmp_path, fresh_cache):  # noqa: F811
    folder = Path(_copy_without(tiny_model, tmp_path / "model"))
    _truncated(folder / "model.safetensors", lambda size: size // 2)
    recognizer = load_recognizer(str(folder), "onnx")
    assert findings(SENTENCE, recognizer.analyze(SENTENCE, ALL_TYPES)) == SENTENCE_FINDINGS


_NOT_JSON = "not valid JSON at line [0-9]+ column [0-9]+"
_NO_TOKENIZER = "valid JSON, but it holds no tokenizer"


@pytest.mark.parametrize(
    ("damage", "problem"),
    [
        (lambda data: data[: len(data) // 2], _NOT_JSON),
        (lambda data: b"", _NOT_JSON),
        # JSON that the tokenizer library reads as no tokenizer at all ("Model missing").
        (lambda data: b"{}", _NO_TOKENIZER),
        (lambda data: b'{"model": {}}', _NO_TOKENIZER),
        (lambda data: b"[]", _NO_TOKENIZER),
    ],
    ids=["half", "empty", "empty-object", "empty-model", "list"],
)
def test_a_damaged_tokenizer_file_is_named_with_its_folder(tiny_model, tmp_path, fresh_cache, damage, problem):  # noqa: F811
    _damaged_file_is_named(Path(_copy_without(tiny_model, tmp_path / "model")), "tokenizer.json", "tokenizer", damage, problem)


def _damaged_file_is_named(folder: Path, file_name: str, kind: str, damage, problem: str) -> None:
    """Damage a file of the folder: an ONNX Runtime load fails with an error naming the folder, the file and ``problem``."""
    path = folder / file_name
    path.write_bytes(damage(path.read_bytes()))
    recognizer = TransformersRecognizer(model_path=str(folder))
    message = f"^Model folder {re.escape(repr(str(folder)))}: the {kind} file {file_name} is damaged \\({problem}\\); download or export it again$"
    with pytest.raises(OSError, match=message):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"})
    assert recognizer.is_loaded is False


@pytest.fixture
def openvino_only(tiny_model, tmp_path):  # noqa: F811
    """The tiny model with its OpenVINO export as its only weights."""
    return _copy_without(tiny_model, tmp_path / "openvino_only", "*.safetensors", "*.onnx")


@pytest.mark.parametrize("backend", ["auto", "onnx", "transformers", "openvino-missing"])
def test_a_folder_with_only_an_openvino_export_says_which_back_end_loads_it(openvino_only, fresh_cache, monkeypatch, backend):
    if backend == "openvino-missing":
        # OpenVINO asked for, but it cannot be imported: the back ends it falls back to cannot read the folder.
        monkeypatch.setitem(sys.modules, "optimum.intel.openvino", None)
        backend = "openvino"
    recognizer = TransformersRecognizer(model_path=openvino_only)
    message = (
        f"^Model folder {re.escape(repr(openvino_only))} holds only an OpenVINO export \\(openvino_model.xml\\), no PyTorch,"
        ' safetensors or ONNX weights: it loads with OPTIMUM_BACKEND="openvino" only, with OpenVINO installed'
        f" \\(the openvino extra\\); OPTIMUM_BACKEND is '{backend}'$"
    )
    with pytest.raises(OSError, match=message) as raised:
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
    assert recognizer.is_loaded is False
    # Refused before anything loads; only the fall-back from OpenVINO finds out while creating the pipeline.
    assert (recognizer.tokenizer is None, raised.value.__cause__ is None) == ((backend != "openvino",) * 2)


def test_a_folder_with_only_an_openvino_export_loads_on_openvino(openvino_only, fresh_cache):
    recognizer = load_recognizer(openvino_only, "openvino")
    assert findings(SENTENCE, recognizer.analyze(SENTENCE, ALL_TYPES)) == SENTENCE_FINDINGS


def test_a_path_in_the_home_folder_is_expanded(tiny_model, tmp_path, fresh_cache, monkeypatch):  # noqa: F811
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "ner").symlink_to(tiny_model)
    for spelling in ("~/models/ner", Path("~/models/ner")):
        recognizer = TransformersRecognizer(model_path=spelling)
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
        assert findings(SENTENCE, recognizer.analyze(SENTENCE, ALL_TYPES)) == SENTENCE_FINDINGS
    # One load: "~" names the same folder as its real path.
    assert [key[0] for key in TransformersRecognizer._MODEL_CACHE] == ["transformers_" + os.path.realpath(tiny_model)]
    missing = TransformersRecognizer(model_path="~/models/missing")
    with pytest.raises(OSError, match=f"^Model path {re.escape(repr(str(tmp_path / 'models' / 'missing')))} does not exist"):
        missing.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})


def _slow_tokenizer_folder(model: str, target: Path) -> str:
    """The tiny model with a tokenizer that has no fast version (byte-pair vocabulary of the same pieces)."""
    folder = Path(_copy_without(model, target, *_TOKENIZER_FILES))
    pieces = (Path(model) / "vocab.txt").read_text(encoding="utf-8").split()
    (folder / "vocab.json").write_text(json.dumps({piece: index for index, piece in enumerate(pieces)}), encoding="utf-8")
    (folder / "merges.txt").write_text("#version: 0.2\n", encoding="utf-8")
    (folder / "tokenizer_config.json").write_text(json.dumps({"tokenizer_class": "CTRLTokenizer", "unk_token": "[UNK]"}))
    return str(folder)


def test_a_tokenizer_without_a_fast_version_is_refused_at_loading(tiny_model, tmp_path, fresh_cache):  # noqa: F811
    path = _slow_tokenizer_folder(tiny_model, tmp_path / "slow")
    recognizer = TransformersRecognizer(model_path=path)
    with pytest.raises(ValueError, match=r"\(CTRLTokenizer\) has no fast version; the recognizer needs a fast tokenizer"):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
    assert recognizer.tokenizer is None and recognizer.is_loaded is False


def test_a_missing_folder_inside_a_local_folder_is_not_asked_of_the_hub(tmp_path, fresh_cache, monkeypatch):
    from transformers import AutoTokenizer

    (tmp_path / "models").mkdir()
    monkeypatch.chdir(tmp_path)
    asked = []
    monkeypatch.setattr(AutoTokenizer, "from_pretrained", lambda *args, **kwargs: asked.append(args))
    recognizer = TransformersRecognizer(model_path="models/ner-indonesia")
    with pytest.raises(OSError, match="^Model path 'models/ner-indonesia' does not exist"):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
    assert asked == []


@pytest.mark.parametrize("path", ["nowhere/ner-model", "ner-model", "my models/ner model"])
def test_a_missing_relative_folder_is_named_beside_the_hub_answer(tmp_path, fresh_cache, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    recognizer = TransformersRecognizer(model_path=path)
    message = f"^No local folder {re.escape(repr(path))} exists \\(relative paths start at {re.escape(str(tmp_path))}\\); asked as a model-hub id, the hub answered: ."
    with pytest.raises(OSError, match=message):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})


def test_one_folder_under_several_spellings_is_loaded_once(tiny_model, tmp_path, fresh_cache, monkeypatch):  # noqa: F811
    folder = Path(tiny_model)
    (tmp_path / "link").symlink_to(folder)
    monkeypatch.chdir(folder.parent)
    spellings = [tiny_model, tiny_model + "/", "./" + folder.name, folder.name, str(tmp_path / "link"), Path(folder.name)]
    recognizers = []
    for spelling in spellings:
        recognizer = TransformersRecognizer(model_path=spelling)
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
        recognizers.append(recognizer)
    assert [key[0] for key in TransformersRecognizer._MODEL_CACHE] == ["transformers_" + os.path.realpath(tiny_model)]
    assert all(r.pipeline is recognizers[0].pipeline for r in recognizers)
    # A model-hub id is no folder here and keeps its own spelling.
    assert TransformersRecognizer._generate_cache_key("owner/model") == "transformers_owner/model"


@pytest.fixture
def held_tokenizer_load(monkeypatch):
    """Make the first tokenizer load wait until a second load asks for one too, or ``wait`` seconds pass.

    Returns the list of paths asked for, an event set once the first load is
    inside, and a setter for the wait and for a failure of the first load.
    """
    real = AutoTokenizer.from_pretrained
    calls, first_inside, second_asked = [], threading.Event(), threading.Event()
    plan = {"wait": 0.3, "fail": False}

    def from_pretrained(path, *args, **kwargs):
        calls.append(path)
        if len(calls) == 1:
            first_inside.set()
            second_asked.wait(plan["wait"])
            if plan["fail"]:
                raise OSError("the disk went away")
        else:
            second_asked.set()
        return real(path, *args, **kwargs)

    monkeypatch.setattr(AutoTokenizer, "from_pretrained", from_pretrained)
    return calls, first_inside, plan


@pytest.mark.parametrize("first_fails", [False, True])
def test_overlapping_first_loads_of_a_folder_load_it_once(tiny_model, fresh_cache, held_tokenizer_load, first_fails):  # noqa: F811
    calls, first_inside, plan = held_tokenizer_load
    plan["fail"] = first_fails
    first, second = TransformersRecognizer(model_path=tiny_model), TransformersRecognizer(model_path=tiny_model)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        settings = {**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
        loading = pool.submit(first.load_transformer, **settings)
        assert first_inside.wait(10)
        waiting = pool.submit(second.load_transformer, **settings)
        assert waiting.result(timeout=60) is None
        if first_fails:
            # The waiter is not left hanging and the key is not poisoned: it loads itself.
            with pytest.raises(OSError, match="the disk went away"):
                loading.result(timeout=60)
            assert len(calls) == 2 and second.is_loaded and not first.is_loaded
        else:
            assert loading.result(timeout=60) is None
            assert calls == [tiny_model]
            assert second.pipeline is first.pipeline and second.tokenizer is first.tokenizer
    assert findings(SENTENCE, second.analyze(SENTENCE, ALL_TYPES)) == SENTENCE_FINDINGS


@needs_fork
def test_a_fork_waits_for_a_first_load_in_progress_and_the_child_loads(tiny_model, fresh_cache, held_tokenizer_load):  # noqa: F811
    calls, first_inside, plan = held_tokenizer_load
    plan["wait"] = 0.5
    loader = TransformersRecognizer(model_path=tiny_model)
    thread = threading.Thread(target=loader.load_transformer, kwargs={"OPTIMUM_BACKEND": "onnx"})
    thread.start()
    assert first_inside.wait(10)

    def child_loads():
        recognizer = TransformersRecognizer(model_path=tiny_model)
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"})
        return findings(SENTENCE, recognizer.analyze(SENTENCE, ALL_TYPES))

    try:
        seen = in_forked_child(child_loads)
    finally:
        thread.join()
    assert [tuple(finding) for finding in seen] == SENTENCE_FINDINGS and calls == [tiny_model]


def test_recognizers_of_one_folder_share_components_and_keep_their_own_chunk_size(tiny_model, fresh_cache, caplog):  # noqa: F811
    first = TransformersRecognizer(model_path=tiny_model)
    first.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "CHUNK_SIZE": 24})
    second = TransformersRecognizer(model_path=tiny_model)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        second.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "CHUNK_SIZE": 8192})

    assert second.pipeline is first.pipeline and second.tokenizer is first.tokenizer
    assert second.optimum_manager is first.optimum_manager
    assert second._tokenizer_lock is first._tokenizer_lock
    # The shared tokenizer truncates at what the model takes, whatever the first chunk size was.
    assert first.tokenizer.model_max_length == 64
    assert (first.text_chunker.get_max_chunk_tokens(), second.text_chunker.get_max_chunk_tokens()) == (24, 64)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "CHUNK_SIZE 8192 exceeds the 64 tokens that the loaded pipeline takes; chunks are limited to that"
    ]

    text = _names_text(6)
    for recognizer in (first, second):
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == _expected_sentence_findings(text)

    third = TransformersRecognizer(model_path=tiny_model)
    third.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "CHUNK_SIZE": 48})
    assert third.text_chunker.get_max_chunk_tokens() == 48 and first.tokenizer.model_max_length == 64


def _what_runs(recognizer) -> tuple[str, set[str]]:
    """The runtime of the model that the recognizer's pipeline calls, and the aggregations its analysis ran."""
    pipeline, strategies = recognizer.pipeline, set()
    postprocess = pipeline.postprocess

    def spying(*args, **kwargs):
        strategies.add(kwargs["aggregation_strategy"].value)
        return postprocess(*args, **kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(pipeline, "postprocess", spying)
        recognizer.analyze(SENTENCE, ALL_TYPES)
    module = type(pipeline.model).__module__
    return ("onnx" if module.startswith("optimum.onnxruntime") else "openvino" if module.startswith("optimum.intel") else "transformers"), strategies


@pytest.mark.parametrize(
    ("model", "first", "second", "shared"),
    [
        ("bert", {"OPTIMUM_BACKEND": "onnx"}, {"OPTIMUM_BACKEND": "transformers"}, False),
        ("xlmr", {"OPTIMUM_BACKEND": "onnx"}, {"OPTIMUM_BACKEND": "transformers"}, False),
        ("bert", {"OPTIMUM_BACKEND": "openvino"}, {"OPTIMUM_BACKEND": "auto"}, False),
        ("bert", {"SUB_WORD_AGGREGATION": "simple"}, {"SUB_WORD_AGGREGATION": "first"}, False),
        ("bert", {"OPTIMUM_BACKEND": "transformers", "SUB_WORD_AGGREGATION": "max"}, {"OPTIMUM_BACKEND": "transformers", "SUB_WORD_AGGREGATION": "average"}, False),
        ("bert", {"ONNX_INTRA_OP_THREADS": 1}, {"ONNX_INTRA_OP_THREADS": 2}, False),
        ("bert", {"OPTIMUM_BACKEND": "openvino"}, {"OPTIMUM_BACKEND": "openvino", "OPENVINO_PERFORMANCE_HINT": "LATENCY"}, False),
        # Settings that resolve alike share one pipeline: "auto" is ONNX Runtime here, on the CPU,
        # the case of a strategy does not matter, nor do ONNX Runtime's threads to PyTorch.
        ("bert", {"OPTIMUM_BACKEND": "auto"}, {"OPTIMUM_DEVICE": "cpu", "SUB_WORD_AGGREGATION": "SIMPLE"}, True),
        ("bert", {"OPTIMUM_BACKEND": "transformers", "ONNX_INTRA_OP_THREADS": 2}, {"OPTIMUM_BACKEND": "transformers"}, True),
        ("bert", {"OPTIMUM_BACKEND": "openvino", "OPENVINO_NUM_STREAMS": 2}, {"OPTIMUM_BACKEND": "openvino", "OPENVINO_NUM_STREAMS": "2"}, True),
    ],
)
def test_recognizers_of_one_folder_each_run_the_settings_they_were_given(tiny_model, tiny_xlmr, fresh_cache, model, first, second, shared):  # noqa: F811
    folder = tiny_model if model == "bert" else tiny_xlmr
    recognizers = []
    for settings in (first, second):
        recognizer = TransformersRecognizer(model_path=folder)
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx", **settings})
        recognizers.append(recognizer)
    for recognizer, settings in zip(recognizers, (first, second), strict=True):
        backend = settings.get("OPTIMUM_BACKEND", "onnx").replace("auto", "onnx")
        assert _what_runs(recognizer) == (backend, {settings.get("SUB_WORD_AGGREGATION", "simple").lower()})
        assert recognizer.get_pipeline_info()["backend"] == backend
        if backend == "openvino":
            hint = recognizer.model.request.get_property("PERFORMANCE_HINT")
            assert str(hint) == settings.get("OPENVINO_PERFORMANCE_HINT", "THROUGHPUT")
    assert (recognizers[1].pipeline is recognizers[0].pipeline) is shared
    assert (recognizers[1]._tokenizer_lock is recognizers[0]._tokenizer_lock) is shared
    if "ONNX_INTRA_OP_THREADS" in first and not shared:
        threads = [r.model.model.get_session_options().intra_op_num_threads for r in recognizers]
        assert threads == [first["ONNX_INTRA_OP_THREADS"], second["ONNX_INTRA_OP_THREADS"]]


def test_a_reload_with_other_settings_runs_them(tiny_model, fresh_cache):  # noqa: F811
    recognizer = TransformersRecognizer(model_path=tiny_model)
    for backend in ("onnx", "transformers", "onnx"):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
        assert _what_runs(recognizer) == (backend, {"simple"})
    assert len(TransformersRecognizer._MODEL_CACHE) == 2


def test_a_failed_reload_keeps_the_pipeline_it_was_loaded_with(tiny_model, tmp_path, fresh_cache):  # noqa: F811
    """PyTorch fails on the damaged weights that ONNX Runtime never read: the recognizer stays as it was, and says so."""
    folder = Path(_copy_without(tiny_model, tmp_path / "model"))
    _truncated(folder / "model.safetensors", lambda size: size // 2)
    recognizer = TransformersRecognizer(model_path=str(folder))
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"})
    before = dict(vars(recognizer))
    with pytest.raises(OSError, match="the weights file model.safetensors is damaged"):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "SUB_WORD_AGGREGATION": "first"})
    assert vars(recognizer) == before
    assert _what_runs(recognizer) == ("onnx", {"simple"}) and recognizer.get_pipeline_info()["backend"] == "onnx"


def test_a_pytorch_model_built_without_its_weights_is_refused_and_not_cached(tiny_model, fresh_cache, monkeypatch):  # noqa: F811
    # What a model built while another thread's model build patched torch looks like.
    from transformers import AutoModelForTokenClassification

    load = AutoModelForTokenClassification.from_pretrained
    monkeypatch.setattr(AutoModelForTokenClassification, "from_pretrained", lambda *args, **kwargs: load(*args, **kwargs).to("meta"))
    recognizer = TransformersRecognizer(model_path=tiny_model)
    with pytest.raises(RuntimeError, match=f"^The PyTorch model of {re.escape(repr(tiny_model))} was built without its weights"):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
    assert TransformersRecognizer._MODEL_CACHE == {} and not recognizer.is_loaded


@pytest.mark.parametrize("pytorch_first", [False, True])
def test_a_fall_back_is_cached_under_the_back_end_that_runs_it(tiny_model, fresh_cache, monkeypatch, pytorch_first):  # noqa: F811
    """An ONNX Runtime import that fails once: that load runs PyTorch, the next ONNX Runtime load runs ONNX Runtime."""
    settings = {**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"}
    on_pytorch = TransformersRecognizer(model_path=tiny_model)
    if pytorch_first:
        on_pytorch.load_transformer(**{**settings, "OPTIMUM_BACKEND": "transformers"})
    fell_back = TransformersRecognizer(model_path=tiny_model)
    get_backend_capabilities()  # probed before, so that it finds ONNX Runtime
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, "optimum.onnxruntime", None)
        fell_back.load_transformer(**settings)
    on_onnx = TransformersRecognizer(model_path=tiny_model)
    on_onnx.load_transformer(**settings)
    if not pytorch_first:
        on_pytorch.load_transformer(**{**settings, "OPTIMUM_BACKEND": "transformers"})
    assert [_what_runs(r)[0] for r in (fell_back, on_onnx, on_pytorch)] == ["transformers", "onnx", "transformers"]
    assert [r.get_pipeline_info()["backend"] for r in (fell_back, on_onnx)] == ["transformers", "onnx"]
    # The fall-back and the PyTorch load share one model, whichever came first.
    assert on_pytorch.pipeline is fell_back.pipeline and len(TransformersRecognizer._MODEL_CACHE) == 2


def test_first_loads_of_one_folder_with_other_settings_do_not_wait_for_each_other(tiny_model, fresh_cache, held_tokenizer_load):  # noqa: F811
    calls, first_inside, plan = held_tokenizer_load
    # The first load goes on only once the second has reached its own tokenizer load.
    plan["wait"] = 60
    on_onnx, on_pytorch = TransformersRecognizer(model_path=tiny_model), TransformersRecognizer(model_path=tiny_model)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        loading = pool.submit(on_onnx.load_transformer, **{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnx"})
        assert first_inside.wait(10)
        other = pool.submit(on_pytorch.load_transformer, **{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
        assert other.result(timeout=30) is None and loading.result(timeout=30) is None
    assert calls == [tiny_model, tiny_model] and on_onnx.pipeline is not on_pytorch.pipeline
    for recognizer in (on_onnx, on_pytorch):
        assert findings(SENTENCE, recognizer.analyze(SENTENCE, ALL_TYPES)) == SENTENCE_FINDINGS


# Loads that build their pipelines one after another while the first import of
# ONNX Runtime's library is still under way (made slow here, as on a cold disk),
# in a process that has not imported it yet; then loads of the same settings
# from the cache.
_FIRST_LOADS_AT_ONCE = """
import importlib.machinery, json, sys, threading, time
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.pipeline_backends import OptimumPipelineManager, get_backend_capabilities
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

folders, settings = json.loads(sys.argv[1]), json.loads(sys.argv[2])
assert "optimum.onnxruntime" not in sys.modules

class SlowImport:
    def find_spec(self, name, path, target=None):
        if name != "optimum.onnxruntime":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        run = spec.loader.exec_module
        spec.loader.exec_module = lambda module: (time.sleep(1.5), run(module))
        return spec

sys.meta_path.insert(0, SlowImport())
building = threading.Barrier(len(settings))
create_pipeline = OptimumPipelineManager.create_pipeline

def create_in_turn(self, **arguments):
    time.sleep(0.3 * building.wait(60))
    return create_pipeline(self, **arguments)

OptimumPipelineManager.create_pipeline = create_in_turn

def runs(recognizer):
    module = type(recognizer.pipeline.model).__module__
    runtime = "onnx" if module.startswith("optimum.onnxruntime") else "openvino" if module.startswith("optimum.intel") else "transformers"
    return [runtime, recognizer.get_pipeline_info()["backend"]]

def load(folder, setting):
    recognizer = TransformersRecognizer(model_path=folder)
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, **setting})
    return recognizer

loaded = [None] * len(settings)
threads = [
    threading.Thread(target=lambda i=i: loaded.__setitem__(i, load(folders[i], settings[i]))) for i in range(len(settings))
]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
OptimumPipelineManager.create_pipeline = create_pipeline
print(json.dumps({"at_once": [runs(r) for r in loaded], "cached": [runs(load(f, s)) for f, s in zip(folders, settings)]}))
"""


def test_first_loads_at_the_same_time_each_run_the_back_end_they_asked_for(tiny_model, tiny_xlmr):  # noqa: F811
    """Two ONNX Runtime loads that import its library at once: neither takes the import under way for a missing library."""
    import subprocess

    loads = [
        (tiny_model, {"OPTIMUM_BACKEND": "onnx"}),
        (tiny_model, {"OPTIMUM_BACKEND": "onnx", "SUB_WORD_AGGREGATION": "first"}),
        (tiny_xlmr, {"OPTIMUM_BACKEND": "onnx"}),
        (tiny_model, {"OPTIMUM_BACKEND": "openvino"}),
    ]
    folders, settings = zip(*loads, strict=True)
    completed = subprocess.run(
        [sys.executable, "-c", _FIRST_LOADS_AT_ONCE, json.dumps(folders), json.dumps(settings)],
        capture_output=True, text=True, timeout=300, check=False,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    ran = json.loads(completed.stdout.splitlines()[-1])
    asked = [[setting["OPTIMUM_BACKEND"]] * 2 for setting in settings]
    assert ran == {"at_once": asked, "cached": asked}, completed.stderr[-3000:]


def test_chunk_size_is_capped_by_the_model_positions(loaded, caplog):
    """A text several times the model's 64 positions is analysed whole on every back end."""
    assert loaded.chunk_length == 8192
    assert loaded.tokenizer.model_max_length == 64
    assert loaded.text_chunker.get_max_chunk_tokens() == 64

    text = _names_text(30)
    assert len(loaded.tokenizer.encode(text)) > 5 * 64
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        results = loaded.analyze(text, ALL_TYPES)
    assert "Text requires chunking based on token count" in caplog.text
    assert findings(text, results) == _expected_sentence_findings(text)


_RUN_RECORDS = {
    "json": '{{"nama":"{person}","kota":"{place}","kantor":"{office}"}},',
    "cjk": "{person}，住在，{place}。工作：{office}。",
}
_RUN_FINDINGS = [("PERSON", "Siti"), ("LOCATION", "Surabaya"), ("ORGANIZATION", "Pertamina")]


@pytest.mark.parametrize("shift", [0, 1, 2])
@pytest.mark.parametrize("kind", list(_RUN_RECORDS))
def test_names_in_a_long_run_without_spaces_are_all_found(loaded, kind, shift):
    """Minified JSON or CJK prose many times the model's positions: nothing after the first chunk is lost."""
    record = _RUN_RECORDS[kind].format(person="Siti", place="Surabaya", office="Pertamina")
    # Each leading comma is one token more, so the cuts fall elsewhere around the names.
    text = "Data: " + "," * shift + record * 30 + " selesai."
    assert len(loaded.tokenizer.encode(text)) > 5 * 64
    assert findings(text, loaded.analyze(text, ALL_TYPES)) == _RUN_FINDINGS * 30


def test_a_chunked_text_raises_no_notice_about_its_length(tiny_model):  # noqa: F811
    records: list[logging.LogRecord] = []
    handler = logging.Handler()
    handler.emit = records.append
    library_logger = logging.getLogger("transformers")
    library_logger.addHandler(handler)
    try:
        recognizer = load_recognizer(tiny_model, "onnx")  # a tokenizer of its own, that has not warned yet
        text = _names_text(30)
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == _expected_sentence_findings(text)
    finally:
        library_logger.removeHandler(handler)
    assert [r.getMessage() for r in records if "sequence length" in r.getMessage()] == []


_GLUED_SENTENCES = {
    "underscore": ("Lampiran: CV_Budi_Santoso.pdf dari Jakarta ", [("PERSON", "Budi"), ("PERSON", "Santoso"), ("LOCATION", "Jakarta")]),
    "cjk": ("我的朋友Budi住在Jakarta。", [("PERSON", "Budi"), ("LOCATION", "Jakarta")]),
}


@pytest.mark.parametrize("repeats", [1, 60])
@pytest.mark.parametrize("kind", list(_GLUED_SENTENCES))
def test_names_glued_to_underscores_or_cjk_are_found_in_short_and_long_texts(loaded, kind, repeats):
    sentence, expected = _GLUED_SENTENCES[kind]
    text = sentence * repeats
    assert findings(text, loaded.analyze(text, ALL_TYPES)) == expected * repeats


@pytest.fixture(scope="module")
def unchunked(unchunked_model):  # noqa: F811
    return load_recognizer(unchunked_model, "transformers")


_GLUE = ["_", "", " ", "  ", "，", "。", "住在", "-", ".pdf ", ": ", "\n"]
_PIECES = ["Budi", "Santoso", "Siti", "Jakarta", "Surabaya", "Pertamina", "Bromo", "x9k2", "seratus", "saya", "di", "CV", "我的朋友", "Budiman"]


def _covered(text: str, results) -> set[tuple[str, int]]:
    return {(r.entity_type, i) for r in results for i in range(r.start, r.end) if not text[i].isspace()}


def _check_against_unchunked(chunked, reference, pieces: list[str], glue: list[str], seed: int) -> None:
    """A random text of ``pieces`` joined by ``glue``: the chunked recognizer covers what the reference covers."""
    rng = random.Random(seed)
    text = "".join(rng.choice(pieces) + rng.choice(glue) for _ in range(rng.randint(60, 160)))
    assert chunked.text_chunker.should_chunk(text) and not reference.text_chunker.should_chunk(text)
    expected = _covered(text, reference.analyze(text, ALL_TYPES))
    assert {entity for entity, _ in expected} >= {"PERSON", "LOCATION"}
    assert _covered(text, chunked.analyze(text, ALL_TYPES)) == expected


@pytest.mark.parametrize("seed", range(12))
def test_chunked_analysis_finds_what_the_unchunked_reference_finds(loaded, unchunked, seed):
    """Names joined with "_" or set in CJK prose: no name lost, added or moved by chunking."""
    _check_against_unchunked(loaded, unchunked, _PIECES, _GLUE, seed)


@pytest.fixture(scope="module", params=BACKENDS)
def loaded_xlmr(request, tiny_xlmr):  # noqa: F811
    return load_recognizer(tiny_xlmr, request.param)


@pytest.fixture(scope="module")
def unchunked_sentencepiece(unchunked_xlmr):  # noqa: F811
    return load_recognizer(unchunked_xlmr, "transformers")


_SP_GLUE = [*_GLUE, ",", ", ", ". ", "(", ") ", '"', "'s ", "/", "; "]
_SP_PIECES = ["Budi", "Santoso", "Siti", "Jakarta", "Pertamina", "Bromo", "Budilah", "Sitinya", "Jakartakah", "Saya", "di", "x"]


@pytest.mark.parametrize("seed", range(12))
def test_chunked_analysis_with_a_sentencepiece_model_finds_what_the_unchunked_reference_finds(loaded_xlmr, unchunked_sentencepiece, seed):
    """Names beside punctuation and with clitics, in words split only at spaces."""
    _check_against_unchunked(loaded_xlmr, unchunked_sentencepiece, _SP_PIECES, _SP_GLUE, seed)


@pytest.mark.parametrize("shift", range(4))
def test_a_long_run_without_spaces_is_cut_beside_names_not_inside_them(loaded_xlmr, shift):
    """A SentencePiece word many times the model's positions: each name with its clitic is found whole."""
    record = '{"nama":"Budilah","kota":"Jakartanya","kantor":"Pertaminakah"},'
    text = "Data:" + "," * shift + record * 30
    assert len(loaded_xlmr.tokenizer.encode(text)) > 5 * 64
    assert findings(text, loaded_xlmr.analyze(text, ALL_TYPES)) == [
        ("PERSON", "Budilah"), ("LOCATION", "Jakartanya"), ("ORGANIZATION", "Pertaminakah")
    ] * 30


def test_every_back_end_reports_the_cpu_with_one_word(loaded):
    assert loaded.get_pipeline_info()["device"] == "cpu"


def test_no_entity_list_means_the_supported_entities(loaded):
    assert findings(SENTENCE, loaded.analyze(SENTENCE, None)) == SENTENCE_FINDINGS
    assert loaded.analyze(SENTENCE, None) == loaded.analyze(SENTENCE, loaded.get_supported_entities())


def test_cap_warning_once_per_load_without_text(tiny_model, fresh_cache, caplog):  # noqa: F811
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        recognizer = TransformersRecognizer(model_path=tiny_model)
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
        recognizer.analyze(_names_text(10), ALL_TYPES)
    warnings = [r for r in caplog.records if "CHUNK_SIZE" in r.getMessage()]
    assert len(warnings) == 1
    assert "Budi" not in caplog.text and "Jakarta" not in caplog.text


def test_openvino_load_creates_a_shared_pipeline_lock(tiny_model, fresh_cache):  # noqa: F811
    first = TransformersRecognizer(model_path=tiny_model)
    first.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "openvino"})
    second = TransformersRecognizer(model_path=tiny_model)
    second.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "openvino"})

    assert first._is_openvino_backend() and first._pipeline_lock is not None
    assert second._pipeline_lock is first._pipeline_lock
    cached = TransformersRecognizer._MODEL_CACHE[first._pipeline_cache_key()]
    assert list(cached) == ["tokenizer", "model", "pipeline", "optimum_manager", "tokenizer_lock", "pipeline_lock", "process"]


def test_shared_pipeline_keeps_each_recognizers_own_ignore_list(tiny_model, fresh_cache):  # noqa: F811
    text = "Budi pergi ke Jakarta hari Senin, seratus orang."
    ignoring = TransformersRecognizer(model_path=tiny_model)
    ignoring.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
    wanting = TransformersRecognizer(model_path=tiny_model)
    wanting.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers", "LABELS_TO_IGNORE": ["O"]})

    assert wanting.pipeline is ignoring.pipeline
    assert ("CRD", "seratus") in findings(text, wanting.analyze(text, ALL_TYPES))
    assert ("CRD", "seratus") not in findings(text, ignoring.analyze(text, ALL_TYPES))


def test_cache_entry_without_tokenizer_lock_gets_one(fresh_cache):
    tokenizer = _CountingTokenizer()
    entry = {"tokenizer": tokenizer, "pipeline": object()}
    recognizer = TransformersRecognizer(model_path="cached")
    recognizer.chunk_length = 100
    # Loading on its own takes the default back-end settings.
    recognizer.optimum_manager = OptimumPipelineManager({})
    TransformersRecognizer._MODEL_CACHE[recognizer._pipeline_cache_key()] = entry
    recognizer.optimum_manager = None
    recognizer._load_pipeline()

    assert recognizer._tokenizer_lock is entry["tokenizer_lock"]
    assert recognizer.model is None and recognizer.optimum_manager is None and recognizer._pipeline_lock is None
    assert getattr(tokenizer.encode, "_pelk_privacy_locked", False)


# --- tokenizer and pipeline locks ---------------------------------------------------------


class _CountingTokenizer:
    """A tokenizer stand-in: ``encode`` calls ``tokenize`` (re-entrant use), ``decode_batch`` is absent."""

    model_max_length = 1000
    convert_tokens_to_string = "not callable"

    def __init__(self):
        self.active = 0
        self.overlaps = 0

    def tokenize(self, text):
        return text.split()

    def encode(self, text, add_special_tokens=True):
        self.active += 1
        self.overlaps += self.active > 1
        try:
            if text == "boom":
                raise RuntimeError("tokenizer failure")
            threading.Event().wait(0.001)
            return [0, *range(len(self.tokenize(text))), 0]
        finally:
            self.active -= 1


def test_tokenizer_wrapping():
    tokenizer = _CountingTokenizer()
    recognizer = TransformersRecognizer()
    recognizer.tokenizer = tokenizer
    recognizer._tokenizer_lock = None
    recognizer._ensure_tokenizer_thread_safe()
    lock = recognizer._tokenizer_lock
    wrapped_encode = tokenizer.encode

    assert lock is not None and getattr(wrapped_encode, "_pelk_privacy_locked", False)
    assert tokenizer.convert_tokens_to_string == "not callable" and not hasattr(tokenizer, "decode_batch")

    # Wrapping again, with another lock, changes nothing.
    other = TransformersRecognizer()
    other.tokenizer = tokenizer
    other._ensure_tokenizer_thread_safe()
    assert tokenizer.encode is wrapped_encode

    # Re-entrant: the wrapped encode calls the wrapped tokenize on the same thread.
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        counts = list(pool.map(lambda i: len(tokenizer.encode("a b c")), range(64)))
    assert counts == [5] * 64 and tokenizer.overlaps == 0

    with pytest.raises(RuntimeError, match="tokenizer failure"):
        tokenizer.encode("boom")
    assert lock.acquire(blocking=False)
    lock.release()

    unloaded = TransformersRecognizer()
    unloaded._tokenizer_lock = None
    unloaded._ensure_tokenizer_thread_safe()
    assert unloaded._tokenizer_lock is None


@pytest.mark.parametrize(("backend", "locked"), [(None, False), ("onnx", False), ("transformers", False), ("openvino", True)])
def test_pipeline_lock_only_on_openvino(backend, locked):
    recognizer = TransformersRecognizer()
    if backend is not None:
        recognizer.optimum_manager = type("Manager", (), {"backend": backend})()
    recognizer._pipeline_lock = threading.RLock()
    held = []
    recognizer.pipeline = lambda text, **kwargs: held.append((recognizer._pipeline_lock._is_owned(), kwargs)) or []

    recognizer._call_pipeline(["a", "b"], batch_size=4)
    recognizer._call_pipeline(["a"])
    recognizer._call_pipeline("a", batch_size=4)
    assert recognizer._is_openvino_backend() is locked
    ignore = {"ignore_labels": ["O"]}
    assert held == [(locked, {"batch_size": 4, **ignore}), (locked, ignore), (locked, ignore)]


# --- prediction clean-up ----------------------------------------------------------------


def _p(group, start, end, word="w", score=0.9):
    return {"entity_group": group, "word": word, "start": start, "end": end, "score": score}


@pytest.mark.parametrize(
    ("text", "predictions", "expected"),
    [
        ("Budiman Santoso", [_p("PER", 0, 4, "Budi", 0.9), _p("PER", 4, 7, "man", 0.8)], [("PER", 0, 7, "Budiman", 0.9)]),
        # A span that starts a word reaches to the word's end; one that starts inside a word loses that part.
        ("Budiman Santoso", [_p("PER", 0, 4, "Budi"), _p("ORG", 4, 7, "man")], [("PER", 0, 7, "Budi", 0.9)]),
        ("Budi Santoso", [_p("PER", 0, 4, "Budi"), _p("PER", 5, 12, "Santoso")], [("PER", 0, 4, "Budi", 0.9), ("PER", 5, 12, "Santoso", 0.9)]),
        ("Halo  Budi.", [_p("PER", 4, 10, "Budi")], [("PER", 6, 10, "Budi", 0.9)]),
        ("Budi_x", [_p("PER", 0, 4, "Budi")], [("PER", 0, 4, "Budi", 0.9)]),
        ("Budi-x", [_p("PER", 0, 4, "Budi")], [("PER", 0, 4, "Budi", 0.9)]),
        ("Budi2 x", [_p("PER", 0, 4, "Budi")], [("PER", 0, 5, "Budi", 0.9)]),
        ("Renée", [_p("PER", 0, 3, "Ren")], [("PER", 0, 5, "Ren", 0.9)]),
        # A combining mark goes on the letter before it.
        ("Rene\u0301e x", [_p("PER", 0, 4, "Rene")], [("PER", 0, 6, "Rene", 0.9)]),
        ("xBudi", [_p("PER", 1, 5)], []),
        ("diBudi Santoso kemarin", [_p("PER", 2, 14, "Budi Santoso")], [("PER", 7, 14, "Budi Santoso", 0.9)]),
        ("diBudi, (Santoso)", [_p("PER", 2, 16, "Budi, (Santoso")], [("PER", 9, 16, "Budi, (Santoso", 0.9)]),
        ("diBudi, ", [_p("PER", 2, 8)], []),
        ("Budilah, ya", [_p("PER", 0, 4, "Budi")], [("PER", 0, 7, "Budi", 0.9)]),
        ("\u00a0Budi\u00a0 x", [_p("PER", 0, 6, "Budi")], [("PER", 1, 5, "Budi", 0.9)]),
        ("Budi\u200b x", [_p("PER", 0, 5, "Budi")], [("PER", 0, 5, "Budi", 0.9)]),
        ("ab   cd", [_p("PER", 2, 5), _p("PER", -1, 2), _p("PER", 3, 9), _p("PER", 4, 4)], []),
        ("", [], []),
    ],
)
def test_post_processing(text, predictions, expected):
    originals = [dict(p) for p in predictions]
    cleaned = TransformersRecognizer()._post_process_pipeline_predictions(text, predictions)
    assert [(p["entity_group"], p["start"], p["end"], p["word"], p["score"]) for p in cleaned] == expected
    assert predictions == originals


@pytest.fixture(scope="module")
def tokenizers(tiny_model, tiny_xlmr):  # noqa: F811
    return {
        "wordpiece": AutoTokenizer.from_pretrained(tiny_model),
        "byte-level": byte_level_bpe_tokenizer(),
        "sentencepiece": AutoTokenizer.from_pretrained(tiny_xlmr),
    }


@pytest.mark.parametrize(
    ("kind", "text", "span", "kept"),
    [
        ("wordpiece", "Lampiran: CV_Budi_Santoso.pdf", (13, 17), (13, 17)),
        ("wordpiece", "我的朋友Budi住在", (4, 8), (4, 8)),
        ("wordpiece", "Budi_x", (0, 4), (0, 4)),
        ("wordpiece", "Budi-x", (0, 4), (0, 4)),
        # A tagged first piece covers its word, up to the word's last letter or digit.
        ("wordpiece", "Budiman pergi", (0, 4), (0, 7)),
        ("wordpiece", "Surabayaku.", (0, 8), (0, 10)),
        ("wordpiece", "Budi2", (0, 4), (0, 5)),
        ("wordpiece", "Renée", (0, 3), (0, 5)),
        # The tokenizer ends the word before the CJK character that the run of letters goes on with.
        ("wordpiece", "朋友Budiman住", (2, 6), (2, 9)),
        ("wordpiece", "朋友xBudi住", (3, 7), None),
        # Its tokens carry the space before a word; the span does not.
        ("byte-level", "Halo Budi pergi", (5, 9), (5, 9)),
        ("byte-level", "Halo  Budiman", (6, 10), (6, 13)),
        # One tokenizer word each: the punctuation beside the name is the edge.
        ("sentencepiece", "Saya bertemu Budi, kemarin", (13, 17), (13, 17)),
        ("sentencepiece", '(Budi) "Siti"', (1, 5), (1, 5)),
        ("sentencepiece", '(Budi) "Siti"', (8, 12), (8, 12)),
        ("sentencepiece", "Budi's rumah", (0, 4), (0, 4)),
        ("sentencepiece", "CV_Budi", (3, 7), (3, 7)),
        ("sentencepiece", "Rumah Budinya, di Jakartalah.", (6, 10), (6, 13)),
        ("sentencepiece", "Rumah Budinya, di Jakartalah.", (18, 25), (18, 28)),
        # Letters on both sides and no split by the tokenizer: inside a word.
        ("sentencepiece", "我的朋友Budi住在", (4, 8), None),
        ("sentencepiece", "xBudi,", (1, 5), None),
        # Only the part inside the glued word goes; the later word stays.
        ("sentencepiece", "Saya bertemu diBudi Santoso kemarin.", (15, 27), (20, 27)),
        # An emoji's selector or keycap makes a symbol of the character before it, a digit too.
        ("sentencepiece", "Kasih ❤️Budi", (8, 12), (8, 12)),
        ("sentencepiece", "Budi1️⃣ Budi2️ Budiℹ️", (0, 4), (0, 4)),
        ("sentencepiece", "Budi1️⃣ Budi2️ Budiℹ️", (8, 12), (8, 12)),
        ("sentencepiece", "Budi1️⃣ Budi2️ Budiℹ️", (15, 19), (15, 19)),
        ("sentencepiece", "x1️⃣Budi", (4, 8), (4, 8)),
        # Other combining marks ride on the letter before them: decomposed Latin, Devanagari, Thai.
        ("sentencepiece", "Rene\u0301e Budi", (0, 3), (0, 6)),
        ("sentencepiece", "नमस्ते", (0, 2), (0, 6)),
        ("sentencepiece", "xสวัสดี", (1, 3), None),
        ("sentencepiece", "Budi\u0301\u0301", (0, 4), (0, 6)),
        # ... also where the tokenizer splits it off or, uncased, drops it: "Rosé", "Zoë", Thai.
        ("byte-level", "Rose\u0301 pergi", (0, 4), (0, 5)),
        ("wordpiece", "Rose\u0301 pergi", (0, 4), (0, 5)),
        ("wordpiece", "Zoe\u0308.", (0, 3), (0, 4)),
        ("wordpiece", "สมศักดิ์ pergi", (0, 6), (0, 8)),
        # A mark on no letter goes on no word: "ℹ" is an emoji, though Python calls it a letter.
        ("sentencepiece", "Kasih \u034fBudi", (7, 11), (7, 11)),
        ("sentencepiece", "\ufe00Budi \U000e0100Siti", (1, 5), (1, 5)),
        ("sentencepiece", "\ufe00Budi \U000e0100Siti", (7, 11), (7, 11)),
        ("sentencepiece", "☺\ufe00Budi", (2, 6), (2, 6)),
        ("sentencepiece", "x\u034fBudi", (2, 6), None),
        ("sentencepiece", "Budiℹ", (0, 4), (0, 4)),
        ("byte-level", "ℹBudi", (1, 5), (1, 5)),
    ],
)
def test_word_edges_are_the_tokenizers_or_the_characters(tokenizers, kind, text, span, kept):
    recognizer = TransformersRecognizer()
    recognizer.tokenizer = tokenizers[kind]
    cleaned = recognizer._post_process_pipeline_predictions(text, [_p("PER", *span)])
    assert [(p["start"], p["end"]) for p in cleaned] == ([kept] if kept else [])


def test_merge_joins_runs_of_list_neighbours_only():
    recognizer = TransformersRecognizer()
    run = recognizer._merge_adjacent_entities([_p("PER", 0, 2, "a", 0.5), _p("PER", 2, 4, "b", 0.9), _p("PER", 4, 6, "c", 0.7)])
    assert run == [{"entity_group": "PER", "score": 0.9, "word": "abc", "start": 0, "end": 6}]
    apart = [_p("PER", 0, 4), _p("LOC", 10, 15), _p("PER", 4, 7)]
    assert len(recognizer._merge_adjacent_entities(apart)) == 3
    assert recognizer._merge_adjacent_entities([]) == []


@pytest.mark.parametrize(("start", "end"), [(-1, 2), (0, 9), (2, 2)])
def test_whole_word_test_rejects_invalid_indices(start, end):
    with pytest.raises(ValueError, match="^Invalid start or end indices$"):
        TransformersRecognizer._is_a_complete_word("Budi", start, end)


@pytest.mark.parametrize(
    ("text", "start_pos", "max_length", "expected"),
    [
        ("aaa bbb ccc", 10, 5, [(10, 13), (14, 17), (18, 21)]),
        ("abcdefgh ij", 0, 4, [(0, 8), (9, 11)]),
        ("abcdefghij", 0, 4, [(0, 10)]),
        ("ab   cd ef", 0, 4, [(0, 3), (5, 7), (8, 10)]),
        ("abcd ", 0, 4, [(0, 4)]),
        ("", 0, 4, []),
        ("abc", 7, 4, [(7, 10)]),
    ],
)
def test_split_long_text(text, start_pos, max_length, expected):
    assert TransformersRecognizer.split_long_text(text, start_pos, max_length) == expected


# --- chunked and batched inference (scripted pipeline) -----------------------------------------


class _SpanChunker:
    def __init__(self, spans):
        self.spans = spans

    def should_chunk(self, text):
        return self.spans is not None

    def split_text(self, text):
        return self.spans


class _ScriptedPipeline:
    """Answers each text with a prediction on its first word, and records the calls."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer

    def _one(self, text):
        word = text.split()[0]
        return [_p("PER", 0, len(word), word, 0.75)]

    def __call__(self, inputs, **kwargs):
        self.calls.append((inputs, kwargs))
        if self.answer is not None:
            return self.answer
        return [self._one(t) for t in inputs] if isinstance(inputs, list) else self._one(inputs)


def _scripted(spans, batching=True, batch_size=8, answer=None):
    recognizer = TransformersRecognizer()
    recognizer.text_chunker = _SpanChunker(spans)
    recognizer.pipeline = _ScriptedPipeline(answer)
    recognizer.enable_chunk_batching = batching
    recognizer.chunk_batch_size = batch_size
    return recognizer


TWENTY = " ".join(f"w{i:02d}" for i in range(20))
TWENTY_SPANS = [(m.start(), m.end()) for m in re.finditer(r"\S+", TWENTY)]


@pytest.mark.parametrize(
    ("batching", "calls"),
    [
        (True, [(8, {"batch_size": 8, "ignore_labels": ["O"]})] * 2 + [(4, {"batch_size": 8, "ignore_labels": ["O"]})]),
        (False, [(None, {"ignore_labels": ["O"]})] * 20),
    ],
)
def test_chunks_go_to_the_pipeline_in_groups(batching, calls):
    recognizer = _scripted(TWENTY_SPANS, batching=batching)
    predictions = recognizer._get_ner_results_for_text(TWENTY)

    seen = [(len(inputs) if isinstance(inputs, list) else None, kwargs) for inputs, kwargs in recognizer.pipeline.calls]
    assert seen == calls
    assert sorted((p["start"], p["end"], p["word"]) for p in predictions) == [(s, e, TWENTY[s:e]) for s, e in TWENTY_SPANS]


def test_unchunked_text_is_one_plain_call_and_chunk_offsets_are_shifted(caplog):
    recognizer = _scripted(None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert recognizer._get_ner_results_for_text("Budi pergi") == [_p("PER", 0, 4, "Budi", 0.75)]
    assert recognizer.pipeline.calls == [("Budi pergi", {"ignore_labels": ["O"]})] and "chunking" not in caplog.text

    empty = _scripted([])
    assert empty._get_ner_results_for_text("x") == [] and empty.pipeline.calls == []

    chunk = [_p("PER", 4, 9)]
    aligned = TransformersRecognizer._align_chunk_predictions(chunk, 120)
    assert (aligned[0]["start"], aligned[0]["end"], chunk[0]["start"], chunk[0]["end"]) == (124, 129, 4, 9)


def test_duplicate_predictions_are_dropped():
    text = "Budi Budi"
    recognizer = _scripted([(0, 4), (0, 4), (5, 9)])
    predictions = recognizer._get_ner_results_for_text(text)
    assert sorted((p["start"], p["end"]) for p in predictions) == [(0, 4), (5, 9)]


@pytest.mark.parametrize(
    ("answer", "texts", "outcome"),
    [
        ([], ["a", "b", "c"], [[], [], []]),
        ([_p("PER", 0, 1, "a")], ["a"], [[_p("PER", 0, 1, "a")]]),
        ([_p("PER", 0, 1, "a")], ["a", "b", "c"], "Pipeline returned 1 prediction batches for 3 input texts"),
        ([[], []], ["a", "b", "c"], "Pipeline returned 2 prediction batches for 3 input texts"),
    ],
)
def test_batch_answers(answer, texts, outcome):
    recognizer = _scripted(None, answer=answer)
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match=f"^{outcome}$"):
            recognizer._predicts_with_pipeline_batch(texts, batch_size=8)
    else:
        assert recognizer._predicts_with_pipeline_batch(texts, batch_size=8) == outcome
    assert _scripted(None)._predicts_with_pipeline_batch([]) == []


# --- analysis and result conversion -----------------------------------------------------------


class _Predicting(TransformersRecognizer):
    def __init__(self, predictions, **settings):
        super().__init__(model_path="scripted/model")
        self._predictions = predictions
        self.model_to_presidio_mapping = MIRAL_BERT_CONFIGURATION["MODEL_TO_PRESIDIO_MAPPING"]
        self.ignore_labels = MIRAL_BERT_CONFIGURATION["LABELS_TO_IGNORE"]
        self.default_explanation = MIRAL_BERT_CONFIGURATION["DEFAULT_EXPLANATION"]
        self.id_entity_name, self.id_score_reduction = "ID", 0.5
        for name, value in settings.items():
            setattr(self, name, value)

    def _get_ner_results_for_text(self, text):
        return [dict(p) for p in self._predictions]


def test_analysis_maps_filters_and_scores(caplog):
    predictions = [
        _p("PER", 0, 4, "Budi", np.float32(0.973)),
        _p("GPE", 5, 12, "Jakarta", np.float32(0.5)),
        _p("ID", 13, 17, "x9k2", np.float32(0.9)),
        _p("ID", 18, 22, "y8k1", 0.99),
        _p("CRD", 23, 30, "seratus", 0.9),
        _p("DAT", 31, 36, "Senin", np.float32(0.45)),
    ]
    recognizer = _Predicting(predictions)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        results = recognizer.analyze("text", ["PERSON", "LOCATION", "ID", "DAT", "CRD"])

    assert [(r.entity_type, r.start, r.score) for r in results] == [
        ("PERSON", 0, 0.97),
        ("LOCATION", 5, 0.5),
        ("ID", 13, 0.45),
        ("ID", 18, 0.49),
        ("DAT", 31, 0.45),
    ]
    assert all(type(r.score) is float for r in results)
    assert [r.analysis_explanation.original_score for r in results] == [r.score for r in results]
    explanation = results[0].analysis_explanation
    assert explanation.recognizer == "_Predicting" and explanation.pattern == "Budi"
    assert explanation.textual_explanation == "Identified as PERSON by the cahya/bert-base-indonesian-NER NER model"
    # The log names the label, never the detected word.
    assert "Found unrecognized label ID, returning entity as is" in caplog.text
    assert "x9k2" not in caplog.text and "Senin" not in caplog.text

    assert recognizer.analyze("text", []) == []
    assert [r.entity_type for r in recognizer.analyze("text", ["PERSON"])] == ["PERSON"]


def test_ignored_labels_never_yield_results():
    recognizer = _Predicting(
        [_p("LAW", 0, 3), _p("EVT", 4, 7), _p("XYZ", 8, 9), _p("ORG", 10, 12)],
        model_to_presidio_mapping={"XYZ": "HIDDEN", "ORG": "ORGANIZATION"},
        ignore_labels=["LAW", "EVT", "HIDDEN", "O"],
    )
    # Unmapped raw labels that are ignored stay out too, whatever pipeline produced them.
    assert [r.entity_type for r in recognizer.analyze("t", ["LAW", "EVT", "HIDDEN", "ORGANIZATION"])] == ["ORGANIZATION"]


def test_unsupported_mapped_name_is_logged_and_kept_when_requested(caplog):
    recognizer = _Predicting([_p("PER", 0, 4)], model_to_presidio_mapping={"PER": "NAME"}, id_entity_name="name")
    with caplog.at_level(logging.INFO, logger=LOGGER):
        (result,) = recognizer.analyze("t", ["NAME"])
    assert (result.entity_type, result.score) == ("NAME", 0.9)
    assert "Found entity NAME which is not supported by Presidio" in caplog.text


# --- real model on every back end ---------------------------------------------------------------

RICH = "Saya Budi Santoso pergi ke Surabaya dan gunung Bromo hari Senin, seratus orang, x9k2 dan Siti."


def test_back_ends_find_the_same_entities(tiny_model):  # noqa: F811
    outcomes, raw_scores = {}, {}
    for backend in BACKENDS:
        recognizer = load_recognizer(tiny_model, backend)
        assert recognizer.get_pipeline_info()["precision"] == "f32"
        results = recognizer.analyze(RICH, ALL_TYPES)
        assert {r.analysis_explanation.recognizer for r in results} == {"TransformersRecognizer"}
        outcomes[backend] = sorted((r.entity_type, r.start, r.end, r.score) for r in results)
        raw_scores[backend] = [p["score"] for p in recognizer._get_ner_results_for_text(RICH)]

    reference = outcomes["transformers"]
    assert [(t, RICH[s:e]) for t, s, e, _ in reference] == [
        ("DAT", "Senin"),
        ("ID", "x9k2"),
        ("LOCATION", "Surabaya"),
        ("LOCATION", "Bromo"),
        ("PERSON", "Budi Santoso"),
        ("PERSON", "Siti"),
    ]
    # All three compute in 32-bit floats: the same results, scores equal up to float rounding.
    for backend in ("onnx", "openvino"):
        assert outcomes[backend] == reference
        assert raw_scores[backend] == pytest.approx(raw_scores["transformers"], rel=1e-5)


def test_threads_share_one_recognizer(loaded):
    unspaced = _RUN_RECORDS["json"].format(person="Siti", place="Surabaya", office="Pertamina") * 30
    texts = [_names_text(n) for n in (1, 3, 7, 12)] + [RICH, "tanpa nama", unspaced]
    expected = [findings(t, loaded.analyze(t, ALL_TYPES)) for t in texts]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        futures = [pool.submit(lambda t=t: findings(t, loaded.analyze(t, ALL_TYPES))) for t in texts * 4]
        got = [f.result(timeout=60) for f in futures]
    assert got == expected * 4


class _SectionCountingLock:
    """A re-entrant lock that counts the sections in which a thread takes it, re-entries not counted."""

    def __init__(self):
        self._lock = threading.RLock()
        self._depth = threading.local()
        self.sections = 0

    def acquire(self, blocking=True, timeout=-1):
        taken = self._lock.acquire(blocking, timeout)
        if taken:
            depth = getattr(self._depth, "value", 0)
            self.sections += depth == 0
            self._depth.value = depth + 1
        return taken

    def release(self):
        self._depth.value -= 1
        self._lock.release()

    def _is_owned(self):
        return self._lock._is_owned()

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc_info):
        self.release()


@pytest.mark.parametrize("backend", ["transformers", "onnx"])
def test_an_analysis_takes_the_tokenizer_lock_once_and_runs_the_model_outside_it(tiny_model, fresh_cache, monkeypatch, backend):  # noqa: F811
    """Threads that hand the lock to each other at every tokenizer call (once per token) are far slower than one."""
    monkeypatch.setattr(recognizer_module, "_new_tokenizer_lock", _SectionCountingLock)
    recognizer = load_recognizer(tiny_model, backend)
    lock, pipeline = recognizer._tokenizer_lock, recognizer.pipeline
    model_runs = []
    real_forward = pipeline._forward
    monkeypatch.setattr(pipeline, "_forward", lambda inputs: model_runs.append(lock._is_owned()) or real_forward(inputs))

    for text in (SENTENCE, _names_text(12)):
        lock.sections, model_runs[:] = 0, []
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == _expected_sentence_findings(text)
        # One section, and one more after each model run, which let the lock go.
        assert model_runs and not any(model_runs)
        assert lock.sections == 1 + len(model_runs)


@pytest.mark.parametrize("backend", ["transformers", "onnx"])
def test_threads_run_the_model_at_the_same_time(tiny_model, fresh_cache, monkeypatch, backend):  # noqa: F811
    recognizer = load_recognizer(tiny_model, backend)
    both_inside = threading.Barrier(2, timeout=10)
    real_forward = recognizer.pipeline._forward

    def forward(inputs):
        both_inside.wait()  # breaks when the model runs one thread at a time
        return real_forward(inputs)

    monkeypatch.setattr(recognizer.pipeline, "_forward", forward)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        got = list(pool.map(lambda text: findings(text, recognizer.analyze(text, ALL_TYPES)), [SENTENCE] * 2))
    assert got == [SENTENCE_FINDINGS] * 2


@needs_fork
def test_a_fork_waits_for_a_thread_inside_the_tokenizer_and_the_child_analyses(tiny_model):  # noqa: F811
    # ONNX Runtime only: PyTorch's and OpenVINO's own worker threads do not survive a fork.
    recognizer = load_recognizer(tiny_model, "onnx")
    text = _RUN_RECORDS["json"].format(person="Siti", place="Surabaya", office="Pertamina") * 30
    expected = findings(text, recognizer.analyze(text, ALL_TYPES))
    inside, release = threading.Event(), threading.Event()

    def hold_the_tokenizer():
        with recognizer._tokenizer_lock:
            inside.set()
            release.wait()

    worker = threading.Thread(target=hold_the_tokenizer)
    worker.start()
    assert inside.wait(10)
    # The worker lets go only a while after the fork began.
    timer = threading.Timer(0.3, release.set)
    timer.start()
    try:
        seen = in_forked_child(lambda: findings(text, recognizer.analyze(text, ALL_TYPES)))
    finally:
        release.set()
        timer.join()
        worker.join()
    assert [tuple(finding) for finding in seen] == expected == _RUN_FINDINGS * 30


def test_text_analyzer_finds_and_anonymizer_restores_names(tiny_model, offline_nlp_configuration):  # noqa: F811
    from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer

    recognizer = load_recognizer(tiny_model, "onnx")
    analyzer = TextAnalyzer(nlp_configuration=offline_nlp_configuration, additional_recognizers=[recognizer])
    text = "Budi Santoso tinggal di Jakarta dan bekerja pada Pertamina."

    results = analyzer.analyze(text, language="id")
    assert {(r.entity_type, text[r.start : r.end]) for r in results} >= set(SENTENCE_FINDINGS)

    anonymizer = TextAnonymizer(analyzer)
    masked = anonymizer.anonymize(text)
    for _, value in SENTENCE_FINDINGS:
        assert value not in masked
    assert "<PERSON_1>" in masked and "<LOCATION_1>" in masked
    assert anonymizer.deanonymize(masked) == text


def test_the_anonymizer_leaves_no_accent_of_a_name_that_an_uncased_model_drops(tiny_model, offline_nlp_configuration):  # noqa: F811
    from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer

    analyzer = TextAnalyzer(nlp_configuration=offline_nlp_configuration, additional_recognizers=[load_recognizer(tiny_model, "onnx")])
    anonymizer = TextAnonymizer(analyzer)
    text = "Kasih Budi\u0301 dan Siti\u0e34\u0e4c."
    masked = anonymizer.anonymize(text)
    assert masked == "Kasih <PERSON_1> dan <PERSON_2>."
    assert anonymizer.deanonymize(masked) == text


# (text, findings) with names beside punctuation, symbols and clitics, each to be found on every back end.
_GLUED_NAMES = {
    "sentencepiece": [
        ("Saya bertemu Budi Santoso, kemarin di Jakarta.", [("PERSON", "Budi Santoso"), ("LOCATION", "Jakarta")]),
        ('(Budi) "Siti" pergi, Budi\'s rumah.', [("PERSON", "Budi"), ("PERSON", "Siti"), ("PERSON", "Budi")]),
        ("Budilah yang datang ke Rumah Budinya; Jakartalah!", [("PERSON", "Budilah"), ("PERSON", "Budinya"), ("LOCATION", "Jakartalah")]),
        ("CV_Budi_Santoso/Pertamina-Bromo", [("PERSON", "Budi"), ("PERSON", "Santoso"), ("ORGANIZATION", "Pertamina"), ("LOCATION", "Bromo")]),
        # Letters on both sides, and no split by this tokenizer: inside a word.
        ("xBudi kamiSiti", []),
    ],
    "wordpiece": [
        ("Terima kasih Budi🙏! Siti© di Jakarta™, Bromo° Pertamina€.", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Jakarta"), ("LOCATION", "Bromo"), ("ORGANIZATION", "Pertamina")]),
        ("Budilah yang datang ke rumah Budinya, Jakartalah, Sitipun, Budiku, Bromokah?", [("PERSON", "Budilah"), ("PERSON", "Budinya"), ("LOCATION", "Jakartalah"), ("PERSON", "Sitipun"), ("PERSON", "Budiku"), ("LOCATION", "Bromokah")]),
        ("Budiman dan Budi_Santoso", [("PERSON", "Budiman"), ("PERSON", "Budi"), ("PERSON", "Santoso")]),
        # The tagged piece starts inside the word: not found.
        ("rumahbaya", []),
    ],
}


@pytest.fixture(scope="module", params=[(kind, backend) for kind in _GLUED_NAMES for backend in BACKENDS], ids=lambda p: "-".join(p))
def glued_names_recognizer(request, tiny_xlmr, tiny_bert_pieces):  # noqa: F811
    kind, backend = request.param
    return kind, load_recognizer(tiny_xlmr if kind == "sentencepiece" else tiny_bert_pieces, backend)


def test_names_beside_punctuation_symbols_and_clitics_are_found_whole(glued_names_recognizer):
    kind, recognizer = glued_names_recognizer
    for text, expected in _GLUED_NAMES[kind]:
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == expected, text
    # The same names in a text long enough to be chunked.
    text = " ".join(text for text, _ in _GLUED_NAMES[kind]) * 8
    assert recognizer.text_chunker.should_chunk(text)
    assert findings(text, recognizer.analyze(text, ALL_TYPES)) == [f for _, expected in _GLUED_NAMES[kind] for f in expected] * 8


def test_anonymizer_replaces_a_name_before_a_comma_with_a_sentencepiece_model(tiny_xlmr, offline_nlp_configuration):  # noqa: F811
    from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer

    recognizer = load_recognizer(tiny_xlmr, "onnx")
    analyzer = TextAnalyzer(nlp_configuration=offline_nlp_configuration, additional_recognizers=[recognizer])
    anonymizer = TextAnonymizer(analyzer)
    text = "Saya bertemu Budi Santoso, kemarin di Jakarta. Budilah yang datang."
    masked = anonymizer.anonymize(text)
    assert "Budi" not in masked and "Santoso" not in masked and "Jakarta" not in masked and "lah" not in masked
    assert "<PERSON_1>, kemarin" in masked and "<LOCATION_1>." in masked
    assert anonymizer.deanonymize(masked) == text


def test_config_module_holds_only_the_dictionary():
    public = [name for name in vars(config_module) if not name.startswith("_") and name not in {"annotations", "Any"}]
    assert public == ["MIRAL_BERT_CONFIGURATION"]
    assert len(MIRAL_BERT_CONFIGURATION) == 19
    assert MIRAL_BERT_CONFIGURATION["DEFAULT_EXPLANATION"].format("X") == (
        "Identified as X by the " + MIRAL_BERT_CONFIGURATION["DEFAULT_MODEL_PATH"] + " NER model"
    )


def test_module_loads_without_transformers(monkeypatch, caplog):
    import importlib.util
    import sys

    from pelk_privacy.pii_detector.recognizer import transformers_recognizer as real_module

    monkeypatch.setitem(sys.modules, "transformers", None)
    spec = importlib.util.spec_from_file_location("transformers_recognizer_without_transformers", real_module.__file__)
    module = importlib.util.module_from_spec(spec)
    with caplog.at_level(logging.INFO):
        spec.loader.exec_module(module)

    assert (module.TRANSFORMERS_AVAILABLE, module.AutoTokenizer, module.TokenClassificationPipeline) == (False, None, None)
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("ERROR", "transformers is not installed, make sure to add extra dependencies for 'transformers'")
    ]
    recognizer = module.TransformersRecognizer(model_path="some/model")
    with pytest.raises(ImportError, match="^transformers is not installed"):
        recognizer._load_pipeline()


# --- word strategies on every tokenizer family ------------------------------------------

# "bare-wordpiece" has no piece for a symbol glued to a word ("##🙏"), as many real vocabularies.
_FAMILY_MODELS = {"wordpiece": "tiny_bert_pieces", "bare-wordpiece": "tiny_model", "sentencepiece": "tiny_xlmr", "byte-level": "tiny_roberta"}
_STRATEGIES = ("simple", "first", "average", "max")

# (text, findings), the same with every strategy on every tokenizer family: names beside
# punctuation, quotes, brackets, a new line, "@" and symbols; the later word of a finding that starts inside a word.
_BESIDE_PUNCTUATION = [
    ("Kantor (Pertamina) di Jakarta.", [("ORGANIZATION", "Pertamina"), ("LOCATION", "Jakarta")]),
    ("Nama:\nBudi", [("PERSON", "Budi")]),
    ("Saya bertemu @Budi kemarin.", [("PERSON", "Budi")]),
    ("Saya bertemu Budi Santoso, kemarin di Jakarta.", [("PERSON", "Budi Santoso"), ("LOCATION", "Jakarta")]),
    ('"Siti", \'Bromo\' [Budi] {Jakarta}; Pertamina!', [("PERSON", "Siti"), ("LOCATION", "Bromo"), ("PERSON", "Budi"), ("LOCATION", "Jakarta"), ("ORGANIZATION", "Pertamina")]),
    ("Terima kasih Budi🙏! Siti© di Jakarta™, Bromo°", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Jakarta"), ("LOCATION", "Bromo")]),
    # Other symbol classes: currency, mathematical, an emoji with its skin tone (a modifier symbol).
    ("Pertamina€ Budi🙏🏽 Siti±Santoso", [("ORGANIZATION", "Pertamina"), ("PERSON", "Budi"), ("PERSON", "Siti"), ("PERSON", "Santoso")]),
    ("Saya bertemu diBudi Santoso kemarin.", [("PERSON", "Santoso")]),
    # Emoji sequences: presentation selectors, keycaps, skin tones, joiners, flags and tags, on both sides.
    ("Terima kasih ❤️Budi dan ☀️Siti.", [("PERSON", "Budi"), ("PERSON", "Siti")]),
    ("1️⃣Budi 2️⃣ Siti #️⃣Bromo, Jakarta1️⃣ Pertamina*️⃣", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Bromo"), ("LOCATION", "Jakarta"), ("ORGANIZATION", "Pertamina")]),
    ("👨‍👩‍👧Budi 👍🏽Siti ☺︎Bromo 🇮🇩Jakarta 🏴\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007fPertamina", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Bromo"), ("LOCATION", "Jakarta"), ("ORGANIZATION", "Pertamina")]),
    ("Budi❤️ Siti👍🏽 Bromo👨‍👩‍👧 Jakartaℹ️ Pertamina☺︎", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Bromo"), ("LOCATION", "Jakarta"), ("ORGANIZATION", "Pertamina")]),
    # Unassigned code points and noncharacters, which BERT keeps in a word.
    ("Budi\u0378 dan \u0378Siti di Jakarta\U0010ffff", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Jakarta")]),
    # "ℹ" without its selector, a letter to Python; marks on no letter: a grapheme joiner, variation selectors.
    ("Budiℹ dan ℹSiti", [("PERSON", "Budi"), ("PERSON", "Siti")]),
    ("Kasih \u034fBudi, \ufe00Siti, \U000e0100Bromo dan ☺\ufe01Jakarta", [("PERSON", "Budi"), ("PERSON", "Siti"), ("LOCATION", "Bromo"), ("LOCATION", "Jakarta")]),
]

# (text, the families whose tokenizer splits words there): a name glued on its left to a
# letter or digit is found only where the tokenizer itself starts a word.
_GLUED_ON_THE_LEFT = [
    ("Kota diJakarta", ("LOCATION", "Jakarta"), ()),
    ("Tahun 2024Budi", ("PERSON", "Budi"), ("byte-level",)),
    ("Teman 我Budi", ("PERSON", "Budi"), ("wordpiece", "bare-wordpiece")),
]

# (text, {family: (what "simple" and "first" find, what "average" and "max" find)}): a name
# glued on its right to digits, a CJK character or a combining mark. Where the tokenizer goes
# on past the name, the untagged pieces outvote it under "average" and "max"; where it ends
# the word there (or, uncased, drops the mark), "Budi" is found alone under every strategy.
_GLUED_ON_THE_RIGHT = [
    # Without a piece for "2024" the bare vocabulary makes the whole word unknown.
    ("Tahun Budi2024", {"sentencepiece": ("Budi2024", None), "wordpiece": ("Budi2024", None), "bare-wordpiece": (None, None), "byte-level": ("Budi", "Budi")}),
    ("Teman Budi住", {"sentencepiece": ("Budi住", None), "wordpiece": ("Budi", "Budi"), "bare-wordpiece": ("Budi", "Budi"), "byte-level": ("Budi住", None)}),
    # A mark rides on the letter before it even where the tokenizer splits it off or, uncased, drops it.
    ("Nama Budi\u0301", {"sentencepiece": ("Budi\u0301", None), "wordpiece": ("Budi\u0301", "Budi\u0301"), "bare-wordpiece": ("Budi\u0301", "Budi\u0301"), "byte-level": ("Budi\u0301", None)}),
    ("Nama Siti\u0e34\u0e4c.", {"sentencepiece": ("Siti\u0e34\u0e4c", None), "wordpiece": ("Siti\u0e34\u0e4c", "Siti\u0e34\u0e4c"), "bare-wordpiece": ("Siti\u0e34\u0e4c", "Siti\u0e34\u0e4c"), "byte-level": ("Siti\u0e34\u0e4c", None)}),
]

# Characters BERT's clean-up deletes (a zero-width space, the byte-order mark, a soft hyphen,
# control characters) glue the words on both sides for a WordPiece model: a name before one
# is found where the vocabulary spells the glued word ("budi" "##lah"), one after one is glued
# on its left. (text, finding, the families that find it) for each such character.
_INVISIBLE = ("\u200b", "\u200d", "\ufeff", "\u00ad", "\ue000", "\ufffd", "\x07", "\x0b", "\x85")
_GLUED_BY_INVISIBLE = [
    ("Kasih Budi{}lah", ("PERSON", "Budi"), ("wordpiece", "sentencepiece", "byte-level")),
    ("Kasih dan{}Budi", ("PERSON", "Budi"), ("sentencepiece", "byte-level")),
]


# Pieces of generated texts: names, letters, digits, CJK, marks, punctuation, white
# space, joiners, symbols of every class (emoji, skin tone, currency, maths, modifiers),
# presentation selectors, enclosing marks, the letter emoji "ℹ", unassigned code points, and
# marks that ride on what is before them: other variation selectors, the grapheme joiner, a vowel sign.
_TOKENIZER_PIECES = ["Budi", "siti", "x", "2024", "住", "\u0301", "é", ".", ",", "(", "_", " ", "\n", "\u200d", "\ufe0f"]
_TOKENIZER_PIECES += ["🙏", "🏽", "©", "™", "°", "€", "±", "$", "^", "´", "¨", "👨"]
_TOKENIZER_PIECES += ["1", "\ufe0e", "\u20e3", "\u20dd", "ℹ", "\u0378", "\U0010ffff", "\ufe00", "\u034f", "\u093e"]


def _makes_a_symbol(char: str) -> bool:
    return char in "\ufe0e\ufe0f" or unicodedata.category(char) == "Me"


def _is_symbol(char: str) -> bool:
    return unicodedata.category(char)[0] == "S" or unicodedata.category(char) == "Cn" or char == "ℹ"


def _is_mark(char: str) -> bool:
    return unicodedata.category(char)[0] == "M"


def _symbol_pieces(text: str) -> list[tuple[int, int]]:
    """(start, end) of each piece that WordPiece splits off: a run of selectors and enclosing marks with the letter, digit or symbol before it, a run of marks on no letter or digit, else a symbol, an unassigned code point or "ℹ"."""
    pieces, index = [], 0
    while index < len(text):
        end = index + 1 if unicodedata.category(text[index])[0] in "LNS" else index
        before = text[index - 1] if index else " "
        if end < len(text) and _makes_a_symbol(text[end]):
            while end < len(text) and _makes_a_symbol(text[end]):
                end += 1
            pieces.append((index, end))
        elif _is_mark(text[index]) and (unicodedata.category(before)[0] not in "LNM" or before == "ℹ" or _makes_a_symbol(before)):
            end = index
            while end < len(text) and _is_mark(text[end]):
                end += 1
            pieces.append((index, end))
        elif _is_symbol(text[index]):
            end = index + 1
            pieces.append((index, end))
        index = max(end, index + 1)
    return pieces


def _spaced_symbols(text: str) -> str:
    """The text with a space on both sides of every symbol piece: WordPiece's words once they are split off."""
    spaced, last = [], 0
    for start, end in _symbol_pieces(text):
        spaced += [text[last:start], f" {text[start:end]} "]
        last = end
    return "".join([*spaced, text[last:]])


@pytest.fixture(scope="module")
def tiny_cased_bert(tiny_model, tmp_path_factory):  # noqa: F811
    """The tiny model with a tokenizer that keeps case and accents, and so every combining mark."""
    from transformers import BertTokenizerFast

    folder = tmp_path_factory.mktemp("cased") / "tiny_bert"
    shutil.copytree(tiny_model, folder)
    BertTokenizerFast(vocab_file=str(folder / "vocab.txt"), do_lower_case=False).save_pretrained(folder)
    return str(folder)


@pytest.mark.parametrize(("family", "split"), [("tiny_model", True), ("tiny_cased_bert", True), ("tiny_xlmr", False), ("tiny_roberta", False)])
def test_the_loaded_tokenizer_splits_symbols_off_words_on_wordpiece_only(request, family, split):
    folder = request.getfixturevalue(family)
    loaded, stock = load_fast_tokenizer(folder), AutoTokenizer.from_pretrained(folder)

    @given(st.lists(st.sampled_from(_TOKENIZER_PIECES), max_size=24).map("".join))
    def check(text):
        encoding = loaded(text, add_special_tokens=False, return_offsets_mapping=True)
        # The split sees the text as the normalizer leaves it (an uncased one strips the selectors).
        # Other words, and every word of a text without symbols, are tokenized as before.
        expected = _spaced_symbols(stock.backend_tokenizer.normalizer.normalize_str(text)) if split else text
        assert encoding["input_ids"] == stock(expected, add_special_tokens=False)["input_ids"]
        if split:
            # A symbol's token covers the symbol alone, with the combining marks after it
            # and the characters that the clean-up deletes (a joiner).
            for start, end in encoding["offset_mapping"]:
                kinds = ["symbol" if _is_symbol(char) else unicodedata.category(char)[0] for char in text[start:end]]
                assert "symbol" not in kinds or (kinds.count("symbol") == 1 and set(kinds) <= {"symbol", "M", "C"}), (start, end)

    check()


@pytest.fixture(scope="module", params=[(family, strategy, backend) for family in _FAMILY_MODELS for strategy in _STRATEGIES for backend in BACKENDS], ids="-".join)
def strategy_recognizer(request):
    family, strategy, backend = request.param
    folder = request.getfixturevalue(_FAMILY_MODELS[family])
    return family, load_recognizer(folder, backend, SUB_WORD_AGGREGATION=strategy)


def test_names_beside_punctuation_are_found_with_every_strategy_and_tokenizer(strategy_recognizer):
    family, recognizer = strategy_recognizer
    for text, expected in _BESIDE_PUNCTUATION:
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == expected, text
    for text, finding, splitting in _GLUED_ON_THE_LEFT:
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == ([finding] if family in splitting else []), text
    strategy = recognizer.aggregation_mechanism
    for text, found_by_family in _GLUED_ON_THE_RIGHT:
        name = found_by_family[family][strategy in ("average", "max")]
        assert findings(text, recognizer.analyze(text, ALL_TYPES)) == ([("PERSON", name)] if name else []), text
    for pattern, finding, finding_families in _GLUED_BY_INVISIBLE:
        for invisible in _INVISIBLE:
            text = pattern.format(invisible)
            assert findings(text, recognizer.analyze(text, ALL_TYPES)) == ([finding] if family in finding_families else []), ascii(text)


_CODE_POINTS = re.compile(r"U\+([0-9A-F]{4,6})(?:–U\+([0-9A-F]{4,6}))?")


def _named_code_points(text: str) -> set[int]:
    """The code points a README passage names, one by one ("U+00AD") or as ranges ("U+200B–U+200F")."""
    return {point for match in _CODE_POINTS.finditer(text) for point in range(int(match[1], 16), int(match[2] or match[1], 16) + 1)}


def _deleted_by_bert(lowercase: bool) -> set[int]:
    from tokenizers import normalizers

    normalizer = normalizers.BertNormalizer(lowercase=lowercase)
    return {point for point in range(0x110000) if not 0xD800 <= point <= 0xDFFF and normalizer.normalize_str(chr(point)) == ""}


def test_the_readme_names_every_character_that_wordpiece_deletes():
    readme = (Path(__file__).parents[1] / "README.md").read_text(encoding="utf-8")
    bullet = readme[readme.index("- WordPiece (BERT) deletes") :]
    starts = [bullet.index(words) for words in ("That is every", "An uncased BERT", "A name before")]
    listed, kept, uncased = (bullet[start:end] for start, end in zip([0, *starts], starts))
    deleted = _deleted_by_bert(lowercase=False)
    assert deleted == _named_code_points(listed)
    hidden = {point for point in range(0x110000) if unicodedata.category(chr(point)) in ("Cc", "Cf", "Co")} - {ord(char) for char in "\t\n\r"}
    assert hidden - deleted == _named_code_points(kept)
    # Lower-casing models strip nonspacing marks as accents, variation selectors and the grapheme joiner among them.
    stripped = _deleted_by_bert(lowercase=True) - deleted
    assert {point for point in stripped if unicodedata.category(chr(point)) != "Mn"} == _named_code_points(uncased)
    assert {0x034F, *range(0xFE00, 0xFE10), *range(0xE0100, 0xE01F0)} <= stripped
