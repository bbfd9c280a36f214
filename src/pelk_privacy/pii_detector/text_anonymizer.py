"""Anonymizer module to anonymize and deanonymize the text based on the analyzer results."""

import functools
import re
from re._casefix import _EXTRA_CASES
from typing import Any

from presidio_anonymizer import AnonymizerEngine, ConflictResolutionStrategy
from presidio_anonymizer.entities import OperatorConfig

from pelk_privacy._native import WordReplacer
from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.anonymizer import BaseTextAnonymizer
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import (
    DeanonymizerMapping,
    MappingDataType,
    create_anonymizer_mapping,
)
from pelk_privacy.pii_detector.utils.pseudo_anonymizer_mapping import get_pseudoanonymizer_mapping


@functools.cache
def _case_classes() -> dict[int, int]:
    # re.IGNORECASE treats a few distinct lower-case letters as equal (i and
    # dotless i, s and long s, ...); the replacer folds each to one member.
    classes = {}
    for lower, others in _EXTRA_CASES.items():
        canonical = min((lower, *others))
        if canonical != lower:
            classes[lower] = canonical
    return classes


def _priority(entity_position: int, index: int) -> int:
    # Mapping order: entity types in recording order, then pairs in recording order.
    return (entity_position << 32) | index


class _CompiledMapping:
    """Replacers for both directions of one de-anonymizer mapping, kept in step with it.

    The mapping only grows through `DeanonymizerMapping.update`, which journals
    every stored pair; new pairs are added to the replacers as they come. Any
    other change (a replaced key, a replaced mapping object, entries that the
    journal does not account for) makes the owner compile the mapping afresh.
    """

    def __init__(self, record: DeanonymizerMapping) -> None:
        self.record = record
        self._mapping = record.mapping
        self.anonymizer = WordReplacer(True, _case_classes())
        self.deanonymizer = WordReplacer(False, _case_classes())
        self._positions: dict[str, int] = {}
        self._anonymizer_counts: dict[str, int] = {}
        self._deanonymizer_counts: dict[str, int] = {}

        anonymizer_entries = []
        deanonymizer_entries = []
        for position, (entity_type, values) in enumerate(self._mapping.items()):
            self._positions[entity_type] = position
            inverse: dict[str, str] = {}
            for index, (key, value) in enumerate(values.items()):
                inverse[value] = key
                if key:
                    deanonymizer_entries.append((key, value, _priority(position, index)))
            for index, (original, anonymized) in enumerate(inverse.items()):
                if original:
                    anonymizer_entries.append((original, anonymized, _priority(position, index)))
            self._deanonymizer_counts[entity_type] = len(values)
            self._anonymizer_counts[entity_type] = len(inverse)
        self.anonymizer.extend(anonymizer_entries)
        self.deanonymizer.extend(deanonymizer_entries)
        self._consumed = len(self._journal() or ())
        self._size = _entry_count(self._mapping)

    def _journal(self) -> list[tuple[str, str, str, bool]] | None:
        return getattr(self.record, "_changes", None)

    def catch_up(self) -> bool:
        """Add the pairs stored since the last call.

        Returns:
            bool: False when the mapping changed in a way that needs a fresh compile.
        """
        journal = self._journal()
        if journal is None or self.record.mapping is not self._mapping or len(journal) < self._consumed:
            return False
        new = journal[self._consumed :]
        if any(replaced for *_, replaced in new):
            return False
        if _entry_count(self._mapping) != self._size + len(new):
            return False
        for entity_type, key, value, _ in new:
            position = self._positions.get(entity_type)
            if position is None:
                if entity_type not in self._mapping:
                    return False
                # Entity types keep their place in the mapping once created.
                position = list(self._mapping).index(entity_type)
                self._positions[entity_type] = position
            index = self._deanonymizer_counts.get(entity_type, 0)
            self._deanonymizer_counts[entity_type] = index + 1
            if key:
                self.deanonymizer.add(key, value, _priority(position, index))
            index = self._anonymizer_counts.get(entity_type, 0)
            self._anonymizer_counts[entity_type] = index + 1
            if value:
                self.anonymizer.add(value, key, _priority(position, index))
        self._consumed += len(new)
        self._size += len(new)
        return True


def _entry_count(mapping: MappingDataType) -> int:
    return sum(map(len, mapping.values()))


class TextAnonymizer(BaseTextAnonymizer):
    """TextAnonymizer class to anonymize the text based on the analyzer results."""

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
        if add_default_faker_operators:
            self.operators = {
                entity_type: OperatorConfig(operator_name="custom", params={"lambda": generator})
                for entity_type, generator in get_pseudoanonymizer_mapping(faker_seed).items()
            }
        else:
            self.operators = operators
        self._compiled: _CompiledMapping | None = None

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
        earlier call, longer originals first. Values put in are never searched
        again.

        Args:
            text (str): The text to be anonymized.
            entities (list[str] | None): The list of entities to be anonymized.
                Default is None.
            language (str): The language of the text to be analyzed. Default is "id".
            conflict_resolution (ConflictResolutionStrategy | None): The conflict
                resolution strategy. Default is None.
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
        """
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
        # Analyzers order their results by score. The conflict and whitespace-merge
        # steps expect them in text order, and the engine's `anonymize` sorts them
        # before the same steps: unsorted, adjacent entities stay apart here but
        # merge there, and the mapping pairs originals with the wrong engine items.
        filtered_results = self.anonymizer._remove_conflicts_and_get_text_manipulation_data(
            sorted(analyzer_results, key=lambda result: (result.start, result.end)), conflict_resolution
        )
        merged_results = self.anonymizer._merge_entities_with_whitespace_between(text, filtered_results)
        engine_result = self.anonymizer.anonymize(
            text, analyzer_results=merged_results, operators=self.operators
        )
        new_mapping = create_anonymizer_mapping(
            text,
            merged_results,
            engine_result,
            is_reversed=True,
            skip_format_duplicates=self.skip_format_duplicates,
        )
        self._deanonymizer_mapping.update(new_mapping)

        # Both lists are sorted by start now and pair up as the mapping paired them.
        replacements = [item.text for item in engine_result.items]
        found = []
        for index, result in enumerate(merged_results):
            start, end = max(result.start, 0), min(result.end, len(text))
            if start < end:
                fallback = replacements[index] if index < len(replacements) else f"<{result.entity_type}>"
                found.append((start, end, fallback))
        return self._replacers().anonymizer.replace(text, found)

    def deanonymize(self, text: str) -> str:
        """Deanonymize the text based on the anonymizer mapping.

        Args:
            text (str): The text to be deanonymized.

        Returns:
            str: The text with every recorded anonymized value that stands as a
            whole word replaced by its original, in the mapping's order.
        """
        if not self._deanonymizer_mapping.mapping:
            return text
        return self._replacers().deanonymizer.replace(text)

    def reset_deanonymizer_mapping(self) -> None:
        """Reset the deanonymizer mapping."""
        self._deanonymizer_mapping = DeanonymizerMapping(skip_format_duplicates=self.skip_format_duplicates)
        self._compiled = None

    def add_operators(self, operators: dict[str, OperatorConfig]) -> None:
        """Add operators to the anonymizer.

        Args:
            operators (dict[str, OperatorConfig]): The operators per entity type.
        """
        if not self.operators:
            self.operators = operators
        else:
            self.operators.update(operators)

    def remove_all_operators(self) -> None:
        """Remove all operators from the anonymizer."""
        if self.operators:
            self.operators.clear()

    def _replacers(self) -> _CompiledMapping:
        compiled = self._compiled
        if compiled is None or compiled.record is not self._deanonymizer_mapping or not compiled.catch_up():
            compiled = self._compiled = _CompiledMapping(self._deanonymizer_mapping)
        return compiled
