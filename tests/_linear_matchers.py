"""What the tests of the linear-time stand-ins for the library's pattern recognizers share."""

from __future__ import annotations

import pytest
import regex

DEFAULT_FLAGS = regex.IGNORECASE | regex.MULTILINE | regex.DOTALL

FLAGS = [
    None,
    DEFAULT_FLAGS,
    regex.ASCII | regex.IGNORECASE,
    regex.VERBOSE | regex.IGNORECASE,
    regex.WORD | regex.IGNORECASE,
    # Python's re.ASCII: the regex module reads it as VERSION1 (full case folding).
    regex.VERSION1 | regex.IGNORECASE,
]


def result_rows(results) -> list[tuple]:
    """What a comparison of two recognizers' results looks at, in a stable order."""
    return sorted(
        (
            r.entity_type,
            r.start,
            r.end,
            r.score,
            r.analysis_explanation.pattern_name,
            r.analysis_explanation.regex_flags,
            r.analysis_explanation.validation_result,
            r.recognition_metadata[r.RECOGNIZER_NAME_KEY],
        )
        for r in results
    )


@pytest.fixture(scope="module")
def every_character() -> str:
    """Every assigned character but surrogates and private use, by the regex module's own tables.

    They may be newer than Python's.
    """
    return "".join(regex.findall(r"[^\p{Cn}\p{Co}\p{Cs}]", "".join(map(chr, range(0x110000)))))
