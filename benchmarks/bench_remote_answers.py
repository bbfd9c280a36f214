"""Time and memory of remote calls whose answer fills ``max_answer_bytes``.

Plain script: ``python benchmarks/bench_remote_answers.py [--limit BYTES] [--timeout SECONDS] [--full]``.
Every answer is measured at its full size each time; ``--full`` is accepted,
as ``make bench FULL=1`` passes it, and changes nothing.

A server in a process of its own answers every POST with one answer of the
limit (64 MiB by default), gzip-compressed on the wire: ``{"entities": [{},
{}, ...]}``, or one valid entity of the NER API or of Prosa repeated a
million times and more; and an answer of 64,000 distinct entities (some
10 MB, as services send them), each with a row of 22 digits in a member
nothing reads, about a text long enough for them all. Each client (the
synchronous and asynchronous NER API clients, Prosa, and the synchronous
client inside ``TextAnalyzer.analyze``) makes one call in a fresh
interpreter; the script prints how long the call held and how far the
client's peak memory rose above what it held before.

Targets: every call ends within its time-out (3 s by default) plus a little;
the memory of a call on an answer of the limit grows by at most 4 times the
limit; the 64,000 distinct entities (whose results take memory of their own)
are read whole where the limit admits their answer, and refused as too large
where ``--limit`` is below its size (about 10 MB whatever the limit): the NER
API clients raise ``AnswerTooLargeError``, Prosa returns no results.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from _remote_costs import NUMBERED_ANSWERS, answer_body, answer_text, outcome, serving, start_call  # noqa: E402
from _targets import report, verdict  # noqa: E402

CLIENTS = {
    "empty objects": ("sync", "async", "prosa", "analyzer"),
    "one NER entity repeated": ("sync", "async", "analyzer"),
    "one Prosa entity repeated": ("prosa",),
    "64,000 entities, digit rows": ("sync", "async", "prosa"),
}


def offline_pipeline(folder: Path) -> Path:
    """Build the small offline spaCy pipeline that ``TextAnalyzer`` analyses with here."""
    spec = importlib.util.spec_from_file_location("builder", ROOT / "scripts" / "build_offline_spacy_pipeline.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    pipeline = folder / "pelk_lookup_lemma"
    module.build(pipeline)
    return pipeline


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=int, default=64 * 1024 * 1024, help="max_answer_bytes and the answer's size")
    parser.add_argument("--timeout", type=float, default=3.0, help="the clients' time-out in seconds")
    parser.add_argument("--full", action="store_true", help="accepted as `make bench FULL=1` passes it; nothing here is left out")
    arguments = parser.parse_args()
    limit, timeout = arguments.limit, arguments.timeout
    print(f"answer of {limit:,} bytes, time-out {timeout} s, memory target {4 * limit / 2**20:.0f} MiB")
    print(f"{'answer':<30}{'client':<10}{'held s':>8}{'memory MiB':>12}  outcome")
    worst_seconds, worst_growth, unread = 0.0, 0, 0
    with tempfile.TemporaryDirectory() as folder:
        pipeline = str(offline_pipeline(Path(folder)))
        for answer, clients in CLIENTS.items():
            with serving(answer, limit) as url:
                for client in clients:
                    found = outcome(start_call(client, url, timeout, limit, pipeline, answer_text(answer)))
                    worst_seconds = max(worst_seconds, found["seconds"])
                    if answer in NUMBERED_ANSWERS:
                        unread += found["outcome"] != expected_outcome(answer, client, limit)
                    else:
                        worst_growth = max(worst_growth, found["growth"])
                    growth = found["growth"] / 2**20
                    print(f"{answer:<30}{client:<10}{found['seconds']:>8.2f}{growth:>12.1f}  {found['outcome']}")
    report("longest call", worst_seconds, timeout + 1, unit=" s", note="the time-out plus a second")
    report("largest growth of memory", worst_growth / 2**20, 4 * limit / 2**20, unit=" MiB")
    print(f"target distinct-entity answers read whole, or refused where over the limit: "
          f"{unread} otherwise: {verdict(not unread)}")


def expected_outcome(answer: str, client: str, limit: int) -> str:
    """What a call makes of a distinct-entity answer: every result, or the refusal of an answer over the limit."""
    if len(answer_body(answer, limit)) <= limit:
        return f"{NUMBERED_ANSWERS[answer][3]} results"
    return "0 results" if client == "prosa" else "AnswerTooLargeError"


if __name__ == "__main__":
    main()
