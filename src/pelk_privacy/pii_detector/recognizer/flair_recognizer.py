"""Recognizer that finds persons, locations and organisations with a Flair tagger.

The tagger is loaded when the recognizer is built and kept for the life of the
process, one per model id, so every recognizer of a model shares it. The whole
text is tagged in one prediction call and the tagged spans become results with
the package's entity names.

Flair model files are pickles, loaded in full: load only models from a source
you trust.
"""

from __future__ import annotations

import re
import threading
from bisect import bisect_right

try:
    from pelk_core.logging import LoggerManager
except ImportError:
    from pelk_core.utils import LoggerManager

from presidio_analyzer import AnalysisExplanation, EntityRecognizer, RecognizerResult
from presidio_analyzer.nlp_engine import NlpArtifacts

from pelk_privacy.pii_detector.constants import Entities
from pelk_privacy.pii_detector.utils._fork_locks import MODEL_LOAD_RANK, keyed_lock
from pelk_privacy.pii_detector.utils._pytorch_builds import (
    building_a_pytorch_model,
    check_weights_in_place,
    import_what_a_first_run_imports,
)

logger = LoggerManager().get_logger(__name__)

try:
    from flair.data import Sentence, Span
    from flair.models import SequenceTagger
except ImportError as error:
    raise ImportError("Flair is not installed, make sure to add extra dependencies for 'flair'") from error

# One lock per model id, held from the cache lookup to the store, so that
# recognizers built at the same time load a model once (the others wait and
# take it from the cache), a failed load leaves the id to the next caller, and
# other models are taken from the cache meanwhile (their builds wait for this
# one: see the PyTorch build lock). A fork takes them too: a child would wait
# for ever for a load that a thread it does not have was running.
_FIRST_LOAD_LOCKS: dict[str, threading.RLock] = {}


def _dropped_character_marks(text: str) -> list[int]:
    """Where Flair's sentence loses characters of ``text``, in the sentence's own positions.

    Flair removes some characters (zero-width spaces and joiners, line and
    paragraph separators, undefined control codes, ...) before it tokenizes,
    and its token and span positions then count in the shortened text. Each
    removed character gives one mark: the position in the shortened text of
    the first kept character after it. A kept character at position p of the
    shortened text therefore stands in ``text`` at p plus the number of marks
    that are at most p. Flair's own clean-up is applied to each distinct
    character, so the marks follow whatever the installed Flair removes; its
    other replacements are one character for one and move nothing.

    Args:
        text (str): The text handed to the sentence.

    Returns:
        list[int]: The marks in ascending order; empty when Flair removes
        nothing from ``text``.
    """
    clean = Sentence._handle_problem_characters
    removed = "".join(sorted(character for character in set(text) if not clean(character)))
    if not removed:
        return []
    pattern = re.compile(f"[{re.escape(removed)}]")
    return [match.start() - count for count, match in enumerate(pattern.finditer(text))]


def _why_not_fetched(model_id: str, error: BaseException) -> OSError | None:
    """The error that names a model id and why Flair could not fetch it, from a failed load's chain; None for other failures.

    Flair takes a model id that is no file here for a model-hub id; when the
    hub cannot serve it, its own clean-up then fails ("No such file or
    directory: '.../.flair/models/...'") or the hub's id check does ("Repo id
    must be in the form ..."), and the cause is buried in the chain.
    """
    from huggingface_hub.errors import (  # a dependency of Flair
        EntryNotFoundError,
        HFValidationError,
        LocalEntryNotFoundError,
        OfflineModeIsEnabled,
        RepositoryNotFoundError,
    )

    causes: list[type] = []
    seen: BaseException | None = error
    while seen is not None and len(causes) < 32:
        causes.append(type(seen))
        seen = seen.__cause__ or seen.__context__

    def met(kind: type) -> bool:
        return any(issubclass(cause, kind) for cause in causes)

    if met(OfflineModeIsEnabled):
        why = "it is no file here and not in the local model-hub cache, and HF_HUB_OFFLINE is set (offline)"
    elif met(LocalEntryNotFoundError):
        why = "it is no file here and not in the local model-hub cache, and the model hub cannot be reached"
    elif met(RepositoryNotFoundError) or met(EntryNotFoundError):
        why = "it is no file here, and the model hub has no such model (or it is private)"
    elif met(HFValidationError):
        why = "it is neither a file here nor a model-hub id"
    else:
        return None
    return OSError(f"Flair model {model_id!r} cannot be loaded: {why}")


class FlairRecognizer(EntityRecognizer):
    """Named-entity recognizer on a Flair sequence tagger.

    Not built by the package: callers construct it and hand it to
    ``TextAnalyzer`` as an additional recognizer.

    An instance keeps no state between analyses, but one loaded tagger serves
    every instance of its model id and its ``predict`` is not serialised;
    concurrent analyses from several threads are only as safe as the tagger's
    embeddings make them.

    Attributes:
        ENTITIES (list[Entities]): Default supported entities.
        DEFAULT_EXPLANATION (str): Format of the textual explanation; the
            braces receive the model's label.
        DEFAULT_CHECK_LABEL_GROUPS (list[tuple[set[Entities], set[str]]]):
            Which model labels count for which entity.
        MODEL_LANGUAGES (dict[str, str]): Language code to Flair model id.
        PRESIDIO_EQUIVALENCES (dict[str, Entities]): Model tag to entity name.
        MODEL_CACHE (dict[str, SequenceTagger]): Loaded taggers by model id,
            shared by the class and all instances for the life of the process.
    """

    ENTITIES = [Entities.LOCATION, Entities.PERSON, Entities.ORGANIZATION_NAME]

    DEFAULT_EXPLANATION = "Identified as {} by Flair's Named Entity Recognition"

    DEFAULT_CHECK_LABEL_GROUPS = [
        ({Entities.LOCATION}, {"LOC", "LOCATION"}),
        ({Entities.PERSON}, {"PER", "PERSON"}),
        ({Entities.ORGANIZATION_NAME}, {"ORG"}),
    ]

    MODEL_LANGUAGES = {
        "en": "flair/ner-english-large",
        "id": "flair/ner-english-large",
    }

    PRESIDIO_EQUIVALENCES = {
        "PER": Entities.PERSON,
        "LOC": Entities.LOCATION,
        "ORG": Entities.ORGANIZATION_NAME,
    }

    MODEL_CACHE: dict[str, SequenceTagger] = {}

    def __init__(
        self,
        supported_language: str = "en",
        supported_entities: list[str] | None = None,
        check_label_groups: tuple[set, set] | None = None,
        model: SequenceTagger = None,
    ) -> None:
        """Build the recognizer and bind its tagger.

        Args:
            supported_language (str): Language of the analyses the recognizer
                serves; without ``model`` it also picks the model from
                ``MODEL_LANGUAGES``. Defaults to "en".
            supported_entities (list[str] | None): Entity types the recognizer
                reports; the class's ``ENTITIES`` when not given or empty.
                Defaults to None.
            check_label_groups (tuple[set, set] | None): Sequence of
                (entity set, label set) pairs; the class's
                ``DEFAULT_CHECK_LABEL_GROUPS`` when not given or empty.
                Defaults to None.
            model (SequenceTagger): A loaded tagger to use; when given, nothing
                is loaded and the language is not checked. Defaults to None.

        Raises:
            TypeError: ``model`` is given but is no loaded tagger (a path or a
                model id, say).
            ValueError: Without ``model``, when the language has no model.
        """
        if not isinstance(model, SequenceTagger) and model:
            # Taken as it stands, a path would fail at every analysis, and the
            # names would stay in clear with no more than a logged error.
            raise TypeError(
                f"model must be a loaded Flair SequenceTagger, not {type(model).__name__}: pass"
                " SequenceTagger.load(path_or_model_id), or leave model out to load the model of the language"
            )
        self.check_label_groups = check_label_groups if check_label_groups else self.DEFAULT_CHECK_LABEL_GROUPS
        supported_entities = supported_entities if supported_entities else self.ENTITIES
        self.model = model if model else self._load_model(supported_language)
        super().__init__(
            supported_entities=supported_entities,
            supported_language=supported_language,
            name="Flair Recognizer",
        )

    def load(self) -> None:
        """Load the model, not used. Model is loaded during initialization."""

    def get_supported_entities(self) -> list[str]:
        """Return the entity types this recognizer reports.

        Returns:
            list[str]: The ``supported_entities`` attribute.
        """
        return self.supported_entities

    def analyze(
        self,
        text: str,
        entities: list[str],
        nlp_artifacts: NlpArtifacts | None = None,
    ) -> list[RecognizerResult]:
        """Tag the text and return the spans of the requested entity types.

        Results are grouped by requested entity, in the order of ``entities``,
        and follow the text within each group. Their offsets are code-point
        offsets into ``text``, also where Flair dropped characters.

        Args:
            text (str): The text to analyze.
            entities (list[str]): Entity types to report; the supported
                entities when empty or None.
            nlp_artifacts (NlpArtifacts | None): Ignored. Defaults to None.

        Returns:
            list[RecognizerResult]: The results, empty when the tagger failed.
        """
        results: list[RecognizerResult] = []
        try:
            sentence = Sentence(text)
            self.model.predict(sentence)
        except Exception as error:
            # Library errors may quote the text or its tokens: log the kind only.
            logger.error("Error during Flair model prediction: %s", type(error).__name__)
            return results

        if not entities:
            entities = self.supported_entities
        marks = _dropped_character_marks(text)
        spans = sentence.get_spans("ner")

        for entity in entities:
            if entity not in self.supported_entities:
                continue
            for span in spans:
                label = span.labels[0].value
                if not self._check_label(entity, label, self.check_label_groups):
                    continue
                textual_explanation = self.DEFAULT_EXPLANATION.format(label)
                explanation = self.build_flair_explanation(round(span.score, 2), textual_explanation)
                results.append(self._convert_to_recognizer_result(span, explanation, marks))
        return results

    def _convert_to_recognizer_result(
        self,
        entity: Span,
        explanation: AnalysisExplanation,
        marks: list[int] | None = None,
    ) -> RecognizerResult:
        """Turn a tagged span into a result.

        Args:
            entity (Span): The tagged span.
            explanation (AnalysisExplanation): Its explanation; its original
                score becomes the result's score.
            marks (list[int] | None): Where Flair's sentence lost characters
                of the analyzed text (see ``_dropped_character_marks``); the
                span's positions are taken as offsets into the text when empty
                or None. Defaults to None.

        Returns:
            RecognizerResult: The result, with the package's entity name.
        """
        entity_type = self.PRESIDIO_EQUIVALENCES.get(entity.tag, entity.tag)
        start, end = entity.start_position, entity.end_position
        if marks:
            # Map the last character, not the end: characters Flair dropped
            # right after the span stay outside it.
            last = end - 1
            start, end = start + bisect_right(marks, start), last + bisect_right(marks, last) + 1
        return RecognizerResult(
            entity_type=entity_type,
            start=start,
            end=end,
            score=explanation.original_score,
            analysis_explanation=explanation,
        )

    def build_flair_explanation(self, original_score: float, explanation: str) -> AnalysisExplanation:
        """Build the explanation of one result.

        Args:
            original_score (float): The span's score, rounded.
            explanation (str): The textual explanation.

        Returns:
            AnalysisExplanation: The explanation, naming this recognizer's class.
        """
        return AnalysisExplanation(
            recognizer=self.__class__.__name__,
            original_score=original_score,
            textual_explanation=explanation,
        )

    def _load_model(self, language: str) -> SequenceTagger:
        """Return the tagger of a language, loading it once per model id and process.

        A caller that asks while the model is being loaded waits for that load
        and shares its tagger; after a failed load, the next caller loads again.

        Args:
            language (str): The language code.

        Returns:
            SequenceTagger: The cached or newly loaded tagger.

        Raises:
            ValueError: When the language has no model.
            OSError: The model id is no file here and the model hub could not
                serve it; the error says why (offline, not found, no id).
            RuntimeError: The tagger was built without its weights (see
                ``check_weights_in_place``).
        """
        model_id = self.MODEL_LANGUAGES.get(language)
        if not model_id:
            raise ValueError(f"Unsupported language: {language!s}")
        with keyed_lock(_FIRST_LOAD_LOCKS, model_id, MODEL_LOAD_RANK):
            model = self.MODEL_CACHE.get(model_id)
            if model is None:
                try:
                    with building_a_pytorch_model():
                        model = SequenceTagger.load(model_id)
                except Exception as error:
                    not_fetched = _why_not_fetched(model_id, error)
                    if not_fetched is None:
                        raise
                    raise not_fetched from error
                check_weights_in_place(model, model_id)
                import_what_a_first_run_imports()
                self.MODEL_CACHE[model_id] = model
        return model

    @staticmethod
    def _check_label(entity: str, label: str, check_label_groups: tuple[set[Entities], set[str]]) -> bool:
        """Tell whether a model label counts for a requested entity.

        Args:
            entity (str): The requested entity type.
            label (str): The model's label of a span.
            check_label_groups (tuple[set[Entities], set[str]]): Sequence of
                (entity set, label set) pairs.

        Returns:
            bool: True when some pair holds both the entity and the label.
        """
        return any(
            entity in entity_group and label in label_group for entity_group, label_group in check_label_groups
        )
