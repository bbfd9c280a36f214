"""Recognizers of the PII detector."""
