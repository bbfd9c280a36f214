"""The remote clients' time-outs bound a whole request, not only each wait.

A local peer drips its answer one byte at a time: every single wait is far
shorter than the time-out, the whole answer far longer. Each call must fail
as a time-out does, and leave no thread or socket behind.
"""

from __future__ import annotations

import asyncio
import gc
import logging
import os
import threading

import httpx
import pytest
import requests
from _servers import LocalServer, Reply

from pelk_privacy.pii_detector.constants import ProsaNERConstant
from pelk_privacy.pii_detector.recognizer.norvane_ner_api_remote_recognizer import (
    NorvaneNerApiRemoteRecognizer,
    NorvaneNerApiRemoteRecognizerAsync,
)
from pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer import ProsaRemoteRecognizer

TEXT = "Budi Santoso tinggal di Jakarta"
TIME_OUT = 0.5
# About 150 bytes of status line and headers and 60 of body at 0.02 s a byte:
# several seconds in all, with every single wait a small part of the time-out.
NER_ANSWER = {"entities": [{"entity_type": "PERSON", "start": 0, "end": 12, "score": 0.9}]}
PROSA_ANSWER = {"entities": [{"begin_offset": 0, "length": 4, "type": "PER"}, {"begin_offset": 24, "length": 7, "type": "LOC"}]}
DRIPS = ["headers", "body"]


def open_sockets() -> set[str]:
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the descriptor of the listing itself
        if target.startswith("socket:"):
            found.add(target)
    return found


@pytest.fixture
def no_leaks():
    threads, sockets = set(threading.enumerate()), open_sockets()
    yield
    gc.collect()
    assert set(threading.enumerate()) - threads == set()
    assert open_sockets() - sockets == set()


def dripping(server: LocalServer, body: dict, drip: str) -> None:
    server.answer(Reply(body=body, drip=drip, drip_interval=0.02))


@pytest.mark.parametrize("drip", DRIPS)
def test_sync_client_times_out_on_a_dripping_peer(drip, no_leaks):
    with LocalServer() as server:
        dripping(server, NER_ANSWER, drip)
        with pytest.raises(requests.exceptions.ReadTimeout):
            NorvaneNerApiRemoteRecognizer(server.url, api_timeout=TIME_OUT).analyze(TEXT)
        server.answer(Reply(body=NER_ANSWER))
        assert len(NorvaneNerApiRemoteRecognizer(server.url, api_timeout=TIME_OUT).analyze(TEXT)) == 1


@pytest.mark.parametrize("drip", DRIPS)
def test_async_client_times_out_on_a_dripping_peer(drip, no_leaks):
    with LocalServer() as server:
        dripping(server, NER_ANSWER, drip)
        recognizer = NorvaneNerApiRemoteRecognizerAsync(server.url, api_timeout=TIME_OUT)

        async def scenario():
            async with recognizer:
                with pytest.raises(httpx.ReadTimeout):
                    await recognizer.analyze(TEXT)
                server.answer(Reply(body=NER_ANSWER))
                return await recognizer.analyze(TEXT)  # the same pooled client goes on working

        assert len(asyncio.run(scenario())) == 1


@pytest.mark.parametrize("drip", DRIPS)
def test_prosa_logs_a_time_out_on_a_dripping_peer(drip, no_leaks, monkeypatch, caplog):
    monkeypatch.setattr(ProsaNERConstant, "RESPONSE_TIMEOUT", TIME_OUT)
    logger = "pelk_privacy.pii_detector.recognizer.prosa_remote_recognizer"
    with LocalServer() as server:
        dripping(server, PROSA_ANSWER, drip)
        with caplog.at_level(logging.DEBUG, logger=logger):
            assert ProsaRemoteRecognizer(server.url, "key").analyze(TEXT) == []
        records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == logger]
        assert records == [(logging.ERROR, f"Request to Prosa API at {server.url} timed out")]


def test_a_slow_but_timely_answer_still_arrives(no_leaks):
    # Each call's clock starts anew, and a drip that ends in time is read whole.
    with LocalServer() as server:
        server.answer(Reply(body=NER_ANSWER, drip="body", drip_interval=0.002))
        recognizer = NorvaneNerApiRemoteRecognizer(server.url, api_timeout=2.0)
        assert [len(recognizer.analyze(TEXT)) for _ in range(2)] == [1, 1]
