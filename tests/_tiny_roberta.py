"""A tiny RoBERTa-style token classifier (byte-level BPE), hand-set like ``_tiny_bert``.

Its tokenizer marks no continuing piece and splits words as byte-level BPE
does: letters, digits and other characters apart, with the space before a
word carried by its first token ("ĠBudi") but left out of its offsets. Names,
words and clitics are tokens of their own, with and without "Ġ", so a name
beside punctuation or glued to a word still gets its own tagged token.
"""

from __future__ import annotations

from pathlib import Path

import pytest
from _tiny_bert import POSITIONS, built_once
from _tiny_xlmr import CLITICS, NAMES, WORDS, save_roberta_family

SPECIAL = ["<s>", "<pad>", "</s>", "<unk>"]


def _vocabulary() -> tuple[list[str], list[tuple[str, str]]]:
    """Tokens and merges: each word merged letter by letter from its left, then "Ġ" + word.

    A word's merges rank before those of any word whose first two letters it
    holds further in ("Siti" before "tinggal"), so that no word is taken
    apart by another's merge.
    """
    from graphlib import TopologicalSorter

    from tokenizers import pre_tokenizers

    words = sorted({*NAMES, *WORDS, *CLITICS})
    before: dict[str, set[str]] = {word: set() for word in words}
    for word in words:
        for other in words:
            if other != word and other[:2] in word[1:]:
                before[other].add(word)
    tokens = SPECIAL + sorted(pre_tokenizers.ByteLevel.alphabet())
    merges: list[tuple[str, str]] = []
    for word in TopologicalSorter(before).static_order():
        for end in range(2, len(word) + 1):
            merge = (word[: end - 1], word[end - 1])
            if merge not in merges:
                merges.append(merge)
                tokens.append(word[:end])
    for word in words:
        merges.append(("Ġ", word))
        tokens.append("Ġ" + word)
    return tokens, merges


def byte_level_tokenizer():
    """The model's tokenizer: byte-level BPE over ``_vocabulary``, "<s> … </s>" around a text, offsets without spaces."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, processors
    from transformers import RobertaTokenizerFast

    tokens, merges = _vocabulary()
    backend = Tokenizer(models.BPE({token: index for index, token in enumerate(tokens)}, merges))
    backend.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=True)
    backend.decoder = decoders.ByteLevel()
    backend.post_processor = processors.RobertaProcessing(("</s>", 2), ("<s>", 0), trim_offsets=True, add_prefix_space=False)
    return RobertaTokenizerFast(
        tokenizer_object=backend, bos_token="<s>", eos_token="</s>", unk_token="<unk>", pad_token="<pad>",
        sep_token="</s>", cls_token="<s>", mask_token="<unk>",
    )


def build(folder: Path, positions: int = POSITIONS, exports: bool = True) -> Path:
    """Write the model, its tokenizer and (with ``exports``) its ONNX and OpenVINO exports into ``folder``."""
    from transformers import RobertaConfig, RobertaForTokenClassification

    tokenizer = byte_level_tokenizer()
    for word in (*NAMES, *WORDS, *CLITICS):
        assert len(tokenizer.tokenize(word)) == len(tokenizer.tokenize(" " + word)) == 1, word
    labels = [NAMES.get(token.removeprefix("Ġ"), "O") for token in _vocabulary()[0]]
    return save_roberta_family(folder, tokenizer, labels, RobertaConfig, RobertaForTokenClassification, positions, exports)


@pytest.fixture(scope="session")
def tiny_roberta(tmp_path_factory: pytest.TempPathFactory) -> str:
    """Folder of the tiny RoBERTa-style model with its exports; built once per session."""
    return built_once(tmp_path_factory, "tiny_roberta", build)
