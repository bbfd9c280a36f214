"""Anonymizer module to anonymize and deanonymize the text based on the analyzer results."""

import re
import threading
from typing import Any

from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy
from presidio_anonymizer.entities import OperatorConfig

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.anonymizer import BaseTextAnonymizer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.utils import _span_values
from pelk_privacy.pii_detector.utils._conflicts import (
    engine_pass_changes_nothing,
    merge_whitespace_separated,
    remove_conflicts,
)
from pelk_privacy.pii_detector.utils._fork_locks import ANONYMIZER_RANK, new_lock
from pelk_privacy.pii_detector.utils._span_values import _anonymizing_replacer, _deanonymizing_replacer
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import (
    DeanonymizerMapping,
    MappingDataType,
    _case_classes,
)
from pelk_privacy.pii_detector.utils.pseudo_anonymizer_mapping import _fake_generators, _seeded_faker


def _checked_text(text: Any, method: str) -> str:
    if not isinstance(text, str):
        raise TypeError(f"{method}() argument 'text' must be str, not {type(text).__name__}")
    # A str subclass (numpy.str_) stands for its plain value, whatever its own __str__ says.
    return text if type(text) is str else str.__str__(text)


def _checked_conflict_resolution(conflict_resolution: Any) -> ConflictResolutionStrategy | None:
    # The library compares the strategy with one member; anything else would
    # silently run the default strategy. A member's value names it too.
    if conflict_resolution is None or isinstance(conflict_resolution, ConflictResolutionStrategy):
        return conflict_resolution
    if not isinstance(conflict_resolution, str):
        raise TypeError(
            "conflict_resolution must be a ConflictResolutionStrategy or None, "
            f"not {type(conflict_resolution).__name__}"
        )
    try:
        return ConflictResolutionStrategy(str.__str__(conflict_resolution))
    except ValueError:
        names = ", ".join(repr(strategy.value) for strategy in ConflictResolutionStrategy)
        raise ValueError(
            f"conflict_resolution must be one of {names} or None, got {str.__str__(conflict_resolution)!r}"
        ) from None


def _check_results(results: list[RecognizerResult]) -> None:
    # Checked before anything is recorded: a result the steps after the
    # analysis cannot hold would otherwise leave a broken pair in the mapping.
    for result in results:
        if not isinstance(result.entity_type, str):
            raise TypeError(f"analyzer result entity_type must be str, not {type(result.entity_type).__name__}")
        for name in ("start", "end"):
            offset = getattr(result, name)
            if isinstance(offset, bool) or not isinstance(offset, int):
                raise TypeError(f"analyzer result {name} must be int, not {type(offset).__name__}")


def _priority(entity_position: int, index: int) -> int:
    # Mapping order: entity types in recording order, then pairs in recording order.
    return (entity_position << 32) | index


class _CompiledMapping:
    """Replacers for both directions of one de-anonymizer mapping, kept in step with it.

    The record journals every insertion of a new pair; those are added to the
    replacers as they come. Any other change to the record's dictionaries
    makes the owner compile the mapping afresh. The record keeps this form,
    which therefore holds no reference back to it: a dropped record is freed
    at once, not left to the garbage collector.
    """

    def __init__(self, record: DeanonymizerMapping) -> None:
        self._version = record._journal.version
        self.anonymizer = _anonymizing_replacer()
        self.deanonymizer = _deanonymizing_replacer()
        self._positions: dict[str, int] = {}
        self._counts: dict[str, int] = {}

        anonymizer_entries = []
        deanonymizer_entries = []
        for position, (entity_type, values) in enumerate(record.mapping.items()):
            self._positions[entity_type] = position
            inverse: dict[str, str] = {}
            for index, (key, value) in enumerate(values.items()):
                inverse[value] = key
                if key:
                    deanonymizer_entries.append((key, value, _priority(position, index)))
            for index, (original, anonymized) in enumerate(inverse.items()):
                if original:
                    anonymizer_entries.append((original, anonymized, _priority(position, index)))
            redacted = record._redacted_originals(entity_type)
            for index, original in enumerate(redacted, len(values)):
                anonymizer_entries.append((original, "", _priority(position, index)))
            # Pairs added later rank after every compiled one of their type, in
            # both directions: one counter past both sets of indices serves.
            self._counts[entity_type] = len(values) + len(redacted)
        self.anonymizer.extend(anonymizer_entries)
        self.deanonymizer.extend(deanonymizer_entries)
        self._consumed = len(record._journal.appended)

    def catch_up(self, record: DeanonymizerMapping) -> bool:
        """Add the pairs stored since the last call.

        Args:
            record (DeanonymizerMapping): The record this form was compiled from.

        Returns:
            bool: False when the mapping changed in a way that needs a fresh compile.
        """
        # Replacing the record's mapping object changes the version too.
        journal = record._journal
        if journal.version != self._version:
            return False
        for entity_type, key, value in journal.appended[self._consumed :]:
            position = self._positions.get(entity_type)
            if position is None:
                # Entity types keep their place in the mapping once created.
                position = self._positions[entity_type] = list(record.mapping).index(entity_type)
            index = self._counts.get(entity_type, 0)
            self._counts[entity_type] = index + 1
            if key:
                self.deanonymizer.add(key, value, _priority(position, index))
            if value:
                self.anonymizer.add(value, key, _priority(position, index))
        self._consumed = len(journal.appended)
        return True


class TextAnonymizer(BaseTextAnonymizer):
    """TextAnonymizer class to anonymize the text based on the analyzer results.

    One instance may be shared by threads and kept across forks: the analysis
    runs in parallel, while recording in the mapping and replacing run one call
    at a time, so concurrent calls give the results of some sequential order.
    """

    def __init__(
        self,
        text_analyzer: BaseTextAnalyzer,
        operators: dict[str, OperatorConfig] | None = None,
        add_default_faker_operators: bool = False,
        faker_seed: int | None = 42,
        anonymizer_engine: AnonymizerEngine | None = None,
        deanonymizer_mapping: DeanonymizerMapping | None = None,
        skip_format_duplicates: bool | None = False,
    ) -> None:
        """Initialize the TextAnonymizer class.

        Args:
            text_analyzer (BaseTextAnalyzer): The text analyzer used to find the
                PII entities.
            operators (dict[str, OperatorConfig] | None): The operators per entity
                type for the anonymizer engine. Default is None.
            add_default_faker_operators (bool): Replace the entities with fake
                data from the pseudo-anonymizer mapping. Default is False.
            faker_seed (int | None): The seed of the fake data. Default is 42.
            anonymizer_engine (AnonymizerEngine | None): The anonymizer engine.
                Default is None (a new engine).
            deanonymizer_mapping (DeanonymizerMapping | None): The deanonymizer
                mapping to extend. Default is None (a new mapping).
            skip_format_duplicates (bool | None): Record anonymized values
                without numbering them. Default is False; None skips the
                numbering when `operators` is given.
        """
        self.anonymizer = anonymizer_engine if anonymizer_engine else AnonymizerEngine()
        if skip_format_duplicates is None:
            skip_format_duplicates = operators is not None
        self.skip_format_duplicates = skip_format_duplicates
        self._deanonymizer_mapping = (
            deanonymizer_mapping
            if deanonymizer_mapping
            else DeanonymizerMapping(skip_format_duplicates=self.skip_format_duplicates)
        )
        self._analyzer = text_analyzer
        # The fake-data generator, while its draws still start where `faker_seed` puts them.
        self._unplaced_faker = None
        if add_default_faker_operators:
            faker = _seeded_faker(faker_seed)
            self.operators = {
                entity_type: OperatorConfig(operator_name="custom", params={"lambda": generator})
                for entity_type, generator in _fake_generators(faker).items()
            }
            if faker_seed is not None:
                self._unplaced_faker = (faker, faker_seed)
        else:
            self.operators = operators
        self._lock = new_lock(ANONYMIZER_RANK)

    def __getstate__(self) -> dict[str, Any]:
        state = self.__dict__.copy()
        state.pop("_lock", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)
        # Copies and unpickled instances get a lock of their own.
        self._lock = new_lock(ANONYMIZER_RANK)

    def _guard(self) -> threading.RLock:
        return self._lock

    @property
    def deanonymizer_mapping(self) -> MappingDataType:
        """Return the deanonymizer mapping.

        Returns:
            MappingDataType: Entity type to {anonymized value: original value}, a new copy.
        """
        return self._deanonymizer_mapping.data

    @property
    def anonymizer_mapping(self) -> MappingDataType:
        """Return the anonymizer mapping.

        Returns:
            MappingDataType: Entity type to {original value: anonymized value}, a new copy.
        """
        return {
            entity_type: {original: anonymized for anonymized, original in values.items()}
            for entity_type, values in self.deanonymizer_mapping.items()
        }

    def anonymize(
        self,
        text: str,
        entities: list[str] | None = None,
        language: str = "id",
        conflict_resolution: ConflictResolutionStrategy | None = None,
        analyzer_score_threshold: float = 0.46,
        allow_list: list[str] | None = None,
        allow_list_match: str | None = "exact",
        regex_flags: int | None = re.DOTALL | re.MULTILINE | re.IGNORECASE,
        **kwargs: Any,
    ) -> str:
        """Anonymize the text based on the analyzer results.

        Every span found in this text is replaced, and so is every whole-word,
        case-insensitive occurrence of an original recorded by this or an
        earlier call, longer originals first; whole words are judged on the
        text being built, so an original glued to a found span counts as one
        where the span's value has a non-word edge. Values put in are never
        searched again. No value is given out that already stands in the text,
        and the output restores exactly: where a value would not be read back
        in its place, or the text holds a value given out before, that spot
        gets the entity type's numbered placeholder.

        Args:
            text (str): The text to be anonymized.
            entities (list[str] | None): The list of entities to be anonymized.
                Default is None.
            language (str): The language of the text to be analyzed. Default is "id".
            conflict_resolution (ConflictResolutionStrategy | None): The conflict
                resolution strategy, or its value ("remove_intersections").
                Default is None.
            analyzer_score_threshold (float): The score threshold for the
                analyzer, default is 0.46.
            allow_list (list[str] | None): Words to keep in the text. Default is None.
            allow_list_match (str | None): The matching strategy for the allow
                list. Default is "exact".
            regex_flags (int | None): The regex flags for the analysis. Default
                is DOTALL, MULTILINE and IGNORECASE.
            **kwargs: Further keyword arguments for the analyzer.

        Returns:
            str: The anonymized text.

        Raises:
            TypeError: If `text` is not a str, `conflict_resolution` is neither
                None, a strategy nor a strategy's value, or an analyzer result
                has an entity type that is not a str or offsets that are not int.
            ValueError: If `conflict_resolution` is a str that names no strategy.
        """
        text = _checked_text(text, "anonymize")
        conflict_resolution = _checked_conflict_resolution(conflict_resolution)
        analyzer_results = self._analyzer.analyze(
            text=text,
            entities=entities,
            language=language,
            score_threshold=analyzer_score_threshold,
            allow_list=allow_list,
            allow_list_match=allow_list_match,
            regex_flags=regex_flags,
            **kwargs,
        )
        _check_results(analyzer_results)
        # Analyzers order their results by score; the conflict and merge steps
        # work in text order, as the engine's own `anonymize` has them.
        filtered_results = remove_conflicts(
            self.anonymizer,
            sorted(analyzer_results, key=lambda result: (result.start, result.end)),
            conflict_resolution,
        )
        merged_results = merge_whitespace_separated(self.anonymizer, text, filtered_results)
        # The engine's own `anonymize` resolves and merges once more, on copies in
        # text order; a merge above can put a result inside another, which only
        # that pass removes. Mostly it has nothing left to do.
        if engine_pass_changes_nothing(text, merged_results):
            engine_results = merged_results
        else:
            engine_results = self.anonymizer._copy_recognizer_results(merged_results)
            engine_results.sort(key=lambda result: (result.start, result.end))
            engine_results = remove_conflicts(
                self.anonymizer, engine_results, ConflictResolutionStrategy.MERGE_SIMILAR_OR_CONTAINED
            )
            engine_results = merge_whitespace_separated(self.anonymizer, text, engine_results)

        with self._guard(), self._deanonymizer_mapping._guard():
            record = self._deanonymizer_mapping
            if self._unplaced_faker is not None:
                self._place_fake_draws(record)
            decision = _span_values.decide(
                text, engine_results, record, self._replacers, self.anonymizer, self.operators,
                self.skip_format_duplicates,
            )
            record._retire(decision.literals)
            record._in_text = decision.standing
            try:
                record._update(decision.new_mapping, decision.redacted)
            finally:
                record._in_text = frozenset()
            found = decision.found
            # Values put side by side read as one in this output; a later call
            # must not give that reading to someone, or the output restores it.
            if any(end == start for (_, end, _), (start, _, _) in zip(found, found[1:])):
                put = _span_values.values_put(text, found, decision.types, record, self._replacers)
                record._retire(_span_values.side_by_side(put))
            return _span_values.put_in(text, found, record, self._replacers)

    def _place_fake_draws(self, record: DeanonymizerMapping) -> None:
        """Move the fake draws of a new instance past those of earlier instances sharing the record.

        Instances made with one seed would otherwise draw the values that the
        first one recorded, all taken. Seeded from the seed and the state of
        the record, they draw anew; on a new record they keep the seed's own draws.
        """
        faker, seed = self._unplaced_faker
        self._unplaced_faker = None
        pairs = sum(len(values) for values in record.mapping.values())
        started = record._fake_draws_started
        record._fake_draws_started += 1
        if pairs or started:
            faker.seed_instance(f"{seed}/{pairs}/{started}")

    def deanonymize(self, text: str) -> str:
        """Deanonymize the text based on the anonymizer mapping.

        Args:
            text (str): The text to be deanonymized.

        Returns:
            str: The text with every recorded anonymized value that stands as a
            whole word replaced by its original, in the mapping's order.

        Raises:
            TypeError: If `text` is not a str.
        """
        text = _checked_text(text, "deanonymize")
        with self._guard(), self._deanonymizer_mapping._guard():
            if not self._deanonymizer_mapping.mapping:
                return text
            return self._replacers().deanonymizer.replace(text)

    def reset_deanonymizer_mapping(self) -> None:
        """Reset the deanonymizer mapping."""
        with self._guard():
            self._deanonymizer_mapping = DeanonymizerMapping(skip_format_duplicates=self.skip_format_duplicates)

    def add_operators(self, operators: dict[str, OperatorConfig]) -> None:
        """Add operators to the anonymizer.

        Args:
            operators (dict[str, OperatorConfig]): The operators per entity type.
        """
        with self._guard():
            if not self.operators:
                self.operators = operators
            else:
                self.operators.update(operators)

    def remove_all_operators(self) -> None:
        """Remove all operators from the anonymizer."""
        with self._guard():
            if self.operators:
                self.operators.clear()

    def _replacers(self) -> _CompiledMapping:
        # Called under the record's lock. The compiled form is kept on the
        # record, so that instances sharing it (one per request, say) compile
        # it once rather than each paying for the whole record.
        record = self._deanonymizer_mapping
        compiled = record._compiled
        if compiled is None or not compiled.catch_up(record):
            compiled = record._compiled = _CompiledMapping(record)
        return compiled
