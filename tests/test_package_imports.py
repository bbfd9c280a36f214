"""First imports of the package from several threads at once, in fresh interpreters.

Each case runs in an interpreter of its own, as only a first import takes
the module locks at stake. A finder placed first on ``sys.meta_path``
pauses at each of the package's modules while the import system holds that
module's lock, so that the threads meet inside one another's imports in
every run rather than now and then.
"""

from __future__ import annotations

import json
import subprocess
import sys
from importlib.util import find_spec
from pathlib import Path

import pytest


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
