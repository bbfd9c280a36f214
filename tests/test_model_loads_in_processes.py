"""First loads of PyTorch-built models in threads, and loads in forked children, each in a fresh interpreter.

A process that has loaded models already can neither show a race of first
loads nor a fork of a process whose runtimes have not run yet, so each case
runs a script of its own.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from _tiny_bert import SENTENCE, SENTENCE_FINDINGS, tiny_model  # noqa: F401
from _tiny_flair import build_tiny_tagger
from _tiny_xlmr import tiny_xlmr  # noqa: F401

TESTS = str(Path(__file__).resolve().parent)


def _run(script: str, *arguments, timeout: float = 600, env: dict | None = None) -> dict:
    completed = subprocess.run(
        [sys.executable, "-c", script, *(json.dumps(argument) for argument in arguments)],
        capture_output=True, text=True, timeout=timeout, check=False, env=env,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    return json.loads(completed.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def tagger_file(tmp_path_factory) -> str:
    return str(build_tiny_tagger(tmp_path_factory.mktemp("flair") / "tiny-ner.pt"))


@pytest.fixture
def unexported(tiny_model, tmp_path) -> str:  # noqa: F811
    """The tiny model without model.onnx: ONNX Runtime exports it at its load."""
    folder = tmp_path / "unexported"
    folder.mkdir()
    for source in Path(tiny_model).iterdir():
        if source.suffix != ".onnx":
            (folder / source.name).write_bytes(source.read_bytes())
    return str(folder)


# Loads that all start at once: PyTorch on four strategies, ONNX Runtime on a
# folder it must export first, and a Flair tagger; then what the process holds
# afterwards, and a later load of another folder.
_FIRST_LOADS_IN_THREADS = """
import json, sys, threading
import torch
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

bert, unexported, xlmr, tagger, sentence = (json.loads(argument) for argument in sys.argv[1:])
FlairRecognizer.MODEL_LANGUAGES = {"en": tagger}
owners = {"Module": torch.nn.Module, "init": torch.nn.init}
names = {"Module": ("register_parameter", "register_buffer"), "init": ("normal_", "uniform_", "zeros_", "ones_")}
untouched = {(owner, name): getattr(owners[owner], name) for owner in owners for name in names[owner]}
loads = [(bert, "transformers", strategy) for strategy in ("simple", "first", "average", "max")]
loads += [(unexported, "onnx", strategy) for strategy in ("simple", "first")]
starting = threading.Barrier(len(loads) + 1)

def transformers_load(folder, backend, strategy):
    recognizer = TransformersRecognizer(model_path=folder)
    starting.wait()
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, "SUB_WORD_AGGREGATION": strategy})
    return recognizer

def flair_load():
    starting.wait()
    return FlairRecognizer()

def outcome(analyse):
    try:
        return analyse()
    except Exception as error:
        return type(error).__name__ + ": " + str(error)[:200]

def found(recognizer, text):
    return [[r.entity_type, text[r.start : r.end]] for r in sorted(recognizer.analyze(text, None), key=lambda r: r.start)]

loaded = [None] * (len(loads) + 1)
work = [lambda i=i: transformers_load(*loads[i]) for i in range(len(loads))] + [flair_load]
threads = [threading.Thread(target=lambda i=i: loaded.__setitem__(i, outcome(work[i]))) for i in range(len(work))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
at_once = [
    outcome(lambda r=r: [r.get_pipeline_info()["backend"], found(r, sentence)]) for r in loaded[:-1]
]
flair_text = "Budi Santoso tinggal di Medan"
flair = outcome(lambda: found(loaded[-1], flair_text))
changed = [owner + "." + name for (owner, name), value in untouched.items() if getattr(owners[owner], name) is not value]
later = TransformersRecognizer(model_path=xlmr)
later.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"})
print(json.dumps({
    "at_once": at_once,
    "flair": flair,
    "changed": changed,
    "default_dtype": str(torch.get_default_dtype()),
    "later": outcome(lambda: found(later, sentence)),
}))
"""


def test_first_loads_that_build_pytorch_models_at_once_each_give_a_model_that_analyses(tiny_model, tiny_xlmr, tagger_file, unexported):  # noqa: F811
    ran = _run(_FIRST_LOADS_IN_THREADS, tiny_model, unexported, tiny_xlmr, tagger_file, SENTENCE)
    expected = [list(finding) for finding in SENTENCE_FINDINGS]
    # ONNX Runtime exports the folder rather than stepping down to PyTorch.
    assert ran["at_once"] == [["transformers", expected]] * 4 + [["onnx", expected]] * 2
    assert ran["flair"] == [["PERSON", "Budi Santoso"], ["LOCATION", "Medan"]]
    # No load leaves torch patched for the models built after it.
    assert (ran["changed"], ran["default_dtype"]) == ([], "torch.float32")
    assert ran["later"] == expected


# First uses of every kind at once, each in a thread of its own: loads on each
# back end (an ONNX Runtime export among them), of two model types, and of a
# Flair tagger, then their first analyses. Every module of the model libraries
# that they import for the first time must be imported under the one lock
# that the back ends' libraries are imported under: transformers, Optimum and
# Flair import one another's lazy modules, and a thread that imports such a
# module outside it meets another thread's import half done ("cannot import
# name 'OnnxConfig' from 'transformers.onnx'").
_FIRST_USES_AT_ONCE = """
import json, sys, threading
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.flair_recognizer import FlairRecognizer
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer
from pelk_privacy.pii_detector.utils._pytorch_builds import IMPORTING_MODEL_LIBRARIES

bert, unexported, xlmr, tagger, sentence = (json.loads(argument) for argument in sys.argv[1:])
LIBRARIES = {
    "transformers", "optimum", "onnx", "onnxruntime", "openvino", "flair", "torch", "tokenizers",
    "huggingface_hub", "safetensors", "accelerate",
}
outside_the_lock = []

class FirstImports:
    def find_spec(self, name, path, target=None):
        if name.split(".")[0] in LIBRARIES and not IMPORTING_MODEL_LIBRARIES._is_owned():
            outside_the_lock.append(name)
        return None

sys.meta_path.insert(0, FirstImports())
FlairRecognizer.MODEL_LANGUAGES = {"en": tagger}
loads = [(bert, "transformers"), (bert, "onnx"), (bert, "openvino"), (unexported, "onnx"), (xlmr, "transformers"), (xlmr, "openvino")]
starting = threading.Barrier(len(loads) + 1)

def transformers_load(folder, backend):
    recognizer = TransformersRecognizer(model_path=folder)
    starting.wait()
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
    return recognizer

def flair_load():
    starting.wait()
    return FlairRecognizer()

def at_once(work):
    done = [None] * len(work)

    def run(index):
        try:
            done[index] = work[index]()
        except Exception as error:
            done[index] = type(error).__name__ + ": " + str(error)[:300]

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(work))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return done

loaded = at_once([lambda load=load: transformers_load(*load) for load in loads] + [flair_load])
after_loads = list(outside_the_lock)
texts = [sentence] * len(loads) + ["Budi Santoso tinggal di Medan"]

def found(index):
    recognizer, text = loaded[index], texts[index]
    if isinstance(recognizer, str):
        return recognizer
    return [[r.entity_type, text[r.start : r.end]] for r in sorted(recognizer.analyze(text, None), key=lambda r: r.start)]

print(json.dumps({
    "backends": [r if isinstance(r, str) else r.get_pipeline_info()["backend"] for r in loaded[:-1]],
    "found": at_once([lambda index=index: found(index) for index in range(len(loaded))]),
    "outside_the_lock": {"loads": after_loads, "analyses": outside_the_lock[len(after_loads):]},
}))
"""


def test_first_uses_at_once_import_the_model_libraries_under_one_lock(tiny_model, tiny_xlmr, tagger_file, unexported):  # noqa: F811
    ran = _run(_FIRST_USES_AT_ONCE, tiny_model, unexported, tiny_xlmr, tagger_file, SENTENCE)
    assert ran["outside_the_lock"] == {"loads": [], "analyses": []}
    assert ran["backends"] == ["transformers", "onnx", "openvino", "onnx", "transformers", "openvino"]
    expected = [list(finding) for finding in SENTENCE_FINDINGS]
    assert ran["found"] == [expected] * 6 + [[["PERSON", "Budi Santoso"], ["LOCATION", "Medan"]]]


# Recognizers loaded in the parent on each back end (the OpenVINO one analysing
# in a thread at the moment of the fork, the PyTorch one never run), then loads
# of the same settings in a forked child.
_LOADS_IN_A_FORKED_CHILD = """
import json, sys, threading
sys.path.insert(0, json.loads(sys.argv[1]))
from _forks import in_forked_child
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

folder, sentence, backends = (json.loads(argument) for argument in sys.argv[2:])

def load(backend):
    recognizer = TransformersRecognizer(model_path=folder)
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
    return recognizer

def found(recognizer):
    return [[r.entity_type, sentence[r.start : r.end]] for r in sorted(recognizer.analyze(sentence, None), key=lambda r: r.start)]

parents = {backend: load(backend) for backend in backends}
for backend in ("onnx", "openvino"):
    found(parents[backend])
analysing, stop = threading.Event(), threading.Event()

def analyse_until_stopped():
    while not stop.is_set():
        found(parents["openvino"])
        analysing.set()

worker = threading.Thread(target=analyse_until_stopped)
worker.start()
analysing.wait(60)

def child():
    lock = parents["openvino"]._pipeline_lock
    free = lock.acquire(blocking=False)
    if free:
        lock.release()
    loaded = {backend: load(backend) for backend in backends}
    return {
        "pipeline_lock_free": free,
        "shared": {backend: loaded[backend].pipeline is parents[backend].pipeline for backend in backends},
        "found": {backend: found(loaded[backend]) for backend in backends},
    }

try:
    seen = in_forked_child(child)
finally:
    stop.set()
    worker.join()
print(json.dumps(seen))
"""


def test_a_load_in_a_forked_child_shares_only_what_works_there(tiny_model):  # noqa: F811
    backends = ["onnx", "transformers", "openvino"]
    seen = _run(_LOADS_IN_A_FORKED_CHILD, TESTS, tiny_model, SENTENCE, backends)
    assert seen["pipeline_lock_free"] is True
    # OpenVINO's compiled model hangs in a child: the child compiles its own.
    assert seen["shared"] == {"onnx": True, "transformers": True, "openvino": False}
    assert seen["found"] == dict.fromkeys(backends, [list(finding) for finding in SENTENCE_FINDINGS])


# A fork from the main thread while another thread builds a PyTorch model:
# the fork waits for the build lock, and the build, meanwhile, needs what
# another library's fork hook closes until the fork is done (the thread
# pool's shutdown lock for transformers' parallel loading of weights; a file
# lock, as the hub cache takes for a model id found there). The package's
# fork hooks are in place before those libraries are imported.
_FORK_DURING_A_BUILD = """
import json, os, sys, threading, time
import pelk_privacy.pii_detector.utils._fork_locks
from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer
from transformers import modeling_utils

folder, lock_file, gate = (json.loads(argument) for argument in sys.argv[1:])
building = threading.Event()
load_shards = modeling_utils.load_shard_files_with_threadpool

def load_shards_after_the_fork_began(*args, **kwargs):
    building.set()
    time.sleep(0.5)
    if gate == "file lock":
        import filelock
        with filelock.FileLock(lock_file):
            pass
    return load_shards(*args, **kwargs)

modeling_utils.load_shard_files_with_threadpool = load_shards_after_the_fork_began
recognizer = TransformersRecognizer(model_path=folder)
loading = threading.Thread(
    target=recognizer.load_transformer, kwargs={**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": "transformers"}
)
loading.start()
building.wait(60)
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
loading.join()
print(json.dumps(recognizer.get_pipeline_info()["backend"]))
"""


@pytest.mark.parametrize("gate", ["thread pool", "file lock"])
def test_a_fork_during_a_build_waits_for_it_whatever_the_build_needs(tiny_model, tmp_path, gate):  # noqa: F811
    env = {**os.environ, "HF_ENABLE_PARALLEL_LOADING": "true"}
    assert _run(_FORK_DURING_A_BUILD, tiny_model, str(tmp_path / "model.lock"), gate, timeout=120, env=env) == "transformers"
