"""A tiny Flair sequence tagger with hand-set weights, built and saved offline.

Every vocabulary word is embedded as a scaled one-hot vector of its tag and the
output layer is the identity, so each word always gets its own tag, with a
score fixed by its scale: predictions are exact and the same on every machine.
Words outside the vocabulary are tagged "O".
"""

from __future__ import annotations

import math
from pathlib import Path

import torch
from flair.data import Dictionary
from flair.embeddings import OneHotEmbeddings
from flair.models import SequenceTagger

LABELS = ("PER", "LOC", "ORG", "MISC")

# Score of every tagged word unless listed in WORD_SCORES.
DEFAULT_SCORE = 0.93

# word -> BIO tag
WORD_TAGS = {
    "Budi": "B-PER",
    "Santoso": "I-PER",
    "Siti": "B-PER",
    "Medan": "B-LOC",
    "Jakarta": "B-LOC",
    "Pertamina": "B-ORG",
    "Garuda": "B-ORG",
    "Lebaran": "B-MISC",
}

WORD_SCORES = {"Siti": 0.98765, "Jakarta": 0.8765}


def _logit_for(score: float, tag_count: int) -> float:
    # softmax(x at one tag, 0 elsewhere) = e^x / (e^x + tag_count - 1)
    return math.log(score * (tag_count - 1) / (1 - score))


def build_tiny_tagger(path: Path) -> Path:
    """Build the tagger and save it to ``path``; returns ``path``."""
    # Layer initialisation draws random numbers that the hand-set weights then
    # replace; keep those draws off the session's global generator.
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        return _build(path)


def _build(path: Path) -> Path:
    labels = Dictionary(add_unk=False)
    for label in LABELS:
        labels.add_item(label)
    labels.span_labels = True

    vocabulary = Dictionary()  # index 0 is "<unk>"
    for word in WORD_TAGS:
        vocabulary.add_item(word)

    tag_count = 1 + 2 * len(LABELS)  # "O" plus B- and I- of each label
    embeddings = OneHotEmbeddings(vocabulary, embedding_length=tag_count)
    tagger = SequenceTagger(
        embeddings,
        labels,
        "ner",
        use_rnn=False,
        use_crf=False,
        reproject_embeddings=False,
        tag_format="BIO",
        dropout=0.0,
        word_dropout=0.0,
        locked_dropout=0.0,
    )
    tag_index = tagger.label_dictionary.get_idx_for_item
    assert len(tagger.label_dictionary) == tag_count

    with torch.no_grad():
        weights = torch.zeros(len(vocabulary), tag_count)
        weights[0, tag_index("O")] = _logit_for(DEFAULT_SCORE, tag_count)
        for word, tag in WORD_TAGS.items():
            score = WORD_SCORES.get(word, DEFAULT_SCORE)
            weights[vocabulary.get_idx_for_item(word), tag_index(tag)] = _logit_for(score, tag_count)
        embeddings.embedding_layer.weight.copy_(weights)
        tagger.linear.weight.copy_(torch.eye(tag_count))
        tagger.linear.bias.zero_()

    tagger.save(path)
    return path
