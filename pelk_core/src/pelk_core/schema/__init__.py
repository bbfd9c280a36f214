"""Component schema."""

from pelk_core.schema.component import Component, main

__all__ = ["Component", "main"]
