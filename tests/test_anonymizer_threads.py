"""One TextAnonymizer shared by many threads, as a web service shares it."""

from __future__ import annotations

import gc
import os
import pickle
import re
import sys
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor

import pytest

from _forks import in_forked_child, needs_fork

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector import text_anonymizer
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer
from pelk_privacy.pii_detector.utils.deanonymizer_mapping import DeanonymizerMapping

THREADS = 16
CALLS = 25


class KTPAnalyzer(BaseTextAnalyzer):
    """Finds sixteen-digit numbers; keeps no state."""

    def analyze(self, text, language="id", entities=None, score_threshold=None, allow_list=None,
                allow_list_match="exact", regex_flags=None, **kwargs):
        return [RecognizerResult("ID_KTP", m.start(), m.end(), 0.9) for m in re.finditer(r"\d{16}", text)]


@pytest.fixture
def tiny_switch_interval():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(previous)


@pytest.mark.parametrize(
    ("faker", "shared_record"),
    [(False, False), (True, False), (False, True)],
    ids=["placeholders", "fake-data", "two-instances-one-record"],
)
def test_every_output_restores_its_own_input(faker, shared_record, tiny_switch_interval):
    anonymizer = TextAnonymizer(KTPAnalyzer(), add_default_faker_operators=faker)
    # With a shared record, odd threads work through a second instance over the same mapping.
    other = TextAnonymizer(KTPAnalyzer(), deanonymizer_mapping=anonymizer._deanonymizer_mapping)
    start = threading.Barrier(THREADS)

    def work(thread: int) -> list[tuple[str, str, str]]:
        instance = other if shared_record and thread % 2 else anonymizer
        start.wait()
        done = []
        for call in range(CALLS):
            # Threads share some numbers, so the same original meets itself across threads.
            text = f"NIK saya {3171015508900000 + (thread * CALLS + call) % 300} ok"
            anonymized = instance.anonymize(text)
            done.append((text, anonymized, instance.deanonymize(anonymized)))
        return done

    with ThreadPoolExecutor(THREADS) as pool:
        outputs = [row for rows in pool.map(work, range(THREADS)) for row in rows]

    assert len(outputs) == THREADS * CALLS
    for text, anonymized, restored in outputs:
        assert "<ID_KTP>" not in anonymized and text != anonymized
        assert restored == text
        assert anonymizer.deanonymize(anonymized) == text  # also after all threads are done
    stored = anonymizer.deanonymizer_mapping["ID_KTP"]
    assert len(set(stored.values())) == len(stored) == 300


# --- forks ---------------------------------------------------------------------

class PausingJournal(list):
    """A record's journal of insertions that stops the first insertion it sees halfway through."""

    def __init__(self, items, inside: threading.Event, release: threading.Event) -> None:
        super().__init__(items)
        self.inside, self.release, self.paused = inside, release, False

    def append(self, item) -> None:
        super().append(item)
        if not self.paused:
            self.paused = True
            self.inside.set()
            self.release.wait()


@needs_fork
def test_a_fork_waits_for_a_thread_inside_anonymize_and_the_child_sees_a_whole_record():
    anonymizer = TextAnonymizer(KTPAnalyzer())
    record = anonymizer._deanonymizer_mapping
    assert anonymizer.anonymize("NIK 3171015508900001") == "NIK <ID_KTP_1>"
    inside, release = threading.Event(), threading.Event()
    record._journal.appended = PausingJournal(record._journal.appended, inside, release)
    outputs = []
    worker = threading.Thread(target=lambda: outputs.append(anonymizer.anonymize("NIK 3171015508900002")))
    worker.start()
    assert inside.wait(10)
    # The worker is stopped between the journal and the dictionary; let it go
    # on only a while after the fork began.
    timer = threading.Timer(0.3, release.set)
    timer.start()

    def child():
        mine = anonymizer.anonymize("NIK 3171015508900003")
        return {"data": anonymizer.deanonymizer_mapping, "mine": mine,
                "restored": anonymizer.deanonymize(f"<ID_KTP_2> {mine}")}

    try:
        seen = in_forked_child(child)
    finally:
        release.set()
        timer.join()
        worker.join()
    assert outputs == ["NIK <ID_KTP_2>"]
    assert seen == {
        "data": {"ID_KTP": {"<ID_KTP_1>": "3171015508900001", "<ID_KTP_2>": "3171015508900002",
                            "<ID_KTP_3>": "3171015508900003"}},
        "mine": "NIK <ID_KTP_3>",
        "restored": "3171015508900002 NIK 3171015508900003",
    }


@needs_fork
@pytest.mark.parametrize("held", [False, True], ids=["free", "held-by-the-forking-thread"])
def test_the_child_has_one_lock_per_object_made_at_the_fork(held):
    anonymizer = TextAnonymizer(KTPAnalyzer())
    record = anonymizer._deanonymizer_mapping

    def child():
        # Lock creation made slow, so that threads asking for a lock at once
        # would each make their own if the child made its locks on first use.
        real_lock, real_rlock = threading.Lock, threading.RLock

        def slow(factory):
            def make():
                time.sleep(0.05)
                return factory()
            return make

        threading.Lock, threading.RLock = slow(real_lock), slow(real_rlock)
        try:
            owned = []
            if held:
                # The forking thread still holds both locks in the child, once
                # each, and lets them go as it leaves its `with` blocks.
                for lock in (anonymizer._guard(), record._guard()):
                    owned.append(lock._is_owned())
                    lock.release()
            start = threading.Barrier(THREADS)
            seen = []

            def ask():
                start.wait()
                mine = (anonymizer._guard(), record._guard())
                with mine[0], mine[1]:
                    seen.append(tuple(map(id, mine)))

            threads = [threading.Thread(target=ask) for _ in range(THREADS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            threading.Lock, threading.RLock = real_lock, real_rlock
        text = "NIK saya 3171015508900001"
        return {"owned": owned, "locks": len(set(seen)),
                "round_trip": anonymizer.deanonymize(anonymizer.anonymize(text)) == text}

    if held:
        with anonymizer._guard(), record._guard():
            seen = in_forked_child(child)
    else:
        seen = in_forked_child(child)
    assert seen == {"owned": [True, True] if held else [], "locks": 1, "round_trip": True}
    # The parent's locks are free again.
    assert anonymizer.deanonymize(anonymizer.anonymize("NIK 3171015508900001")) == "NIK 3171015508900001"


@needs_fork
def test_a_fork_waits_for_a_thread_that_makes_a_record_under_its_anonymizer_lock(monkeypatch):
    anonymizer = TextAnonymizer(KTPAnalyzer())
    anonymizer.anonymize("NIK 3171015508900001")
    inside, release = threading.Event(), threading.Event()

    def paused_record(**kwargs):
        inside.set()
        release.wait()
        return DeanonymizerMapping(**kwargs)

    monkeypatch.setattr(text_anonymizer, "DeanonymizerMapping", paused_record)
    worker = threading.Thread(target=anonymizer.reset_deanonymizer_mapping)
    worker.start()
    assert inside.wait(10)
    # The worker holds the anonymizer's lock and is about to make a lock of
    # its own: the fork must not shut it out while it waits for that thread.
    timer = threading.Timer(0.3, release.set)
    timer.start()
    try:
        seen = in_forked_child(lambda: anonymizer.deanonymizer_mapping)
    finally:
        release.set()
        timer.join()
        worker.join()
    assert seen == {}


def test_the_fork_hooks_keep_no_instance_alive():
    anonymizer = TextAnonymizer(KTPAnalyzer())
    anonymizer.anonymize("NIK saya 3171015508900001")
    gone = [weakref.ref(anonymizer), weakref.ref(anonymizer._deanonymizer_mapping)]
    del anonymizer
    gc.collect()
    assert [ref() for ref in gone] == [None, None]


def test_pickled_instance_keeps_its_mapping_and_gets_its_own_locks():
    anonymizer = TextAnonymizer(KTPAnalyzer())
    anonymized = anonymizer.anonymize("NIK saya 3171015508900001")
    copy = pickle.loads(pickle.dumps(anonymizer))
    assert copy._lock is not anonymizer._lock
    assert copy.deanonymize(anonymized) == "NIK saya 3171015508900001"
    assert copy.anonymize("NIK 3171015508900002") == "NIK <ID_KTP_2>"
    assert anonymizer.deanonymizer_mapping == {"ID_KTP": {"<ID_KTP_1>": "3171015508900001"}}
