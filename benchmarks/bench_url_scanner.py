"""Native web-address scanner against ``URL_PATTERN.finditer``.

Prints, for ordinary text with addresses and for 64 KB adversarial dotted runs,
the time of each and the ratio (re time / scanner time). Targets: at least 100x
on the adversarial runs, and no slower than re on ordinary text.

re is quadratic on the adversarial runs and would need a minute or more per
64 KB run, so by default its 64 KB time is extrapolated from measured 4, 8 and
16 KB runs (time proportional to the square of the length, fitted on the 16 KB
point); pass --full to measure it at 64 KB as well.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable

from pelk_privacy._native import url_spans
from pelk_privacy.pii_detector.recognizer.project_name_recognizer import URL_PATTERN

from _targets import report

ADVERSARIAL_SIZE = 64 * 1024
MEASURED_SIZES = (4 * 1024, 8 * 1024, 16 * 1024)

_PARAGRAPH = (
    "Rapat proyek pada hari Senin membahas rilis berikutnya; catatan ada di "
    "https://wiki.example.co.id/proyek/rilis-2?tab=notes (lihat bagian 3). "
    "Pertanyaan dapat dikirim ke tim.data@example.org atau lewat www.example.com/kontak. "
    "Server uji berjalan di staging.internal.example.net:8443/api/v1, bukan di produksi. "
    "Angka penjualan naik 2.5 persen dibanding kuartal lalu, menurut laporan bulanan.\n"
)


def reference(text: str) -> list[tuple[int, int]]:
    return [match.span() for match in URL_PATTERN.finditer(text)]


def best_time(function: Callable[[str], object], text: str, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        function(text)
        best = min(best, time.perf_counter() - started)
    return best


def adversarial(unit: str, size: int) -> str:
    return (unit * (size // len(unit) + 1))[:size]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="also time re on the 64 KB runs (slow)")
    arguments = parser.parse_args()

    normal = _PARAGRAPH * 10
    assert url_spans(normal) == reference(normal)
    re_time = best_time(reference, normal, 200)
    native_time = best_time(url_spans, normal, 200)
    print(f"ordinary text, {len(normal)} chars, {len(url_spans(normal))} addresses:")
    print(f"  re {re_time * 1e6:9.1f} us   scanner {native_time * 1e6:9.1f} us   ratio {re_time / native_time:6.1f}x")
    report("ordinary text, re / scanner", re_time / native_time, 1, at_most=False)

    for unit in ("a.", "1.", "a1."):
        text = adversarial(unit, ADVERSARIAL_SIZE)
        native_time = best_time(url_spans, text, 20)
        timings = []
        for size in MEASURED_SIZES:
            piece = adversarial(unit, size)
            assert url_spans(piece) == reference(piece)
            timings.append((size, best_time(reference, piece, 1)))
        if arguments.full:
            assert url_spans(text) == reference(text)
            re_time = best_time(reference, text, 1)
            how = "measured"
        else:
            size, seconds = timings[-1]
            re_time = seconds * (ADVERSARIAL_SIZE / size) ** 2
            how = "extrapolated"
        measured = ", ".join(f"{size // 1024} KB {seconds:.3f} s" for size, seconds in timings)
        print(f"adversarial {unit!r} run, {ADVERSARIAL_SIZE // 1024} KB (re: {measured}):")
        print(
            f"  re {re_time:9.2f} s ({how})   scanner {native_time * 1e3:7.2f} ms   "
            f"ratio {re_time / native_time:9.0f}x"
        )
        report(f"adversarial {unit!r} run, re / scanner", re_time / native_time, 100, at_most=False, note=how)


if __name__ == "__main__":
    main()
