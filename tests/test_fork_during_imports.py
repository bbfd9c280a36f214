"""A fork while another thread imports a module waits for that import, for a bounded time."""

from __future__ import annotations

import importlib
import json
import logging
import sys
import threading
import types

import pytest
from _forks import in_forked_child, needs_fork, run_at_once

from pelk_privacy import _fork_locks


@needs_fork
@pytest.mark.parametrize("ends_in_time", [True, False], ids=["import-ends-in-time", "import-outlasts-the-wait"])
def test_a_fork_waits_for_another_threads_import_for_a_bounded_time(tmp_path, monkeypatch, caplog, ends_in_time):
    # A module outside the package, whose import goes on until the test lets it end.
    name = f"_slow_import_{'ends' if ends_in_time else 'outlasts'}"
    gate = types.ModuleType(f"{name}_gate")
    gate.started, gate.release = threading.Event(), threading.Event()
    monkeypatch.setitem(sys.modules, gate.__name__, gate)
    (tmp_path / f"{name}.py").write_text(
        f"import {gate.__name__} as gate\ngate.started.set()\ngate.release.wait(60)\nVALUE = 42\n"
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    if not ends_in_time:
        monkeypatch.setattr(_fork_locks, "IMPORTS_WAIT_SECONDS", 0.3)
    importer = threading.Thread(target=importlib.import_module, args=(name,))
    importer.start()
    try:
        assert gate.started.wait(60)
        if ends_in_time:
            threading.Timer(0.3, gate.release.set).start()
        with caplog.at_level(logging.WARNING, logger=_fork_locks.__name__):
            # A child forked while the import ran would find the module's lock
            # held for ever, and hang at its own import of it; one forked past
            # the wait runs the module afresh.
            in_child = in_forked_child(lambda: (gate.release.set(), importlib.import_module(name).VALUE)[1])
    finally:
        gate.release.set()
        importer.join()
        sys.modules.pop(name, None)
    warnings = [record.getMessage() for record in caplog.records if record.name == _fork_locks.__name__]
    if ends_in_time:
        assert (in_child, warnings) == (42, [])
    else:
        assert (in_child, warnings) == (
            42,
            [
                f"A fork goes on after waiting 0.3 s for other threads' imports, of {name}: "
                "a child that imports one of these modules runs it afresh"
            ],
        )


# A fork hook or signal handler of the program's own, set up before the
# package's first import, that imports a module of the package: it runs while
# the forking thread holds the package's import guard and registry of locks.
# Two forks, so that the second finds the module imported by the first and
# only makes a record (and so a lock). A child that hangs is killed.
_HOOK_IMPORTS = """
import faulthandler, json, os, signal, sys, time

faulthandler.dump_traceback_later(150, exit=True)  # a hang of the parent ends it
where, statement = sys.argv[1], sys.argv[2]


def hook():
    exec(statement, {})


if where == "signal handler":
    signal.signal(signal.SIGUSR1, lambda *_: hook())
    os.register_at_fork(before=lambda: signal.raise_signal(signal.SIGUSR1))
else:
    os.register_at_fork(**{where: hook})
import pelk_privacy.pii_detector

statuses = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        hook()
        os._exit(0)
    deadline = time.monotonic() + 60
    while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    if not done[0]:
        os.kill(pid, signal.SIGKILL)
        done = os.waitpid(pid, 0)
        statuses.append("hung")
    else:
        statuses.append(os.waitstatus_to_exitcode(done[1]))
print(json.dumps(statuses))
"""

_MAKES_A_RECORD = (
    "from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping; DeanonymizerMapping()"
)
_LOADS_THE_ANALYZER = "from pelk_privacy.pii_detector import TextAnalyzer"


@needs_fork
def test_a_programs_own_fork_hook_may_import_the_package():
    cases = [
        (where, statement)
        for where in ("before", "after_in_parent", "after_in_child", "signal handler")
        for statement in (_MAKES_A_RECORD, _LOADS_THE_ANALYZER)
    ]
    outcomes = run_at_once(_HOOK_IMPORTS, *([where, statement] for where, statement in cases))
    assert dict(zip(cases, outcomes)) == dict.fromkeys(cases, [0, 0])


# A thread stuck in an import, or in an analyzer's first analysis, while the
# main thread forks again and again: each stuck piece of work holds back one
# fork only (one warning), until it ends; nested imports of a stuck import
# hold back none. Each child checks that it can import and build.
_STUCK_WHILE_FORKING = """
import json, logging, os, sys, tempfile, threading, time, types, warnings

warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
stuck_in, configuration = sys.argv[1], json.loads(sys.argv[2])
TEXT = "Hubungi 081234567890 sekarang."
import pelk_privacy.pii_detector
from pelk_privacy import _fork_locks

pelk_privacy.pii_detector.TextAnalyzer
_fork_locks.IMPORTS_WAIT_SECONDS = 0.5
logged = []
handler = logging.Handler()
handler.emit = lambda record: logged.append(record.getMessage())
logging.getLogger(_fork_locks.__name__).addHandler(handler)


def stop_at(name):
    gates.reached[name].set()
    gates.go_on[name].wait(120)


# Reached from the modules below by their own import.
gates = types.ModuleType("_gates")
gates.reached = {name: threading.Event() for name in ("outer", "nested", "again", "analysis")}
gates.go_on = {name: threading.Event() for name in gates.reached}
gates.stop_at = stop_at
sys.modules["_gates"] = gates
folder = tempfile.mkdtemp()
for name, body in {
    "_stuck_outer": "stop_at('outer')\\nimport _stuck_nested",
    "_stuck_nested": "stop_at('nested')",
    "_stuck_again": "stop_at('again')",
}.items():
    with open(os.path.join(folder, name + ".py"), "w") as file:
        file.write(f"from _gates import stop_at\\n{body}\\n")
sys.path.insert(0, folder)


def child():
    from pelk_privacy.pii_detector import TextAnalyzer

    found = {(r.entity_type, TEXT[r.start:r.end]) for r in TextAnalyzer(nlp_configuration=configuration).analyze(TEXT)}
    return ("PHONE_NUMBER", "081234567890") in found


def forks(count):
    before = len(logged)
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
    return len(logged) - before


warnings_by_stage = {}
if stuck_in == "import":
    def imports():
        import _stuck_outer
        import _stuck_again

    worker = threading.Thread(target=imports)
    worker.start()
    stages = [("outer", 3), ("nested", 2), ("again", 2)]
else:
    from presidio_analyzer import EntityRecognizer
    from pelk_privacy.pii_detector import TextAnalyzer

    class Stuck(EntityRecognizer):
        def load(self):
            pass

        def analyze(self, text, entities, nlp_artifacts=None):
            stop_at("analysis")
            return []

    analyzer = TextAnalyzer(
        additional_recognizers=[Stuck(supported_entities=["STUCK"], supported_language="id")],
        nlp_configuration=configuration,
    )
    worker = threading.Thread(target=analyzer.analyze, args=(TEXT,))
    worker.start()
    stages = [("analysis", 3)]
for stage, count in stages:
    assert gates.reached[stage].wait(120)
    warnings_by_stage[stage] = forks(count)
    if stage == stages[-1][0]:
        pid = os.fork()
        if pid == 0:
            os._exit(0 if child() else 3)
        warnings_by_stage["child"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    gates.go_on[stage].set()
worker.join()
print(json.dumps(warnings_by_stage))
"""


@needs_fork
def test_a_fork_waits_for_a_stuck_import_or_first_analysis_only_once(offline_nlp_configuration):
    cases = ("import", "first analysis")
    errors: list[str] = []
    outcomes = run_at_once(
        _STUCK_WHILE_FORKING, *([case, json.dumps(offline_nlp_configuration)] for case in cases), errors=errors
    )
    assert dict(zip(cases, outcomes)) == {
        "import": {"outer": 1, "nested": 0, "again": 1, "child": 0},
        "first analysis": {"analysis": 1, "child": 0},
    }, errors
