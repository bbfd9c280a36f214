"""Names that a package offers from its own modules, imported at their first use.

No package ``__init__`` here imports a module of its own package. Python
takes a module's import lock before it imports the module's parents, so a
thread that starts with a module (``...recognizer.config``) holds that lock
while it waits for the package, and a thread that starts with a package
whose ``__init__`` imports that module holds the package while it waits for
the module: Python ends one of them with a deadlock error. An offered name
imports its module when it is first read instead, outside the package's
import.

This module imports nothing of the package but ``pelk_privacy._fork_locks``,
which lives beside it, as the package ``__init__`` files load it.
"""

from __future__ import annotations

import importlib
from collections.abc import Callable, Mapping
from typing import Any

from pelk_privacy._fork_locks import importing_package


def lazy_exports(
    namespace: dict[str, Any], exports: Mapping[str, str]
) -> tuple[Callable[[str], Any], Callable[[], list[str]]]:
    """The ``__getattr__`` and ``__dir__`` of a package that offers the names of its modules.

    Args:
        namespace (dict[str, Any]): The package's globals.
        exports (Mapping[str, str]): Each offered name and the full name of
            the module that defines it.

    Returns:
        tuple[Callable[[str], Any], Callable[[], list[str]]]: The package's
            ``__getattr__`` and ``__dir__``.
    """
    package = namespace["__name__"]

    def __getattr__(name: str) -> Any:
        module = exports.get(name)
        if module is None:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        # Forks wait from here, before Python takes the module's import lock.
        with importing_package():
            value = getattr(importlib.import_module(module), name)
        # Later reads find it in the namespace, and this function is not called.
        namespace[name] = value
        return value

    def __dir__() -> list[str]:
        return sorted({*namespace, *exports})

    return __getattr__, __dir__
