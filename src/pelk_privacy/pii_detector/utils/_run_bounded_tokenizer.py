"""spaCy's tokenizer, never given a run without white space longer than a bound.

spaCy's rule tokenizer takes prefixes and suffixes off a run without white
space one at a time, searching the whole rest of the run for each one, and
its web-address expression backtracks over the whole run: a run of marks,
emoji or "1:1:1:…" costs time growing with the square of its length (10 KB of
colons take 10 to 30 s, 1 MB days). `RunBoundedTokenizer` stands in front of
it: a text without such a run goes to spaCy unchanged; the stretch around a
longer run is tokenized here by spaCy's own rules, read so that each step
costs time bounded by the step, and the text between such stretches goes to
spaCy. The tokens are spaCy's (text, white space, norm) unless spaCy would
take more than `MAX_RUN` characters whole by its token or web-address
expression.

spaCy's steps on one run without white space, as this module follows them:
1. the run whole, if it is a special case (a rule such as "can't");
2. prefixes and suffixes taken off both ends, one of each per round, until
   neither end has one, the rest is a special case or matches the token
   expression, or what is left after a prefix or suffix is a special case;
3. the rest: a special case, one token if the token or web-address
   expression matches it whole, else cut at its infixes;
4. over the whole text, sequences of tokens that spell a special case with a
   prefix, suffix or infix are replaced by its tokens, longest first, a
   sequence being passed over where one already seen overlaps its first or
   last token.
A step's outcome depends only on what is left of the run, so steps 1 to 3
are followed here exactly, with an affix expression given only a window at
its end of the rest (widened while its match reaches near the window's
edge: the expressions look a few characters past what they take); step 4 is
spaCy's own phrase matcher over the tokens of the stretch. The stretch is
widened by whole runs until no special case can span its edges.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Iterator
from re import _parser
from typing import TYPE_CHECKING, Any

import numpy
from spacy.attrs import LENGTH, NORM, ORTH, SPACY, intify_attrs
from spacy.matcher import PhraseMatcher
from spacy.tokenizer import Tokenizer
from spacy.tokens import Doc
from spacy.vocab import Vocab

if TYPE_CHECKING:
    from spacy.language import Language

# Longest run without white space that spaCy sees whole: an ordinary long
# token (a web address with its query, a long e-mail address) stays one
# token, and a run of this length costs spaCy milliseconds at worst.
MAX_RUN = 256
# First width of the window an affix expression is given; it doubles while
# the match comes within _LOOK_AROUND characters of the window's inner edge.
# spaCy's English and Indonesian affixes take at most 10 characters and look
# at most 2 past them, but for repeats ("....") whose match reaches the edge.
# (Its Indonesian prefixes also take the length of an "<a…>" tag found
# anywhere in the rest, which a window sees only near the start.)
_AFFIX_WINDOW = 16
_LOOK_AROUND = 6
# Affix outcomes kept per text, by window.
_KNOWN_WINDOWS = 4096
# Tokens matched against the special cases at a time.
_MATCHED_TOKENS = 4096

# spaCy splits at the characters str.isspace() holds, as this class does.
# The look-behind starts a match only where a run starts, so a text of short
# runs is read once.
_LONG_RUN = re.compile(rf"(?<!\S)\S{{{MAX_RUN + 1},}}")
_RUN_AND_SPACE = re.compile(r"\S+\s*")
_SPACE = re.compile(r"\s*")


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
        self._rules: _Rules | None = None

    def __call__(self, text: str) -> Doc:
        """Tokenize a text as spaCy does, never giving spaCy a run longer than `MAX_RUN`.

        Args:
            text (str): The text.

        Returns:
            Doc: The tokens of the whole text; ``doc.text == text``.
        """
        first = _LONG_RUN.search(text)
        if first is None:
            return self.tokenizer(text)
        rules = self._current_rules()
        runs = _Runs(self.tokenizer, rules, text)
        joined = _JoinedTokens()
        done = 0
        for start, end in runs.stretches(first.start()):
            if start > done:
                joined.add(text[done:start], self.tokenizer(text[done:start]))
            joined.add_tokens(rules.replace_special_cases(runs.tokens(start, end)))
            done = end
        if done < len(text):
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
        if name in ("tokenizer", "_rules"):  # not set yet: while unpickling
            raise AttributeError(name)
        return getattr(self.tokenizer, name)

    def __reduce__(self) -> tuple:
        """Pickle the wrapped tokenizer alone; the rules read from it are read again."""
        return (RunBoundedTokenizer, (self.tokenizer,))

    def _current_rules(self) -> _Rules:
        """The rules of the wrapped tokenizer as they are now, read again when any has changed."""
        rules = self._rules
        key = _Rules.key_of(self.tokenizer)
        if rules is None or rules.key != key:
            rules = self._rules = _Rules(self.tokenizer, key)
        return rules


def _anchored(search: Callable | None) -> Callable | None:
    """A prefix expression's ``match`` in place of its ``search`` where every alternative starts at ``^``.

    Such an expression (spaCy joins its prefixes so) can match at the start
    alone, where ``search`` tries every position of the window in vain.
    """
    pattern = getattr(search, "__self__", None)
    if not isinstance(pattern, re.Pattern) or search != pattern.search or pattern.flags & re.MULTILINE:
        return search

    def starts_anchored(items: Any) -> bool:
        first = items[0] if len(items) else None
        if first == (_parser.AT, _parser.AT_BEGINNING):
            return True
        return bool(first) and first[0] is _parser.BRANCH and all(starts_anchored(branch) for branch in first[1][1])

    return pattern.match if starts_anchored(_parser.parse(pattern.pattern, pattern.flags)) else search


class _Tokens:
    """Tokens as the tokenizer makes them: their texts, whether a space follows each, and norms (0: the word's own).

    Three lists, not an object per token: a run of marks makes a million
    tokens, and Python's garbage collector passes over every object that
    holds others again and again while they live.
    """

    __slots__ = ("norms", "spaces", "texts")

    def __init__(self, texts: list[str] | None = None, norms: list[int] | None = None) -> None:
        self.texts = texts if texts is not None else []
        self.spaces = [False] * len(self.texts)
        self.norms = norms if norms is not None else [0] * len(self.texts)

    def extend(self, other: _Tokens, start: int = 0, end: int | None = None) -> None:
        """Add other's tokens from `start` to `end`."""
        self.texts += other.texts[start:end]
        self.spaces += other.spaces[start:end]
        self.norms += other.norms[start:end]


class _Rules:
    """What the tokenizer's special cases make of a run: their tokens and spaCy's matcher of them."""

    def __init__(self, tokenizer: Tokenizer, key: tuple) -> None:
        self.key = key
        self.vocab = tokenizer.vocab
        strings = tokenizer.vocab.strings
        self.special_cases: dict[str, _Tokens] = {}
        for chunk, substrings in tokenizer.rules.items():
            attrs = [intify_attrs(dict(props), strings_map=strings, _do_deprecated=True) for props in substrings]
            self.special_cases[chunk] = _Tokens([strings[a[ORTH]] for a in attrs], [a.get(NORM, 0) for a in attrs])
        self.longest_special_case = max(map(len, self.special_cases), default=0)
        self.prefix_search = _anchored(tokenizer.prefix_search)
        # spaCy matches a special case over tokens when it has an affix, or
        # always without its faster heuristics; the pattern is the case's
        # tokens as its rules alone make them.
        self.matcher = PhraseMatcher(tokenizer.vocab)
        self.opening: set[str] = set()
        self.closing: set[str] = set()
        self.pattern_words: set[str] = set()
        self.longest_pattern = 0
        for chunk in self.special_cases:
            if getattr(tokenizer, "faster_heuristics", True) and not (
                tokenizer.find_prefix(chunk)
                or tokenizer.find_infix(chunk)
                or tokenizer.find_suffix(chunk)
                or " " in chunk
            ):
                continue
            words = _Runs(tokenizer, None, chunk).tokens(0, len(chunk)).texts
            self.matcher.add(chunk, [Doc(tokenizer.vocab, words=words)])
            self.opening.update(words[:-1])
            self.closing.update(words[1:])
            self.pattern_words.update(words)
            self.longest_pattern = max(self.longest_pattern, len(words))

    @staticmethod
    def key_of(tokenizer: Tokenizer) -> tuple:
        """All that shapes the tokens of a run: the expressions, the heuristics switch and the special cases.

        A special case is read as spaCy reads it, when it is added: its
        tokens are compared by identity first, so the key costs little.
        """
        rules = tokenizer.rules
        return (
            tokenizer.prefix_search,
            tokenizer.suffix_search,
            tokenizer.infix_finditer,
            tokenizer.token_match,
            tokenizer.url_match,
            getattr(tokenizer, "faster_heuristics", True),
            tuple(rules),
            tuple(rules.values()),
        )

    def replace_special_cases(self, tokens: _Tokens) -> _Tokens:
        """Replace sequences of tokens that spell a special case, as spaCy does after splitting.

        spaCy passes over the matches longest first, then from the left, and
        takes one unless one passed over before overlaps its first or last
        token: whether a match is taken depends on the matches within a
        pattern's length of it alone, so the tokens are matched a slice at a
        time, each with a margin of twice that length on both sides.
        """
        texts, spaces = tokens.texts, tokens.spaces
        if self.pattern_words.isdisjoint(texts):
            return tokens
        margin = 2 * self.longest_pattern
        taken: list[tuple[int, int, _Tokens]] = []
        for low in range(0, len(texts), _MATCHED_TOKENS):
            high = low + _MATCHED_TOKENS
            first = max(0, low - margin)
            doc = Doc(self.vocab, words=texts[first : high + margin], spaces=spaces[first : high + margin])
            starts: dict[int, list[int]] = {}
            for _, start, end in self.matcher(doc):
                starts.setdefault(end - start, []).append(start)
            seen = bytearray(len(doc))
            for length in sorted(starts, reverse=True):
                for start in sorted(set(starts[length])):
                    end = start + length
                    if not seen[start] and not seen[end - 1] and low <= first + start < high:
                        case = self.special_cases.get(doc[start:end].text)
                        if case is not None:
                            taken.append((first + start, first + end, case))
                    seen[start:end] = b"\x01" * length
        if not taken:
            return tokens
        replaced = _Tokens()
        done = 0
        for start, end, case in sorted(taken, key=lambda match: match[0]):
            replaced.extend(tokens, done, start)
            replaced.extend(case)
            replaced.spaces[-1] = spaces[end - 1]
            done = end
        replaced.extend(tokens, done)
        return replaced


class _Runs:
    """spaCy's rule tokenizer followed on the runs of one text, each step bounded.

    ``rules`` None follows the rules without their special cases, as spaCy
    does for the pattern of a special case.
    """

    def __init__(self, tokenizer: Tokenizer, rules: _Rules | None, text: str) -> None:
        self.tokenizer = tokenizer
        self.rules = rules
        self.text = text
        self._split: dict[int, tuple[_Tokens, int]] = {}
        self._affixes: dict[tuple, int] = {}

    def stretches(self, first: int) -> Iterator[tuple[int, int]]:
        """The stretches to tokenize here, in order.

        Each is a long run, widened by whole runs (with the white space after
        each) until no special case can span an edge: its first token is none
        that follows another in a special case, its last none that another
        follows.
        """
        rules = self.rules
        assert rules is not None
        text = self.text
        pending: tuple[int, int] | None = None
        run = _LONG_RUN.search(text, first)
        while run is not None:
            floor = pending[1] if pending else 0
            start = run.start()
            while start > floor and self.run_tokens(start)[0].texts[0] in rules.closing:
                start = _previous_run(text, start, floor)
            tokens, end = self.run_tokens(run.start())
            while end < len(text) and tokens.texts[-1] in rules.opening:
                tokens, end = self.run_tokens(end)
            if pending and start == pending[1]:
                pending = (pending[0], end)
            else:
                if pending:
                    yield pending
                pending = (start, end)
            run = _LONG_RUN.search(text, end)
        if pending:
            yield pending

    def tokens(self, start: int, end: int) -> _Tokens:
        """The tokens of text[start:end] before special cases are matched over them."""
        tokens = _Tokens()
        while start < end:
            run_tokens, start = self.run_tokens(start)
            tokens.extend(run_tokens)
        return tokens

    def run_tokens(self, start: int) -> tuple[_Tokens, int]:
        """The tokens of the run at `start` and of the white space after it, and where the next run starts."""
        known = self._split.get(start)
        if known is not None:
            return known
        text = self.text
        match = _RUN_AND_SPACE.match(text, start)
        if match is None:  # white space that begins the text: a token of its own
            after = _SPACE.match(text, start).end()
            tokens, space = _Tokens(), text[start:after]
        else:
            run = match.group().rstrip()
            after = match.end()
            tokens, space = self.split(run), text[start + len(run) : after]
        if tokens.texts and space.startswith(" "):
            tokens.spaces[-1] = True
            space = space[1:]
        if space:
            tokens.extend(self.split(space))
        self._split[start] = tokens, after
        return tokens, after

    def split(self, run: str) -> _Tokens:
        """spaCy's tokens of one run (or of one stretch of white space), before special cases are matched."""
        special_cases = self.rules.special_cases if self.rules else None
        longest = self.rules.longest_special_case if self.rules else 0

        def special_case(start: int, end: int) -> _Tokens | None:
            if special_cases is None or end - start > longest or end <= start:
                return None
            return special_cases.get(run[start:end])

        tokenizer = self.tokenizer
        token_match = tokenizer.token_match
        prefix_search = self.rules.prefix_search if self.rules else tokenizer.prefix_search
        tokens = _Tokens()
        case = special_case(0, len(run))
        if case is not None:
            tokens.extend(case)  # a copy: the caller marks a space after it
            return tokens
        start, end = 0, len(run)
        prefixes: list[str] = []
        suffixes: list[str] = []
        last_size = 0
        while start < end and end - start != last_size:
            size = end - start
            # A rest longer than MAX_RUN that the token expression matches
            # would be one token longer than the bound; it is not asked.
            if token_match and size <= MAX_RUN and token_match(run[start:end]):
                break
            if special_case(start, end) is not None:
                break
            last_size = size
            prefix = _affix_length(prefix_search, run, start, end, True, self._affixes)
            if prefix and special_case(start + prefix, end) is not None:
                prefixes.append(run[start : start + prefix])
                start += prefix
                break
            suffix = _affix_length(tokenizer.suffix_search, run, start + prefix, end, False, self._affixes)
            if suffix and special_case(start, end - suffix) is not None:
                suffixes.append(run[end - suffix : end])
                end -= suffix
                break
            if prefix and suffix and prefix + suffix <= size:
                prefixes.append(run[start : start + prefix])
                suffixes.append(run[end - suffix : end])
                start, end = start + prefix, end - suffix
            elif prefix:
                prefixes.append(run[start : start + prefix])
                start += prefix
            elif suffix:
                suffixes.append(run[end - suffix : end])
                end -= suffix
        suffixes.reverse()
        tokens.extend(_Tokens(prefixes))
        tokens.extend(self._split_rest(run[start:end]))
        tokens.extend(_Tokens(suffixes))
        return tokens

    def _split_rest(self, rest: str) -> _Tokens:
        """spaCy's tokens of what is left of a run once its prefixes and suffixes are off."""
        if not rest:
            return _Tokens()
        tokenizer = self.tokenizer
        case = self.rules.special_cases.get(rest) if self.rules else None
        if case is not None:
            return case
        # A rest longer than MAX_RUN that either expression matches would be
        # one token longer than the bound; they are not asked.
        whole = (tokenizer.token_match, tokenizer.url_match)
        if len(rest) <= MAX_RUN and any(match and match(rest) for match in whole):
            return _Tokens([rest])
        pieces = []
        start = 0
        for infix in tokenizer.infix_finditer(rest) if tokenizer.infix_finditer else ():
            infix_start, infix_end = infix.span()
            # spaCy passes over an infix at the very start.
            if infix_start == 0:
                continue
            if infix_start != start:
                pieces.append(rest[start:infix_start])
            if infix_start != infix_end:
                pieces.append(rest[infix_start:infix_end])
            start = infix_end
        if rest[start:]:
            pieces.append(rest[start:])
        return _Tokens(pieces)


def _affix_length(
    search: Callable | None, run: str, start: int, end: int, at_start: bool, known: dict[tuple, int]
) -> int:
    """The length of the prefix (`at_start`) or suffix spaCy's expression finds on run[start:end].

    `known` holds the outcome per window seen (-1: wider), as a run of one
    shape shows the same window again and again.
    """
    if search is None:
        return 0
    width = _AFFIX_WINDOW
    while True:
        whole = end - start <= width
        window = run[start:end] if whole else run[start : start + width] if at_start else run[end - width : end]
        key = (at_start, whole, window)
        length = known.get(key)
        if length is None:
            match = search(window)
            if match is None:
                length = 0
            elif whole or (match.end() <= width - _LOOK_AROUND if at_start else match.start() >= _LOOK_AROUND):
                length = match.end() - match.start()
            else:
                length = -1
            if len(known) >= _KNOWN_WINDOWS:
                known.clear()
            known[key] = length
        if length >= 0:
            return length
        width *= 2


def _previous_run(text: str, start: int, floor: int) -> int:
    """Where the run before the one at `start` starts, not before `floor`."""
    position = start
    while position > floor and text[position - 1].isspace():
        position -= 1
    while position > floor and not text[position - 1].isspace():
        position -= 1
    return position


class _JoinedTokens:
    """The tokens of consecutive pieces of a text, gathered into one doc.

    A tokenizer's doc holds per token its text, whether one space follows it,
    and a norm where a special case gives one; the joined doc holds the same.
    Each piece's doc is read at once and left, as a doc holds some 200 bytes
    per token. (spaCy's ``Doc.from_docs`` joins docs as well, but needs them
    all at once and reads every token as an object.)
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

    def add_tokens(self, tokens: _Tokens) -> None:
        """Add tokens made here; a norm of 0 is the word's own."""
        self.words += tokens.texts
        self.spaces += tokens.spaces
        self.norms.append(numpy.array(tokens.norms, dtype=numpy.uint64))

    def doc(self, vocab: Vocab) -> Doc:
        """The doc of all tokens added."""
        joined = Doc(vocab, words=self.words, spaces=self.spaces)
        norms = numpy.concatenate(self.norms)
        joined.from_array([NORM], numpy.where(norms == 0, joined.to_array(NORM), norms))
        return joined


def bound_tokenizer_runs(nlp: Language) -> None:
    """Put a `RunBoundedTokenizer` in front of the pipeline's rule tokenizer.

    A pipeline whose tokenizer is not spaCy's rule tokenizer is left as it
    is, and so is one that has the wrapper already.

    Args:
        nlp (Language): A loaded spaCy pipeline; changed in place.
    """
    if isinstance(nlp.tokenizer, Tokenizer):
        nlp.tokenizer = RunBoundedTokenizer(nlp.tokenizer)
