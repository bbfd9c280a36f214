"""Locks that every fork takes, so that a forked child never copies a half-changed structure.

A fork waits until it holds every such lock; the child then starts with them
free, but for the holds of the thread that forked, which it releases as it
unwinds. A lock held by a thread the child does not have would otherwise stay
held there for ever.

The package keeps one registry and one pair of fork hooks: the order in which
a fork takes the locks of different modules is then decided here, by rank,
and not by the order in which those modules happened to be imported and to
register hooks of their own.
"""

from __future__ import annotations

import importlib
import os
import threading
import time
import weakref
from collections.abc import Hashable
from typing import TypeVar

# Libraries whose own fork hooks close a gate until the fork is done: filelock
# makes every thread that creates, takes or lets go of a file lock wait, the
# thread pools every thread that submits work. Python runs the hooks of the
# modules imported last first, so a library imported after this module would
# close its gate before our hook waits for a lock whose holder (a model load
# that takes a file lock in the hub cache, or loads its weights in a thread
# pool) then needs that library: the fork would wait for ever. Imported here,
# before our hooks are registered, their hooks run after ours, whatever the
# program imported before or imports later.
_LIBRARIES_WITH_GATES_AT_FORK = ("concurrent.futures.thread", "filelock")
for _library in _LIBRARIES_WITH_GATES_AT_FORK:
    try:
        importlib.import_module(_library)
    except ModuleNotFoundError as _missing:
        # Not installed, so nothing can import it after us; anything else is a fault.
        if _missing.name != _library:
            raise

# Ranks, in the order the code nests the locks: a thread that holds a lock
# asks only for locks of a higher rank (analysis runs outside the
# anonymizer's locks; an analysis on a pipeline that takes one call at a time
# takes the pipeline's lock before its tokenizer's; a model's first load
# builds its model under the build lock; the library log mask is taken alone).
ANONYMIZER_RANK = 0
RECORD_RANK = 1
MODEL_LOAD_RANK = 2
PIPELINE_RANK = 3
TOKENIZER_RANK = 4
MODEL_BUILD_RANK = 5
LIBRARY_LOG_MASK_RANK = 6
# A back end's library is imported under it, within a model's first load and build.
BACKEND_IMPORT_RANK = 7
# Locks of the libraries on the analysis path (see `text_analyzer`): each is
# held only around the library's own work, which may run under any lock of
# ours (a model's first load compiles patterns), and asks for no other.
LIBRARY_RANK = 8

# Every live lock and its rank, held weakly: the fork hooks keep no object alive.
_locks: weakref.WeakKeyDictionary[threading.RLock, int] = weakref.WeakKeyDictionary()
# Guards `_locks`; held across a fork, so no lock is made while it happens.
_registry_guard = threading.Lock()
# The locks that the fork hook took, in the order it took them.
_held_at_fork: list[threading.RLock] = []

_Key = TypeVar("_Key", bound=Hashable)


def new_lock(rank: int) -> threading.RLock:
    """A new re-entrant lock that every fork takes.

    Args:
        rank (int): Locks of a lower rank are taken first at a fork; a thread
            that holds two locks must have taken the lower-ranked one first.

    Returns:
        threading.RLock: The lock, the same object in a forked child.
    """
    lock = threading.RLock()
    with _registry_guard:
        _locks[lock] = rank
    return lock


def hold_across_forks(lock: threading.Lock | threading.RLock, rank: int) -> None:
    """Make every fork take a lock made elsewhere (a library's own) as it takes those of ``new_lock``.

    Args:
        lock (threading.Lock | threading.RLock): The lock. A plain lock must
            never be held by a thread that forks.
        rank (int): Its rank (see ``new_lock``).
    """
    with _registry_guard:
        _locks[lock] = rank


def keyed_lock(locks: dict[_Key, threading.RLock], key: _Key, rank: int) -> threading.RLock:
    """The lock of ``key`` in ``locks``, made at its first use; every fork takes it.

    One lock per key lets work on a key run once (a first load, say) while
    work on other keys goes on.

    Args:
        locks (dict[Hashable, threading.RLock]): The locks of one kind, by key.
        key (Hashable): What the lock guards.
        rank (int): The rank of a new lock (see ``new_lock``).

    Returns:
        threading.RLock: The key's lock, the same object for every caller.
    """
    lock = locks.get(key)
    if lock is None:
        # setdefault keeps the first lock when two threads get here at once.
        lock = locks.setdefault(key, new_lock(rank))
    return lock


def _take_locks_before_fork() -> None:
    while True:
        with _registry_guard:
            held = sorted(_locks.keys(), key=_locks.__getitem__)
        for lock in held:
            lock.acquire()
        _registry_guard.acquire()
        # Locks made since the snapshot may belong to a thread that waits for
        # one held here: take them only if they are free, else start again.
        known = set(held)
        late = sorted((lock for lock in _locks.keys() if lock not in known), key=_locks.__getitem__)
        taken = [lock for lock in late if lock.acquire(blocking=False)]
        if len(taken) == len(late):
            _held_at_fork[:] = held + taken
            return
        for lock in reversed(held + taken):
            lock.release()
        _registry_guard.release()
        time.sleep(0.001)


def _release_locks_after_fork() -> None:
    # In the child too: the forking thread is the one that holds them there.
    for lock in reversed(_held_at_fork):
        lock.release()
    _held_at_fork.clear()
    _registry_guard.release()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(
        before=_take_locks_before_fork,
        after_in_parent=_release_locks_after_fork,
        after_in_child=_release_locks_after_fork,
    )
