"""Package for utility functions.

This package contains utility functions for the PII detector.
"""
