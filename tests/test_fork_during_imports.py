"""A fork while another thread imports a module waits for that import, for a bounded time."""

from __future__ import annotations

import importlib
import logging
import sys
import threading
import types

import pytest
from _forks import in_forked_child, needs_fork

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
