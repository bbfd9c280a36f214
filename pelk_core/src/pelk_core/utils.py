"""Older home of the logger factory, kept for callers that import it from here."""

from pelk_core.logging import LoggerManager

__all__ = ["LoggerManager"]
