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

    A host awaits the entry marked with :func:`main` with keyword arguments.
    The class holds no state and its constructor does nothing, so subclasses
    work whether or not they call it.
    """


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
