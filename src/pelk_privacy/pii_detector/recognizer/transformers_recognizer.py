"""Recognizer that finds named entities with a local transformers token-classification model.

The caller builds a ``TransformersRecognizer``, calls ``load_transformer`` with
the model settings (normally ``MIRAL_BERT_CONFIGURATION``) and hands it to
``TextAnalyzer`` as an additional recognizer. Tokenizer, model and pipeline are
loaded once per model path and pipeline settings into a process-wide cache; long texts are cut into
token-limited chunks that go through the pipeline in batches; the predictions
are merged, trimmed, kept from their first word start (reaching to a word end) and
turned into results.

One recognizer may be shared by several threads: an analysis holds the
model's tokenizer lock but for the model's own passes, which threads run at
the same time, and pipeline calls on the OpenVINO back end, whose inference
requests cannot be shared, are serialised. A fork waits for the analyses in
progress to reach a model pass or to end. A forked child shares the cached
pipelines that work there (ONNX Runtime's, and PyTorch's while PyTorch has
not run in the parent) and loads its own OpenVINO ones.
"""

from __future__ import annotations

import contextlib
import logging
import numbers
import os
import threading
from typing import Any, TypedDict

import torch

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

from presidio_analyzer import AnalysisExplanation, EntityRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts

from pelk_privacy.pii_detector.recognizer._model_folder import (
    check_local_model_folder,
    damaged_weights,
    holds_only_openvino_weights,
    home_expanded,
    load_fast_tokenizer,
    naming_damaged_files,
    openvino_only_error,
)
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.pipeline_backends import (
    BACKEND_ONNX,
    BACKEND_OPENVINO,
    BACKEND_TRANSFORMERS,
    DEVICE_AUTO,
    DEVICE_CPU,
    DEVICE_CUDA,
    ERR_TRANSFORMERS_NOT_INSTALLED,
    OptimumPipelineManager,
    check_label_count,
)
from pelk_privacy.pii_detector.utils._fork_locks import (
    MODEL_LOAD_RANK,
    PIPELINE_RANK,
    TOKENIZER_RANK,
    keyed_lock,
    new_lock,
)
from pelk_privacy.pii_detector.utils._pytorch_builds import check_weights_in_place
from pelk_privacy.pii_detector.utils.text_chunker import TokenAwareTextChunker
from pelk_privacy.pii_detector.utils.word_edges import is_word_edge, next_word_start, tokenizer_interiors, word_end_from

manager = LoggerManager()
logger = manager.get_logger(__name__)

PUNCTUATION_CHARS = ".,;:!?"

try:
    from transformers import AutoTokenizer, TokenClassificationPipeline

    TRANSFORMERS_AVAILABLE = True
except ImportError:
    logger.error(ERR_TRANSFORMERS_NOT_INSTALLED)
    TRANSFORMERS_AVAILABLE = False
    AutoTokenizer = None
    TokenClassificationPipeline = None

# Back-end settings handed to the pipeline manager, with the value used when
# neither the caller nor the default configuration holds the key.
_BACKEND_SETTINGS: tuple[tuple[str, Any], ...] = (
    ("OPTIMUM_BACKEND", "auto"),
    ("OPTIMUM_DEVICE", "auto"),
    ("ONNX_INTRA_OP_THREADS", 0),
    ("ONNX_INTER_OP_THREADS", 0),
    ("OPENVINO_PERFORMANCE_HINT", "THROUGHPUT"),
    ("OPENVINO_NUM_STREAMS", "AUTO"),
    ("OPENVINO_INFERENCE_NUM_THREADS", 0),
)

# Tokenizer methods that touch the shared Rust tokenizer; fast tokenizers fail
# with "Already borrowed" when two threads use one instance at once.
_LOCKED_TOKENIZER_METHODS: tuple[str, ...] = (
    "_call_one",
    "_encode_plus",
    "_batch_encode_plus",
    "encode",
    "encode_plus",
    "batch_encode_plus",
    "tokenize",
    "decode",
    "decode_batch",
    "convert_ids_to_tokens",
    "convert_tokens_to_string",
)

# Model families whose position ids start after the padding index, so that
# max_position_embeddings holds padding_idx + 1 positions no input can use.
_PADDING_OFFSET_MODEL_TYPES = frozenset(
    {
        "roberta",
        "roberta-prelayernorm",
        "xlm-roberta",
        "xlm-roberta-xl",
        "camembert",
        "longformer",
        "data2vec-text",
        "ibert",
        "mpnet",
        "luke",
        "markuplm",
        "layoutlmv3",
        "xmod",
    }
)


# Aggregation strategies of the token-classification pipeline that give word
# spans ("entity_group"); "none" gives one prediction per token.
_AGGREGATION_STRATEGIES = ("simple", "first", "average", "max")


def _new_tokenizer_lock() -> threading.RLock:
    # A fork takes it, so that a child never inherits one held by a thread it
    # does not have (its first analysis would wait forever).
    return new_lock(TOKENIZER_RANK)


# One lock per cache key, held from the cache lookup to the store, so that the
# first load of a pipeline runs once (a second caller waits and takes its
# components from the cache), a failed load leaves the key to the next
# caller, and loads of other keys go on meanwhile, but for the steps that
# build a PyTorch model, which run one at a time. A fork takes them too: a
# child would wait for ever for a load that a thread it does not have was
# running.
_FIRST_LOAD_LOCKS: dict[tuple[Any, ...], threading.RLock] = {}

# (back end, device) of the pipelines that a forked child may share with the
# process that loaded them: an ONNX Runtime session and a PyTorch model on the
# CPU are memory that the child copies. (Once PyTorch has run in a process, a
# PyTorch model hangs in its forked children, but so does one that a child
# builds itself.) A compiled OpenVINO model keeps worker threads and a GPU
# runtime a device context, which a child does not have: it loads its own.
_SHARED_WITH_FORKED_CHILDREN = frozenset({(BACKEND_ONNX, DEVICE_CPU), (BACKEND_TRANSFORMERS, DEVICE_CPU)})


def _serves_this_process(entry: dict[str, Any]) -> bool:
    """Whether a model cache entry's pipeline works in this process.

    Args:
        entry (dict): A cache entry; one without the id of the process that
            loaded it was loaded by this one.

    Returns:
        bool: True when this process loaded it, or when its back end and
        device work in a forked child (``_SHARED_WITH_FORKED_CHILDREN``).
    """
    if entry.get("process", os.getpid()) == os.getpid():
        return True
    manager = entry.get("optimum_manager")
    return manager is not None and tuple(manager.pipeline_settings()[:2]) in _SHARED_WITH_FORKED_CHILDREN


class PredictionEntity(TypedDict):
    """One prediction of the token-classification pipeline."""

    entity_group: str
    word: str
    start: int
    end: int
    score: float


def _model_input_limit(model: Any) -> int | None:
    """The number of tokens, special tokens included, that one model input may hold.

    Args:
        model: A loaded model with a transformers configuration (PyTorch,
            ONNX Runtime or OpenVINO).

    Returns:
        int | None: The limit, or None when the configuration names none.
    """
    config = getattr(model, "config", None)
    positions = getattr(config, "max_position_embeddings", None)
    if not isinstance(positions, int) or isinstance(positions, bool) or positions <= 0:
        return None
    if getattr(config, "model_type", None) in _PADDING_OFFSET_MODEL_TYPES:
        padding_idx = getattr(config, "pad_token_id", None)
        positions -= (padding_idx if isinstance(padding_idx, int) else 1) + 1
    return positions if positions > 0 else None


def _capped_chunk_length(requested: Any, limit: int | None) -> Any:
    """The chunk length to use: the requested one, lowered to ``limit`` when it is larger.

    Args:
        requested: The configured chunk size (any value; only integers are capped).
        limit (int | None): What the pipeline can take, or None when unknown.

    Returns:
        The requested value, or ``limit`` when the requested integer exceeds it.
    """
    if limit is None or not isinstance(requested, int) or isinstance(requested, bool) or requested <= limit:
        return requested
    # Longer chunks would fail in the model's forward pass or be truncated by the
    # tokenizer, losing the entities of their tail.
    logger.warning("CHUNK_SIZE %s exceeds the %s tokens that the loaded pipeline takes; chunks are limited to that", requested, limit)
    return limit


def _check_chunk_room(chunk_length: Any, tokenizer: Any) -> None:
    """Refuse a chunk size that leaves no room for one token beside the tokenizer's special tokens.

    Such chunks hold only the special tokens, so the model would see no text
    and find nothing, without any error.

    Args:
        chunk_length: The "CHUNK_SIZE" setting (None when never set: not checked).
        tokenizer: The model's tokenizer.

    Raises:
        ValueError: The chunk size is not above the number of special tokens.
    """
    if chunk_length is None:
        return
    special_tokens = len(tokenizer.encode("", add_special_tokens=True))
    if chunk_length <= special_tokens:
        raise ValueError(
            f"CHUNK_SIZE {chunk_length} leaves no room for a token beside the tokenizer's {special_tokens} "
            f"special tokens; it must be at least {special_tokens + 1}"
        )


def _positive_integer_setting(key: str, value: Any) -> int:
    """A chunk setting checked when the model is loaded rather than at the first analysis.

    Args:
        key (str): The setting's name, for the error.
        value: The configured value.

    Returns:
        int: The value as an integer.

    Raises:
        ValueError: The value is not an integer (a bool, float or string is
            not), or is 0 or less.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{key} must be an integer greater than 0, got {value!r}")
    if value <= 0:
        raise ValueError(f"{key} must be greater than 0")
    return int(value)


def _aggregation_setting(value: Any) -> Any:
    """The sub-word aggregation setting, checked when the model is loaded rather than at the first analysis.

    Args:
        value: The configured value.

    Returns:
        The value unchanged.

    Raises:
        ValueError: The value is not one of the strategies that give word spans.
    """
    if isinstance(value, str) and value.lower() in _AGGREGATION_STRATEGIES:
        return value
    accepted = ", ".join(repr(name) for name in _AGGREGATION_STRATEGIES)
    raise ValueError(f"SUB_WORD_AGGREGATION must be one of {accepted} (the recognizer needs word spans), got {value!r}")


class TransformersRecognizer(EntityRecognizer):
    """Named-entity recognizer backed by a local transformers token-classification model.

    Safe to share across threads once loaded. Loading (``load_transformer``)
    is not meant to run concurrently with analyses on the same instance.
    """

    # Keyed by ``_pipeline_cache_key``: one entry per model folder and pipeline settings.
    _MODEL_CACHE: dict[tuple[Any, ...], dict[str, Any]] = {}

    def __init__(
        self,
        model_path: str | None = None,
        pipeline: TokenClassificationPipeline | None = None,
        supported_entities: list[str] | None = None,
        supported_language: str = "id",
    ) -> None:
        """Build an unloaded recognizer; nothing is loaded until ``load_transformer``.

        Args:
            model_path (str | None): Model-hub id or local folder of the model.
                Defaults to None (the configuration's default model at loading).
            pipeline (TokenClassificationPipeline | None): Only prevents the
                fall-back to the default model path; loading replaces it.
                Defaults to None.
            supported_entities (list[str] | None): Entity types; None or empty
                means the default configuration's list. Defaults to None.
            supported_language (str): Language code. Defaults to "id".
        """
        if not supported_entities:
            supported_entities = MIRAL_BERT_CONFIGURATION["PRESIDIO_SUPPORTED_ENTITIES"]
        super().__init__(
            supported_entities=supported_entities,
            supported_language=supported_language,
            name="Transformers model " + str(model_path),
        )
        self.model_path = model_path
        self.pipeline = pipeline
        self.is_loaded = False
        self.aggregation_mechanism: str | None = None
        self.ignore_labels: list[str] | None = None
        self.model_to_presidio_mapping: dict[str, str] | None = None
        self.entity_mapping: dict[str, str] | None = None
        self.default_explanation: str | None = None
        self.chunk_length: int | None = None
        self.enable_chunk_batching = True
        self.chunk_batch_size = 8
        self.id_entity_name: str | None = None
        self.id_score_reduction: float | None = None
        self.model: Any = None
        self.tokenizer: Any = None
        self.text_chunker: TokenAwareTextChunker | None = None
        self.optimum_manager: OptimumPipelineManager | None = None
        self._tokenizer_lock: threading.RLock = _new_tokenizer_lock()
        self._pipeline_lock: threading.RLock | None = None

    # --- locks -----------------------------------------------------------------

    @staticmethod
    def _wrap_method_with_lock(obj: object, method_name: str, lock: threading.RLock) -> None:
        """Replace one method of ``obj`` by a wrapper that holds ``lock`` during the call.

        Missing, non-callable and already wrapped methods are left as they are.

        Args:
            obj (object): The object whose method is wrapped (a tokenizer).
            method_name (str): Name of the method.
            lock (threading.RLock): The lock held during each call.
        """
        method = getattr(obj, method_name, None)
        if method is None or not callable(method):
            return
        if getattr(method, "_pelk_privacy_locked", False):
            return

        def locked(*args, **kwargs):
            with lock:
                return method(*args, **kwargs)

        locked._pelk_privacy_locked = True
        setattr(obj, method_name, locked)

    def _ensure_tokenizer_thread_safe(self) -> None:
        """Wrap the tokenizer's encoding and decoding methods with the tokenizer lock."""
        if not self.tokenizer:
            return
        if not self._tokenizer_lock:
            self._tokenizer_lock = _new_tokenizer_lock()
        for method_name in _LOCKED_TOKENIZER_METHODS:
            self._wrap_method_with_lock(self.tokenizer, method_name, self._tokenizer_lock)

    def _is_openvino_backend(self) -> bool:
        """Whether the pipeline runs on the OpenVINO back end.

        Returns:
            bool: True when the manager's back end is OpenVINO.
        """
        if self.optimum_manager is None:
            return False
        return self.optimum_manager.backend == BACKEND_OPENVINO

    @contextlib.contextmanager
    def _analysis_section(self):
        """Hold the model's locks for one analysis, but for the model's own passes.

        One section per analysis instead of one per tokenizer call: the
        pipeline's post-processing alone calls the tokenizer once per token,
        and threads that hand the lock to each other that often run several
        times slower than one thread. The model's passes, which let other
        threads run, take place outside it (``_run_model_outside_analysis_lock``).
        On OpenVINO the pipeline lock is taken first, in the order of every
        pipeline call.
        """
        pipeline_lock = self._pipeline_lock if self._is_openvino_backend() else None
        with pipeline_lock or contextlib.nullcontext(), self._tokenizer_lock:
            yield

    def _run_model_outside_analysis_lock(self) -> None:
        """Let go of the tokenizer lock that an analysis holds while the pipeline runs the model.

        Wraps the pipeline's ``forward`` once; the pipeline is shared through
        the model cache, so every recognizer of the model gets the wrapper.
        """
        forward = getattr(self.pipeline, "forward", None)
        if forward is None or not callable(forward) or getattr(forward, "_pelk_privacy_unlocked", False):
            return
        lock = self._tokenizer_lock

        def unlocked(*args, **kwargs):
            if not lock._is_owned():
                return forward(*args, **kwargs)
            lock.release()
            try:
                return forward(*args, **kwargs)
            finally:
                lock.acquire()

        unlocked._pelk_privacy_unlocked = True
        self.pipeline.forward = unlocked

    def _call_pipeline(self, text: str | list[str], batch_size: int | None = None) -> list:
        """Call the pipeline, under the pipeline lock on OpenVINO only.

        Args:
            text (str | list[str]): One text, or a list of texts.
            batch_size (int | None): Passed to the pipeline for a list of texts
                only. Defaults to None.

        Returns:
            list: The pipeline's result, unchanged.
        """

        # The pipeline may have been built by another recognizer of the same
        # model path with another ignore list: this recognizer's own list goes
        # with every call, so labels it wants are never dropped for it.
        ignore_labels = self.ignore_labels if self.ignore_labels else ["O"]

        def _invoke_pipeline():
            if isinstance(text, list) and batch_size is not None:
                return self.pipeline(text, batch_size=batch_size, ignore_labels=ignore_labels)
            return self.pipeline(text, ignore_labels=ignore_labels)

        if self._is_openvino_backend() and self._pipeline_lock is not None:
            with self._pipeline_lock:
                return _invoke_pipeline()
        return _invoke_pipeline()

    # --- loading -----------------------------------------------------------------

    def load(self) -> None:
        """Do nothing: the model is loaded by ``load_transformer``."""
        return None

    def load_transformer(self, **kwargs: Any) -> None:
        """Read the model settings, build the back-end manager and load the components.

        A loaded recognizer whose reload is refused or fails keeps the
        settings and the pipeline it had.

        Args:
            **kwargs: The model configuration, normally ``MIRAL_BERT_CONFIGURATION``
                unpacked: "MODEL_TO_PRESIDIO_MAPPING", "LABELS_TO_IGNORE",
                "SUB_WORD_AGGREGATION", "DEFAULT_EXPLANATION", "CHUNK_SIZE",
                "ENABLE_CHUNK_BATCHING", "CHUNK_BATCH_SIZE", "ID_ENTITY_NAME",
                "ID_SCORE_REDUCTION", "DATASET_TO_PRESIDIO_MAPPING" and the seven
                back-end settings. Other keys are ignored.

        Raises:
            ValueError: "CHUNK_SIZE" or "CHUNK_BATCH_SIZE" is not an integer
                greater than 0, "CHUNK_SIZE" leaves no room for a token beside
                the tokenizer's special tokens, or no model path is set.
            OSError: A local model path ("~" is the home folder) is not a
                folder, lacks the model's or the tokenizer's files, holds a
                damaged weights or tokenizer file, or holds only an OpenVINO
                export and the back end is not OpenVINO; or the model's
                config.json does not fit its weights (another number of labels
                than the model scores, labels not numbered 0 to one less than
                their count, or numbered with anything but integers; on
                PyTorch another model type or size).
            ImportError: The transformers library is not installed.
            RuntimeError: The PyTorch model was built without its weights
                (see ``check_weights_in_place``).
        """
        # Checked before anything is set: a refused reload leaves a loaded recognizer as it was.
        chunk_length = _positive_integer_setting("CHUNK_SIZE", kwargs.get("CHUNK_SIZE", MIRAL_BERT_CONFIGURATION["CHUNK_SIZE"]))
        chunk_batch_size = _positive_integer_setting(
            "CHUNK_BATCH_SIZE", kwargs.get("CHUNK_BATCH_SIZE", MIRAL_BERT_CONFIGURATION["CHUNK_BATCH_SIZE"])
        )
        aggregation_mechanism = _aggregation_setting(kwargs.get("SUB_WORD_AGGREGATION", "simple"))
        cached_tokenizer = self._cached_tokenizer()
        if cached_tokenizer is not None:
            _check_chunk_room(chunk_length, cached_tokenizer)
        # Settings that do not match a loaded pipeline make a load of their own, which may fail.
        loaded_state = dict(vars(self)) if self.is_loaded else None
        self.entity_mapping = kwargs.get("DATASET_TO_PRESIDIO_MAPPING", {})
        self.model_to_presidio_mapping = kwargs.get("MODEL_TO_PRESIDIO_MAPPING", {})
        self.ignore_labels = kwargs.get("LABELS_TO_IGNORE", ["O"])
        self.aggregation_mechanism = aggregation_mechanism
        self.default_explanation = kwargs.get("DEFAULT_EXPLANATION", None)
        self.chunk_length = chunk_length
        self.enable_chunk_batching = kwargs.get("ENABLE_CHUNK_BATCHING", MIRAL_BERT_CONFIGURATION["ENABLE_CHUNK_BATCHING"])
        self.chunk_batch_size = chunk_batch_size
        self.id_entity_name = kwargs.get("ID_ENTITY_NAME", "ID")
        self.id_score_reduction = kwargs.get("ID_SCORE_REDUCTION", 0.5)

        optimum_config = {
            key: kwargs.get(key, MIRAL_BERT_CONFIGURATION.get(key, fallback)) for key, fallback in _BACKEND_SETTINGS
        }
        if not self.pipeline and not self.model_path:
            self.model_path = MIRAL_BERT_CONFIGURATION["DEFAULT_MODEL_PATH"]
            logger.warning(
                "Both 'model' and 'model_path' arguments are None. Using default model_path=" + str(self.model_path)
            )
        try:
            self.optimum_manager = OptimumPipelineManager(optimum_config)
            logger.info("Initialized pipeline manager with backend: %s", self.optimum_manager.backend)
            self._load_pipeline()
        except BaseException:
            if loaded_state is not None:
                # A failed reload, like a refused one, leaves the recognizer on the pipeline it was loaded with.
                vars(self).clear()
                vars(self).update(loaded_state)
            raise

    def _load_pipeline(self) -> None:
        """Load tokenizer, model, pipeline, chunker and locks, or take them from the cache.

        Raises:
            ImportError: The transformers library is not installed (first load only).
            ValueError: No model path is set (first load only).
            OSError: A local model path is not a folder or lacks the model's
                or the tokenizer's files (first load only).
        """
        logging.getLogger().debug("Initializing NER pipeline using " + str(self.model_path) + " path")
        if not self.optimum_manager:
            self.optimum_manager = OptimumPipelineManager({})
        cache_key = self._pipeline_cache_key()
        with keyed_lock(_FIRST_LOAD_LOCKS, cache_key, MODEL_LOAD_RANK):
            self._load_components(cache_key)

    def _load_components(self, cache_key: tuple[Any, ...]) -> None:
        """The steps of ``_load_pipeline``, run under the cache key's first-load lock.

        Args:
            cache_key (tuple): The key of the model path and pipeline settings.
        """
        cached_data = self._MODEL_CACHE.get(cache_key)
        if cached_data is not None and _serves_this_process(cached_data):
            device_config = self.optimum_manager.config.get("OPTIMUM_DEVICE", DEVICE_AUTO)
            self._take_cached_components(cached_data)
            # A load that builds is warned by the manager; one that shares is warned here, for its own setting.
            if self.optimum_manager is not None:
                self.optimum_manager.warn_about_an_unused_device_setting(device_config)
            return

        if not TRANSFORMERS_AVAILABLE or AutoTokenizer is None:
            raise ImportError(ERR_TRANSFORMERS_NOT_INSTALLED)
        if not self.model_path:
            raise ValueError("model_path must be set before loading the pipeline")
        model_path = home_expanded(self.model_path)
        check_local_model_folder(model_path)
        requested_backend = self.optimum_manager.config.get("OPTIMUM_BACKEND")
        if self.optimum_manager.backend != BACKEND_OPENVINO and holds_only_openvino_weights(model_path):
            raise openvino_only_error(model_path, requested_backend)
        logger.info("Loading model components for the first time: " + str(self.model_path))

        tokenizer = load_fast_tokenizer(model_path)
        _check_chunk_room(self.chunk_length, tokenizer)
        self.tokenizer = tokenizer
        self.tokenizer.model_max_length = self.chunk_length
        self.tokenizer.truncation_side = "right"
        self._tokenizer_lock = _new_tokenizer_lock()
        self._ensure_tokenizer_thread_safe()

        asked_backend = self.optimum_manager.backend
        try:
            with naming_damaged_files(model_path, "weights", damaged_weights):
                self.optimum_manager.create_pipeline(
                    model_path=model_path,
                    tokenizer=self.tokenizer,
                    aggregation_strategy=self.aggregation_mechanism,
                    ignore_labels=self.ignore_labels,
                )
        except Exception as error:
            # OpenVINO could not serve, and the back ends it fell back to cannot read the folder.
            if holds_only_openvino_weights(model_path):
                raise openvino_only_error(model_path, requested_backend) from error
            raise
        self.pipeline = self.optimum_manager.get_pipeline()
        self._run_model_outside_analysis_lock()
        self.model = getattr(self.optimum_manager, "model", None)
        if self.model is None:
            self.model = getattr(self.pipeline, "model", None)
        check_weights_in_place(self.model, model_path)
        check_label_count(self.model, model_path)

        input_limit = _model_input_limit(self.model)
        chunk_limit = _capped_chunk_length(self.chunk_length, input_limit)
        # The shared tokenizer truncates the pipeline's inputs for every
        # recognizer of this model: at what the model takes, not at this
        # recognizer's own chunk size, which would cap the later ones.
        self.tokenizer.model_max_length = input_limit if input_limit is not None else chunk_limit

        backend_info = self.optimum_manager.get_backend_info()
        logger.info("Pipeline created with backend: %s", backend_info["backend"])
        logger.info("Device: %s", backend_info["device"])
        logger.info("Optimizations: %s", backend_info["optimizations"])

        self.text_chunker = TokenAwareTextChunker(self.tokenizer, max_tokens=chunk_limit)
        if self._is_openvino_backend():
            # A fork takes it: a child must not inherit it held by a thread it does not have.
            self._pipeline_lock = new_lock(PIPELINE_RANK)
            logger.info("OpenVINO backend detected, pipeline lock enabled for thread-safe inference")

        built = {
            "tokenizer": self.tokenizer,
            "model": self.model,
            "pipeline": self.pipeline,
            "optimum_manager": self.optimum_manager,
            "tokenizer_lock": self._tokenizer_lock,
            "pipeline_lock": self._pipeline_lock,
            "process": os.getpid(),
        }
        if self.optimum_manager.backend != asked_backend:
            # A fall-back is cached under the back end that runs it, not under
            # the settings that asked for another: their next load tries that
            # one again, so that a passing failure is not their answer for good.
            cache_key = self._pipeline_cache_key()
        cached_data = self._MODEL_CACHE.setdefault(cache_key, built)
        if cached_data is not built and not _serves_this_process(cached_data):
            # The entry of the process this one was forked from.
            self._MODEL_CACHE[cache_key] = cached_data = built
        if cached_data is not built:
            # A load of those settings stored its pipeline meanwhile: share it
            # rather than keep a second copy of the model.
            self._take_cached_components(cached_data)
            return
        logger.info("Cached model components for " + str(self.model_path))
        self.is_loaded = True

    def _take_cached_components(self, cached_data: dict[str, Any]) -> None:
        """Load from a cache entry: its tokenizer, model, pipeline, manager and locks, and a chunker of this recognizer's own.

        Args:
            cached_data (dict): The entry of this recognizer's pipeline settings.

        Raises:
            ValueError: "CHUNK_SIZE" leaves no room for a token beside the
                tokenizer's special tokens.
        """
        _check_chunk_room(self.chunk_length, cached_data["tokenizer"])
        logger.info("Loading cached model components for " + str(self.model_path))
        self.tokenizer = cached_data["tokenizer"]
        self.model = cached_data.get("model")
        self.pipeline = cached_data["pipeline"]
        self.optimum_manager = cached_data.get("optimum_manager")
        self._tokenizer_lock = cached_data.setdefault("tokenizer_lock", _new_tokenizer_lock())
        self._pipeline_lock = cached_data.get("pipeline_lock")
        self._ensure_tokenizer_thread_safe()
        self._run_model_outside_analysis_lock()
        # The shared tokenizer truncates the pipeline's inputs at what the
        # model takes; a larger chunk would lose its tail.
        shared_limit = getattr(self.tokenizer, "model_max_length", None)
        chunk_limit = _capped_chunk_length(self.chunk_length, shared_limit if isinstance(shared_limit, int) else None)
        self.text_chunker = TokenAwareTextChunker(self.tokenizer, max_tokens=chunk_limit)
        self.is_loaded = True
        logger.info("Successfully loaded cached model components for " + str(self.model_path))

    def _pipeline_cache_key(self) -> tuple[Any, ...]:
        """The cache key of the pipeline that this recognizer's settings make from its model.

        Recognizers share a loaded model only where their pipelines would run
        alike: same model (``_generate_cache_key``), same sub-word aggregation
        and the same back end, device and runtime settings as the back-end
        manager resolves them (``pipeline_settings``), so that each runs the
        settings it was given.

        Returns:
            tuple: The model path's key, the aggregation, then the manager's settings.
        """
        aggregation = self.aggregation_mechanism
        if isinstance(aggregation, str):
            aggregation = aggregation.lower()  # the pipeline takes it in any case
        return (self._generate_cache_key(self.model_path), aggregation, *self.optimum_manager.pipeline_settings())

    def _cached_tokenizer(self) -> Any:
        """A tokenizer already loaded from this recognizer's model path, with any pipeline settings, or None.

        Every pipeline of one model path has the same tokenizer, so it
        answers for the model before this recognizer's own settings are taken.
        """
        if not self.model_path:
            return None
        model_key = self._generate_cache_key(self.model_path)
        for cache_key, entry in list(self._MODEL_CACHE.items()):
            if cache_key[0] == model_key:
                return entry["tokenizer"]
        return None

    @staticmethod
    def _generate_cache_key(model_path: str | os.PathLike) -> str:
        """The cache key of a model path, the first part of every pipeline's key (``_pipeline_cache_key``).

        A local folder is keyed by its resolved path, so that its spellings
        ("models/x", "models/x/", "./models/x", an absolute path, a link, a
        path object) share one model in memory; any other path, such as a
        model-hub id, as given.

        Args:
            model_path (str | os.PathLike): The model path.

        Returns:
            str: "transformers_" followed by the path.
        """
        model_path = home_expanded(model_path)
        if isinstance(model_path, os.PathLike):
            model_path = os.fsdecode(model_path)
        if isinstance(model_path, str) and model_path and os.path.isdir(model_path):
            return "transformers_" + os.path.realpath(model_path)
        return "transformers_" + str(model_path)

    def get_supported_entities(self) -> list[str]:
        """The supported entity types.

        Returns:
            list[str]: The recognizer's list itself, not a copy.
        """
        return self.supported_entities

    def get_pipeline_info(self) -> dict[str, Any]:
        """Back end, device and optimizations in use.

        Returns:
            dict[str, Any]: "backend", "device", "optimizations" and "precision"
            (the type the model computes in, None before loading).
        """
        if self.optimum_manager:
            return self.optimum_manager.get_backend_info()
        return {
            "backend": BACKEND_TRANSFORMERS,
            "device": DEVICE_CUDA if torch.cuda.is_available() else DEVICE_CPU,
            "optimizations": {"fp16": False, "quantization": False, "onnx_optimization": False, "mps_acceleration": False},
            "precision": None,
        }

    # --- analysis ------------------------------------------------------------------

    def analyze(
        self, text: str, entities: list[str] | None, nlp_artifacts: NlpArtifacts | None = None
    ) -> list[RecognizerResult]:
        """Find the named entities of ``text``.

        Args:
            text (str): The text to analyse.
            entities (list[str] | None): Entity types to report; None means
                the supported entities.
            nlp_artifacts (NlpArtifacts | None): Not used. Defaults to None.

        Returns:
            list[RecognizerResult]: One result per kept prediction.

        Raises:
            RuntimeError: The recognizer was not loaded with ``load_transformer``.
        """
        if entities is None:
            entities = self.supported_entities
        results: list[RecognizerResult] = []
        with self._analysis_section():
            ner_results = self._get_ner_results_for_text(text)
        for res in ner_results:
            res["entity_group"] = self.__check_label_transformer(res["entity_group"], res["word"])
            if not res["entity_group"] or res["entity_group"] not in entities:
                continue
            if res["entity_group"] == self.id_entity_name:
                logger.debug("ID entity found, multiplying score by %s", self.id_score_reduction)
                res["score"] = float(res["score"]) * self.id_score_reduction
            if self.default_explanation is None:
                textual_explanation = f"Identified as {res['entity_group']} by the {self.model_path} NER model"
            else:
                textual_explanation = self.default_explanation.format(res["entity_group"])
            explanation = self.build_transformers_explanation(
                original_score=round(float(res["score"]), 2),
                explanation=textual_explanation,
                pattern=res["word"],
            )
            results.append(TransformersRecognizer._convert_to_recognizer_result(res, explanation))
        return results

    def _get_ner_results_for_text(self, text: str) -> list[PredictionEntity]:
        """Predictions for a whole text, chunked when it exceeds the token limit.

        Args:
            text (str): The text.

        Returns:
            list[PredictionEntity]: Cleaned predictions with offsets into ``text``.

        Raises:
            RuntimeError: The recognizer was not loaded with ``load_transformer``.
        """
        if self.text_chunker is None or self.pipeline is None:
            raise RuntimeError("TransformersRecognizer is not loaded: call load_transformer before analyze")
        if not self.text_chunker.should_chunk(text):
            return self._predicts_with_pipeline(text)

        chunk_indexes = self.text_chunker.split_text(text)
        logger.debug("Text requires chunking based on token count")
        predictions: list[PredictionEntity] = []
        if self.enable_chunk_batching:
            step = self.chunk_batch_size
            for group_start in range(0, len(chunk_indexes), step):
                group = chunk_indexes[group_start : group_start + step]
                batch_predictions = self._predicts_with_pipeline_batch(
                    [text[start:end] for start, end in group], batch_size=self.chunk_batch_size
                )
                for (start, _end), chunk_predictions in zip(group, batch_predictions, strict=True):
                    predictions.extend(self._align_chunk_predictions(chunk_predictions, start))
        else:
            for start, end in chunk_indexes:
                chunk_predictions = self._predicts_with_pipeline(text[start:end])
                predictions.extend(self._align_chunk_predictions(chunk_predictions, start))

        unique: dict[tuple, PredictionEntity] = {}
        for prediction in predictions:
            key = (prediction["entity_group"], prediction["word"], prediction["start"], prediction["end"], prediction["score"])
            unique.setdefault(key, prediction)
        # The aligned records are already this call's own copies.
        return list(unique.values())

    @staticmethod
    def _align_chunk_predictions(chunk_predictions: list[PredictionEntity], chunk_start: int) -> list[PredictionEntity]:
        """Shift chunk offsets to whole-text offsets, on copies.

        Args:
            chunk_predictions (list[PredictionEntity]): Predictions of one chunk.
            chunk_start (int): Offset of the chunk in the whole text.

        Returns:
            list[PredictionEntity]: New records; the input is left untouched.
        """
        aligned_chunk_preds: list[PredictionEntity] = []
        for prediction in chunk_predictions:
            aligned = dict(prediction)
            aligned["start"] += chunk_start
            aligned["end"] += chunk_start
            aligned_chunk_preds.append(aligned)
        return aligned_chunk_preds

    def _predicts_with_pipeline(self, text: str) -> list[PredictionEntity]:
        """One pipeline call for one text, then clean-up.

        Args:
            text (str): The text given to the pipeline.

        Returns:
            list[PredictionEntity]: Cleaned predictions with offsets into ``text``.
        """
        predictions = self._call_pipeline(text)
        return self._post_process_pipeline_predictions(text, predictions)

    def _predicts_with_pipeline_batch(
        self, texts: list[str], batch_size: int | None = None
    ) -> list[list[PredictionEntity]]:
        """One pipeline call for several texts, then clean-up per text.

        Args:
            texts (list[str]): The texts.
            batch_size (int | None): The pipeline's batch size. Defaults to None.

        Returns:
            list[list[PredictionEntity]]: One cleaned list per text, in order.

        Raises:
            ValueError: The pipeline answered with another number of lists than texts.
        """
        if not texts:
            return []
        predictions = self._call_pipeline(texts, batch_size=batch_size)
        if not predictions:
            return [[] for _ in texts]
        if isinstance(predictions[0], dict):
            predictions = [predictions]
        if len(predictions) != len(texts):
            raise ValueError(f"Pipeline returned {len(predictions)} prediction batches for {len(texts)} input texts")
        return [
            self._post_process_pipeline_predictions(chunk_text, chunk_predictions)
            for chunk_text, chunk_predictions in zip(texts, predictions, strict=True)
        ]

    # --- clean-up ------------------------------------------------------------------

    def _post_process_pipeline_predictions(
        self, text: str, predictions: list[PredictionEntity]
    ) -> list[PredictionEntity]:
        """Merge touching spans, trim whitespace, and keep spans from a word's start, each reaching to its word's end.

        A span that starts inside a word loses its part inside that word and
        keeps its later words, if any. One that starts a word
        and ends inside it (a tagged first piece before untagged ones, such as
        a name with the clitic of "Budilah" or "Budinya") is widened to the
        end of that word's run of letters and digits, so the whole word is
        found and punctuation after it stays outside.

        Args:
            text (str): Exactly the text given to the pipeline.
            predictions (list[PredictionEntity]): The pipeline's predictions for it.

        Returns:
            list[PredictionEntity]: New records in the pipeline's order.
        """
        complete_predictions: list[PredictionEntity] = []
        merged = self._merge_adjacent_entities(predictions)
        interiors = tokenizer_interiors(self.tokenizer, text) if merged else None
        for d in merged:
            actual_start, actual_end = self._get_actual_boundaries_without_spaces(text, d["start"], d["end"])
            if actual_start is None or actual_end is None:
                continue
            if not is_word_edge(text, actual_start, interiors):
                # Only the part inside the word glued on its left is dropped;
                # the finding's later words ("diBudi Santoso") stand on their own.
                actual_start = next_word_start(text, actual_start, actual_end, interiors)
                if actual_start is None:
                    continue
            d["start"] = actual_start
            d["end"] = word_end_from(text, actual_end, interiors)
            complete_predictions.append(d)
        return complete_predictions

    def _merge_adjacent_entities(self, predictions: list[PredictionEntity]) -> list[PredictionEntity]:
        """Merge touching neighbours of the same entity group.

        Args:
            predictions (list[PredictionEntity]): Predictions in the pipeline's order.

        Returns:
            list[PredictionEntity]: New records; the input is left untouched.
        """
        if not predictions:
            return []
        merged: list[PredictionEntity] = []
        current = dict(predictions[0])
        for next_pred in predictions[1:]:
            if current["end"] == next_pred["start"] and current["entity_group"] == next_pred["entity_group"]:
                current = {
                    "entity_group": current["entity_group"],
                    "score": max(current["score"], next_pred["score"]),
                    "word": current["word"] + next_pred["word"],
                    "start": current["start"],
                    "end": next_pred["end"],
                }
            else:
                merged.append(current)
                current = dict(next_pred)
        merged.append(current)
        return merged

    @staticmethod
    def _get_actual_boundaries_without_spaces(
        text: str, raw_start: int, raw_end: int
    ) -> tuple[int, int] | tuple[None, None]:
        """The span without its surrounding whitespace.

        Args:
            text (str): The text.
            raw_start (int): Start of the raw span.
            raw_end (int): End of the raw span (exclusive).

        Returns:
            tuple: (start, end) of the trimmed span, or (None, None) when the raw
            span is invalid or only whitespace.
        """
        if raw_start < 0 or raw_end > len(text) or raw_start >= raw_end:
            return None, None
        detected_text = text[raw_start:raw_end]
        stripped_text = detected_text.strip()
        if not stripped_text:
            return None, None
        left_spaces = len(detected_text) - len(detected_text.lstrip())
        actual_start = raw_start + left_spaces
        return actual_start, actual_start + len(stripped_text)

    @staticmethod
    def _is_a_complete_word(text: str, start: int, end: int, word_interiors: bytearray | None = None) -> bool:
        """Whether a span stands as a whole word: both its ends are word edges.

        Args:
            text (str): The text.
            start (int): Start of the span.
            end (int): End of the span (exclusive).
            word_interiors (bytearray | None): The tokenizer's words
                (``tokenizer_interiors``); None lets the characters alone
                decide. Defaults to None.

        Returns:
            bool: True when neither end lies inside a word (``is_word_edge``).

        Raises:
            ValueError: "Invalid start or end indices".
        """
        if start < 0 or end > len(text) or start >= end:
            raise ValueError("Invalid start or end indices")
        return is_word_edge(text, start, word_interiors) and is_word_edge(text, end, word_interiors)

    # --- results --------------------------------------------------------------------

    def build_transformers_explanation(self, original_score: float, explanation: str, pattern: str) -> AnalysisExplanation:
        """The explanation record of one result.

        Args:
            original_score (float): The score.
            explanation (str): The textual explanation.
            pattern (str): The predicted word.

        Returns:
            AnalysisExplanation: The record, named after the recognizer's class.
        """
        return AnalysisExplanation(
            recognizer=self.__class__.__name__,
            original_score=float(original_score),
            textual_explanation=explanation,
            pattern=pattern,
        )

    def __check_label_transformer(self, label: str, word: str) -> str | None:
        """Map a model label to an entity type, or None to drop the prediction.

        Args:
            label (str): The model's label.
            word (str): The predicted word; never logged, it is the personal data.

        Returns:
            str | None: The entity type, or None for an ignored label.
        """
        entity = self.model_to_presidio_mapping.get(label, None)
        # The raw label counts too, so an ignored label stays out whatever produced
        # the prediction; the pipeline's own calls already drop it (_call_pipeline).
        if entity in self.ignore_labels or label in self.ignore_labels:
            return None
        if entity is None:
            logger.info("Found unrecognized label " + str(label) + ", returning entity as is")
            return label
        if entity in self.supported_entities:
            return entity
        logger.info("Found entity " + str(entity) + " which is not supported by Presidio")
        return entity

    @staticmethod
    def split_long_text(text: str, start_pos: int, max_length: int) -> list[tuple[int, int]]:
        """Cut a text into spans of fewer than ``max_length`` characters at spaces.

        Args:
            text (str): The text.
            start_pos (int): Offset added to every span.
            max_length (int): Window length in characters (positive).

        Returns:
            list[tuple[int, int]]: Spans in text order, shifted by ``start_pos``.
        """
        if not text:
            return []
        result: list[tuple[int, int]] = []
        current_pos = 0
        length = len(text)
        while current_pos < length:
            if length - current_pos <= max_length:
                result.append((start_pos + current_pos, start_pos + length))
                break
            space_pos = text.rfind(" ", current_pos, current_pos + max_length)
            if space_pos == -1:
                space_pos = text.find(" ", current_pos + max_length)
                if space_pos == -1:
                    space_pos = length
            result.append((start_pos + current_pos, start_pos + space_pos))
            current_pos = space_pos + 1
            while current_pos < length and text[current_pos] == " ":
                current_pos += 1
        return result

    @staticmethod
    def _convert_to_recognizer_result(
        prediction_result: PredictionEntity, explanation: AnalysisExplanation
    ) -> RecognizerResult:
        """One result from one prediction.

        Args:
            prediction_result (PredictionEntity): The prediction.
            explanation (AnalysisExplanation): Its explanation.

        Returns:
            RecognizerResult: The result, score rounded to two places.
        """
        return RecognizerResult(
            entity_type=prediction_result["entity_group"],
            start=prediction_result["start"],
            end=prediction_result["end"],
            # float() first: the pipeline's float32 0.45 would round to 0.44999998807907104.
            score=round(float(prediction_result["score"]), 2),
            analysis_explanation=explanation,
        )
