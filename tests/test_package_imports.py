"""First imports of the package from several threads at once, in fresh interpreters.

Each case runs in an interpreter of its own, as only a first import takes
the module locks at stake. A finder placed first on ``sys.meta_path``
pauses at each of the package's modules while the import system holds that
module's lock, so that the threads meet inside one another's imports in
every run rather than now and then.
"""

from __future__ import annotations

import copy
import json
import os
import subprocess
import sys
from importlib.machinery import SourceFileLoader
from importlib.util import find_spec, module_from_spec, spec_from_loader
from pathlib import Path

import pytest
from _forks import run_at_once


_SLOW_FINDER = """
import sys, threading, time

class SlowFinder:
    # find_spec runs under the lock of the module it looks for.
    def find_spec(self, name, path=None, target=None):
        if name.startswith("pelk_privacy"):
            time.sleep(0.02)
        return None

sys.meta_path.insert(0, SlowFinder())
"""

_THREADS = _SLOW_FINDER + """
import json

statements = json.loads(sys.argv[1])
start = threading.Barrier(len(statements))
errors = []

def run(statement):
    start.wait()
    try:
        exec(statement, {})
    except BaseException as error:
        errors.append(f"{statement}: {type(error).__name__}: {error}")

threads = [threading.Thread(target=run, args=(statement,)) for statement in statements]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(errors))
"""


def _every_module() -> list[str]:
    root = Path(find_spec("pelk_privacy").submodule_search_locations[0])
    names = []
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        names.append(".".join(parts[:-1] if parts[-1] == "__init__" else parts))
    return names


def _run(script: str, *args: str, timeout: float = 240) -> subprocess.CompletedProcess:
    completed = subprocess.run(
        [sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout, check=False
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    return completed


@pytest.mark.parametrize(
    "statements",
    [
        [
            "from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION",
            "from pelk_privacy.pii_detector.recognizer import FlairRecognizer",
        ],
        [
            "from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer",
            "from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping",
            "from pelk_privacy.pii_detector.recognizer import NorvaneNerApiRemoteRecognizerAsync",
        ],
        [f"import {name}" for name in _every_module()],
    ],
    ids=["config-and-package", "readme-imports", "every-module"],
)
def test_first_imports_from_threads_at_once(statements):
    completed = _run(_THREADS, json.dumps(statements))
    assert json.loads(completed.stdout.splitlines()[-1]) == []


# A fork while a thread imports the package for the first time: from another
# thread at a delay after the package's fork hooks are in place; from another
# thread while Python looks for the analyzer's module, which a thread imports
# by its name (a finder that takes its time); or from the importing thread
# itself in the middle of its import (as one of the recognizers' modules
# starts), also while another thread's import waits for the analyzer's
# module. Each child imports the package, builds an analyzer and analyzes; a
# hang ends it.
_FORK_DURING_THE_FIRST_IMPORT = """
import faulthandler, json, os, sys, threading, time, warnings

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
configuration, forker, delay = json.loads(sys.argv[1]), sys.argv[2], float(sys.argv[3])
TEXT = "Hubungi 081234567890 sekarang."
PARENT = os.getpid()
forks = []


def analyze_in_the_child():
    from pelk_privacy.pii_detector import TextAnalyzer

    found = {(r.entity_type, TEXT[r.start:r.end]) for r in TextAnalyzer(nlp_configuration=configuration).analyze(TEXT)}
    os._exit(0 if ("PHONE_NUMBER", "081234567890") in found else 3)


def fork(under_way):
    pid = os.fork()
    if pid == 0:
        faulthandler.dump_traceback_later(60, exit=True)  # a hang ends with status 1
    else:
        forks.append((under_way, pid))
    return pid


searching = threading.Event()


def fork_in_a_recognizer_module(frame, event, argument):
    # Runs in the importing thread, which holds the analyzer module's lock by then.
    if event == "call" and frame.f_code.co_filename.endswith("ktp_recognizer.py") and os.getpid() == PARENT:
        sys.setprofile(None)
        under_way = True
        if forker == "importing thread, another waiting":
            # Another thread whose own import waits for the analyzer's module.
            from importlib import _bootstrap

            waiting = threading.Thread(target=__import__, args=("pelk_privacy.pii_detector.text_anonymizer",))
            waiting.start()
            deadline = time.monotonic() + 60
            under_way = False
            while not under_way and time.monotonic() < deadline:
                time.sleep(0.001)
                locks = _bootstrap._blocking_on.get(waiting.ident)
                locks = locks if isinstance(locks, list) else [locks]
                under_way = any(getattr(lock, "owner", None) == threading.get_ident() for lock in locks)
        fork(under_way)  # the child goes on with the import


class SlowFinder:
    def find_spec(self, name, path=None, target=None):
        if name == "pelk_privacy.pii_detector.text_analyzer" and not searching.is_set():
            searching.set()
            time.sleep(0.5)
        return None


def first_import():
    if forker.startswith("importing thread"):
        sys.setprofile(fork_in_a_recognizer_module)
    if forker == "file search":
        import pelk_privacy.pii_detector
        import pelk_privacy.pii_detector.text_analyzer
    else:
        __import__("pelk_privacy.pii_detector").pii_detector.TextAnalyzer
    if os.getpid() != PARENT:
        analyze_in_the_child()


if forker == "file search":
    sys.meta_path.insert(0, SlowFinder())
importing = threading.Thread(target=first_import)
importing.start()
if not forker.startswith("importing thread"):
    if forker == "file search":
        searching.wait()
    else:
        # The package's fork hooks are in place once its next module is imported.
        while "pelk_privacy._lazy_exports" not in sys.modules and importing.is_alive():
            time.sleep(0.001)
    time.sleep(delay)
    if fork(importing.is_alive()) == 0:
        analyze_in_the_child()
importing.join()
print(json.dumps([[under_way, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])] for under_way, pid in forks]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_during_the_first_import_imports_and_analyzes(offline_nlp_configuration):
    cases = [("other thread", delay) for delay in (0.0, 0.1, 0.3, 0.6, 1.0, 1.5)]
    cases += [("file search", 0.1), ("importing thread", 0.0), ("importing thread, another waiting", 0.0)]
    # In parallel: each a fresh interpreter, as only a first import is at stake.
    configuration = json.dumps(offline_nlp_configuration)
    errors: list[str] = []
    runs = run_at_once(
        _FORK_DURING_THE_FIRST_IMPORT, *([configuration, forker, str(delay)] for forker, delay in cases), errors=errors
    )
    outcomes = dict(zip(cases, runs))
    # Every fork came while the import was under way, and every child analyzed.
    assert outcomes == {case: [[True, 0]] for case in cases}, errors


# The first analyzer's build imports more of spaCy (its languages and pipeline
# factories, to fill its registry), and its first analysis more of the
# phone-number library's metadata. A thread builds the first analyzer and
# analyzes; the main thread forks while it does, and each child builds an
# analyzer and analyzes (a hang ends it). With the package imported:
# - "build imports": a fork begins at the first of the build's imports, and
#   the next at the first import after it is done, and so on to the end of
#   the build. A loader pauses there, holding Python's lock of the module,
#   until the fork has begun (a fork hook registered after the package's runs
#   first).
# - "times": forks at times from the build's start, each twice as late.
# Or, "package import": the thread imports the package first; the fork comes
# while it does and waits for the import, which the build follows at once.
_FORK_DURING_THE_FIRST_BUILD = """
import faulthandler, json, os, queue, sys, threading, time, warnings

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
configuration, moments = json.loads(sys.argv[1]), sys.argv[2]
TEXT = "Hubungi 081234567890 sekarang."
PARENT = os.getpid()
starting = queue.Queue()
forking = threading.Event()
ready = threading.Event()
build_imports = 0


class PausingLoader:
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        global build_imports
        if os.getpid() == PARENT and threading.current_thread() is building:
            build_imports += 1
            # Not within an import that a fork under way waits for.
            if ready.is_set():
                ready.clear()
                forking.clear()
                starting.put(f"{build_imports} {module.__name__}")
                forking.wait(60)
        self.loader.exec_module(module)

    def __getattr__(self, name):
        if name == "loader":  # not set yet: a copy being made
            raise AttributeError(name)
        return getattr(self.loader, name)


class PausingFinder:
    def find_spec(self, name, path=None, target=None):
        for finder in sys.meta_path[sys.meta_path.index(self) + 1:]:
            spec = getattr(finder, "find_spec", lambda *_: None)(name, path, target)
            if spec is not None:
                if hasattr(spec.loader, "exec_module"):
                    spec.loader = PausingLoader(spec.loader)
                return spec
        return None


def analyzer():
    from pelk_privacy.pii_detector import TextAnalyzer

    return TextAnalyzer(nlp_configuration=configuration)


def build():
    try:
        analyzer().analyze(TEXT)
    finally:
        starting.put(None)


forks = {}


def fork(moment):
    pid = os.fork()
    if pid == 0:
        faulthandler.dump_traceback_later(120, exit=True)  # a hang ends with status 1
        found = {(r.entity_type, TEXT[r.start:r.end]) for r in analyzer().analyze(TEXT)}
        os._exit(0 if ("PHONE_NUMBER", "081234567890") in found else 3)
    forks[moment] = pid


building = threading.Thread(target=build)
if moments == "package import":
    building.start()
    while "pelk_privacy._lazy_exports" not in sys.modules:
        time.sleep(0.001)
    fork("package import")
else:
    import pelk_privacy.pii_detector

    pelk_privacy.pii_detector.TextAnalyzer
if moments == "build imports":
    sys.meta_path.insert(0, PausingFinder())
    # Runs before the package's own hooks, which were registered before it.
    os.register_at_fork(before=forking.set)
    ready.set()
    building.start()
    while (module := starting.get()) is not None:
        fork(module)
        ready.set()
if moments == "times":
    building.start()
    start, delay = time.monotonic(), 0.0
    while building.is_alive():
        time.sleep(max(0.0, start + delay - time.monotonic()))
        fork(f"{delay:.2f} s")
        delay = max(2 * delay, 0.05)
building.join()
print(json.dumps([build_imports, {moment: os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for moment, pid in forks.items()}]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_during_the_first_analyzer_build_analyzes(offline_nlp_configuration):
    moments = ("build imports", "times", "package import")
    configuration = json.dumps(offline_nlp_configuration)
    errors: list[str] = []
    outcomes = run_at_once(_FORK_DURING_THE_FIRST_BUILD, *([configuration, moment] for moment in moments), errors=errors)
    assert all(isinstance(outcome, list) for outcome in outcomes), dict(zip(moments, outcomes))
    (build_imports, at_imports), (_, at_times), (_, at_package_import) = outcomes
    # Forks from the build's first import on, one after another to its end:
    # the first waits for the build.
    at = sorted(int(moment.split()[0]) for moment in at_imports)
    assert at[0] == 1, (at, build_imports)
    assert at_imports == dict.fromkeys(at_imports, 0), errors
    # A fork asked for during the build waits for it, and for the first analysis.
    assert at_times == dict.fromkeys(at_times, 0) and at_times, errors
    assert at_package_import == {"package import": 0}, errors


# A grid of fork moments over the first analyzer's build and first analysis,
# with the package imported first: the main thread forks at each moment while
# another thread builds and analyzes. Each child waits at a gate until the
# parent is done, then builds an analyzer of its own and analyzes, a few
# children at a time (a hang ends it). The libraries take locks of their own
# there that are no import locks (pydantic-core's, as spaCy's pipeline is
# configured), which a child forked at the wrong moment found held for ever.
_FORK_GRID_OVER_THE_FIRST_BUILD = """
import faulthandler, json, os, sys, threading, time, warnings

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
configuration, offset, step, most = json.loads(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
TEXT = "Hubungi 081234567890 sekarang."
import pelk_privacy.pii_detector

pelk_privacy.pii_detector.TextAnalyzer
gate, opening = os.pipe()


def builds_and_analyzes():
    from pelk_privacy.pii_detector import TextAnalyzer

    found = {(r.entity_type, TEXT[r.start:r.end]) for r in TextAnalyzer(nlp_configuration=configuration).analyze(TEXT)}
    return ("PHONE_NUMBER", "081234567890") in found


building = threading.Thread(target=builds_and_analyzes)
forks = {}
start = time.monotonic()
building.start()
while building.is_alive() and len(forks) < most:
    time.sleep(max(0.0, start + offset + step * len(forks) - time.monotonic()))
    asked_at = time.monotonic() - start
    pid = os.fork()
    if pid == 0:
        os.close(opening)
        os.read(gate, 1)
        faulthandler.dump_traceback_later(60, exit=True)  # a hang ends with status 1
        os._exit(0 if builds_and_analyzes() else 3)
    forks[pid] = f"{asked_at:.3f} s"
building.join()
os.write(opening, b"x" * 3)
outcomes = {}
while len(outcomes) < len(forks):
    pid, status = os.wait()
    outcomes[forks[pid]] = os.waitstatus_to_exitcode(status)
    os.write(opening, b"x")
print(json.dumps(outcomes))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_child_forked_at_any_moment_of_the_first_build_builds_and_analyzes(offline_nlp_configuration):
    # Up to 180 forks a run, 10 ms apart, each run starting at another offset;
    # a fork asked for during the build waits for it.
    configuration = json.dumps(offline_nlp_configuration)
    offsets = ("0.0", "0.004", "0.007")
    errors: list[str] = []
    outcomes = run_at_once(
        _FORK_GRID_OVER_THE_FIRST_BUILD, *([configuration, offset, "0.01", "180"] for offset in offsets), errors=errors
    )
    assert all(isinstance(outcome, dict) and outcome for outcome in outcomes), dict(zip(offsets, outcomes))
    failed = {offset: {at: code for at, code in outcome.items() if code} for offset, outcome in zip(offsets, outcomes)}
    assert failed == dict.fromkeys(offsets, {}), errors


# Reloading the module of the fork locks keeps its state, finder and hooks:
# imports, new locks and forks go on as before.
_RELOAD_THE_FORK_LOCKS = """
import importlib, json, os, sys

import pelk_privacy.pii_detector
from pelk_privacy import _fork_locks

importlib.reload(_fork_locks)
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

DeanonymizerMapping()
pid = os.fork()
if pid == 0:
    DeanonymizerMapping()
    os._exit(0)
finders = [type(finder).__name__ for finder in sys.meta_path].count("_ImportingFinder")
print(json.dumps([finders, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_reloading_the_fork_locks_is_harmless():
    assert run_at_once(_RELOAD_THE_FORK_LOCKS, []) == [[1, 0]]


class _PassesEveryNameOn:
    """A loader that passes every name on to another, as an editable install's does."""

    def __init__(self, loader):
        self._inner = loader

    def __getattr__(self, name):
        return getattr(self._inner, name)


def test_a_deep_copy_of_a_package_modules_loader_loads(tmp_path):
    from pelk_privacy import _fork_locks

    (tmp_path / "_copied_module.py").write_text("VALUE = 42\n")
    inner = SourceFileLoader("_copied_module", str(tmp_path / "_copied_module.py"))
    copied = copy.deepcopy(_fork_locks._ImportingLoader(_PassesEveryNameOn(inner)))
    module = module_from_spec(spec_from_loader("_copied_module", copied))
    copied.exec_module(module)
    assert module.VALUE == 42
    from pelk_privacy.pii_detector.utils import _fork_locks as imported_through_the_finder

    assert copy.deepcopy(imported_through_the_finder.__spec__).name == imported_through_the_finder.__name__
