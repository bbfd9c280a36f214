"""Locks that every fork takes, so that a forked child never copies a half-changed structure.

A fork waits until it holds every such lock; the child then starts with them
free, but for the holds of the thread that forked, which it releases as it
unwinds. A lock held by a thread the child does not have would otherwise stay
held there for ever.

The package keeps one registry and one pair of fork hooks: the order in which
a fork takes the locks of different modules is then decided here, by rank,
and not by the order in which those modules happened to be imported and to
register hooks of their own.

A fork also waits, for a while, for imports under way in other threads, of
the package's modules or of any other (a library that imports more of itself
at its first use): the child would inherit Python's import locks of those
modules held by a thread it does not have, and hang at its own import of them.

The thread that forks may import and make locks within the fork's span, in a
fork hook or signal handler of the program's own: it holds the guards
re-entrantly. A fork waits for any one import, or hold of a lock of
``new_bounded_lock``, only once: one that outlasted a fork's wait holds back
no later fork until it ends.

This module lives beside the packages rather than in one, as
``pelk_privacy.pii_detector`` imports it first thing: a package ``__init__``
that imported a module of its own package could deadlock with a thread that
started with that module (see ``pelk_privacy._lazy_exports``).

Reloading it keeps its state, finder and fork hooks: the ones in place stay
in use, with the code read afresh.
"""

from __future__ import annotations

import importlib
import logging
import os
import sys
import threading
import time
import weakref
from collections.abc import Hashable, Iterator, Sequence
from contextlib import contextmanager
from importlib import _bootstrap
from importlib.machinery import ModuleSpec
from types import ModuleType
from typing import Any, TypeVar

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
# asks only for locks of a higher rank (an analyzer's build and first
# analysis load models under theirs; analysis runs outside the
# anonymizer's locks; an analysis on a pipeline that takes one call at a time
# takes the pipeline's lock before its tokenizer's; a model's first load
# builds its model under the build lock; the library log mask is taken alone).
ANALYZER_FIRST_USE_RANK = 0
ANONYMIZER_RANK = 1
RECORD_RANK = 2
MODEL_LOAD_RANK = 3
PIPELINE_RANK = 4
TOKENIZER_RANK = 5
MODEL_BUILD_RANK = 6
LIBRARY_LOG_MASK_RANK = 7
# A back end's library is imported under it, within a model's first load and build.
BACKEND_IMPORT_RANK = 8
# Locks of the libraries on the analysis path (see `text_analyzer`): each is
# held only around the library's own work, which may run under any lock of
# ours (a model's first load compiles patterns), and asks for no other.
LIBRARY_RANK = 9

# A reload runs this module's code again in the same namespace: the state
# below, the finder and the fork hooks are made only the first time.
_RELOADED = "_locks" in globals()

if not _RELOADED:
    # Every live lock and its rank, held weakly: the fork hooks keep no object alive.
    _locks: weakref.WeakKeyDictionary[Any, int] = weakref.WeakKeyDictionary()
    # Those of them that a fork waits for only for a while.
    _bounded_locks: weakref.WeakSet[Any] = weakref.WeakSet()
    # Guards `_locks`; held across a fork, so no other thread makes a lock
    # while it happens. Re-entrant: the forking thread may make one meanwhile.
    _registry_guard = threading.RLock()
    # The locks that the fork hook took, in the order it took them.
    _held_at_fork: list[Any] = []

_Key = TypeVar("_Key", bound=Hashable)

logger = logging.getLogger(__name__)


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


class _Run:
    """One thread's run of nested imports of the package, or of holds of a bounded lock, from the first to the last."""

    __slots__ = ("__weakref__", "depth", "thread")

    def __init__(self) -> None:
        self.depth = 1
        self.thread = threading.get_ident()


class BoundedLock:
    """A re-entrant lock that a fork waits for only as long as for other threads' imports (see ``new_bounded_lock``)."""

    def __init__(self, purpose: str) -> None:
        self.purpose = purpose
        self._lock = threading.RLock()
        # The holder's run of holds; None while the lock is free.
        self._run: _Run | None = None

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        """Take the lock, as ``threading.RLock.acquire`` does."""
        if not self._lock.acquire(blocking, timeout):
            return False
        if self._run is None:
            self._run = _Run()
        else:
            self._run.depth += 1
        return True

    def release(self) -> None:
        """Let go of the lock, as ``threading.RLock.release`` does."""
        run = self._run
        if run is None or not self._lock._is_owned():  # type: ignore[attr-defined]
            raise RuntimeError("cannot release un-acquired lock")
        run.depth -= 1
        if not run.depth:
            self._run = None
        self._lock.release()

    def __enter__(self) -> bool:
        return self.acquire()

    def __exit__(self, *exc_info: object) -> None:
        self.release()

    def _at_fork_reinit(self) -> None:
        # In a child, for a lock the fork did not take: its holder is gone.
        self._lock._at_fork_reinit()  # type: ignore[attr-defined]
        self._run = None


def new_bounded_lock(rank: int, purpose: str) -> BoundedLock:
    """A new re-entrant lock that every fork takes, waiting for it no longer than for imports.

    For work that may wait for the forking thread, or for a lock held by a
    thread that never lets go: past the wait the fork goes on without the
    lock, logs a warning, and the child finds the lock free. A fork waits for
    any one hold only once.

    Args:
        rank (int): Its rank (see ``new_lock``).
        purpose (str): What the lock guards, as the warning names it.

    Returns:
        BoundedLock: The lock, the same object in a forked child.
    """
    lock = BoundedLock(purpose)
    with _registry_guard:
        _bounded_locks.add(lock)
        _locks[lock] = rank
    return lock


# --- first imports of the package ------------------------------------------

if not _RELOADED:
    # Guards `_importing`. A fork holds it from the moment it finds no import
    # under way until the fork is done, so that none starts meanwhile; the
    # forking thread itself may import, in a fork hook of the program's own.
    _imports = threading.Condition(threading.RLock())
    # Each thread that runs a module of the package, with its run of them.
    _importing: dict[int, _Run] = {}
    # What outlasted a fork's wait: the runs of imports and of holds of bounded
    # locks, and Python's locks of modules being imported with their threads.
    # No later fork waits for such a thread while one is still under way.
    _outlasted_runs: weakref.WeakSet[Any] = weakref.WeakSet()
    _outlasted_module_locks: weakref.WeakKeyDictionary[Any, int] = weakref.WeakKeyDictionary()

_PACKAGE = __name__.partition(".")[0]


@contextmanager
def importing_package() -> Iterator[None]:
    """Let forks wait while the calling thread imports modules of the package.

    Entering waits for no other import, only for a fork that found none
    under way to be done: the thread holds Python's lock of the module by
    then, and another importing thread may need that module.

    Yields:
        None: The import runs in the block.
    """
    me = threading.get_ident()
    with _imports:
        run = _importing.get(me)
        if run is None:
            run = _importing[me] = _Run()
        else:
            run.depth += 1
    try:
        yield
    finally:
        with _imports:
            run.depth -= 1
            if not run.depth:
                if _importing.get(me) is run:
                    del _importing[me]
                _imports.notify_all()


class _ImportingLoader:
    """A module loader that runs the module inside ``importing_package``; all else is the wrapped loader's."""

    def __init__(self, loader: Any) -> None:
        self._loader = loader

    def create_module(self, spec: ModuleSpec) -> ModuleType | None:
        create = getattr(self._loader, "create_module", None)
        return None if create is None else create(spec)

    def exec_module(self, module: ModuleType) -> None:
        with importing_package():
            self._loader.exec_module(module)

    def __getattr__(self, name: str) -> Any:
        # Sources, resources and the like, as the wrapped loader offers them.
        if name == "_loader":  # not set yet: a copy being made
            raise AttributeError(name)
        return getattr(self._loader, name)

    def __deepcopy__(self, memo: dict[int, Any]) -> _ImportingLoader:
        # A loader holds nothing that a copy must own, and a wrapped loader
        # that passes every name on to another (an editable install's) copies
        # without end: the copy shares it.
        return _ImportingLoader(self._loader)


class _ImportingFinder:
    """Find the package's modules as the finders after it do, with a loader that lets forks wait for them."""

    def find_spec(
        self, name: str, path: Sequence[str] | None = None, target: ModuleType | None = None
    ) -> ModuleSpec | None:
        if name != _PACKAGE and not name.startswith(_PACKAGE + "."):
            return None
        finders = sys.meta_path
        after = finders[finders.index(self) + 1 :] if self in finders else finders
        for finder in after:
            find_spec = getattr(finder, "find_spec", None)
            spec = None if find_spec is None else find_spec(name, path, target)
            if spec is not None:
                if spec.loader is not None and hasattr(spec.loader, "exec_module"):
                    spec.loader = _ImportingLoader(spec.loader)
                return spec
        return None


# First, so that every module of the package that is imported from now on is
# run inside `importing_package`.
if not _RELOADED:
    sys.meta_path.insert(0, _ImportingFinder())


# Python's lock of each module being imported, by name, and the lock or locks
# that each waiting thread waits for (importlib's own tables).
_MODULE_LOCKS: dict[str, Any] | None = getattr(_bootstrap, "_module_locks", None)
_WAITING_FOR_MODULES: dict[int, Any] | None = getattr(_bootstrap, "_blocking_on", None)

# How long a fork waits at most for the imports of other threads. An import
# may itself wait for the forking thread (for a lock that it holds across the
# fork, say), and would hold the fork back for ever; a child forked once the
# time is up runs afresh a module still being imported, if it imports it. The
# first import of the package takes seconds, longer on a busy machine.
IMPORTS_WAIT_SECONDS = 60.0
# How often a fork looks again for the imports of modules outside the package,
# whose end no one announces.
_IMPORTS_POLL_SECONDS = 0.002


def _module_locks_held() -> Iterator[tuple[str, Any, int]]:
    """Each module being imported: its name, Python's lock of it, and the thread that holds that."""
    for name, ref in list((_MODULE_LOCKS or {}).items()):
        lock = ref()
        owner = getattr(lock, "owner", None)
        if getattr(lock, "count", 0) and owner is not None:
            yield name, lock, owner


def _imports_by_others(me: int) -> dict[int, list[str]]:
    """The threads but ``me`` that import a module, each with the modules whose import locks it holds.

    A thread that imports a module by its name holds Python's lock of the
    module while Python looks for its file, before a module of the package
    runs inside ``importing_package``: such a thread counts too. A thread that
    waits for a module that ``me`` is importing counts not: it goes on only
    once the fork of ``me`` is done; nor does one with an import or a bounded
    hold under way that outlasted an earlier fork's wait.
    """
    others: dict[int, list[str]] = {thread: [] for thread in _importing if thread != me}
    for name, _lock, owner in _module_locks_held():
        if owner != me:
            others.setdefault(owner, []).append(name)
    past = _past_a_wait()
    return {
        thread: names for thread, names in others.items() if thread not in past and not _waits_for(thread, me)
    }


def _past_a_wait() -> set[int]:
    """The threads with an import, or a hold of a bounded lock, under way that outlasted a fork's wait."""
    past = {run.thread for run in list(_outlasted_runs) if run.depth}
    if _outlasted_module_locks:
        past.update(owner for _name, lock, owner in _module_locks_held() if _outlasted_module_locks.get(lock) == owner)
    return past


def _mark_outlasted(threads: set[int]) -> None:
    """Let no later fork wait for the imports and bounded holds now under way in ``threads``."""
    for thread in threads:
        run = _importing.get(thread)
        if run is not None:
            _outlasted_runs.add(run)
    for _name, lock, owner in _module_locks_held():
        if owner in threads:
            _outlasted_module_locks[lock] = owner


def _wait_for_imports_by_others(me: int, deadline: float) -> bool:
    """Wait until no thread but ``me`` imports a module; whether that came before ``deadline``."""
    with _imports:
        while not _imports.wait_for(lambda: not _imports_by_others(me), timeout=_IMPORTS_POLL_SECONDS):
            if time.monotonic() >= deadline:
                others = _imports_by_others(me)
                modules = sorted(name for names in others.values() for name in names)
                _mark_outlasted(set(others))
                break
        else:
            return True
    # Logged outside the guard: a handler may import a module of the package.
    logger.warning(
        "A fork goes on after waiting %g s for other threads' imports, of %s: "
        "a child that imports one of these modules runs it afresh",
        IMPORTS_WAIT_SECONDS,
        ", ".join(modules) or "modules of this package",
    )
    return False


def _waits_for(thread: int, me: int) -> bool:
    """Whether ``thread`` waits for a module lock that ``me`` holds, directly or through other threads."""
    seen: set[int] = set()
    while thread not in seen:
        seen.add(thread)
        waiting = (_WAITING_FOR_MODULES or {}).get(thread)
        # One lock, or a list of them in later versions of Python.
        locks = waiting if isinstance(waiting, list) else [] if waiting is None else [waiting]
        owners = {getattr(lock, "owner", None) for lock in locks} - {None}
        if me in owners:
            return True
        if len(owners) != 1:
            return False
        (thread,) = owners
    return False


# --- the fork hooks ------------------------------------------------------------


def _take_registered_locks(deadline: float) -> list[Any]:
    """Take every registered lock and the registry guard; return the locks in the order taken.

    A bounded lock is waited for until ``deadline``, and not at all while its
    holder is past an earlier fork's wait; one not taken is left out.
    """
    while True:
        with _registry_guard:
            known = sorted(_locks.keys(), key=_locks.__getitem__)
        held = [lock for lock in known if _take(lock, deadline)]
        _registry_guard.acquire()
        # Locks made since the snapshot may belong to a thread that waits for
        # one held here: take them only if they are free, else start again.
        late = sorted(set(_locks.keys()).difference(known), key=_locks.__getitem__)
        taken = [lock for lock in late if lock.acquire(blocking=False)]
        if len(taken) == len(late):
            return held + taken
        _release_registered_locks(held + taken)
        time.sleep(0.001)


def _take(lock: Any, deadline: float) -> bool:
    """Take a registered lock for a fork; whether it was taken (a bounded one may not be)."""
    if lock not in _bounded_locks:
        return lock.acquire()
    run = lock._run
    if run is not None and run in _outlasted_runs:
        return lock.acquire(blocking=False)
    if lock.acquire(timeout=max(0.0, deadline - time.monotonic())):
        return True
    run = lock._run
    if run is not None:
        _outlasted_runs.add(run)
        # Outside the registry guard: a handler may import a module of the package.
        logger.warning(
            "A fork goes on after waiting %g s for %s in another thread: "
            "a child that does the same may hang",
            IMPORTS_WAIT_SECONDS,
            lock.purpose,
        )
    return False


def _release_registered_locks(held: list[Any]) -> None:
    for lock in reversed(held):
        lock.release()
    _registry_guard.release()


def _take_locks_before_fork() -> None:
    me = threading.get_ident()
    deadline = time.monotonic() + IMPORTS_WAIT_SECONDS
    while True:
        # An import under way may also ask for any lock (a module makes its
        # locks as it runs): let it finish before taking them. The forking
        # thread's own imports go on in the child.
        in_time = _wait_for_imports_by_others(me, deadline)
        held = _take_registered_locks(deadline)
        _imports.acquire()
        if not in_time or not _imports_by_others(me):
            _held_at_fork[:] = held
            return
        # An import started meanwhile, and may wait for a lock held here.
        _imports.release()
        _release_registered_locks(held)
        time.sleep(0.001)


def _release_locks_after_fork() -> None:
    # In the child too: the forking thread is the one that holds them there.
    _imports.release()
    _release_registered_locks(_held_at_fork)
    _held_at_fork.clear()


def _forget_imports_of_lost_threads() -> None:
    """In a child, drop the imports that threads the child does not have left half done.

    A fork waits for other threads' imports, but one may start between its
    last look and the fork itself (a library importing more of itself at
    first use), or outlast the wait. Its thread is gone in the child, so the
    module's import lock would stay held for ever and the module half run:
    the child forgets both, and its own import of the module runs it afresh,
    as after an import that failed.
    """
    me = threading.get_ident()
    for thread in [thread for thread in _importing if thread != me]:
        del _importing[thread]
    for name, ref in list((_MODULE_LOCKS or {}).items()):
        if getattr(ref(), "owner", None) == me:
            continue
        # The next import of the name makes a new lock. Free ones go too: a
        # thread may have been inside one's inner lock, which nothing gives
        # back in the child, as the fork came.
        (_MODULE_LOCKS or {}).pop(name, None)
        module = sys.modules.get(name)
        if module is not None and getattr(getattr(module, "__spec__", None), "_initializing", False):
            del sys.modules[name]
    if isinstance(_WAITING_FOR_MODULES, dict):  # a table of its own kind in later versions of Python
        for thread in [thread for thread in _WAITING_FOR_MODULES if thread != me]:
            del _WAITING_FOR_MODULES[thread]


def _release_locks_after_fork_in_child() -> None:
    _forget_imports_of_lost_threads()
    taken = set(_held_at_fork)
    for lock in list(_bounded_locks):
        if lock not in taken:
            lock._at_fork_reinit()
    _outlasted_runs.clear()
    _outlasted_module_locks.clear()
    _release_locks_after_fork()


if hasattr(os, "register_at_fork") and not _RELOADED:
    os.register_at_fork(
        before=_take_locks_before_fork,
        after_in_parent=_release_locks_after_fork,
        after_in_child=_release_locks_after_fork_in_child,
    )
