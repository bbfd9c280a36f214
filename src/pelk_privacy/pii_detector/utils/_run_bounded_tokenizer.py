"""spaCy's tokenizer, never given a run without white space longer than a bound.

spaCy's rule tokenizer splits a run without white space one prefix or suffix
at a time and searches the whole rest of the run for each one, and its
web-address expression backtracks over the whole run: a run of marks, emoji
or "1:1:1:…" costs time growing with the square of its length (10 KB of
colons take 10 to 30 s, 1 MB days). `RunBoundedTokenizer` stands in front of
it: a text without such a run goes to spaCy unchanged; a longer run is cut
into pieces, each piece is tokenized on its own and their tokens are joined
into one `Doc` over the original text (same text, offsets and white space).

A cut is made where spaCy splits anyway: at a token edge of a short window
of the run whose two sides, tokenized apart, give the window's own tokens.
Only a run holding one token longer than the bound (a giant web address,
"1:1:1:…") is cut inside it.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Iterator
from itertools import accumulate
from typing import TYPE_CHECKING, Any

import numpy
from spacy.attrs import LENGTH, NORM, SPACY
from spacy.tokenizer import Tokenizer
from spacy.tokens import Doc
from spacy.vocab import Vocab

if TYPE_CHECKING:
    from spacy.language import Language

# Longest run without white space that spaCy sees whole: an ordinary long
# token (a web address with its query, a long e-mail address) stays one
# token, and a run of this length costs spaCy milliseconds at worst.
MAX_RUN = 256
# Width of the first window in which a cut is looked for; it doubles up to
# MAX_RUN while the window holds no usable token edge.
_FIRST_WINDOW = 64
# Token edges this close to a window's end may be an artefact of the window
# ending there, so no cut is made among them.
_WINDOW_MARGIN = 16
# Token edges tried per window, from the right, for one whose two sides
# tokenize apart as the window does; each try tokenizes the window again.
_EDGES_TRIED = 4

# spaCy splits at the characters str.isspace() holds, as this class does.
# The look-behind starts a match only where a run starts, so a text of short
# runs is read once.
_LONG_RUN = re.compile(rf"(?<!\S)\S{{{MAX_RUN + 1},}}")


class RunBoundedTokenizer:
    """A tokenizer that gives spaCy's tokenizer runs of at most `MAX_RUN` characters.

    Other attributes (``explain``, ``rules``, ``add_special_case``,
    serialisation) are those of the wrapped tokenizer; ``explain`` is given
    a text whole.

    Attributes:
        tokenizer (Tokenizer): The wrapped spaCy tokenizer.
    """

    def __init__(self, tokenizer: Callable[[str], Doc]) -> None:
        """Wrap a tokenizer.

        Args:
            tokenizer (Callable[[str], Doc]): spaCy's tokenizer of the pipeline.
        """
        self.tokenizer = tokenizer

    def __call__(self, text: str) -> Doc:
        """Tokenize a text as spaCy does, cutting runs longer than `MAX_RUN` first.

        Args:
            text (str): The text.

        Returns:
            Doc: The tokens of the whole text; ``doc.text == text``.
        """
        joined: _JoinedTokens | None = None
        done = 0
        for run in _LONG_RUN.finditer(text):
            joined = joined or _JoinedTokens()
            start, end = run.span()
            # spaCy tokenizes the text between two white spaces on its own, so
            # the text before a run is tokenized apart as it is within the whole.
            if start > done:
                joined.add(text[done:start], self.tokenizer(text[done:start]))
            while end - start > MAX_RUN:
                cut, piece = self._next_piece(text, start)
                joined.add(text[start:cut], piece)
                start = cut
            done = start
        if joined is None:
            return self.tokenizer(text)
        joined.add(text[done:], self.tokenizer(text[done:]))
        return joined.doc(self.tokenizer.vocab)

    def pipe(self, texts: Iterable[str], batch_size: int = 1000) -> Iterator[Doc]:
        """Tokenize a stream of texts.

        Args:
            texts (Iterable[str]): The texts.
            batch_size (int): Unused; kept for spaCy's signature. Defaults to 1000.

        Yields:
            Doc: The tokens of each text, in order.
        """
        for text in texts:
            yield self(text)

    def __getattr__(self, name: str) -> Any:
        """Read any other attribute from the wrapped tokenizer."""
        if name == "tokenizer":  # not set yet: while unpickling
            raise AttributeError(name)
        return getattr(self.tokenizer, name)

    def _next_piece(self, text: str, start: int) -> tuple[int, Doc]:
        """Cut the next piece off a run at `start`: its end, at most `MAX_RUN` further on, and its tokens."""
        width = _FIRST_WINDOW
        while True:
            window = text[start : start + width]
            starts = _token_starts(self.tokenizer(window))
            edges = [edge for edge in starts if width // 4 <= edge <= width - _WINDOW_MARGIN]
            if edges:
                for edge in edges[: -_EDGES_TRIED - 1 : -1]:
                    left = self.tokenizer(window[:edge])
                    if _token_starts(left) == [offset for offset in starts if offset < edge] and _token_starts(
                        self.tokenizer(window[edge:])
                    ) == [offset - edge for offset in starts if offset >= edge]:
                        return start + edge, left
                # Tokenized apart, no edge gives the window's tokens (the
                # hyphens of "a-b-a-b" join a neighbour at either side): the
                # tokens beside this cut differ from spaCy's.
                cut = start + edges[-1]
                break
            if width >= MAX_RUN:
                # One token longer than the bound (a giant web address): spaCy
                # would not split it anywhere, so any cut changes it.
                cut = start + MAX_RUN
                break
            width = min(2 * width, MAX_RUN)
        return cut, self.tokenizer(text[start:cut])


class _JoinedTokens:
    """The tokens of consecutive pieces of a text, gathered into one doc.

    A tokenizer's doc holds per token its text, whether one space follows it,
    and a norm where a special case gives one; the joined doc holds the same.
    Each piece's doc is read at once and left, as a doc holds some 200 bytes
    per token. (spaCy's ``Doc.from_docs`` joins docs as well, but needs them
    all at once and reads every token as an object, which costs more than
    tokenizing a run of marks.)
    """

    def __init__(self) -> None:
        self.words: list[str] = []
        self.spaces: list[bool] = []
        self.norms: list[numpy.ndarray] = []

    def add(self, text: str, doc: Doc) -> None:
        """Add the tokens of the next piece, `doc` being the tokens of `text`."""
        lengths, followed_by_space, norms = doc.to_array([LENGTH, SPACY, NORM]).T
        offset = 0
        for length, space in zip(lengths.tolist(), followed_by_space.tolist()):
            self.words.append(text[offset : offset + length])
            self.spaces.append(bool(space))
            offset += length + space
        self.norms.append(norms)

    def doc(self, vocab: Vocab) -> Doc:
        """The doc of all tokens added."""
        joined = Doc(vocab, words=self.words, spaces=self.spaces)
        joined.from_array([NORM], numpy.concatenate(self.norms))
        return joined


def _token_starts(doc: Doc) -> list[int]:
    """The offsets of the tokens of a doc of a text without white space."""
    lengths = doc.to_array(LENGTH).tolist()
    return list(accumulate(lengths[:-1], initial=0)) if lengths else []


def bound_tokenizer_runs(nlp: Language) -> None:
    """Put a `RunBoundedTokenizer` in front of the pipeline's rule tokenizer.

    A pipeline whose tokenizer is not spaCy's rule tokenizer is left as it
    is, and so is one that has the wrapper already.

    Args:
        nlp (Language): A loaded spaCy pipeline; changed in place.
    """
    if isinstance(nlp.tokenizer, Tokenizer):
        nlp.tokenizer = RunBoundedTokenizer(nlp.tokenizer)
