"""The token-classification pipeline whose word strategies group tokens into the recognizer's own words.

"first", "average" and "max" give each word one label from its tokens. The
stock pipeline knows where a word goes on only for tokenizers that mark it
(WordPiece's "##"); for the others (SentencePiece, byte-level BPE) it guesses
that a token with no space before it goes on the word before, so "(Budi)",
"Budi," and "Jakarta." are one word each, and the label of "(" or the O of ","
wins over the name. Here a token goes on the word before it exactly where its
start is no word edge (``utils.word_edges``): the rule by which the clean-up
keeps findings and the chunker cuts, so punctuation beside a name is a word of
its own on every tokenizer family. Loading needs the transformers library.
"""

from __future__ import annotations

from typing import Any

from transformers import TokenClassificationPipeline
from transformers.pipelines.token_classification import AggregationStrategy

from pelk_privacy.pii_detector.utils.word_edges import is_word_edge, tokenizer_interiors

_WORD_STRATEGIES = frozenset({AggregationStrategy.FIRST, AggregationStrategy.AVERAGE, AggregationStrategy.MAX})


class WordEdgeTokenClassificationPipeline(TokenClassificationPipeline):
    """The "ner" pipeline, with words that end at the recognizer's word edges.

    "simple" and "none" are the stock pipeline's: they label tokens, not words.
    """

    def gather_pre_entities(
        self,
        sentence: str,
        input_ids: Any,
        scores: Any,
        offset_mapping: Any,
        special_tokens_mask: Any,
        aggregation_strategy: AggregationStrategy,
        word_ids: list[int | None] | None = None,
        word_to_chars_map: list[tuple[int, int]] | None = None,
    ) -> list[dict]:
        """The stock token records, each marked as going on the word before it where its start is no word edge.

        Args:
            sentence (str): The text the offsets point into.
            input_ids: Token ids of the model input.
            scores: Per-token label probabilities.
            offset_mapping: Character offsets of the tokens, or None.
            special_tokens_mask: Where the special tokens are.
            aggregation_strategy (AggregationStrategy): The pipeline's strategy.
            word_ids (list | None): Word of each token of a pre-split input.
            word_to_chars_map (list | None): Offsets of the words of a pre-split input.

        Returns:
            list[dict]: One record per token that is not special.
        """
        # Asked as "simple": the stock guess, and its warning for every token, are replaced below.
        pre_entities = super().gather_pre_entities(
            sentence,
            input_ids,
            scores,
            offset_mapping,
            special_tokens_mask,
            AggregationStrategy.SIMPLE,
            word_ids=word_ids,
            word_to_chars_map=word_to_chars_map,
        )
        if aggregation_strategy not in _WORD_STRATEGIES or offset_mapping is None:
            return pre_entities
        interiors = tokenizer_interiors(self.tokenizer, sentence)
        for pre_entity in pre_entities:
            pre_entity["is_subword"] = not is_word_edge(sentence, pre_entity["start"], interiors)
        return pre_entities
