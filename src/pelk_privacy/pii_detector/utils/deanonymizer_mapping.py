"""Deanonymizer mapping utilities."""

import re
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Any

from presidio_analyzer import RecognizerResult
from presidio_anonymizer.entities import EngineResult

MappingDataType = dict[str, dict[str, str]]


def format_duplicated_operator(operator_name: str, count: int) -> str:
    """Format the operator name with the count.

    Args:
        operator_name (str): The anonymized value to number, normally a
            placeholder such as "<PERSON>".
        count (int): The number to give it.

    Returns:
        str: "<NAME_count>" for a bracketed placeholder, otherwise the name
        without angle brackets and without a final "_" and digits.
    """
    clean_operator_name = re.sub(r"[<>]", "", operator_name)
    clean_operator_name = re.sub(r"_\d+$", "", clean_operator_name)
    if operator_name.startswith("<") and operator_name.endswith(">"):
        return f"<{clean_operator_name}_{count}>"
    return clean_operator_name


def _new_mapping() -> MappingDataType:
    return defaultdict(lambda: defaultdict(str))


@dataclass
class DeanonymizerMapping:
    """Class to store the deanonymizer mapping."""

    mapping: MappingDataType = field(default_factory=_new_mapping)
    skip_format_duplicates: bool = False

    def __post_init__(self) -> None:
        # Every pair stored by `update`, in order, as (entity type, key, value,
        # whether the key was already present), so that readers which keep a
        # compiled form of the mapping can catch up without re-reading it whole.
        self._changes: list[tuple[str, str, str, bool]] = []
        # Per entity type, the set of stored values with the dictionary and the
        # size it was taken from: the duplicate test of `update` then costs the
        # size of the new mapping, not of everything recorded so far.
        self._value_sets: dict[str, tuple[dict[str, str], int, set[str]]] = {}

    def _stored_values(self, entity_type: str, stored: dict[str, str]) -> set[str]:
        cached = self._value_sets.get(entity_type)
        if cached is None or cached[0] is not stored or cached[1] != len(stored):
            cached = (stored, len(stored), set(stored.values()))
            self._value_sets[entity_type] = cached
        return cached[2]

    @property
    def data(self) -> MappingDataType:
        """Return the deanonymizer mapping.

        Returns:
            MappingDataType: A plain copy of the mapping; changing it leaves
            the record unchanged.
        """
        return {entity_type: dict(values) for entity_type, values in self.mapping.items()}

    def update(self, new_mapping: MappingDataType) -> None:
        """Update the deanonymizer mapping with new values.

        Values already stored under an entity type, or stored earlier in this
        call, are skipped; unless `skip_format_duplicates` is set, the keys of
        the stored pairs are numbered per entity type.

        Args:
            new_mapping (MappingDataType): Entity type to {anonymized value:
                original value}.
        """
        seen_values: set[str] = set()
        for entity_type, values in new_mapping.items():
            # A mapping restored from plain dictionaries lacks the creation of
            # missing entity types on access.
            if entity_type not in self.mapping:
                self.mapping[entity_type] = defaultdict(str)
            stored = self.mapping[entity_type]
            stored_values = self._stored_values(entity_type, stored)
            count = len(stored) + 1
            for key, value in values.items():
                if value in seen_values or value in stored_values:
                    continue
                new_key = key if self.skip_format_duplicates else format_duplicated_operator(key, count)
                replaced = new_key in stored
                stored[new_key] = value
                self._changes.append((entity_type, new_key, value, replaced))
                seen_values.add(value)
                if replaced:
                    # The overwritten value may be gone: take the set afresh next time.
                    self._value_sets.pop(entity_type, None)
                    stored_values = set(stored.values())
                else:
                    stored_values.add(value)
                    self._value_sets[entity_type] = (stored, len(stored), stored_values)
                count += 1


def create_anonymizer_mapping(
    original_text: str,
    analyzer_results: list[RecognizerResult],
    anonymizer_results: EngineResult,
    is_reversed: bool = False,
    skip_format_duplicates: bool = False,
) -> MappingDataType:
    """Create or update the mapping used to anonymize and/or deanonymize a text.

    Both result lists are sorted by `start` in place and paired position by
    position; the rest of the longer list is ignored.

    Args:
        original_text (str): The text that was anonymized.
        analyzer_results (list[RecognizerResult]): The analyzer results of the
            replaced entities.
        anonymizer_results (EngineResult): The anonymizer engine's result.
        is_reversed (bool): True for anonymized value to original value,
            False (default) for original value to anonymized value.
        skip_format_duplicates (bool): Keep repeated anonymized values
            unnumbered. Default is False.

    Returns:
        MappingDataType: The mapping of this anonymization.
    """
    analyzer_results.sort(key=lambda result: result.start)
    anonymizer_results.items.sort(key=lambda item: item.start)

    mapping: MappingDataType = defaultdict(dict)
    count: Counter[str] = Counter()

    for analyzed, anonymized in zip(analyzer_results, anonymizer_results.items):
        original_value = original_text[analyzed.start : analyzed.end]
        original_value_lower = original_value.lower()
        entity_type = anonymized.entity_type

        lower_mapping = {key.lower(): value.lower() for key, value in mapping[entity_type].items()}
        recorded = lower_mapping.values() if is_reversed else lower_mapping.keys()
        if original_value_lower in recorded:
            continue

        anonymized_text_lower = anonymized.text.lower()
        is_duplicate_value = anonymized_text_lower in lower_mapping.values()
        is_duplicate_key = anonymized_text_lower in lower_mapping
        if (is_duplicate_value or is_duplicate_key) and not skip_format_duplicates:
            anonymized_value = format_duplicated_operator(anonymized.text, count[entity_type] + 2)
            count[entity_type] += 1
        else:
            anonymized_value = anonymized.text

        if is_reversed:
            mapping[entity_type][anonymized_value] = original_value
        else:
            mapping[entity_type][original_value] = anonymized_value

    return mapping


def get_dict_diff(first_mapping: MappingDataType, second_mapping: MappingDataType) -> list[dict[str, Any]]:
    """Compare two dictionaries and generate the differences.

    Args:
        first_mapping (MappingDataType): The mapping to compare against.
        second_mapping (MappingDataType): The mapping whose pairs are visited.

    Returns:
        list[dict[str, Any]]: One record ("pii_type", "anonymized_value",
        "pii_value") per pair of `second_mapping` whose value differs in
        `first_mapping`.

    Raises:
        KeyError: If `first_mapping` lacks an entity type or an anonymized
            value of `second_mapping`.
    """
    diff_mappings: list[dict[str, Any]] = []
    for pii_type, anon_map in second_mapping.items():
        for anonymized_value, pii_value in anon_map.items():
            if first_mapping[pii_type][anonymized_value] != pii_value:
                diff_mappings.append(
                    {"pii_type": pii_type, "anonymized_value": anonymized_value, "pii_value": pii_value}
                )
    return diff_mappings
