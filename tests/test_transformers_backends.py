"""Back-end probe, choice and pipeline creation, with real fall-backs where this machine allows them."""

from __future__ import annotations

import json
import logging
import re
import shutil
import sys
from pathlib import Path

import pytest
import torch
from _tiny_bert import LABELS, SENTENCE, SENTENCE_FINDINGS, findings, tiny_model  # noqa: F401
from transformers import AutoTokenizer

from pelk_privacy.pii_detector.recognizer import pipeline_backends as backends
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.pipeline_backends import BackendCapabilities, OptimumPipelineManager
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

LOGGER = "pelk_privacy.pii_detector.recognizer.pipeline_backends"
REAL_CAPS = backends.get_backend_capabilities()


def _caps(onnx_cpu=True, onnx_cuda=False, openvino=True, transformers=True):
    return BackendCapabilities(
        transformers=transformers, onnx_cpu=onnx_cpu, onnx_cuda=onnx_cuda, openvino=openvino, available_providers=()
    )


@pytest.fixture
def machine(monkeypatch):
    """Patch the capability probe and torch's CUDA / MPS checks; returns a setter."""

    def set_up(caps=None, cuda=False, mps=False):
        monkeypatch.setattr(backends, "get_backend_capabilities", lambda: caps or REAL_CAPS)
        monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
        monkeypatch.setattr(torch.backends.mps, "is_available", lambda: mps)

    return set_up


@pytest.fixture
def creators(monkeypatch):
    """Record which creators run, in order, while they still run for real."""
    calls = []
    for name in ("_create_cuda_pipeline", "_create_onnx_pipeline", "_create_openvino_pipeline", "_create_mps_pipeline", "_create_standard_pipeline"):
        real = getattr(OptimumPipelineManager, name)

        def spy(self, *args, _real=real, _name=name):
            calls.append((_name, args[4] if len(args) > 4 else None))
            return _real(self, *args)

        monkeypatch.setattr(OptimumPipelineManager, name, spy)
    return calls


@pytest.fixture(scope="module")
def tokenizer(tiny_model):  # noqa: F811
    return AutoTokenizer.from_pretrained(tiny_model)


def _messages(caplog):
    return [(r.levelname, r.getMessage().split(":")[0]) for r in caplog.records if r.name == LOGGER]


# --- probe and choice --------------------------------------------------------------------------------


def test_probe_is_computed_once_and_matches_this_machine():
    assert backends.get_backend_capabilities() is REAL_CAPS
    assert (REAL_CAPS.transformers, REAL_CAPS.onnx_cpu, REAL_CAPS.openvino, REAL_CAPS.onnx_cuda) == (True, True, True, False)
    assert "CPUExecutionProvider" in REAL_CAPS.available_providers
    with pytest.raises(AttributeError):
        REAL_CAPS.onnx_cpu = False


def test_broken_optional_package_counts_as_missing(tmp_path, monkeypatch, caplog):
    package = tmp_path / "broken_optional"
    package.mkdir()
    (package / "__init__.py").write_text("raise ImportError('built against another numpy')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert backends._has_module("broken_optional.openvino") is False
    assert "broken_optional.openvino is installed but cannot be imported" in caplog.text
    assert backends._has_module("surely_not_installed.at_all") is False
    sys.modules.pop("broken_optional", None)

    # The whole probe then reports the back end missing, and the manager steps down.
    real_find_spec = backends.find_spec

    def find_spec(path):
        if path.startswith("optimum.intel"):
            raise ImportError("openvino runtime too old")
        return real_find_spec(path)

    monkeypatch.setattr(backends, "find_spec", find_spec)
    caps = backends.get_backend_capabilities.__wrapped__()
    assert (caps.openvino, caps.onnx_cpu) == (False, True)
    monkeypatch.setattr(backends, "get_backend_capabilities", lambda: caps)
    assert OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino"}).backend == "onnx"


_UNKNOWN = (
    "Unknown OPTIMUM_BACKEND {}, accepted values are 'auto', 'transformers', 'onnx', 'cuda', 'openvino', 'mps';"
    " using the standard transformers backend"
)


@pytest.mark.parametrize(
    ("preference", "caps", "cuda", "mps", "backend", "line"),
    [
        ("auto", _caps(onnx_cuda=True), True, False, "cuda", "Using ONNX Runtime backend with CUDA provider"),
        ("auto", _caps(onnx_cuda=True), False, False, "onnx", "Using ONNX Runtime backend with CPU provider for optimal NER performance"),
        ("auto", _caps(onnx_cpu=False), False, True, "mps", "Using Apple Silicon MPS backend for GPU acceleration"),
        ("auto", _caps(onnx_cpu=False, openvino=False), False, False, "transformers", "Using standard transformers backend"),
        ("onnx", _caps(onnx_cpu=False), False, False, "transformers", "ONNX backend requested but optimum-onnxruntime not available, falling back to transformers"),
        ("cuda", _caps(), False, False, "onnx", "CUDA backend requested but CUDA not available, falling back to ONNX CPU"),
        ("cuda", _caps(), True, False, "cuda", None),
        ("openvino", _caps(openvino=False), False, False, "onnx", "OpenVINO backend requested but optimum-intel[openvino] not available, falling back to ONNX"),
        ("openvino", _caps(openvino=False, onnx_cpu=False), False, False, "transformers", "OpenVINO backend requested but optimum-intel[openvino] not available, falling back to transformers"),
        ("openvino", _caps(), False, False, "openvino", None),
        ("mps", _caps(), False, False, "mps", None),
        *(
            (name, _caps(), False, False, "transformers", _UNKNOWN.format(repr(name)))
            for name in ("ONNX", "OpenVINO", "onnxruntime", "ort", "pytorch", "torch", "", None)
        ),
    ],
)
def test_backend_choice(machine, caplog, preference, caps, cuda, mps, backend, line):
    machine(caps, cuda=cuda, mps=mps)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        manager = OptimumPipelineManager({"OPTIMUM_BACKEND": preference})
    assert manager.backend == backend and manager.pipeline is None and manager.model is None
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == ([line] if line else []) + [f"Backend preference = {preference}, used backend = {backend}"]
    if backend not in ("onnx", "mps"):
        assert manager._get_optimization_info() == dict.fromkeys(["fp16", "quantization", "onnx_optimization", "mps_acceleration"], False)


def test_unknown_backend_name_runs_and_reports_the_standard_pipeline(tiny_model, monkeypatch, caplog):  # noqa: F811
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
    recognizer = TransformersRecognizer(model_path=tiny_model)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "onnxruntime"})
    assert recognizer.get_pipeline_info()["backend"] == "transformers"
    assert isinstance(recognizer.model, torch.nn.Module)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [_UNKNOWN.format("'onnxruntime'")]


@pytest.mark.parametrize(
    ("backend", "device_setting", "cuda", "mps", "device", "reported"),
    [
        ("cuda", "auto", True, False, "cuda", "cuda"),
        ("onnx", "auto", True, False, "cpu", "cpu"),
        ("mps", "auto", False, True, "mps", "mps"),
        # The PyTorch pipeline's device indexes are reported with the words of the other back ends.
        ("mps", "auto", False, False, -1, "cpu"),
        ("transformers", "auto", True, False, 0, "cuda"),
        ("openvino", "auto", False, False, -1, "cpu"),
        ("transformers", 1, False, False, 1, "cuda:1"),
        ("transformers", "cuda:0", False, False, "cuda:0", "cuda"),
        ("transformers", "mps:0", False, False, "mps:0", "mps"),
        # ONNX Runtime on the CPU provider and OpenVINO run on the CPU whatever is configured.
        ("onnx", 1, False, False, "cpu", "cpu"),
        ("openvino", "GPU", False, False, "cpu", "cpu"),
        ("onnx", "CPU", False, False, "CPU", "cpu"),
    ],
)
def test_device_choice(machine, caplog, backend, device_setting, cuda, mps, device, reported):
    machine(cuda=cuda, mps=mps)
    manager = OptimumPipelineManager({"OPTIMUM_DEVICE": device_setting})
    manager.backend = backend
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert manager._get_device() == device
        assert manager.get_backend_info()["device"] == reported
    named = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Specified device")]
    assert named == ([f"Specified device = {device_setting}, used device = {device}"] * 2 if device_setting != "auto" else [])


@pytest.mark.parametrize(("setting", "threads"), [(None, 0), (0, 0), (-2, 0), (False, 0), ("4", 4)])
def test_session_options_threads(setting, threads):
    manager = OptimumPipelineManager({"ONNX_INTRA_OP_THREADS": setting, "ONNX_INTER_OP_THREADS": setting})
    options = manager._create_session_options()
    assert (options.intra_op_num_threads, options.inter_op_num_threads) == (threads, threads)


# --- pipeline creation on this machine -----------------------------------------------------------------


@pytest.fixture
def no_openvino_ir(tiny_model, tmp_path):  # noqa: F811
    """The tiny model without its OpenVINO files: offline, the OpenVINO loader fails for real."""
    folder = tmp_path / "no_ir"
    shutil.copytree(tiny_model, folder, ignore=shutil.ignore_patterns("openvino_model.*"))
    return str(folder)


@pytest.mark.parametrize("spelling", [str, Path])
def test_openvino_failure_falls_back_to_onnx(no_openvino_ir, tokenizer, creators, caplog, spelling):
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino"})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        manager.create_pipeline(model_path=spelling(no_openvino_ir), tokenizer=tokenizer, ignore_labels=[])
    assert [name for name, _ in creators] == ["_create_openvino_pipeline", "_create_onnx_pipeline"]
    assert manager.get_backend_info()["backend"] == "onnx" and manager.get_backend_info()["optimizations"]["onnx_optimization"]
    (warning,) = [r.getMessage() for r in caplog.records if r.levelname == "WARNING" and r.name == LOGGER]
    # It says what is missing and how to make it, not the C++ core's check text.
    assert warning == (
        f"Failed to create OpenVINO pipeline: {no_openvino_ir} holds no OpenVINO export (openvino_model.xml and"
        " openvino_model.bin); make it once with OVModelForTokenClassification.from_pretrained(folder, export=True,"
        " compile=False).save_pretrained(folder), as the README shows, falling back to ONNX"
    )
    assert manager.get_pipeline().model is manager.model and manager.get_pipeline()._postprocess_params["ignore_labels"] == ["O"]


def _cut_in_half(path: Path) -> None:
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


@pytest.mark.parametrize(
    ("damaged", "problem"),
    [
        ("openvino_model.bin", r"openvino_model\.xml reads [0-9]+ bytes of it, the file holds [0-9]+"),
        ("openvino_model.xml", r"not valid XML at line [0-9]+ column [0-9]+"),
    ],
)
def test_a_damaged_openvino_export_is_named_in_the_fall_back_warning(tiny_model, tmp_path, tokenizer, caplog, damaged, problem):  # noqa: F811
    folder = tmp_path / "damaged_ir"
    shutil.copytree(tiny_model, folder)
    _cut_in_half(folder / damaged)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino"})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.create_pipeline(model_path=str(folder), tokenizer=tokenizer)
    assert manager.backend == "onnx"
    (warning,) = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert re.fullmatch(
        f"Failed to create OpenVINO pipeline: {damaged} in {re.escape(str(folder))} is damaged \\({problem}\\);"
        " export it again, falling back to ONNX",
        warning,
    ), warning


def test_an_openvino_load_of_a_local_folder_says_nothing_about_the_hub_cache(tiny_model, tokenizer, caplog):  # noqa: F811
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino"})
    with caplog.at_level(logging.DEBUG):
        manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer)
    assert manager.backend == "openvino"
    # Offline, the loader looks the folder up in the hub's cache and warns that "refs/main" is missing.
    assert [r.getMessage() for r in caplog.records if r.name.startswith("optimum")] == []
    assert "refs" not in caplog.text


def _with_config(folder: Path, **changes) -> None:
    path = folder / "config.json"
    config = json.loads(path.read_text())
    path.write_text(json.dumps({**config, **changes}))


_TWO_LABELS = {"id2label": {"0": "O", "1": "B-PER"}, "label2id": {"O": 0, "B-PER": 1}}
_NOT_THE_WEIGHTS = "its weights do not fit the model that its config.json describes (model type, sizes or number of labels): "
# As many labels as the model scores, the last numbered one past its last output.
_A_GAP = {"id2label": {str(i if i < 14 else 15): label for i, label in enumerate(LABELS)}}
_GAPPED = "config.json numbers its 15 labels (id2label) other than 0 to 14: no label numbered 14, but labels numbered 15;"
_NOT_AN_INTEGER = {"id2label": {**{str(i): label for i, label in enumerate(LABELS[:-1])}, "14th": LABELS[-1]}}


@pytest.mark.parametrize(
    ("backend", "changes", "message"),
    [
        ("onnx", _TWO_LABELS, "config.json names 2 labels (id2label), but the model scores 15; give config.json the labels the model was trained with"),
        ("openvino", _TWO_LABELS, "config.json names 2 labels (id2label), but the model scores 15; give config.json the labels the model was trained with"),
        ("transformers", _TWO_LABELS, _NOT_THE_WEIGHTS + "Error(s) in loading state_dict"),
        ("transformers", {"model_type": "roberta"}, _NOT_THE_WEIGHTS + "The state dictionary"),
        ("transformers", {"hidden_size": 32}, _NOT_THE_WEIGHTS + "Error(s) in loading state_dict"),
        ("transformers", _A_GAP, _GAPPED),
        ("onnx", _A_GAP, _GAPPED),
        ("openvino", _A_GAP, _GAPPED),
        ("transformers", _NOT_AN_INTEGER, "config.json numbers a label (id2label) with '14th', not with an integer;"),
        ("onnx", _NOT_AN_INTEGER, "config.json numbers a label (id2label) with '14th', not with an integer;"),
        ("onnx", {"id2label": LABELS}, "config.json holds an id2label that is no mapping of label numbers to labels;"),
    ],
    ids=[
        "onnx-labels", "openvino-labels", "pytorch-labels", "pytorch-type", "pytorch-size",
        "pytorch-gap", "onnx-gap", "openvino-gap", "pytorch-key", "onnx-key", "onnx-list",
    ],
)
def test_a_config_that_does_not_fit_the_model_is_refused_at_loading_and_nothing_is_kept(tiny_model, tmp_path, monkeypatch, backend, changes, message):  # noqa: F811
    folder = tmp_path / "model"
    shutil.copytree(tiny_model, folder)
    original = (folder / "config.json").read_text()
    _with_config(folder, **changes)
    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
    recognizer = TransformersRecognizer(model_path=str(folder))
    settings = {**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend}
    with pytest.raises(OSError, match=f"^Model {re.escape(repr(str(folder)))}: {re.escape(message)}"):
        recognizer.load_transformer(**settings)
    assert TransformersRecognizer._MODEL_CACHE == {} and not recognizer.is_loaded
    # Once config.json is mended, the next load reads it.
    (folder / "config.json").write_text(original)
    recognizer.load_transformer(**settings)
    assert recognizer.get_pipeline_info()["backend"] == backend
    assert findings(SENTENCE, recognizer.analyze(SENTENCE, None)) == SENTENCE_FINDINGS


def test_openvino_without_onnx_falls_back_to_the_back_end_it_names(machine, no_openvino_ir, tokenizer, creators, caplog):
    machine(_caps(onnx_cpu=False))
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino", "OPTIMUM_DEVICE": "cuda"})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.create_pipeline(model_path=no_openvino_ir, tokenizer=tokenizer)
    assert [name for name, _ in creators] == ["_create_openvino_pipeline", "_create_standard_pipeline"]
    assert manager.backend == "transformers"
    assert "falling back to standard" in caplog.text and "to ONNX" not in caplog.text
    # The fall-back builds on the CPU, and the report says so.
    assert manager.get_backend_info()["device"] == "cpu"
    assert "OPTIMUM_DEVICE 'cuda' is not used: the transformers backend runs the model on cpu" in caplog.text


def test_openvino_import_failure_falls_back(tiny_model, tokenizer, monkeypatch, creators, caplog):  # noqa: F811
    monkeypatch.setitem(sys.modules, "optimum.intel.openvino", None)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino"})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer)
    assert manager.backend == "onnx" and "optimum-intel[openvino] not available; falling back to ONNX" in caplog.text


def test_cuda_provider_failure_steps_to_the_cpu_provider(machine, tiny_model, tokenizer, creators, caplog):  # noqa: F811
    machine(_caps(onnx_cuda=True), cuda=True)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "cuda"})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer)
    assert [name for name, _ in creators] == ["_create_cuda_pipeline", "_create_onnx_pipeline"]
    assert manager.backend == "onnx"
    assert _messages(caplog)[-4:] == [
        ("INFO", "Creating ONNX Runtime pipeline with CUDA provider"),
        ("INFO", "ONNX CUDA pipeline creation failed"),
        ("INFO", "Creating ONNX Runtime pipeline with CPU provider"),
        ("INFO", "Successfully created ONNX pipeline with CPU provider"),
    ]


def test_mps_failure_falls_back_to_standard(machine, tiny_model, tokenizer, creators, caplog):  # noqa: F811
    machine(mps=True)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "mps"})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer)
    # This CPU build of PyTorch cannot move a model to "mps".
    assert creators == [("_create_mps_pipeline", None), ("_create_standard_pipeline", -1)]
    assert manager.backend == "transformers" and "Failed to create MPS pipeline" in caplog.text
    assert manager.model.dtype == torch.float32


def test_mps_unavailable_uses_the_cpu(machine, tiny_model, tokenizer, creators, caplog):  # noqa: F811
    machine(mps=False)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "mps"})
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer)
    assert creators == [("_create_standard_pipeline", -1)] and manager.backend == "transformers"
    assert "MPS backend requested but MPS is unavailable, falling back to standard CPU pipeline" in caplog.text

    # Called directly without MPS, the creator keeps a half-precision model on the CPU.
    half = OptimumPipelineManager({"OPTIMUM_BACKEND": "mps"})
    half._create_mps_pipeline(tiny_model, tokenizer, "simple", None)
    assert half.backend == "mps" and half.get_backend_info()["optimizations"]["fp16"] is True


def test_cuda_without_the_provider_uses_the_standard_creator_on_cuda(machine, creators, monkeypatch):
    machine(_caps(onnx_cuda=False), cuda=True)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "cuda"})
    monkeypatch.setattr(backends, "AutoModelForTokenClassification", _Unloadable)
    with pytest.raises(OSError, match="cannot load"):
        manager.create_pipeline(model_path="any", tokenizer=None)
    assert creators == [("_create_standard_pipeline", "cuda")] and manager.backend == "cuda"


class _Unloadable:
    @staticmethod
    def from_pretrained(*args, **kwargs):
        raise OSError("cannot load this model")


@pytest.mark.parametrize(
    ("backend", "chain"),
    [
        ("cuda", ["_create_cuda_pipeline", "_create_onnx_pipeline", "_create_standard_pipeline"]),
        ("openvino", ["_create_openvino_pipeline", "_create_onnx_pipeline", "_create_standard_pipeline"]),
        ("onnx", ["_create_onnx_pipeline", "_create_standard_pipeline"]),
    ],
)
def test_last_resort_runs_once_and_its_error_propagates(machine, tmp_path, creators, backend, chain):
    machine(_caps(onnx_cuda=True), cuda=True)
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": backend})
    with pytest.raises((OSError, ValueError)):
        manager.create_pipeline(model_path=str(tmp_path / "missing"), tokenizer=None)
    assert [name for name, _ in creators] == chain
    assert manager.backend == "transformers" and manager.pipeline is None


def test_missing_transformers_raises_before_anything_changes(monkeypatch, machine):
    for caps, attribute in ((_caps(transformers=False), None), (None, "pipeline"), (None, "AutoModelForTokenClassification")):
        machine(caps)
        if attribute:
            monkeypatch.setattr(backends, attribute, None)
        manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "onnx"})
        with pytest.raises(ImportError, match=r"^transformers is not installed, make sure to add extra dependencies for 'transformers'$"):
            manager.create_pipeline(model_path="any", tokenizer=None)
        assert (manager.backend, manager.model, manager.pipeline) == ("onnx", None, None)


@pytest.mark.parametrize(
    ("settings", "expected", "thread_line", "compiled"),
    [
        ({}, {"PERFORMANCE_HINT": "THROUGHPUT", "NUM_STREAMS": "AUTO", "INFERENCE_PRECISION_HINT": "f32"}, False, ("THROUGHPUT", None)),
        # "AUTO" streams beside the latency hint would make OpenVINO compile for throughput.
        ({"OPENVINO_PERFORMANCE_HINT": "LATENCY"}, {"PERFORMANCE_HINT": "LATENCY", "INFERENCE_PRECISION_HINT": "f32"}, False, ("LATENCY", "1")),
        (
            {"OPENVINO_PERFORMANCE_HINT": "LATENCY", "OPENVINO_NUM_STREAMS": 2},
            {"PERFORMANCE_HINT": "LATENCY", "NUM_STREAMS": "2", "INFERENCE_PRECISION_HINT": "f32"},
            False,
            ("LATENCY", "2"),
        ),
        # One inference thread runs one stream.
        (
            {"OPENVINO_PERFORMANCE_HINT": "LATENCY", "OPENVINO_NUM_STREAMS": 2, "OPENVINO_INFERENCE_NUM_THREADS": "1"},
            {"PERFORMANCE_HINT": "LATENCY", "NUM_STREAMS": "2", "INFERENCE_PRECISION_HINT": "f32", "INFERENCE_NUM_THREADS": "1"},
            True,
            ("LATENCY", "1"),
        ),
    ],
)
def test_openvino_settings_reach_the_runtime(tiny_model, tokenizer, caplog, settings, expected, thread_line, compiled):  # noqa: F811
    manager = OptimumPipelineManager({"OPTIMUM_BACKEND": "openvino", **settings})
    with caplog.at_level(logging.INFO, logger=LOGGER):
        manager.create_pipeline(model_path=tiny_model, tokenizer=tokenizer)
    assert manager.backend == "openvino"
    assert manager.model.ov_config == expected
    # What the runtime really compiled (the streams of a throughput hint depend on the machine).
    hint, streams = compiled
    assert str(manager.model.request.get_property("PERFORMANCE_HINT")) == hint
    assert streams is None or str(manager.model.request.get_property("NUM_STREAMS")) == streams
    # 32-bit floats also on CPUs whose bfloat16 units OpenVINO would use by default.
    assert manager.get_backend_info()["precision"] == "f32"
    assert manager.model.request.get_property("INFERENCE_PRECISION_HINT").to_string() == "f32"
    assert f"OpenVINO model compiled with config: {expected}" in caplog.text
    assert ("OpenVINO INFERENCE_NUM_THREADS set to 1" in caplog.text) is thread_line


@pytest.mark.parametrize(
    ("backend", "device", "used"),
    [
        ("onnx", "cuda", "onnx"),
        ("openvino", "GPU", "openvino"),
        ("auto", 0, "onnx"),
        # PyTorch places a device index on the CPU where no accelerator is there.
        pytest.param("transformers", 0, "transformers", marks=pytest.mark.skipif(torch.cuda.is_available(), reason="CUDA runs it")),
    ],
)
def test_the_device_that_runs_is_reported_and_a_device_setting_it_ignores_is_warned_once(
    tiny_model, monkeypatch, caplog, backend, device, used  # noqa: F811
):
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
    recognizer = TransformersRecognizer(model_path=tiny_model)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, "OPTIMUM_DEVICE": device})
        infos = [recognizer.get_pipeline_info() for _ in range(2)]
    assert [(info["backend"], info["device"]) for info in infos] == [(used, "cpu")] * 2
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"OPTIMUM_DEVICE {device!r} is not used: the {used} backend runs the model on cpu"
    ]


@pytest.mark.parametrize(("backend", "device", "used"), [("onnx", "cuda", "onnx"), ("openvino", "GPU", "openvino")])
def test_every_load_that_names_a_device_the_back_end_will_not_use_is_warned(tiny_model, monkeypatch, caplog, backend, device, used):  # noqa: F811
    """Also the loads that share a pipeline already loaded, by a recognizer that named no device or by one that did."""
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    monkeypatch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
    recognizers = []
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for setting in ("auto", device, "cpu", device):
            recognizer = TransformersRecognizer(model_path=tiny_model)
            recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, "OPTIMUM_DEVICE": setting})
            recognizers.append(recognizer)
    assert all(recognizer.pipeline is recognizers[0].pipeline for recognizer in recognizers)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"OPTIMUM_DEVICE {device!r} is not used: the {used} backend runs the model on cpu"
    ] * 2


@pytest.fixture(scope="module")
def quantized_model(tiny_model, tmp_path_factory):  # noqa: F811
    """The tiny model with only an 8-bit quantized ONNX file, as a quantizer saves it."""
    from onnxruntime.quantization import QuantType, quantize_dynamic

    folder = tmp_path_factory.mktemp("quantized") / "model"
    shutil.copytree(tiny_model, folder, ignore=shutil.ignore_patterns("*.onnx", "openvino_model.*"))
    quantize_dynamic(Path(tiny_model) / "model.onnx", folder / "model_quantized.onnx", weight_type=QuantType.QInt8)
    return str(folder)


def test_an_int8_onnx_model_is_reported_as_quantized(quantized_model, tiny_model):  # noqa: F811
    import onnx
    from _tiny_bert import SENTENCE, SENTENCE_FINDINGS, findings, load_recognizer

    recognizer = load_recognizer(quantized_model, "onnx")
    assert recognizer.model.path.name == "model_quantized.onnx"
    info = recognizer.get_pipeline_info()
    assert (info["precision"], info["optimizations"]["quantization"], info["optimizations"]["fp16"]) == ("int8", True, False)
    assert findings(SENTENCE, recognizer.analyze(SENTENCE, None)) == SENTENCE_FINDINGS

    # The operator scan that tells, against the ONNX library's full load.
    for path in (Path(quantized_model) / "model_quantized.onnx", Path(tiny_model) / "model.onnx"):
        stat = path.stat()
        expected = {node.op_type for node in onnx.load(path).graph.node}
        assert backends._onnx_operators(str(path), stat.st_size, stat.st_mtime_ns) == expected
    assert load_recognizer(tiny_model, "onnx").get_pipeline_info()["optimizations"]["quantization"] is False
