"""What one remote call costs, with the server and the client each in a process of its own.

`serving` starts a process that answers every POST with one large answer,
gzip-compressed on the wire; `start_call` runs one call of a client in a fresh
interpreter and reports how long the call took and how far the client's
peak memory rose above what the process held before the call. Used by the
tests (with wide bounds) and by ``benchmarks/bench_remote_answers.py``.
"""

from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

from pelk_privacy.pii_detector.recognizer._remote._remote_answer import ENTITIES_PER_CHARACTER

TESTS = Path(__file__).resolve().parent
TEXT = "Budi Santoso tinggal di Jakarta"

# Answers as the acceptance tests built them, filled up to the answer limit.
ANSWERS = {
    "empty objects": (b'{"entities":[', b"{}", b"]}"),
    "one NER entity repeated": (b'{"entities":[', b'{"entity_type":"PERSON","start":0,"end":4,"score":0.9}', b"]}"),
    "one Prosa entity repeated": (b'{"entities":[', b'{"begin_offset":0,"length":4,"type":"PER"}', b"]}"),
}
# Answers of so many distinct entities (each numbered at "%d"), of the NER API
# and of Prosa at once, each with a row of digits no integer has in a member
# nothing reads; the analysed text is long enough to hold them all.
NUMBERED_ANSWERS = {
    "64,000 entities, digit rows": (
        b'{"entities":[',
        b'{"entity_type":"PERSON","start":0,"end":4,"score":0.9,"begin_offset":0,"length":4,"type":"PER",'
        b'"id":%d,"text":"1234567890123456789012"}',
        b"]}",
        64_000,
    ),
}


def answer_body(answer: str, limit: int) -> bytes:
    """The body of ``answer``: one of `NUMBERED_ANSWERS`, or one of `ANSWERS` filled up to ``limit`` bytes."""
    if answer in NUMBERED_ANSWERS:
        head, item, tail, count = NUMBERED_ANSWERS[answer]
        return head + b",".join(item % index for index in range(count)) + tail
    head, item, tail = ANSWERS[answer]
    count = (limit - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + (item + b",") * (count - 1) + item + tail


def answer_text(answer: str) -> str:
    """A text long enough for an answer that lists every entity of ``answer``."""
    count = NUMBERED_ANSWERS[answer][3] if answer in NUMBERED_ANSWERS else 0
    return TEXT * (count // (ENTITIES_PER_CHARACTER * len(TEXT)) + 1)


_SERVER = """
import gzip, sys
from _remote_costs import answer_body
from _servers import LocalServer, Reply

body = answer_body(sys.argv[1], int(sys.argv[2]))
with LocalServer() as server:
    server.answer(Reply(body=gzip.compress(body, 6), headers={"Content-Encoding": "gzip"}))
    print(server.url, flush=True)
    sys.stdin.read()
"""

_CLIENT = """
import asyncio, gc, json, logging, resource, sys, time
from pelk_privacy.pii_detector.constants import ProsaNERConstant
from pelk_privacy.pii_detector.recognizer import (
    NorvaneNerApiRemoteRecognizer, NorvaneNerApiRemoteRecognizerAsync, ProsaRemoteRecognizer,
)
from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

kind, url, timeout, limit, model = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
text = sys.argv[6]
logging.disable(logging.CRITICAL)
if kind == "prosa":
    ProsaNERConstant.RESPONSE_TIMEOUT = timeout
    call = lambda: ProsaRemoteRecognizer(url, "key", max_answer_bytes=limit).analyze(text)
elif kind == "async":
    async def analyze():
        async with NorvaneNerApiRemoteRecognizerAsync(url, api_timeout=timeout, max_answer_bytes=limit) as ner:
            return await ner.analyze(text)
    call = lambda: asyncio.run(analyze())
else:
    ner = NorvaneNerApiRemoteRecognizer(url, api_timeout=timeout, max_answer_bytes=limit, supported_language="id")
    call = lambda: ner.analyze(text)
    if kind == "analyzer":
        configuration = {"nlp_engine_name": "spacy", "models": [
            {"lang_code": "en", "model_name": model}, {"lang_code": "id", "model_name": model}]}
        analyzer = TextAnalyzer(additional_recognizers=[ner], nlp_configuration=configuration)
        call = lambda: analyzer.analyze(text)

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

gc.collect()
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak starts again from what the process holds now
before = peak_kib()
started = time.monotonic()
try:
    outcome = f"{len(call())} results"
except Exception as error:
    outcome = type(error).__name__
seconds = time.monotonic() - started
print(json.dumps({"seconds": seconds, "growth": (peak_kib() - before) * 1024, "outcome": outcome}))
"""


def _environment() -> dict[str, str]:
    paths = [str(TESTS), os.environ.get("PYTHONPATH", "")]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(path for path in paths if path)}


@contextlib.contextmanager
def serving(answer: str, limit: int) -> Iterator[str]:
    """Serve ``ANSWERS[answer]``, ``limit`` bytes at most, from another process; yield its URL."""
    server = subprocess.Popen(
        [sys.executable, "-c", _SERVER, answer, str(limit)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=_environment(),
    )
    try:
        yield server.stdout.readline().strip()
    finally:
        server.stdin.close()
        server.wait(timeout=30)
        server.stdout.close()


def start_call(
    kind: str, url: str, timeout: float, limit: int, model: str = "", text: str = TEXT
) -> subprocess.Popen:
    """Start one call of client ``kind`` ("sync", "async", "prosa" or "analyzer") in a fresh interpreter.

    ``model`` is the spaCy pipeline the "analyzer" client analyses with, ``text`` what the call analyses.
    """
    return subprocess.Popen(
        [sys.executable, "-c", _CLIENT, kind, url, str(timeout), str(limit), model, text],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=_environment(),
    )


def outcome(call: subprocess.Popen) -> dict:
    """Wait for a call started by `start_call`: seconds held, peak memory growth in bytes, outcome."""
    out, err = call.communicate(timeout=600)
    if call.returncode != 0:
        raise AssertionError(err[-3000:])
    return json.loads(out.splitlines()[-1])
