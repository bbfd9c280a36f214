"""A tiny XLM-R-style token classifier (Unigram pieces, Metaspace pre-tokenizer), hand-set like ``_tiny_bert``.

Its tokenizer splits words only at spaces, as the SentencePiece tokenizers of
the usual multilingual NER models do: "Budi," "(Budi)" and "Budilah" are each
one tokenizer word. Names are pieces of their own, with and without the "▁"
that marks a word start, so a name glued to punctuation or to a clitic still
gets its own tagged piece.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from _tiny_bert import POSITIONS, SHAPE, built_once, export, hand_set

# name -> label of its pieces
NAMES = {"Budi": "B-PER", "Santoso": "I-PER", "Siti": "B-PER", "Jakarta": "B-GPE", "Pertamina": "B-ORG", "Bromo": "B-LOC"}
WORDS = ["Saya", "bertemu", "kemarin", "di", "dan", "pergi", "ke", "yang", "datang", "Rumah", "Terima", "kasih", "tinggal"]
CLITICS = ["lah", "nya", "pun", "ku", "kah"]
PUNCTUATION = list(".,;:!?()\"'-_/")
SPECIAL = ["<s>", "<pad>", "</s>", "<unk>"]
ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def _pieces() -> list[tuple[str, float]]:
    """The Unigram vocabulary: whole names and words score far above the single characters that spell anything else."""
    pieces = [(token, 0.0) for token in SPECIAL]
    for name in NAMES:
        pieces += [("▁" + name, -1.0), (name, -1.0)]
    pieces += [("▁" + word, -1.0) for word in WORDS]
    pieces += [(clitic, -1.0) for clitic in CLITICS]
    pieces += [("▁", -3.0)] + [(mark, -2.0) for mark in PUNCTUATION]
    pieces += [(char, -8.0) for char in ALPHABET]
    return pieces


def sentencepiece_tokenizer():
    """The model's tokenizer: Unigram over ``_pieces``, words split only at spaces, "<s> … </s>" around a text."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, processors
    from transformers import XLMRobertaTokenizerFast

    pieces = _pieces()
    backend = Tokenizer(models.Unigram(pieces, unk_id=SPECIAL.index("<unk>")))
    backend.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always")
    backend.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always")
    backend.post_processor = processors.TemplateProcessing(
        single="<s> $A </s>", pair="<s> $A </s> </s> $B </s>", special_tokens=[("<s>", 0), ("</s>", 2)]
    )
    return XLMRobertaTokenizerFast(
        tokenizer_object=backend, bos_token="<s>", eos_token="</s>", unk_token="<unk>", pad_token="<pad>",
        sep_token="</s>", cls_token="<s>", mask_token="<unk>",
    )


def save_roberta_family(folder: Path, tokenizer, labels: list[str], config_class, model_class, positions: int, exports: bool) -> Path:
    """Hand-set a RoBERTa-family classifier that gives token ``i`` the label ``labels[i]``; write it, its tokenizer and (with ``exports``) its exports."""
    folder.mkdir(parents=True, exist_ok=True)
    config = config_class(
        vocab_size=len(labels),
        # Position ids start after the padding index, as in every model of the family.
        max_position_embeddings=positions + 2,
        pad_token_id=1,
        bos_token_id=0,
        eos_token_id=2,
        type_vocab_size=1,
        **SHAPE,
    )
    model = model_class(config)
    hand_set(model, model.roberta.embeddings.word_embeddings.weight, labels)
    model.save_pretrained(folder)
    tokenizer.save_pretrained(folder)
    if exports:
        export(folder)
    return folder


def build(folder: Path, positions: int = POSITIONS, exports: bool = True) -> Path:
    """Write the model, its tokenizer and (with ``exports``) its ONNX and OpenVINO exports into ``folder``.

    As with the tiny BERT, zero position embeddings make a copy with more
    ``positions`` a reference that needs no chunking.
    """
    from transformers import XLMRobertaConfig, XLMRobertaForTokenClassification

    labels = [NAMES.get(piece.lstrip("▁"), "O") for piece, _ in _pieces()]
    return save_roberta_family(
        folder, sentencepiece_tokenizer(), labels, XLMRobertaConfig, XLMRobertaForTokenClassification, positions, exports
    )


@pytest.fixture(scope="session")
def tiny_xlmr(tmp_path_factory: pytest.TempPathFactory) -> str:
    """Folder of the tiny XLM-R-style model with its exports; built once per session."""
    return built_once(tmp_path_factory, "tiny_xlmr", build)


@pytest.fixture(scope="session")
def unchunked_xlmr(tmp_path_factory: pytest.TempPathFactory) -> str:
    """The tiny XLM-R-style model with room for 2048 positions (PyTorch only): a reference that needs no chunking."""
    return built_once(tmp_path_factory, "tiny_xlmr_unchunked", build, positions=2048, exports=False)
