"""The package's fork locks, by the name the modules of ``pii_detector`` import them with (see ``pelk_privacy._fork_locks``)."""

from pelk_privacy._fork_locks import (
    ANALYZER_FIRST_USE_RANK,
    ANONYMIZER_RANK,
    BACKEND_IMPORT_RANK,
    LIBRARY_LOG_MASK_RANK,
    LIBRARY_RANK,
    MODEL_BUILD_RANK,
    MODEL_LOAD_RANK,
    PIPELINE_RANK,
    RECORD_RANK,
    TOKENIZER_RANK,
    hold_across_forks,
    keyed_lock,
    new_bounded_lock,
    new_lock,
)

__all__ = [
    "ANALYZER_FIRST_USE_RANK",
    "ANONYMIZER_RANK",
    "BACKEND_IMPORT_RANK",
    "LIBRARY_LOG_MASK_RANK",
    "LIBRARY_RANK",
    "MODEL_BUILD_RANK",
    "MODEL_LOAD_RANK",
    "PIPELINE_RANK",
    "RECORD_RANK",
    "TOKENIZER_RANK",
    "hold_across_forks",
    "keyed_lock",
    "new_bounded_lock",
    "new_lock",
]
