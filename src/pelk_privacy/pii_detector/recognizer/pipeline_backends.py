"""Inference back ends of the transformers recognizer: probe, choice and pipeline creation.

Five back ends exist: the plain transformers pipeline ("transformers"),
Optimum on ONNX Runtime with the CPU ("onnx") or CUDA ("cuda") execution
provider, Optimum on OpenVINO ("openvino") and Apple MPS in half precision
("mps"). ``OptimumPipelineManager`` chooses one when it is built and builds the
token-classification pipeline on it, stepping down to a slower back end with a
logged line when a library is missing or building fails; the plain transformers
pipeline is the last resort and its errors reach the caller.

ONNX Runtime and OpenVINO report usage to their makers by default; the
package opts out of that as it loads, before this module can load either.
"""

from __future__ import annotations

import contextlib
import logging
import mmap
import os
import re
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from functools import lru_cache
from importlib.util import find_spec
from typing import Any
from xml.etree import ElementTree

import torch

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

try:
    from transformers import AutoModelForTokenClassification, pipeline

    from pelk_privacy.pii_detector.recognizer._word_edge_pipeline import WordEdgeTokenClassificationPipeline
except ImportError:
    AutoModelForTokenClassification = None
    pipeline = None
    WordEdgeTokenClassificationPipeline = None

from pelk_privacy.pii_detector.utils._pytorch_builds import (
    IMPORTING_MODEL_LIBRARIES,
    building_a_pytorch_model,
    import_what_a_first_run_imports,
)

manager = LoggerManager()
logger = manager.get_logger(__name__)

BACKEND_AUTO = "auto"
BACKEND_MPS = "mps"
BACKEND_TRANSFORMERS = "transformers"
BACKEND_ONNX = "onnx"
BACKEND_CUDA = "cuda"
BACKEND_OPENVINO = "openvino"

DEVICE_AUTO = "auto"
DEVICE_MPS = "mps"
DEVICE_CUDA = "cuda"
DEVICE_CPU = "cpu"

ERR_TRANSFORMERS_NOT_INSTALLED = "transformers is not installed, make sure to add extra dependencies for 'transformers'"

# Held while a back end's library is imported or probed, and while the classes
# of a model's type are resolved, so that the process imports them one at a
# time (see ``IMPORTING_MODEL_LIBRARIES``). Optimum's packages replace
# themselves with lazy modules as they load: a thread that asks one for a
# class while another thread is still importing it gets an ImportError, which
# would pass for a missing library and send the load to another back end.
_LIBRARY_IMPORTS = IMPORTING_MODEL_LIBRARIES

_KNOWN_BACKENDS = (BACKEND_AUTO, BACKEND_TRANSFORMERS, BACKEND_ONNX, BACKEND_CUDA, BACKEND_OPENVINO, BACKEND_MPS)

_TORCH_PRECISIONS = {torch.float32: "f32", torch.float16: "f16", torch.bfloat16: "bf16"}

# Back ends that run the model on the CPU here, whatever device is configured.
_CPU_ONLY_BACKENDS = (BACKEND_ONNX, BACKEND_OPENVINO)

# ONNX operators of 8-bit quantized graphs (dynamic, static and QDQ forms).
_INT8_ONNX_OPERATORS = frozenset(
    {
        "DynamicQuantizeLinear",
        "QuantizeLinear",
        "DequantizeLinear",
        "MatMulInteger",
        "ConvInteger",
        "MatMulIntegerToFloat",
        "DynamicQuantizeMatMul",
        "QAttention",
        "QGemm",
        "QEmbedLayerNormalization",
    }
)


@dataclass(frozen=True)
class BackendCapabilities:
    """Availability of optional pipeline backends and providers."""

    transformers: bool
    onnx_cpu: bool
    onnx_cuda: bool
    openvino: bool
    available_providers: tuple[str, ...]


def _has_module(path: str) -> bool:
    """Whether a module can be found, without importing it (its parents are imported).

    A parent package that is installed but fails to import (a broken or
    mismatched optional package) counts as absent, so that a broken optional
    back end never stops the manager.

    Args:
        path (str): Dotted module name.

    Returns:
        bool: True when the module's spec is found.
    """
    try:
        return find_spec(path) is not None
    except ModuleNotFoundError:
        return False
    except ImportError as error:
        logger.info("%s is installed but cannot be imported, treating it as not available: %s", path, error)
        return False


@lru_cache(maxsize=1)
def get_backend_capabilities() -> BackendCapabilities:
    """Detect backend capabilities with lazy imports.

    Returns:
        BackendCapabilities: The installed back ends, probed once per process.
    """
    with _LIBRARY_IMPORTS:
        return _probe_backends()


def _probe_backends() -> BackendCapabilities:
    """The installed back ends, probed now (``get_backend_capabilities``)."""
    transformers_available = _has_module("transformers")
    if not transformers_available:
        logger.error(ERR_TRANSFORMERS_NOT_INSTALLED)
    onnx_available = _has_module("optimum.onnxruntime")
    openvino_available = _has_module("optimum.intel.openvino")
    if not onnx_available:
        logger.info("optimum-onnxruntime not available")
    if not openvino_available:
        logger.info("optimum-intel[openvino] not available")

    providers: tuple[str, ...] = ()
    onnx_cuda_available = False
    if onnx_available:
        try:
            import onnxruntime

            providers = tuple(onnxruntime.get_available_providers())
            onnx_cuda_available = "CUDAExecutionProvider" in providers
        except ImportError:
            onnx_available = False
            providers = ()
            onnx_cuda_available = False

    return BackendCapabilities(
        transformers=transformers_available,
        onnx_cpu=onnx_available,
        onnx_cuda=onnx_cuda_available,
        openvino=openvino_available,
        available_providers=providers,
    )


def import_model_classes(model_path: Any) -> None:
    """Import the classes that a tokenizer load resolves for a model's type at their first use, under the back-end import lock.

    The configuration's class (whose module imports ``transformers.onnx``)
    and the tokenizer's are resolved as ``AutoTokenizer`` resolves them; the
    tokenizer load then finds them in place and imports nothing at the same
    time as another thread's back-end library or build (which import under
    the lock themselves).

    Args:
        model_path: A local folder or a model-hub id, as the loaders get it.

    Raises:
        OSError, ValueError: The configuration cannot be read; the load would
            fail on it the same way.
    """
    from transformers import AutoConfig
    from transformers.models.auto.tokenization_auto import (
        TOKENIZER_MAPPING,
        get_tokenizer_config,
        tokenizer_class_from_name,
    )

    with _LIBRARY_IMPORTS:
        config = AutoConfig.from_pretrained(model_path)
        named = get_tokenizer_config(model_path).get("tokenizer_class") or getattr(config, "tokenizer_class", None)
        if named:
            tokenizer_class_from_name(named)
            tokenizer_class_from_name(named + "Fast")
        elif type(config) in TOKENIZER_MAPPING:
            TOKENIZER_MAPPING[type(config)]


def _device_name(device: Any) -> str:
    """The word for a device setting or pipeline device, the same whichever back end gave it.

    The PyTorch pipeline takes device indexes (-1 for the CPU), the other
    back ends names; both spellings of one device give one word.

    Args:
        device: An index, a name ("cpu", "cuda:1", "mps", ...) or a torch device.

    Returns:
        str: "cpu" (also for a negative index), "cuda" (also index 0 and
        "cuda:0"), "cuda:N" (also index N), or the setting's own text in
        lower case without a ":0" ("mps" also for PyTorch's "mps:0", ...).
    """
    text = str(device).strip().lower()
    if text.lstrip("-").isdigit():
        index = int(text)
        if index < 0:
            return DEVICE_CPU
        text = f"{DEVICE_CUDA}:{index}"
    return text.removesuffix(":0")


def _device_kind(device: Any) -> str:
    """The kind of a device setting or pipeline device: "cpu", "cuda", "mps", or the setting's own text before any index."""
    name = _device_name(device).split(":")[0]
    return DEVICE_CUDA if name == "gpu" else name


class TruncatedProtobuf(ValueError):
    """A protobuf message whose bytes end inside a field."""


def _protobuf_fields(data: Any, start: int, end: int) -> Iterator[tuple[int, int, int]]:
    """(field number, start, end) of each length-delimited field of one protobuf message; other fields are skipped.

    Raises:
        TruncatedProtobuf: A field ends past ``end``.
        ValueError: The bytes are no protobuf message (a field number 0, a
            wire type that no field has).
        IndexError: The data ends inside a number.
    """
    position = start
    while position < end:
        key, position = _varint(data, position)
        wire_type = key & 7
        if key >> 3 == 0:
            raise ValueError("protobuf field number 0")
        if wire_type == 0:
            _, position = _varint(data, position)
        elif wire_type == 1:
            position += 8
        elif wire_type == 5:
            position += 4
        elif wire_type == 2:
            length, position = _varint(data, position)
            if position + length > end:
                raise TruncatedProtobuf("truncated protobuf field")
            yield key >> 3, position, position + length
            position += length
        else:
            raise ValueError(f"unsupported protobuf wire type {wire_type}")
    if position > end:
        raise TruncatedProtobuf("truncated protobuf field")


def _varint(data: Any, position: int) -> tuple[int, int]:
    """The protobuf variable-length integer at ``position``, and the position after it."""
    value = shift = 0
    while True:
        byte = data[position]
        position += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, position
        shift += 7
        # Ten bytes hold any 64-bit value: a longer run is no protobuf, and
        # reading it on would cost the square of its length.
        if shift >= 70:
            raise ValueError("protobuf varint longer than ten bytes")


@lru_cache(maxsize=16)
def _onnx_operators(path: str, size: int, modified_ns: int) -> frozenset[str]:
    """The operator names of an ONNX graph's top level, read without loading its weights.

    Only the graph's nodes are read (ModelProto field 7, GraphProto field 1,
    NodeProto field 4); the initializers are skipped by their length, so the
    cost does not grow with the weights. ``size`` and ``modified_ns`` key the
    cache to the file's current contents.
    """
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
        operators = set()
        for model_field, graph_start, graph_end in _protobuf_fields(data, 0, size):
            if model_field != 7:
                continue
            for graph_field, node_start, node_end in _protobuf_fields(data, graph_start, graph_end):
                if graph_field != 1:
                    continue
                for node_field, start, end in _protobuf_fields(data, node_start, node_end):
                    if node_field == 4:
                        operators.add(bytes(data[start:end]).decode("utf-8", "replace"))
        return frozenset(operators)


def _onnx_integer_precision(model: Any) -> str | None:
    """The integer precision ("int8") of an 8-bit quantized ONNX Runtime model; None for any other model.

    ONNX Runtime reports the float type of the graph's inputs and outputs,
    which stays 32-bit in a quantized graph: only its operators tell.
    """
    path = getattr(model, "path", None) if hasattr(model, "session") else None
    if path is None or not str(path).endswith(".onnx"):
        return None
    try:
        status = os.stat(path)
        operators = _onnx_operators(str(path), status.st_size, status.st_mtime_ns)
    except (OSError, ValueError, IndexError) as error:
        logger.warning("Cannot read the operators of %s (%s); its precision is reported from its inputs", path, error)
        return None
    return "int8" if operators & _INT8_ONNX_OPERATORS else None


def _output_label_count(model: Any) -> int | None:
    """The number of labels a runtime's model scores each token with, read from its graph; None when unknown.

    Read from the "logits" output's last dimension: ONNX Runtime's session
    and OpenVINO's model state it without running anything. A PyTorch model
    has no such graph: transformers refuses its weights when they do not fit
    the configuration.
    """
    session = getattr(model, "session", None)
    if session is not None and hasattr(session, "get_outputs"):
        for output in session.get_outputs():
            if output.name == "logits" and output.shape and isinstance(output.shape[-1], int):
                return output.shape[-1]
        return None
    graph = getattr(model, "model", None)
    for output in getattr(graph, "outputs", ()) if hasattr(graph, "get_parameters") else ():
        if "logits" in output.get_names():
            size = output.get_partial_shape()[-1]
            return size.get_length() if size.is_static else None
    return None


def _a_few(numbers: list[int]) -> str:
    """Up to three numbers for an error, with "..." when there are more."""
    shown = ", ".join(str(number) for number in numbers[:3])
    return shown + (", ..." if len(numbers) > 3 else "")


def check_label_count(model: Any, model_path: Any) -> None:
    """Refuse a model whose config.json does not name one label for each output, numbered from 0.

    Every back end loads a config.json whose labels skip a number, and
    ONNX Runtime and OpenVINO also one that names another number of labels
    than the model scores: the pipeline then fails at every finding that
    meets an output without a name, looking up a label the configuration
    does not have.

    Args:
        model: The loaded model; one whose output size is unknown is checked
            for the numbering alone.
        model_path: The model's folder or id, for the error.

    Raises:
        OSError: The labels are not numbered 0 to one less than their
            count, or their count is not the model's.
    """
    id2label = getattr(getattr(model, "config", None), "id2label", None) or {}
    labels = len(id2label)
    path = os.fsdecode(model_path) if isinstance(model_path, os.PathLike) else model_path
    numbers = set(id2label)
    if numbers != set(range(labels)):
        unnamed = sorted(set(range(labels)) - numbers)
        beyond = sorted(numbers - set(range(labels)))
        raise OSError(
            f"Model {path!r}: config.json numbers its {labels} labels (id2label) other than 0 to {labels - 1}:"
            f" no label numbered {_a_few(unnamed)}, but labels numbered {_a_few(beyond)}; give config.json the labels"
            " the model was trained with"
        )
    outputs = _output_label_count(model)
    if outputs is None or outputs == labels:
        return
    raise OSError(
        f"Model {path!r}: config.json names {labels} labels (id2label), but the model scores {outputs};"
        " give config.json the labels the model was trained with"
    )


def _thread_count(value: Any) -> int:
    """A configured thread count: a false value (None, 0, "", False) counts as 0."""
    return int(value or 0)


def _thread_setting(value: Any) -> int | str:
    """A thread count as the runtimes get it, or the text of one they cannot take (their load then falls back)."""
    try:
        return _thread_count(value)
    except (TypeError, ValueError):
        return repr(value)


def _openvino_streams(config: dict[str, Any]) -> str | None:
    """The "NUM_STREAMS" that OpenVINO compiles with, or None to leave the streams to the performance hint.

    OpenVINO takes any "NUM_STREAMS" beside the hint as a throughput setting,
    "AUTO" too: beside "LATENCY" it would compile for throughput, with several
    streams. So "AUTO" is left out there, and a number is passed as given.

    Args:
        config (dict[str, Any]): The back-end settings.

    Returns:
        str | None: The setting as text, or None beside "LATENCY" with "AUTO" streams.
    """
    streams = str(config.get("OPENVINO_NUM_STREAMS", "AUTO"))
    if streams == "AUTO" and str(config.get("OPENVINO_PERFORMANCE_HINT", "THROUGHPUT")) == "LATENCY":
        return None
    return streams


# File names that Optimum's OpenVINO loader looks for in a model folder.
_OPENVINO_IR_PATTERN = re.compile(r"(.*)?openvino(.*)?_(.*)?\.xml$")
# And those of its ONNX Runtime loader.
_ONNX_FILE_PATTERN = re.compile(r".*\.onnx$")

# What transformers' and PyTorch's errors about weights that do not fit the model say.
_STATE_DICTIONARY_ERROR = re.compile(r"state[ _]dict", re.IGNORECASE)


def _local_folder(model_path: Any) -> str | None:
    """A model path that names an existing folder, as text; None for any other path (a model-hub id)."""
    if isinstance(model_path, os.PathLike):
        model_path = os.fsdecode(model_path)
    return model_path if isinstance(model_path, str) and os.path.isdir(model_path) else None


def _holds_runtime_files(folder: str, pattern: re.Pattern[str]) -> bool:
    """Whether a folder holds a file that a runtime's loader reads instead of exporting the model."""
    return any(pattern.match(name) for name in os.listdir(folder))


def _building_unless_exported(model_path: Any, pattern: re.Pattern[str]) -> contextlib.AbstractContextManager:
    """The PyTorch build lock for a runtime's load, unless the local folder holds the runtime's own files.

    Without them Optimum's loaders export the model, which builds it in
    PyTorch first; with them they only read those files, which may go on
    beside other loads.
    """
    folder = _local_folder(model_path)
    if folder is not None and _holds_runtime_files(folder, pattern):
        return contextlib.nullcontext()
    return building_a_pytorch_model()


# Set in a thread while it loads a local folder on OpenVINO (see ``_LocalFolderHubProbe``).
_loading_a_local_folder = threading.local()


class _LocalFolderHubProbe(logging.Filter):
    """Drops the OpenVINO loader's warning that a local folder is not in the model-hub cache.

    Offline, the loader looks every model path up in the hub's cache first,
    and for a local folder warns "Could not infer whether the model was
    already converted ... [Errno 2] No such file or directory: '.../refs/main'"
    although it then reads the folder: a line about nothing, at each load.
    """

    def filter(self, record: logging.LogRecord) -> bool:
        return not (
            getattr(_loading_a_local_folder, "active", False)
            and str(record.msg).startswith("Could not infer whether the model was already converted")
        )


logging.getLogger("optimum.intel.openvino.modeling_base").addFilter(_LocalFolderHubProbe())


@contextlib.contextmanager
def _quiet_hub_probe_of(model_path: Any) -> Iterator[None]:
    """Within it, this thread's OpenVINO load of a local folder logs no hub-cache probe (``_LocalFolderHubProbe``)."""
    if _local_folder(model_path) is None:
        yield
        return
    _loading_a_local_folder.active = True
    try:
        yield
    finally:
        _loading_a_local_folder.active = False


def _missing_openvino_export(model_path: Any) -> str | None:
    """What a local model folder lacks for OpenVINO, and how to make it; None when nothing is missing.

    Offline, the OpenVINO loader cannot export the model itself and fails with
    a bare check of its C++ core; this says what to do instead.
    """
    model_path = _local_folder(model_path)
    if model_path is None or _holds_runtime_files(model_path, _OPENVINO_IR_PATTERN):
        return None
    return (
        f"{model_path} holds no OpenVINO export (openvino_model.xml and openvino_model.bin); make it once with "
        "OVModelForTokenClassification.from_pretrained(folder, export=True, compile=False).save_pretrained(folder), "
        "as the README shows"
    )


def _damaged_openvino_export(model_path: Any) -> str | None:
    """What is wrong with a local folder's OpenVINO export, naming the file; None when nothing is found.

    OpenVINO's own errors ("Incorrect weights in bin file!", "Could not
    determine tag type at offset ...") name neither file. The XML file must
    parse, and its constants must lie inside the .bin file beside it.
    """
    folder = _local_folder(model_path)
    if folder is None:
        return None
    for name in sorted(os.listdir(folder)):
        if not _OPENVINO_IR_PATTERN.match(name):
            continue
        try:
            root = ElementTree.parse(os.path.join(folder, name)).getroot()
        except ElementTree.ParseError as error:
            line, column = error.position
            return f"{name} in {folder} is damaged (not valid XML at line {line} column {column}); export it again"
        weights = os.path.join(folder, name[: -len(".xml")] + ".bin")
        ends = [
            int(data.get("offset", 0)) + int(data.get("size", 0))
            for data in root.iter("data")
            if data.get("offset", "").isdigit() and data.get("size", "").isdigit()
        ]
        size = os.path.getsize(weights) if os.path.isfile(weights) else None
        if ends and (size is None or max(ends) > size):
            held = "it is missing" if size is None else f"the file holds {size}"
            return f"{os.path.basename(weights)} in {folder} is damaged ({name} reads {max(ends)} bytes of it, {held}); export it again"
    return None


@contextlib.contextmanager
def naming_a_configuration_that_does_not_fit(model_path: Any) -> Iterator[None]:
    """Turn PyTorch's refusal of weights that do not fit the model config.json describes into an error naming config.json.

    transformers builds the model of the configuration's type and sizes and
    fills it from the weights; a wrong model type, size or number of labels
    ends in a state-dictionary error ("Error(s) in loading state_dict for
    Linear: size mismatch ...", "The state dictionary of the model you are
    trying to load is corrupted") that names neither the folder nor the file.

    Raises:
        OSError: The load failed on the state dictionary.
    """
    try:
        yield
    except (RuntimeError, ValueError) as error:
        if not _STATE_DICTIONARY_ERROR.search(str(error)):
            raise
        path = os.fsdecode(model_path) if isinstance(model_path, os.PathLike) else model_path
        # The library's words name the layer and the two shapes; a whole list of layers is cut short.
        said = " ".join(str(error).split())
        raise OSError(
            f"Model {path!r}: its weights do not fit the model that its config.json describes (model type, sizes"
            f" or number of labels): {said if len(said) <= 400 else said[:400] + ' ...'}"
        ) from error


class OptimumPipelineManager:
    """Chooses the inference back end and builds the token-classification pipeline on it.

    Not safe to build pipelines from several threads at once: ``create_pipeline``
    writes ``model``, ``pipeline`` and ``backend`` as it goes. A finished
    pipeline may be shared; the recognizer serialises its calls where the back
    end needs it.
    """

    def __init__(self, config: dict[str, Any]) -> None:
        """Initialize the pipeline manager.

        Args:
            config (dict[str, Any]): The back-end settings ("OPTIMUM_BACKEND",
                "OPTIMUM_DEVICE", "ONNX_INTRA_OP_THREADS", "ONNX_INTER_OP_THREADS",
                "OPENVINO_PERFORMANCE_HINT", "OPENVINO_NUM_STREAMS",
                "OPENVINO_INFERENCE_NUM_THREADS"); held, not copied.
        """
        self.config = config
        self.backend: Any = BACKEND_TRANSFORMERS
        self.pipeline: Any = None
        self.model: Any = None
        # Where the last built pipeline runs; None until one is built.
        self._device_in_use: int | str | None = None
        self._detect_optimal_backend()

    def _detect_optimal_backend(self) -> None:
        """Detect the optimal backend based on available libraries and hardware."""
        backend_preference = self.config.get("OPTIMUM_BACKEND", BACKEND_AUTO)
        caps = get_backend_capabilities()

        if backend_preference not in _KNOWN_BACKENDS:
            # Such a name ("ONNX", "torch", ...) is served by the standard
            # pipeline; report that one, not the name, which runs nowhere.
            self.backend = BACKEND_TRANSFORMERS
            logger.warning(
                "Unknown OPTIMUM_BACKEND %r, accepted values are %s; using the standard transformers backend",
                backend_preference,
                ", ".join(repr(name) for name in _KNOWN_BACKENDS),
            )
        elif backend_preference == BACKEND_AUTO:
            if caps.onnx_cuda and torch.cuda.is_available():
                self.backend = BACKEND_CUDA
                logger.info("Using ONNX Runtime backend with CUDA provider")
            elif caps.onnx_cpu:
                self.backend = BACKEND_ONNX
                logger.info("Using ONNX Runtime backend with CPU provider for optimal NER performance")
            elif torch.backends.mps.is_available():
                self.backend = BACKEND_MPS
                logger.info("Using Apple Silicon MPS backend for GPU acceleration")
            else:
                self.backend = BACKEND_TRANSFORMERS
                logger.info("Using standard transformers backend")
        elif backend_preference in (BACKEND_ONNX, BACKEND_CUDA) and not caps.onnx_cpu:
            self.backend = BACKEND_TRANSFORMERS
            logger.warning("ONNX backend requested but optimum-onnxruntime not available, falling back to transformers")
        elif backend_preference == BACKEND_CUDA and not torch.cuda.is_available():
            self.backend = BACKEND_ONNX
            logger.warning("CUDA backend requested but CUDA not available, falling back to ONNX CPU")
        elif backend_preference == BACKEND_OPENVINO and not caps.openvino:
            if caps.onnx_cpu:
                self.backend = BACKEND_ONNX
                logger.warning("OpenVINO backend requested but optimum-intel[openvino] not available, falling back to ONNX")
            else:
                self.backend = BACKEND_TRANSFORMERS
                logger.warning(
                    "OpenVINO backend requested but optimum-intel[openvino] not available, falling back to transformers"
                )
        else:
            self.backend = backend_preference

        logger.info("Backend preference = %s, used backend = %s", backend_preference, self.backend)

    def create_pipeline(
        self,
        model_path: str,
        tokenizer,
        aggregation_strategy: str = "simple",
        ignore_labels: list | None = None,
    ) -> None:
        """Create a pipeline with the optimal backend.

        Args:
            model_path (str): Path of the model, handed unchanged to the loaders
                (a local folder or a model-hub id).
            tokenizer: The tokenizer instance.
            aggregation_strategy (str): Strategy for aggregating sub-word tokens.
                Defaults to "simple".
            ignore_labels (list | None): Labels to ignore during inference;
                None or empty means ["O"]. Defaults to None.

        Raises:
            ImportError: The transformers library is not installed.
            Exception: Any error of the standard transformers pipeline, the last
                resort of every fall-back chain.
        """
        caps = get_backend_capabilities()
        if not caps.transformers:
            raise ImportError(ERR_TRANSFORMERS_NOT_INSTALLED)
        if AutoModelForTokenClassification is None or pipeline is None:
            raise ImportError(ERR_TRANSFORMERS_NOT_INSTALLED)

        device = self._get_device()
        arguments = (model_path, tokenizer, aggregation_strategy, ignore_labels)
        if self.backend == BACKEND_CUDA and caps.onnx_cuda:
            self._create_cuda_pipeline(*arguments)
        elif self.backend == BACKEND_ONNX and caps.onnx_cpu:
            self._create_onnx_pipeline(*arguments)
        elif self.backend == BACKEND_OPENVINO and caps.openvino:
            self._create_openvino_pipeline(*arguments)
        elif self.backend == BACKEND_MPS and torch.backends.mps.is_available():
            self._create_mps_pipeline(*arguments)
        elif self.backend == BACKEND_MPS:
            logger.warning("MPS backend requested but MPS is unavailable, falling back to standard CPU pipeline")
            self.backend = BACKEND_TRANSFORMERS
            self._create_standard_pipeline(*arguments, -1)
        else:
            self._create_standard_pipeline(*arguments, device)
        self.warn_about_an_unused_device_setting(self.config.get("OPTIMUM_DEVICE", DEVICE_AUTO))

    def warn_about_an_unused_device_setting(self, device_config: Any) -> None:
        """One warning when the built pipeline does not run on a configured device (a CPU-only back end, a fall-back).

        Args:
            device_config: The "OPTIMUM_DEVICE" of the load that takes the
                pipeline: this manager's own, or that of a later load that
                shares it.
        """
        if device_config == DEVICE_AUTO or self._device_in_use is None:
            return
        running = _device_kind(self._device_in_use)
        if _device_kind(device_config) != running:
            logger.warning(
                "OPTIMUM_DEVICE %r is not used: the %s backend runs the model on %s", device_config, self.backend, running
            )

    def _get_device(self) -> int | str:
        """Get the device to use for the current backend.

        Returns:
            int | str: A device index (-1 for the CPU) or a device name.
        """
        device_config = self.config.get("OPTIMUM_DEVICE", DEVICE_AUTO)
        if device_config != DEVICE_AUTO:
            used = device_config
            if self.backend in _CPU_ONLY_BACKENDS and _device_kind(device_config) != DEVICE_CPU:
                used = DEVICE_CPU
            logger.info("Specified device = %s, used device = %s", device_config, used)
            return used
        if self.backend == BACKEND_CUDA and torch.cuda.is_available():
            return DEVICE_CUDA
        if self.backend == BACKEND_ONNX:
            return DEVICE_CPU
        if self.backend == BACKEND_MPS and torch.backends.mps.is_available():
            return DEVICE_MPS
        if torch.cuda.is_available():
            return 0
        return -1

    def _create_session_options(self):
        """Create ONNX Runtime SessionOptions with thread configuration.

        Returns:
            onnxruntime.SessionOptions | None: The options, or None without ONNX Runtime.
        """
        try:
            with _LIBRARY_IMPORTS:
                import onnxruntime
        except ImportError:
            logger.warning("onnxruntime not available; skipping SessionOptions configuration.")
            return None
        session_options = onnxruntime.SessionOptions()
        intra_op_threads = _thread_count(self.config.get("ONNX_INTRA_OP_THREADS", 0))
        inter_op_threads = _thread_count(self.config.get("ONNX_INTER_OP_THREADS", 0))
        if intra_op_threads > 0:
            session_options.intra_op_num_threads = intra_op_threads
            logger.info("ONNX intra_op_num_threads set to %s", intra_op_threads)
        if inter_op_threads > 0:
            session_options.inter_op_num_threads = inter_op_threads
            logger.info("ONNX inter_op_num_threads set to %s", inter_op_threads)
        return session_options

    # --- pipeline creation ---------------------------------------------------------
    #
    # Each accelerated creator runs its fall-back outside its own error handler:
    # the standard creator is the last resort and runs at most once per
    # create_pipeline, so its error reaches the caller instead of loading the
    # model a second time.

    def _build_pipeline(
        self,
        model,
        tokenizer,
        aggregation_strategy: str,
        ignore_labels: list | None,
        device: int | str,
        runs_on: str | None = None,
    ):
        """The "ner" pipeline; records where it runs: ``runs_on`` for a runtime that places the model itself, else the pipeline's own device.

        PyTorch's pipeline places a device index on the first accelerator it
        finds, and on the CPU when there is none: the index alone does not
        say where the model runs.
        """
        if pipeline is None:
            raise ImportError(ERR_TRANSFORMERS_NOT_INSTALLED)
        built = pipeline(
            "ner",
            model=model,
            tokenizer=tokenizer,
            aggregation_strategy=aggregation_strategy,
            device=device,
            framework="pt",
            ignore_labels=ignore_labels if ignore_labels else ["O"],
            # "first", "average" and "max" then label the recognizer's words on every tokenizer family.
            pipeline_class=WordEdgeTokenClassificationPipeline,
        )
        import_what_a_first_run_imports()
        self._device_in_use = built.device if runs_on is None else runs_on
        return built

    def _fall_back_to_standard(self, model_path: str, tokenizer, aggregation_strategy: str, ignore_labels) -> None:
        self.backend = BACKEND_TRANSFORMERS
        self._create_standard_pipeline(model_path, tokenizer, aggregation_strategy, ignore_labels, -1)

    def _fall_back_to_onnx(self, model_path: str, tokenizer, aggregation_strategy: str, ignore_labels) -> None:
        self.backend = BACKEND_ONNX
        self._create_onnx_pipeline(model_path, tokenizer, aggregation_strategy, ignore_labels)

    def _import_ort_model(self, arguments: tuple, failure_message: str):
        """The ONNX Runtime model class, or None after falling back to the standard creator."""
        try:
            with _LIBRARY_IMPORTS:
                from optimum.onnxruntime import ORTModelForTokenClassification
        except ImportError as error:
            logger.warning("optimum-onnxruntime not available; falling back to standard: %s", error)
        except Exception as error:
            logger.warning(failure_message, error)
        else:
            return ORTModelForTokenClassification
        self._fall_back_to_standard(*arguments)
        return None

    def _create_ort_pipeline(self, arguments: tuple, label: str, failure_message: str, **options: Any) -> Exception | None:
        """Build the ONNX Runtime pipeline on the "CUDA" or "CPU" execution provider, as ``label`` names it.

        Returns:
            Exception | None: The error of loading the model or building the
            pipeline, for the caller's own fall-back; None when a pipeline was
            built, on this provider or by the standard creator after the model
            class failed to import.
        """
        logger.info("Creating ONNX Runtime pipeline with %s provider", label)
        model_class = self._import_ort_model(arguments, failure_message)
        if model_class is None:
            return None
        model_path, tokenizer, aggregation_strategy, ignore_labels = arguments
        try:
            with _building_unless_exported(model_path, _ONNX_FILE_PATTERN):
                onnx_model = model_class.from_pretrained(
                    model_path,
                    provider=f"{label}ExecutionProvider",
                    session_options=self._create_session_options(),
                    **options,
                )
            self.model = onnx_model
            self.pipeline = self._build_pipeline(
                onnx_model, tokenizer, aggregation_strategy, ignore_labels, -1, runs_on=label.lower()
            )
        except Exception as error:
            return error
        logger.info("Successfully created ONNX pipeline with %s provider", label)
        return None

    def _create_cuda_pipeline(self, model_path: str, tokenizer, aggregation_strategy: str, ignore_labels: list | None):
        """Create ONNX Runtime pipeline with CUDA provider."""
        arguments = (model_path, tokenizer, aggregation_strategy, ignore_labels)
        error = self._create_ort_pipeline(
            arguments, "CUDA", "Failed to create ONNX CUDA pipeline: %s, falling back to standard", use_io_binding=False
        )
        if error is not None:
            logger.info("ONNX CUDA pipeline creation failed: %s, trying CPU provider", error)
            self._fall_back_to_onnx(*arguments)

    def _create_onnx_pipeline(self, model_path: str, tokenizer, aggregation_strategy: str, ignore_labels: list | None):
        """Create ONNX Runtime pipeline with CPU provider."""
        arguments = (model_path, tokenizer, aggregation_strategy, ignore_labels)
        error = self._create_ort_pipeline(arguments, "CPU", "Failed to create ONNX pipeline: %s, falling back to standard")
        if error is not None:
            logger.info("ONNX CPU pipeline creation failed: %s", error)
            logger.warning("Failed to create ONNX pipeline: %s, falling back to standard", error)
            self._fall_back_to_standard(*arguments)

    def _create_openvino_pipeline(
        self, model_path: str, tokenizer, aggregation_strategy: str, ignore_labels: list | None
    ) -> None:
        """Create OpenVINO pipeline for Intel CPU optimization."""
        arguments = (model_path, tokenizer, aggregation_strategy, ignore_labels)
        logger.info("Creating OpenVINO pipeline")
        onnx_next = get_backend_capabilities().onnx_cpu
        try:
            with _LIBRARY_IMPORTS:
                from optimum.intel.openvino import OVModelForTokenClassification
        except ImportError as error:
            if onnx_next:
                logger.warning("optimum-intel[openvino] not available; falling back to ONNX: %s", error)
                self._fall_back_to_onnx(*arguments)
            else:
                logger.warning("optimum-intel[openvino] not available; falling back to standard: %s", error)
                self._fall_back_to_standard(*arguments)
            return
        except Exception as error:
            self._openvino_failed(error, onnx_next, arguments)
            return
        try:
            performance_hint = self.config.get("OPENVINO_PERFORMANCE_HINT", "THROUGHPUT")
            num_streams = _openvino_streams(self.config)
            inference_threads = _thread_count(self.config.get("OPENVINO_INFERENCE_NUM_THREADS", 0))
            ov_config = {"PERFORMANCE_HINT": performance_hint}
            if num_streams is not None:
                ov_config["NUM_STREAMS"] = num_streams
            # On CPUs with bfloat16 units OpenVINO would otherwise compute in
            # bfloat16, and its scores then differ from the other back ends'
            # enough to cross the analyzer's threshold.
            ov_config["INFERENCE_PRECISION_HINT"] = "f32"
            if inference_threads > 0:
                ov_config["INFERENCE_NUM_THREADS"] = str(inference_threads)
                logger.info("OpenVINO INFERENCE_NUM_THREADS set to %s", inference_threads)
            with _building_unless_exported(model_path, _OPENVINO_IR_PATTERN), _quiet_hub_probe_of(model_path):
                ov_model = OVModelForTokenClassification.from_pretrained(
                    model_path, device="CPU", compile=False, ov_config=ov_config
                )
            self.model = ov_model
            if hasattr(ov_model, "compile"):
                ov_model.compile()
            logger.info("OpenVINO model compiled with config: %s", ov_config)
            self.pipeline = self._build_pipeline(
                ov_model, tokenizer, aggregation_strategy, ignore_labels, -1, runs_on=DEVICE_CPU
            )
            logger.info("Successfully created OpenVINO pipeline")
            return
        except Exception as error:
            failure = error
        self._openvino_failed(failure, onnx_next, arguments)

    def _openvino_failed(self, error: Exception, onnx_next: bool, arguments: tuple) -> None:
        error = _missing_openvino_export(arguments[0]) or _damaged_openvino_export(arguments[0]) or error
        if onnx_next:
            logger.warning("Failed to create OpenVINO pipeline: %s, falling back to ONNX", error)
            self._fall_back_to_onnx(*arguments)
        else:
            logger.warning("Failed to create OpenVINO pipeline: %s, falling back to standard", error)
            self._fall_back_to_standard(*arguments)

    def _create_mps_pipeline(self, model_path: str, tokenizer, aggregation_strategy: str, ignore_labels: list | None):
        """Create Apple Silicon MPS pipeline."""
        logger.info("Creating Apple Silicon MPS pipeline")
        try:
            model_class = AutoModelForTokenClassification
            if model_class is None or pipeline is None:
                raise ImportError(ERR_TRANSFORMERS_NOT_INSTALLED)
            with building_a_pytorch_model(), naming_a_configuration_that_does_not_fit(model_path):
                model = model_class.from_pretrained(model_path, torch_dtype=torch.float16, device_map=None)
            self.model = model
            mps_available = torch.backends.mps.is_available()
            pipeline_device: int | str = DEVICE_MPS if mps_available else -1
            pipeline_model = model
            if mps_available:
                pipeline_model = model.to(DEVICE_MPS)
            else:
                logger.warning("MPS backend selected but MPS is unavailable; falling back to CPU device for pipeline")
            pipeline_model.eval()
            self.pipeline = self._build_pipeline(
                pipeline_model, tokenizer, aggregation_strategy, ignore_labels, pipeline_device
            )
            logger.info("Successfully created MPS pipeline for Apple Silicon")
            return
        except Exception as error:
            logger.warning("Failed to create MPS pipeline: %s, falling back to standard", error)
        self._fall_back_to_standard(model_path, tokenizer, aggregation_strategy, ignore_labels)

    def _create_standard_pipeline(
        self,
        model_path: str,
        tokenizer,
        aggregation_strategy: str,
        ignore_labels: list | None,
        device: int | str,
    ) -> None:
        """Create standard transformers pipeline.

        Raises:
            ImportError: The transformers library is not installed.
            Exception: Any error of loading the model or building the pipeline.
        """
        logger.info("Creating standard transformers pipeline")
        model_class = AutoModelForTokenClassification
        if model_class is None or pipeline is None:
            raise ImportError(ERR_TRANSFORMERS_NOT_INSTALLED)
        with building_a_pytorch_model(), naming_a_configuration_that_does_not_fit(model_path):
            model = model_class.from_pretrained(model_path)
        model.eval()
        self.model = model
        self.pipeline = self._build_pipeline(model, tokenizer, aggregation_strategy, ignore_labels, device)

    def pipeline_settings(self) -> tuple[Any, ...]:
        """What shapes the pipeline that ``create_pipeline`` would build now, as this manager resolves it, or has built.

        Two managers that answer alike build the same pipeline from one model:
        the back end (which also fixes the precision the model computes in),
        the device (once built, the one the pipeline runs on), and the runtime
        settings that this back end and those it falls back to read. Settings
        that the back end ignores are left out, so that they do not part
        pipelines that run alike.

        Returns:
            tuple: Hashable values, equal for pipelines that run alike.
        """
        device = self._get_device() if self._device_in_use is None else self._device_in_use
        settings: list[Any] = [self.backend, _device_name(device)]
        if self.backend in (BACKEND_ONNX, BACKEND_CUDA, BACKEND_OPENVINO):
            settings += [
                _thread_setting(self.config.get("ONNX_INTRA_OP_THREADS", 0)),
                _thread_setting(self.config.get("ONNX_INTER_OP_THREADS", 0)),
            ]
        if self.backend == BACKEND_OPENVINO:
            settings += [
                str(self.config.get("OPENVINO_PERFORMANCE_HINT", "THROUGHPUT")),
                _openvino_streams(self.config),
                _thread_setting(self.config.get("OPENVINO_INFERENCE_NUM_THREADS", 0)),
            ]
        return tuple(settings)

    def get_pipeline(self):
        """Get the current pipeline instance.

        Returns:
            The token-classification pipeline, or None before ``create_pipeline``.
        """
        return self.pipeline

    def get_backend_info(self) -> dict[str, Any]:
        """Get information about the current backend.

        Returns:
            dict[str, Any]: "backend", "device" (where the built pipeline runs;
            before one is built, the device worked out now; as ``_device_name``
            words it), "optimizations" and "precision" (see ``_get_precision``).
        """
        return {
            "backend": self.backend,
            "device": _device_name(self._get_device() if self._device_in_use is None else self._device_in_use),
            "optimizations": self._get_optimization_info(),
            "precision": self._get_precision(),
        }

    def _get_precision(self) -> str | None:
        """The number type that the pipeline's model really computes in.

        Returns:
            str | None: "f32", "f16", "bf16" (or another type's name); "int8"
            for an 8-bit quantized ONNX graph; for OpenVINO the compiled model's
            inference precision, which need not be the type of its weights;
            None without a pipeline or a compiled model.
        """
        model = getattr(self.pipeline, "model", None) if self.pipeline else None
        if model is None:
            return None
        integer_precision = _onnx_integer_precision(model)
        if integer_precision is not None:
            return integer_precision
        compiled = getattr(model, "request", None)
        if compiled is not None and hasattr(compiled, "get_property"):
            return compiled.get_property("INFERENCE_PRECISION_HINT").to_string()
        if hasattr(model, "ov_config"):
            return None  # an OpenVINO model not compiled yet
        dtype = getattr(model, "dtype", None)
        if dtype is None:
            return None
        return _TORCH_PRECISIONS.get(dtype, str(dtype))

    def _get_optimization_info(self) -> dict[str, bool]:
        """Get information about current optimizations.

        Returns:
            dict[str, bool]: "fp16", "quantization" (an integer-quantized
            model), "onnx_optimization" and "mps_acceleration".
        """
        info = {"fp16": False, "quantization": False, "onnx_optimization": False, "mps_acceleration": False}
        if self.pipeline and hasattr(self.pipeline, "model"):
            precision = self._get_precision()
            info["fp16"] = precision == "f16"
            info["quantization"] = precision == "int8"
        if self.backend == BACKEND_ONNX:
            info["onnx_optimization"] = True
        if self.backend == BACKEND_MPS:
            info["mps_acceleration"] = True
        return info
