"""A package to handle the detection of PII in text."""
