"""A tiny BERT token classifier with hand-set weights, saved with its ONNX and OpenVINO exports.

Every chosen word is one WordPiece token (or two for "surabaya") whose
embedding is the one-hot vector of its label; with all other weights zero the
encoder passes it through and the classifier, a scaled identity, gives that
label. The per-label scale sets the score, so results are deterministic and the
same on every back end.
"""

from __future__ import annotations

import math
import warnings
from pathlib import Path

LABELS = [
    "O",
    "B-PER", "I-PER",
    "B-ORG", "I-ORG",
    "B-GPE", "I-GPE",
    "B-LOC", "I-LOC",
    "B-CRD", "I-CRD",  # ignored by the default configuration
    "B-DAT", "I-DAT",  # outside the default label map
    "B-ID", "I-ID",
]
HIDDEN = 16
POSITIONS = 64

# word piece -> label
TAGGED = {
    "budi": "B-PER",
    "santoso": "I-PER",
    "siti": "B-PER",
    "pertamina": "B-ORG",
    "jakarta": "B-GPE",
    "sura": "B-GPE",
    "##baya": "I-GPE",
    "bromo": "B-LOC",
    "seratus": "B-CRD",
    "senin": "B-DAT",
    "x9k2": "B-ID",
}
FILLER = [
    "saya", "tinggal", "di", "dan", "bekerja", "pada", "bertemu", "hari", "ini", "dengan", "ke", "pergi",
    "gunung", "rumah", "kami", "yang", "itu", "akan", "sudah", "kota",
]
SPECIAL = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
PUNCTUATION = [".", ",", "!", "?"]


def _scale_for(score: float) -> float:
    """Classifier scale that gives one-hot tokens the wanted softmax score."""
    hot = math.sqrt(HIDDEN - 1)  # LayerNorm of a one-hot vector: sqrt(H-1) on the hot dimension,
    cold = -1 / hot  # -1/sqrt(H-1) elsewhere
    others = len(LABELS) - 1
    return math.log(others * score / (1 - score)) / (hot - cold)


# Scores away from rounding boundaries, also after the ID reduction (0.903 * 0.5 = 0.4515).
LABEL_SCORES = {"PER": 0.973, "ORG": 0.862, "GPE": 0.917, "LOC": 0.884, "CRD": 0.951, "DAT": 0.776, "ID": 0.903, "O": 0.99}


# Configuration settings both tiny models share: one layer whose weights pass a one-hot embedding through.
SHAPE = {
    "hidden_size": HIDDEN,
    "num_hidden_layers": 1,
    "num_attention_heads": 2,
    "intermediate_size": HIDDEN,
    "hidden_dropout_prob": 0.0,
    "attention_probs_dropout_prob": 0.0,
    "id2label": dict(enumerate(LABELS)),
    "label2id": {label: i for i, label in enumerate(LABELS)},
}


def hand_set(model, embeddings, labels: list[str]) -> None:
    """Zero every weight, then give piece ``i`` the one-hot embedding of ``labels[i]`` and the classifier its scales."""
    import torch

    with torch.no_grad():
        for parameter in model.parameters():
            parameter.zero_()
        for name, parameter in model.named_parameters():
            if "LayerNorm.weight" in name:
                parameter.fill_(1.0)
        for index, label in enumerate(labels):
            embeddings[index, LABELS.index(label)] = 1.0
        classifier = model.classifier.weight
        for index, label in enumerate(LABELS):
            classifier[index, index] = _scale_for(LABEL_SCORES[label.split("-")[-1]])


def build(folder: Path, positions: int = POSITIONS, exports: bool = True, extra_pieces: tuple[str, ...] = ()) -> Path:
    """Write the model, its tokenizer and (with ``exports``) its ONNX and OpenVINO exports into ``folder``.

    The position embeddings are zero, so a copy with more ``positions`` tags
    every token as this one does: a reference that needs no chunking.
    ``extra_pieces`` join the vocabulary untagged.
    """
    from transformers import BertConfig, BertForTokenClassification, BertTokenizerFast

    folder.mkdir(parents=True, exist_ok=True)
    vocab = SPECIAL + PUNCTUATION + FILLER + list(TAGGED) + list(extra_pieces)
    (folder / "vocab.txt").write_text("\n".join(vocab) + "\n", encoding="utf-8")
    tokenizer = BertTokenizerFast(vocab_file=str(folder / "vocab.txt"), do_lower_case=True)

    config = BertConfig(
        vocab_size=len(vocab),
        max_position_embeddings=positions,
        **SHAPE,
    )
    model = BertForTokenClassification(config)
    hand_set(model, model.bert.embeddings.word_embeddings.weight, [TAGGED.get(piece, "O") for piece in vocab])
    model.save_pretrained(folder)
    tokenizer.save_pretrained(folder)
    if exports:
        export(folder)
    return folder


def export(folder: Path) -> None:
    """Save ``model.onnx`` and the OpenVINO IR next to the model, as the README advises."""
    import pelk_privacy.pii_detector.recognizer.pipeline_backends  # noqa: F401  (opts out of telemetry first)
    from optimum.intel.openvino import OVModelForTokenClassification
    from optimum.onnxruntime import ORTModelForTokenClassification

    # The exporters' tracing notices (XLM-R's padding-index check) are about the export, not the package.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ORTModelForTokenClassification.from_pretrained(folder, export=True).save_pretrained(folder)
        OVModelForTokenClassification.from_pretrained(folder, export=True, compile=False).save_pretrained(folder)


# --- fixtures and helpers for the test modules -------------------------------------

import pytest  # noqa: E402

BACKENDS = ("transformers", "onnx", "openvino")
SENTENCE = "Saya Budi Santoso tinggal di Jakarta dan bekerja pada Pertamina."
# (entity type, text) of each finding in SENTENCE under the default configuration.
SENTENCE_FINDINGS = [("PERSON", "Budi Santoso"), ("LOCATION", "Jakarta"), ("ORGANIZATION", "Pertamina")]


def built_once(tmp_path_factory: pytest.TempPathFactory, name: str, build_model=None, **settings) -> str:
    """The folder ``name`` of the session's temporary folder, built by ``build_model`` (``build``) unless it is there.

    A folder built with exports is complete once its OpenVINO files are
    there, one without once its weights are.
    """
    folder = tmp_path_factory.getbasetemp() / name
    complete = "openvino_model.xml" if settings.get("exports", True) else "model.safetensors"
    if not (folder / complete).exists():
        (build_model or build)(folder, **settings)
    return str(folder)


@pytest.fixture(scope="session")
def tiny_model(tmp_path_factory: pytest.TempPathFactory) -> str:
    """Folder of the tiny model with its exports; built once, whichever module asks first."""
    return built_once(tmp_path_factory, "tiny_bert")


@pytest.fixture(scope="session")
def unchunked_model(tmp_path_factory: pytest.TempPathFactory) -> str:
    """The tiny model with room for 2048 positions (PyTorch only): texts of its tests go to it whole."""
    return built_once(tmp_path_factory, "tiny_bert_unchunked", positions=2048, exports=False)


# Pieces that glue a symbol, an Indonesian clitic or digits to a name inside one BERT word.
GLUED_PIECES = ("##🙏", "##©", "##™", "##°", "##€", "##lah", "##nya", "##pun", "##ku", "##kah", "##man", "##2024")


@pytest.fixture(scope="session")
def tiny_bert_pieces(tmp_path_factory: pytest.TempPathFactory) -> str:
    """The tiny model with ``GLUED_PIECES`` in its vocabulary, with its exports."""
    return built_once(tmp_path_factory, "tiny_bert_pieces", extra_pieces=GLUED_PIECES)


def load_recognizer(model_path: str, backend: str, **settings):
    """A recognizer loaded on ``backend`` through a fresh model cache, so that the load is real."""
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    recognizer = TransformersRecognizer(model_path=model_path)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(TransformersRecognizer, "_MODEL_CACHE", {})
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, **settings})
    assert recognizer.get_pipeline_info()["backend"] == backend, "the back end fell back silently"
    return recognizer


def findings(text: str, results) -> list[tuple[str, str]]:
    """(entity type, covered text) of results, in text order."""
    return [(r.entity_type, text[r.start : r.end]) for r in sorted(results, key=lambda r: (r.start, r.end))]
