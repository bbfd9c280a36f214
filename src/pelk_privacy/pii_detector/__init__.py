"""A package to handle the detection of PII in text."""

import logging

from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer

# The libraries log per-call details; users of this package see only their critical records.
logging.getLogger("presidio-analyzer").setLevel(logging.CRITICAL)
logging.getLogger("presidio-anonymizer").setLevel(logging.CRITICAL)

__all__ = ["TextAnalyzer", "TextAnonymizer"]
