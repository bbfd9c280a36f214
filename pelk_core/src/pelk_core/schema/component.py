"""The component base class and the decorator of its main entry."""

from __future__ import annotations

import functools
import inspect
from collections.abc import Awaitable, Callable
from typing import Any, TypeVar

_T = TypeVar("_T")

MAIN_ATTRIBUTE = "__pelk_main__"


class Component:
    """Base class of components that a host drives through their main entry.

    A host finds the entry marked with :func:`main` and awaits it with keyword
    arguments. The class holds no state and its constructor does nothing, so
    subclasses work whether or not they call it.
    """

    @classmethod
    def main_entry(cls) -> str | None:
        """Return the name of the method marked with :func:`main`, if any."""
        for klass in cls.__mro__:
            for name, member in vars(klass).items():
                if getattr(member, MAIN_ATTRIBUTE, False):
                    return name
        return None


def main(func: Callable[..., Awaitable[_T]]) -> Callable[..., Awaitable[_T]]:
    """Mark a coroutine method as the component's main entry.

    The entry takes keyword arguments only, as hosts pass them.

    Args:
        func: The coroutine function to mark.

    Returns:
        A coroutine function with the same behaviour that refuses positional
        arguments other than the instance.

    Raises:
        TypeError: When ``func`` is not a coroutine function.
    """
    if not inspect.iscoroutinefunction(func):
        raise TypeError("main() marks coroutine functions only")

    @functools.wraps(func)
    async def entry(self: Any, **kwargs: Any) -> _T:
        return await func(self, **kwargs)

    setattr(entry, MAIN_ATTRIBUTE, True)
    return entry
