"""Asynchronous recognizers inside the synchronous analysis: proxy, background loop, exit hook."""

from __future__ import annotations

import asyncio
import json
import concurrent.futures
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from presidio_analyzer import EntityRecognizer, RecognizerResult

from pelk_privacy.pii_detector import text_analyzer
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import NorvaneNerApiRemoteRecognizerAsync
from pelk_privacy.pii_detector.text_analyzer import (
    TextAnalyzer,
    _AsyncAwaitableRunner,
    _SyncAwaitableEntityRecognizerProxy,
)

THREAD_NAME = "text-analyzer-async-runner"


def _runner_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == THREAD_NAME]


@pytest.fixture(autouse=True)
def fresh_runner():
    """Every test starts and ends without a background runner."""
    TextAnalyzer._close_async_awaitable_runner()
    yield
    TextAnalyzer._close_async_awaitable_runner()


class _Recognizer(EntityRecognizer):
    """Recognizer returning fixed results, synchronously or from a coroutine."""

    def __init__(self, results=(), error: Exception | None = None, **kwargs):
        self.results = list(results)
        self.error = error
        self.load_calls = 0
        kwargs.setdefault("supported_entities", ["TEST"])
        kwargs.setdefault("supported_language", "id")
        super().__init__(**kwargs)

    def load(self) -> None:
        self.load_calls += 1

    def analyze(self, text, entities, nlp_artifacts=None):
        if self.error is not None:
            raise self.error
        return list(self.results)


class _AsyncRecognizer(_Recognizer):
    async def analyze(self, text, entities, nlp_artifacts=None):
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return list(self.results)


class _AwaitableReturningRecognizer(_Recognizer):
    def analyze(self, text, entities, nlp_artifacts=None):
        return asyncio.sleep(0, result=list(self.results))


class _Awaitable:
    """An awaitable that is neither a coroutine nor a future."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.value


class _NotARecognizer:
    analyze = "not callable"


# --- preparation -------------------------------------------------------------


@pytest.mark.parametrize(
    ("recognizer", "wrapped"),
    [
        (_AsyncRecognizer(), True),
        (_Recognizer(), False),
        # A plain analyze that merely returns an awaitable is left alone.
        (_AwaitableReturningRecognizer(), False),
        (object(), False),
        (_NotARecognizer(), False),
    ],
    ids=["coroutine", "plain", "returns-awaitable", "no-analyze", "non-callable"],
)
def test_prepare_wraps_only_coroutine_analyze(recognizer, wrapped):
    prepared = TextAnalyzer._prepare_additional_recognizer(recognizer)
    if wrapped:
        assert isinstance(prepared, _SyncAwaitableEntityRecognizerProxy)
        assert prepared._recognizer is recognizer
    else:
        assert prepared is recognizer


def test_proxy_presents_the_wrapped_metadata():
    context = ["kode", "nomor"]
    wrapped = _AsyncRecognizer(
        supported_entities=["A", "B"], name="remote", version="9.9", context=context
    )
    proxy = _SyncAwaitableEntityRecognizerProxy(wrapped)

    assert (proxy.name, proxy.supported_language, proxy.version) == ("remote", "id", "9.9")
    assert proxy.context is context
    assert proxy.supported_entities == ["A", "B"]
    assert proxy.supported_entities is not wrapped.supported_entities
    # The engine matches results to recognizers by id.
    assert proxy.id == wrapped.id


@pytest.mark.parametrize(("initially_loaded", "expected_calls"), [(True, 0), (False, 1)])
def test_proxy_loads_the_wrapped_recognizer_at_most_once(initially_loaded, expected_calls):
    wrapped = _AsyncRecognizer()
    wrapped.is_loaded = initially_loaded
    wrapped.load_calls = 0

    proxy = _SyncAwaitableEntityRecognizerProxy(wrapped)
    proxy.load()
    proxy.load()

    assert wrapped.load_calls == expected_calls
    assert wrapped.is_loaded is True
    assert proxy.is_loaded is True


def test_proxy_load_error_propagates():
    class Unloadable(_AsyncRecognizer):
        broken = False

        def load(self):
            if self.broken:
                raise OSError("no model")

    wrapped = Unloadable()
    wrapped.is_loaded, wrapped.broken = False, True
    with pytest.raises(OSError, match="no model"):
        _SyncAwaitableEntityRecognizerProxy(wrapped)


def test_proxy_delegates_context_enhancement_by_keyword():
    calls = []

    class Wrapped(_AsyncRecognizer):
        def enhance_using_context(self, **kwargs):
            calls.append(kwargs)
            return ["enhanced"]

    proxy = _SyncAwaitableEntityRecognizerProxy(Wrapped())
    assert proxy.enhance_using_context("t", [], [], None) == ["enhanced"]
    assert calls == [
        {
            "text": "t",
            "raw_recognizer_results": [],
            "other_raw_recognizer_results": [],
            "nlp_artifacts": None,
            "context": None,
        }
    ]


# --- resolving results -------------------------------------------------------


def test_proxy_resolves_an_awaitable_result_on_the_background_thread():
    result = RecognizerResult("TEST", 0, 4, 0.9)
    seen_threads = []

    class Wrapped(_AsyncRecognizer):
        async def analyze(self, text, entities, nlp_artifacts=None):
            seen_threads.append(threading.current_thread().name)
            return [result]

    proxy = _SyncAwaitableEntityRecognizerProxy(Wrapped())
    assert proxy.analyze(text="abcd", entities=["TEST"], nlp_artifacts=None) == [result]
    assert seen_threads == [THREAD_NAME]
    assert TextAnalyzer._async_awaitable_runner is not None


def test_proxy_passes_a_plain_result_without_starting_the_runner():
    result = RecognizerResult("TEST", 0, 4, 0.9)
    wrapped = _AsyncRecognizer()
    wrapped.analyze = lambda text, entities, nlp_artifacts: [result]  # type: ignore[method-assign]
    proxy = _SyncAwaitableEntityRecognizerProxy(wrapped)

    assert proxy.analyze(text="abcd", entities=["TEST"], nlp_artifacts=None) == [result]
    assert TextAnalyzer._async_awaitable_runner is None
    assert _runner_threads() == []


def test_proxy_reraises_the_coroutine_error_in_the_caller():
    proxy = _SyncAwaitableEntityRecognizerProxy(_AsyncRecognizer(error=KeyError("boom")))
    with pytest.raises(KeyError, match="boom"):
        proxy.analyze(text="x", entities=[], nlp_artifacts=None)
    # The runner survives a failing awaitable.
    assert TextAnalyzer._resolve_awaitable(asyncio.sleep(0, result=7)) == 7


@pytest.mark.parametrize(
    "make_awaitable",
    [lambda: asyncio.sleep(0, result="v"), lambda: _Awaitable("v")],
    ids=["coroutine", "custom-await"],
)
def test_resolve_accepts_any_awaitable(make_awaitable):
    assert TextAnalyzer._resolve_awaitable(make_awaitable()) == "v"


# --- the shared runner -------------------------------------------------------


def test_runner_is_one_daemon_thread_reused_by_later_results():
    first = TextAnalyzer._get_async_awaitable_runner()
    TextAnalyzer._resolve_awaitable(asyncio.sleep(0))
    assert TextAnalyzer._get_async_awaitable_runner() is first
    threads = _runner_threads()
    assert len(threads) == 1 and threads[0].daemon


def test_concurrent_first_use_creates_one_runner():
    proxies = [_SyncAwaitableEntityRecognizerProxy(_AsyncRecognizer(results=[])) for _ in range(2)]
    barrier = threading.Barrier(8)

    def resolve(index: int):
        barrier.wait()
        proxies[index % 2].analyze(text="x", entities=[], nlp_artifacts=None)
        return TextAnalyzer._async_awaitable_runner

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        runners = list(pool.map(resolve, range(8)))

    assert len({id(r) for r in runners}) == 1
    assert len(_runner_threads()) == 1


def test_exit_hook_without_runner_does_nothing():
    TextAnalyzer._close_async_awaitable_runner()
    assert TextAnalyzer._async_awaitable_runner is None
    assert not TextAnalyzer._async_awaitable_runner_lock.locked()


def test_closed_runner_refuses_work_and_a_fresh_one_takes_over():
    old = TextAnalyzer._get_async_awaitable_runner()
    old_thread = old._thread
    TextAnalyzer._close_async_awaitable_runner()

    assert not old_thread.is_alive()
    assert TextAnalyzer._async_awaitable_runner is None
    with pytest.raises(RuntimeError, match="Async awaitable runner loop is not initialized."):
        old.run(asyncio.sleep(0))
    old.close()  # a second close is harmless

    assert TextAnalyzer._resolve_awaitable(asyncio.sleep(0, result=1)) == 1
    new = TextAnalyzer._async_awaitable_runner
    assert new is not old and new._thread is not old_thread


def test_close_cancels_unfinished_awaitables_and_closes_the_loop():
    runner = TextAnalyzer._get_async_awaitable_runner()
    loop = runner._loop
    started = threading.Event()
    cleaned_up = threading.Event()

    async def hang():
        started.set()
        try:
            await asyncio.sleep(3600)
        finally:
            cleaned_up.set()

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        waiting = pool.submit(runner.run, hang())
        assert started.wait(10)
        TextAnalyzer._close_async_awaitable_runner()
        with pytest.raises(concurrent.futures.CancelledError):
            waiting.result(timeout=10)

    assert cleaned_up.is_set()
    assert loop.is_closed()
    assert not runner._thread.is_alive()


def test_runner_start_failure_is_raised_not_waited_for(monkeypatch):
    def broken_loop():
        raise OSError("no event loop for you")

    with monkeypatch.context() as patch:
        patch.setattr(text_analyzer.asyncio, "new_event_loop", broken_loop)
        with pytest.raises(OSError, match="no event loop for you"):
            TextAnalyzer._get_async_awaitable_runner()
        assert TextAnalyzer._async_awaitable_runner is None
        assert not TextAnalyzer._async_awaitable_runner_lock.locked()

    # The next awaitable result tries again.
    assert TextAnalyzer._resolve_awaitable(asyncio.sleep(0, result="ok")) == "ok"


def test_run_from_the_loop_thread_fails_instead_of_deadlocking():
    runner = TextAnalyzer._get_async_awaitable_runner()

    async def nested():
        return runner.run(asyncio.sleep(0))

    with pytest.raises(RuntimeError, match="own loop thread"):
        runner.run(nested())


def test_runner_constructor_waits_for_a_running_loop():
    runner = _AsyncAwaitableRunner()
    try:
        assert runner._loop is not None
        assert runner.run(asyncio.sleep(0, result=3)) == 3
    finally:
        runner.close()
    assert runner._loop is None


# --- process exit ------------------------------------------------------------

_EXIT_SCRIPT = textwrap.dedent(
    """
    import asyncio, atexit, threading

    state = {}

    def report():
        # Registered before the module's hook, so it runs after it.
        from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer
        thread = state["thread"]
        print("runner-cleared", TextAnalyzer._async_awaitable_runner is None)
        print("thread-alive", thread.is_alive())
        print("loop-closed", state["loop"].is_closed())
        print("task-cancelled", state["cancelled"].is_set())

    atexit.register(report)

    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer

    cancelled = threading.Event()

    async def linger():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    async def start():
        asyncio.get_running_loop().create_task(linger())
        await asyncio.sleep(0)

    TextAnalyzer._resolve_awaitable(start())
    runner = TextAnalyzer._async_awaitable_runner
    state.update(thread=runner._thread, loop=runner._loop, cancelled=cancelled)
    print("started", runner._thread.name)
    """
)


def test_exit_hook_stops_the_background_loop_at_interpreter_exit():
    completed = subprocess.run(
        [sys.executable, "-c", _EXIT_SCRIPT],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split("\n") == [
        f"started {THREAD_NAME}",
        "runner-cleared True",
        "thread-alive False",
        "loop-closed True",
        "task-cancelled True",
        "",
    ]


# --- forked processes ----------------------------------------------------------


def _wait_for_child(pid: int, seconds: float) -> int | None:
    """Exit status of the child, or None when it has not ended in time (it is then killed)."""
    import os
    import signal
    import time

    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def test_forked_child_starts_its_own_runner():
    import os
    import warnings

    result = RecognizerResult("TEST", 0, 4, 0.9)
    proxy = _SyncAwaitableEntityRecognizerProxy(_AsyncRecognizer(results=[result]))
    assert proxy.analyze(text="abcd", entities=["TEST"], nlp_artifacts=None) == [result]

    # Another thread holds the class lock at the moment of the fork; in the
    # child that thread is gone and would never release it.
    held, release = threading.Event(), threading.Event()

    def hold_lock():
        with TextAnalyzer._async_awaitable_runner_lock:
            held.set()
            release.wait()

    holder = threading.Thread(target=hold_lock)
    holder.start()
    held.wait()
    try:
        with warnings.catch_warnings():
            # Forking a process with threads is the very situation under test.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:  # child: never returns into pytest
            code = 1
            try:
                found = proxy.analyze(text="abcd", entities=["TEST"], nlp_artifacts=None)
                threads = _runner_threads()
                if [(r.start, r.end, r.score) for r in found] == [(0, 4, 0.9)] and len(threads) == 1:
                    code = 0
            finally:
                os._exit(code)
    finally:
        release.set()
        holder.join()

    assert _wait_for_child(pid, 60) == 0
    # The parent's runner is untouched.
    assert proxy.analyze(text="abcd", entities=["TEST"], nlp_artifacts=None) == [result]


# --- the asynchronous NER API client on the background loop ----------------------

_REMOTE_SETUP = textwrap.dedent(
    """
    import json, os, signal, sys, threading, time, warnings
    sys.path.insert(0, {tests!r})
    from _servers import LocalServer, Reply
    from pelk_privacy.pii_detector.recognizer import NorvaneNerApiRemoteRecognizerAsync
    from pelk_privacy.pii_detector.text_analyzer import _SyncAwaitableEntityRecognizerProxy

    ANSWER = {{"entities": [{{"entity_type": "PERSON", "start": 0, "end": 4, "score": 0.9}}]}}
    looked_up = []
    request_imports = threading.Event()

    class Watch:
        # Called under the import lock of the module looked for.
        def find_spec(self, name, path=None, target=None):
            if threading.current_thread().name == "text-analyzer-async-runner":
                looked_up.append(name)
                request_imports.set()
                time.sleep(0.2)
            return None

    def found(proxy):
        return [(r.start, r.end) for r in proxy.analyze(text="Budi", entities=[], nlp_artifacts=None)]
    """
)

_NO_IMPORTS_ON_REQUESTS = """
with LocalServer() as server:
    proxy = _SyncAwaitableEntityRecognizerProxy(NorvaneNerApiRemoteRecognizerAsync(server.url, api_timeout=5))
    sys.meta_path.insert(0, Watch())
    outcomes = []
    for reply in (Reply(body=ANSWER), Reply(body=ANSWER), Reply(status=503), Reply(body=b"{")):
        server.answer(reply)
        try:
            outcomes.append(found(proxy))
        except Exception as error:
            outcomes.append(type(error).__name__)
print(json.dumps({"looked_up": looked_up, "outcomes": outcomes}))
"""

_FORK_DURING_THE_FIRST_REQUEST = """
with LocalServer() as server:
    received = threading.Event()

    def answer(request):
        received.set()
        return Reply(body=ANSWER, delay=0.5)

    server.responder = answer
    proxy = _SyncAwaitableEntityRecognizerProxy(NorvaneNerApiRemoteRecognizerAsync(server.url, api_timeout=5))
    sys.meta_path.insert(0, Watch())
    first = threading.Thread(target=found, args=(proxy,))
    first.start()
    # At the request's first import if it makes one, else while it waits for its answer.
    deadline = time.monotonic() + 30
    while not (request_imports.is_set() or received.is_set()) and time.monotonic() < deadline:
        time.sleep(0.001)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if found(proxy) == [(0, 4)] else 1)
        finally:
            os._exit(2)
    first.join()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print(os.waitstatus_to_exitcode(status))
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("hung")
"""


def _run_remote_script(body: str) -> str:
    from pathlib import Path

    script = _REMOTE_SETUP.format(tests=str(Path(__file__).parent)) + body
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=180)
    assert completed.returncode == 0, completed.stderr[-3000:]
    return completed.stdout.splitlines()[-1]


def test_requests_of_the_async_client_import_nothing_on_the_loop_thread():
    outcome = json.loads(_run_remote_script(_NO_IMPORTS_ON_REQUESTS))
    assert outcome == {
        "looked_up": [],
        "outcomes": [[[0, 4]], [[0, 4]], "HTTPStatusError", "MalformedAnswerError"],
    }


def test_a_child_forked_during_the_first_async_request_analyzes():
    assert _run_remote_script(_FORK_DURING_THE_FIRST_REQUEST) == "0"


def test_the_wait_for_the_loop_is_bounded_by_the_recognizers_time_out():
    class Stuck(_Recognizer):
        api_timeout = 0.2

        async def analyze(self, text, entities, nlp_artifacts=None):
            time.sleep(2)  # blocks the loop thread itself, as a hung import would
            return list(self.results)

    proxy = _SyncAwaitableEntityRecognizerProxy(Stuck(name="Stuck"))
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^Stuck gave no result within its time-out of 0\.2 seconds$"):
        proxy.analyze(text="abcd", entities=["TEST"], nlp_artifacts=None)
    assert time.monotonic() - started < 1.8


def test_the_wait_for_the_recognizers_time_out_starts_when_the_loop_starts_its_call():
    class Decoding(_Recognizer):
        api_timeout = 0.2

        async def analyze(self, text, entities, nlp_artifacts=None):
            time.sleep(0.8)  # synchronous work on the loop thread, within the time-out and its second of grace
            return list(self.results)

    proxy = _SyncAwaitableEntityRecognizerProxy(Decoding(name="Decoding"))
    # Two calls at once run one after the other: the second ends 1.6 s after it was handed over.
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        calls = [pool.submit(proxy.analyze, "abcd", ["TEST"], None) for _ in range(2)]
        assert [call.result() for call in calls] == [[], []]


@pytest.mark.parametrize(
    ("api_timeout", "error"),
    [("30", TypeError), (True, TypeError), (float("nan"), ValueError), (0, ValueError), (2e6, ValueError)],
)
def test_a_time_out_the_recognizer_refuses_gets_its_own_error_through_the_analyzer(api_timeout, error):
    recognizer = NorvaneNerApiRemoteRecognizerAsync("http://127.0.0.1:9/ner", api_timeout=5)
    recognizer.api_timeout = api_timeout  # changed after it was built
    proxy = _SyncAwaitableEntityRecognizerProxy(recognizer)
    with pytest.raises(error, match="'api_timeout'"):
        proxy.analyze(text="Budi", entities=[], nlp_artifacts=None)
