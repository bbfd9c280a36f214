"""What a local model folder holds for the transformers recognizer, and what is wrong with it.

A model path names a local folder or a model-hub id; a local one is checked
before any loader reads it (configuration, weights and a tokenizer
vocabulary present; "~" is the home folder), and a failed load is turned into
an error that names the folder and its damaged weights or tokenizer file, or
says that the folder holds only an OpenVINO export.
"""

from __future__ import annotations

import contextlib
import fnmatch
import json
import mmap
import os
import zipfile
from collections.abc import Callable, Iterator
from typing import Any

from pelk_privacy.pii_detector.utils.word_edges import WORDPIECE_SYMBOL_PATTERN

# What a local model folder must hold for any back end to load it: the model's
# configuration, weights of at least one back end, and a vocabulary that a fast
# tokenizer is built from (its own tokenizer.json, or files it converts;
# tokenizer_config.json alone names a tokenizer but holds no vocabulary).
_MODEL_WEIGHT_PATTERNS = ("*.safetensors", "pytorch_model*.bin", "*.onnx", "openvino*.xml")
_VOCABULARY_FILES = frozenset(
    {
        "tokenizer.json",
        "vocab.txt",
        "spiece.model",
        "sentencepiece.bpe.model",
        "sentencepiece.model",
        "tokenizer.model",
        "spm.model",
    }
)
_BPE_VOCABULARY_FILES = frozenset({"vocab.json", "merges.txt"})

# safetensors refuses headers longer than this.
_SAFETENSORS_MAX_HEADER = 100_000_000

# Fields that every ONNX model holds: its graph and the operator sets it uses.
_ONNX_GRAPH_FIELD = 7
_ONNX_OPSET_FIELD = 8


def _looks_local(model_path: str) -> bool:
    """Whether a model path can only name a local folder, not a model-hub id ("owner/name").

    "dir/name" whose "dir" is a folder here is taken as local too: it is
    never sent to the hub, and a missing "name" is reported at once.
    """
    return (
        os.path.isabs(model_path)
        or model_path.startswith((".", "~"))
        or model_path.count("/") > 1
        or os.path.exists(model_path)
        or ("/" in model_path and os.path.isdir(model_path.split("/", 1)[0]))
    )


def _is_local_folder(model_path: Any) -> bool:
    """Whether a model path (a string or a path object) names an existing folder."""
    if isinstance(model_path, os.PathLike):
        model_path = os.fsdecode(model_path)
    return isinstance(model_path, str) and os.path.isdir(model_path)


def _not_found_locally(model_path: Any, error: Exception) -> OSError:
    """The error of a model path that is no local folder and that the model hub could not serve."""
    absolute = isinstance(model_path, str) and os.path.isabs(model_path)
    where = "" if absolute else f" (relative paths start at {os.getcwd()})"
    return OSError(f"No local folder {model_path!r} exists{where}; asked as a model-hub id, the hub answered: {error}")


def _safetensors_damage(path: str) -> str | None:
    """What is wrong with a safetensors file's header or length, or None when they agree."""
    size = os.path.getsize(path)
    with open(path, "rb") as file:
        prefix = file.read(8)
        if len(prefix) < 8:
            return f"{size} bytes, shorter than its header"
        header_length = int.from_bytes(prefix, "little")
        if header_length > min(size - 8, _SAFETENSORS_MAX_HEADER):
            return f"its header claims {header_length} bytes, the file holds {size}"
        try:
            header = json.loads(file.read(header_length))
            ends = [int(entry["data_offsets"][1]) for name, entry in header.items() if name != "__metadata__"]
        except (ValueError, TypeError, KeyError, IndexError, AttributeError):
            return "its header is not valid"
    data_length = size - 8 - header_length
    if max(ends, default=0) != data_length:
        return f"its tensors take {max(ends, default=0)} bytes, the file holds {data_length}"
    return None


def _onnx_damage(path: str) -> str | None:
    """What is wrong with an ONNX file's outer message, or None when it holds a graph and its operator sets whole.

    Only the model's own fields are walked, each skipped by its length, so
    the cost does not grow with the weights.
    """
    # Imported here: the back-end module loads torch and the runtimes' settings.
    from pelk_privacy.pii_detector.recognizer.pipeline_backends import TruncatedProtobuf, _protobuf_fields

    size = os.path.getsize(path)
    if size == 0:
        return "it is empty"
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
        try:
            fields = {number for number, _start, _end in _protobuf_fields(data, 0, size)}
        except (IndexError, TruncatedProtobuf):
            return "it ends inside a field"
        except ValueError:
            return "it is no ONNX model"
    if not {_ONNX_GRAPH_FIELD, _ONNX_OPSET_FIELD} <= fields:
        return "it is no ONNX model, or it ends before its graph or operator sets"
    return None


def damaged_weights(model_path: Any) -> tuple[str, str] | None:
    """The name of the first damaged weights file of a local model folder and what is wrong, or None.

    Checks what can be checked without loading: safetensors headers against
    the file length, PyTorch zip archives for their closing directory, and
    ONNX files for their outer fields.
    """
    if not _is_local_folder(model_path):
        return None
    model_path = os.fsdecode(model_path)
    for name in sorted(os.listdir(model_path)):
        path = os.path.join(model_path, name)
        if fnmatch.fnmatch(name, "*.safetensors"):
            damage = _safetensors_damage(path)
        elif fnmatch.fnmatch(name, "pytorch_model*.bin"):
            with open(path, "rb") as file:
                is_archive = file.read(4) == b"PK\x03\x04"
            damage = "a truncated zip archive" if is_archive and not zipfile.is_zipfile(path) else None
        elif fnmatch.fnmatch(name, "*.onnx"):
            damage = _onnx_damage(path)
        else:
            continue
        if damage is not None:
            return name, damage
    return None


# JSON files that loading the tokenizer reads from a local model folder.
_TOKENIZER_JSON_FILES = ("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json", "added_tokens.json", "config.json")


def _damaged_tokenizer_files(model_path: Any) -> tuple[str, str] | None:
    """The name of the first JSON file of a local model folder that does not parse, and where, or None.

    tokenizer.json must also be a tokenizer: valid JSON such as "{}" fails in
    the tokenizer library with an error that names neither folder nor file.
    The error names only the place, never the file's content.
    """
    if not _is_local_folder(model_path):
        return None
    folder = os.fsdecode(model_path)
    for name in _TOKENIZER_JSON_FILES:
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            continue
        try:
            with open(path, encoding="utf-8") as file:
                json.load(file)
        except json.JSONDecodeError as error:
            return name, f"not valid JSON at line {error.lineno} column {error.colno}"
        except UnicodeDecodeError:
            return name, "not UTF-8 text"
        if name == "tokenizer.json" and not _reads_as_tokenizer(path):
            return name, "valid JSON, but it holds no tokenizer"
    return None


def _reads_as_tokenizer(path: str) -> bool:
    """Whether the tokenizer library builds a tokenizer from a tokenizer.json, as transformers does."""
    from tokenizers import Tokenizer  # a dependency of transformers

    try:
        Tokenizer.from_file(path)
    except Exception:  # the library raises its errors as plain Exception
        return False
    return True


@contextlib.contextmanager
def naming_damaged_files(model_path: Any, kind: str, find_damage: Callable[[Any], tuple[str, str] | None]) -> Iterator[None]:
    """Turn a failed load into an error naming the folder and its damaged file, when one is.

    The loaders' own errors (SafetensorError "invalid header length", the
    tokenizer's "EOF while parsing a value", ...) name neither the folder nor
    the file.

    Args:
        model_path: The model path.
        kind (str): What the file holds, for the message ("weights", "tokenizer").
        find_damage: Gives (file name, what is wrong) or None for the folder.

    Raises:
        OSError: Loading failed and a file of the folder is damaged.
    """
    try:
        yield
    except Exception as error:
        damaged = find_damage(model_path)
        if damaged is None:
            raise
        name, damage = damaged
        raise OSError(
            f"Model folder {os.fsdecode(model_path)!r}: the {kind} file {name} is damaged ({damage});"
            " download or export it again"
        ) from error


def _label_number_fault(model_path: Any) -> str | None:
    """What is wrong with the label numbers (the keys of id2label) of a model's config.json, or None when they are integers.

    Read as the loaders read the file; a configuration that cannot be read
    gives None, and the loaders' own error stands.
    """
    from transformers import PretrainedConfig  # the caller has checked that it is installed

    try:
        config, _ = PretrainedConfig.get_config_dict(model_path)
    except Exception:  # the loaders have already failed on it: their error is the one to raise
        return None
    id2label = config.get("id2label") if isinstance(config, dict) else None
    if id2label is None:
        return None
    if not isinstance(id2label, dict):
        return "holds an id2label that is no mapping of label numbers to labels"
    for key in id2label:
        try:
            int(key)
        except (TypeError, ValueError):
            return f"numbers a label (id2label) with {key!r}, not with an integer"
    return None


@contextlib.contextmanager
def naming_label_numbers_that_are_no_integers(model_path: Any) -> Iterator[None]:
    """Turn a failed configuration load into an error naming config.json when its id2label is not keyed by integers.

    transformers turns every key into an integer as it reads the file, and
    fails with a bare ValueError ("invalid literal for int()") that names
    neither the folder nor the file.

    Raises:
        OSError: The load failed and id2label is no mapping keyed by integers.
    """
    try:
        yield
    except ValueError as error:
        fault = _label_number_fault(model_path)
        if fault is None:
            raise
        path = os.fsdecode(model_path) if isinstance(model_path, os.PathLike) else model_path
        raise OSError(f"Model {path!r}: config.json {fault}; give config.json the labels the model was trained with") from error


def holds_only_openvino_weights(model_path: Any) -> bool:
    """Whether a local model folder's only weights are an OpenVINO export, which no other back end reads."""
    if not _is_local_folder(model_path):
        return False
    names = os.listdir(os.fsdecode(model_path))
    others = [pattern for pattern in _MODEL_WEIGHT_PATTERNS if not pattern.startswith("openvino")]
    return bool(fnmatch.filter(names, "openvino*.xml")) and not any(fnmatch.filter(names, pattern) for pattern in others)


def openvino_only_error(model_path: Any, requested: Any) -> OSError:
    """The error of a folder holding only an OpenVINO export that another back end was to load.

    Without it the loaders ask for a "pytorch_model.bin" the folder never had.
    """
    return OSError(
        f"Model folder {os.fsdecode(model_path)!r} holds only an OpenVINO export (openvino_model.xml), no PyTorch,"
        ' safetensors or ONNX weights: it loads with OPTIMUM_BACKEND="openvino" only, with OpenVINO installed'
        f" (the openvino extra); OPTIMUM_BACKEND is {requested!r}"
    )


def home_expanded(model_path: Any) -> Any:
    """A model path with a leading "~" expanded to the home folder, as a shell would; any other value as given."""
    if isinstance(model_path, (str, os.PathLike)):
        text = os.fsdecode(model_path)
        if text.startswith("~"):
            return os.path.expanduser(text)
    return model_path


def load_fast_tokenizer(model_path: Any) -> Any:
    """The model's tokenizer, refused unless it is a fast one, with symbols split off words on WordPiece.

    Args:
        model_path (str | os.PathLike): A local folder (already checked) or a model-hub id.

    Returns:
        The fast tokenizer.

    Raises:
        OSError: The path is no local folder and the model hub could not
            serve it; the error says both. Or config.json numbers its labels
            (id2label) with something other than integers.
        ValueError: The tokenizer has no fast version.
    """
    from huggingface_hub.errors import HFValidationError  # a dependency of transformers
    from transformers import AutoTokenizer  # the caller has checked that it is installed

    # Imported here: the back-end module loads torch and the runtimes' settings.
    from pelk_privacy.pii_detector.recognizer.pipeline_backends import import_model_classes

    with naming_label_numbers_that_are_no_integers(model_path):
        try:
            with naming_damaged_files(model_path, "tokenizer", _damaged_tokenizer_files):
                import_model_classes(model_path)
                tokenizer = AutoTokenizer.from_pretrained(model_path)
        except (OSError, HFValidationError) as error:
            if _is_local_folder(model_path):
                raise
            raise _not_found_locally(model_path, error) from error
    if not getattr(tokenizer, "is_fast", False):
        # Only a fast tokenizer gives the character offsets of the findings.
        raise ValueError(
            f"The tokenizer of {model_path!r} ({type(tokenizer).__name__}) has no fast version; the recognizer needs"
            " a fast tokenizer: give a model folder with tokenizer.json, or a vocabulary that transformers converts"
            " to one"
        )
    # Texts over the limit are chunked before they reach the model, so the
    # tokenizer's notice that they "will result in indexing errors" is never true here.
    if isinstance(getattr(tokenizer, "deprecation_warnings", None), dict):
        tokenizer.deprecation_warnings["sequence-length-is-longer-than-the-specified-maximum"] = True
    _split_symbols_off_wordpiece_words(tokenizer)
    return tokenizer


def _split_symbols_off_wordpiece_words(tokenizer: Any) -> None:
    """Make every symbol a word of its own on WordPiece: "🙏", "©", "€", "±", a skin tone, a keycap "1️⃣", an unassigned code point.

    BERT's pre-tokenizer splits words at punctuation only, so a symbol glued to
    a name stays in its word, and WordPiece turns a whole word it cannot spell
    from the vocabulary into one unknown token: "Budi🙏" loses the name unless
    the vocabulary holds "##🙏", which many do not. The split runs after the
    tokenizer's own pre-tokenizer and keeps the character offsets; words of
    letters and digits are left as they were. What counts as a symbol is
    ``word_edges.WORDPIECE_SYMBOL_PATTERN``. Other models spell any word
    from bytes or pieces of their own, and are left alone.

    Args:
        tokenizer: A fast tokenizer, changed in place.
    """
    from tokenizers import Regex, models, pre_tokenizers  # a dependency of transformers

    backend = tokenizer.backend_tokenizer
    if not isinstance(backend.model, models.WordPiece):
        return
    split = pre_tokenizers.Split(Regex(WORDPIECE_SYMBOL_PATTERN), behavior="isolated")
    own = backend.pre_tokenizer
    backend.pre_tokenizer = split if own is None else pre_tokenizers.Sequence([own, split])


def check_local_model_folder(model_path: str) -> None:
    """Refuse a local model path that cannot load, naming what is missing.

    Without this check a missing folder reaches the model hub's id validation
    and a folder without tokenizer files fails deep inside transformers.

    Args:
        model_path (str | os.PathLike): The model path; a model-hub id is not checked.

    Raises:
        OSError: The path is not a folder, or the folder lacks the model
            configuration, the weights or a tokenizer vocabulary.
    """
    if isinstance(model_path, os.PathLike):
        model_path = os.fsdecode(model_path)  # a path object names a local folder whatever its spelling
    elif not isinstance(model_path, str) or not _looks_local(model_path):
        return
    if not os.path.isdir(model_path):
        state = "does not exist" if not os.path.exists(model_path) else "is not a folder"
        raise OSError(f"Model path {model_path!r} {state}: give the folder that holds the model and its tokenizer")
    names = set(os.listdir(model_path))
    missing = []
    if "config.json" not in names:
        missing.append("config.json (the model configuration)")
    if not any(fnmatch.filter(names, pattern) for pattern in _MODEL_WEIGHT_PATTERNS):
        missing.append("model weights (model.safetensors, pytorch_model.bin, model.onnx or openvino_model.xml)")
    if not names & _VOCABULARY_FILES and not _BPE_VOCABULARY_FILES <= names:
        missing.append(
            "a tokenizer vocabulary (tokenizer.json, vocab.txt, vocab.json with merges.txt,"
            " or a sentencepiece model such as spiece.model)"
        )
    if missing:
        raise OSError(f"Model folder {model_path!r} lacks " + "; ".join(missing))
