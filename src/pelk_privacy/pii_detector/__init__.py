"""A package to handle the detection of PII in text.

``TextAnalyzer`` and ``TextAnonymizer`` are imported at their first use (see
``pelk_privacy._lazy_exports``).
"""

# First: from here on, a fork waits for the package's modules that another
# thread is importing, and for the package's locks.
from pelk_privacy import _fork_locks  # noqa: F401  # isort: skip

import logging
import os

from pelk_privacy._lazy_exports import lazy_exports

# ONNX Runtime and OpenVINO report usage to their makers by default. The
# package opts out as it loads, before any of its modules can load either, and
# for a program that imports them itself after it. A value the user set is kept.
_TELEMETRY_SWITCHES = ("ORT_DISABLE_TELEMETRY", "OPENVINO_TELEMETRY_OPTOUT", "HF_HUB_DISABLE_TELEMETRY")
for _switch in _TELEMETRY_SWITCHES:
    os.environ.setdefault(_switch, "1")

# The libraries log per-call details; users of this package see only their critical records.
logging.getLogger("presidio-analyzer").setLevel(logging.CRITICAL)
logging.getLogger("presidio-anonymizer").setLevel(logging.CRITICAL)

__all__ = ["TextAnalyzer", "TextAnonymizer"]

__getattr__, __dir__ = lazy_exports(
    globals(),
    {
        "TextAnalyzer": "pelk_privacy.pii_detector.text_analyzer",
        "TextAnonymizer": "pelk_privacy.pii_detector.text_anonymizer",
    },
)
