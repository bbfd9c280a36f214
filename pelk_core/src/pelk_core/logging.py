"""Logger factory of the core library."""

from __future__ import annotations

import logging


class LoggerManager:
    """Hands out standard-library loggers by name.

    Configuration (handlers, levels) is left to the application, as usual for
    libraries: the loggers only propagate to the root logger.
    """

    def get_logger(self, name: str) -> logging.Logger:
        """Return the logger for ``name``.

        Args:
            name: Dotted logger name, usually the caller's ``__name__``.

        Returns:
            The standard-library logger of that name.
        """
        return logging.getLogger(name)
