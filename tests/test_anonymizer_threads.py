"""One TextAnonymizer shared by many threads, as a web service shares it."""

from __future__ import annotations

import pickle
import re
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from pelk_privacy.pii_detector.analyzer import BaseTextAnalyzer
from pelk_privacy.pii_detector.constants import RecognizerResult
from pelk_privacy.pii_detector.text_anonymizer import TextAnonymizer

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


def test_a_lock_held_across_a_fork_is_replaced_in_the_child():
    anonymizer = TextAnonymizer(KTPAnalyzer())
    record = anonymizer._deanonymizer_mapping
    # As if another thread were inside a call when the process forked.
    anonymizer._guard().acquire()
    record._guard().acquire()
    anonymizer._lock._pid = record._lock._pid = -1
    text = "NIK saya 3171015508900001"
    assert anonymizer.deanonymize(anonymizer.anonymize(text)) == text


def test_pickled_instance_keeps_its_mapping_and_gets_its_own_locks():
    anonymizer = TextAnonymizer(KTPAnalyzer())
    anonymized = anonymizer.anonymize("NIK saya 3171015508900001")
    copy = pickle.loads(pickle.dumps(anonymizer))
    assert copy._lock is not anonymizer._lock
    assert copy.deanonymize(anonymized) == "NIK saya 3171015508900001"
    assert copy.anonymize("NIK 3171015508900002") == "NIK <ID_KTP_2>"
    assert anonymizer.deanonymizer_mapping == {"ID_KTP": {"<ID_KTP_1>": "3171015508900001"}}
