"""End-to-end transformers NER on every CPU back end: time, throughput, memory, overhead.

Plain script. Builds a BERT-base-shaped token classifier (12 layers, hidden 768,
512 positions, random weights) with a generated WordPiece vocabulary in a
temporary folder, saves its ONNX and OpenVINO exports next to it, then runs
``TransformersRecognizer.analyze`` on a 10 KB and a 100 KB Indonesian text on
each back end, one child process per back end so that peak memory is its own.

Printed per back end and text, the three back ends side by side: the precision
the model computes in (OpenVINO is compiled in 32-bit floats like the others),
wall time of ``analyze``, tokens per second, peak resident memory of the
process (model load included), the share of the time spent outside the model's
forward pass (tokenising, chunking, pipeline pre- and post-processing, clean-up,
result conversion; target under 10 % on the fastest back end), the time as a
ratio against PyTorch, and how many results differ from PyTorch's (entity,
offsets or rounded score).

Then threads sharing one recognizer, on PyTorch and ONNX Runtime, with the
tests' tiny hand-set model and with the BERT-base shape, each runtime held to
one intra-op thread: the same N analyses of 2 KB texts on one thread and over
4 threads, alternating, best of three each; target, for the BERT-base shape:
4 threads take at most 1.2x the time of one (measured: about a third). The
tiny model's analyses are nearly all Python, which threads share, so its 4
threads add up to about 1.8x the time of one; its row is shown for reference.
``--threads`` runs only this part. On a machine that other work shares, the
times of one setting vary by more than the target's margin from run to run.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from _targets import figure, report, verdict

os.environ.setdefault("HF_HUB_OFFLINE", "1")
os.environ.setdefault("TRANSFORMERS_OFFLINE", "1")

BACKENDS = ("transformers", "onnx", "openvino")
SIZES = {"10 KB": 10_000, "100 KB": 100_000}
LABELS = ["O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-GPE", "I-GPE", "B-LOC", "I-LOC", "B-DAT", "I-DAT", "B-CRD", "I-CRD"]
SYLLABLES = ["ba", "di", "su", "ra", "to", "ni", "ma", "ka", "li", "wan", "sih", "dar", "ti", "ar", "yo", "ng", "an", "pe"]
WORDS = (
    "saya tinggal di jalan kota dan bekerja pada kantor yang berada dekat pasar kami pergi ke rumah sakit "
    "bersama keluarga hari senin selasa rabu kamis jumat sabtu minggu bulan januari februari maret april "
    "pemerintah provinsi kabupaten desa kecamatan perusahaan bank nasional indonesia jakarta bandung surabaya "
    "medan makassar bali gunung sungai laut pulau nomor telepon alamat surat kontrak proyek rapat laporan "
    "direktur manajer staf karyawan guru dokter polisi mahasiswa universitas sekolah tahun ini itu akan sudah "
    "telah sedang belum tidak juga dengan untuk dari oleh pada dalam atas bawah antara setelah sebelum ketika"
).split()
O_BIAS = 2.0
NAMES = "budi siti agus dewi rudi wati andi sri joko rina bambang yanti hendra lestari eko putri".split()
THREAD_BACKENDS = ("transformers", "onnx")
THREADS = 4
THREADS_TARGET = 1.2
# The models whose threads the target judges: the tiny one's work is the recognizer's Python.
THREADS_TARGET_MODELS = ("bert-base",)
# Analyses per measurement: the tiny model's take milliseconds, the BERT-base shape's a second.
THREAD_ANALYSES = {"tiny": 240, "bert-base": 32}
THREAD_REPEATS = 3


def build_model(folder: Path) -> None:
    import torch
    from transformers import BertConfig, BertForTokenClassification, BertTokenizerFast

    pieces = {f"##{a}{b}" for a in SYLLABLES for b in SYLLABLES} | {f"##{s}" for s in SYLLABLES}
    words = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", ".", ",", "?", "!"] + WORDS + NAMES + SYLLABLES + sorted(pieces)
    vocab = list(dict.fromkeys(words))
    (folder / "vocab.txt").write_text("\n".join(vocab) + "\n", encoding="utf-8")
    BertTokenizerFast(vocab_file=str(folder / "vocab.txt"), do_lower_case=True).save_pretrained(folder)
    torch.manual_seed(0)
    config = BertConfig(
        vocab_size=len(vocab),
        max_position_embeddings=512,
        id2label=dict(enumerate(LABELS)),
        label2id={label: i for i, label in enumerate(LABELS)},
    )
    model = BertForTokenClassification(config).eval()
    with torch.no_grad():
        # Random logits would tag almost every token; a real NER model leaves most
        # running text as "O", and the pipeline's aggregation cost follows the tags.
        model.classifier.bias[LABELS.index("O")] = O_BIAS
    model.save_pretrained(folder)

    import pelk_privacy.pii_detector.recognizer.pipeline_backends  # noqa: F401  (telemetry opt-out first)
    from optimum.intel.openvino import OVModelForTokenClassification
    from optimum.onnxruntime import ORTModelForTokenClassification

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ORTModelForTokenClassification.from_pretrained(folder, export=True).save_pretrained(folder)
        OVModelForTokenClassification.from_pretrained(folder, export=True, compile=False).save_pretrained(folder)


def make_text(size: int, seed: int) -> str:
    rng = random.Random(seed)
    sentences: list[str] = []
    length = 0
    while length < size:
        words = []
        for _ in range(rng.randint(6, 18)):
            roll = rng.random()
            if roll < 0.08:
                words.append(rng.choice(NAMES).capitalize())
            elif roll < 0.15:
                words.append("".join(rng.choices(SYLLABLES, k=rng.randint(2, 4))))
            else:
                words.append(rng.choice(WORDS))
        sentence = " ".join(words).capitalize() + rng.choice([".", ".", ".", "?", "!"])
        sentences.append(sentence)
        length += len(sentence) + 1
    return " ".join(sentences)[:size].rsplit(" ", 1)[0] + "."


def _peak_resident_mb() -> float:
    # ru_maxrss survives exec, so a child would report its parent's peak; VmHWM is the process's own.
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def run_child(folder: str, backend: str) -> dict:
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    recognizer = TransformersRecognizer(model_path=folder)
    recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
    info = recognizer.get_pipeline_info()
    if info["backend"] != backend:
        raise SystemExit(f"{backend} fell back to {info['backend']}")

    model = recognizer.pipeline.model
    forward_time = [0.0]
    real_forward = model.forward

    def timed_forward(*args, **kwargs):
        start = time.perf_counter()
        try:
            return real_forward(*args, **kwargs)
        finally:
            forward_time[0] += time.perf_counter() - start

    model.forward = timed_forward
    entities = ["PERSON", "LOCATION", "ORGANIZATION", "DAT"]
    recognizer.analyze(make_text(2_000, 99), entities)  # warm-up

    rows = {}
    for label, size in SIZES.items():
        text = make_text(size, size)
        tokens = len(recognizer.tokenizer.encode(text, add_special_tokens=False))
        forward_time[0] = 0.0
        start = time.perf_counter()
        results = recognizer.analyze(text, entities)
        elapsed = time.perf_counter() - start
        rows[label] = {
            "seconds": elapsed,
            "tokens_per_second": tokens / elapsed,
            "outside_forward": 1 - forward_time[0] / elapsed,
            "results": sorted((r.entity_type, r.start, r.end, r.score) for r in results),
            "tokens": tokens,
        }
    rows["peak_mb"] = _peak_resident_mb()
    rows["precision"] = info["precision"]
    return rows


def run_threads_child(folder: str, backend: str, analyses: int) -> dict:
    """Time ``analyses`` analyses on one thread and over ``THREADS`` threads sharing one recognizer."""
    import torch

    torch.set_num_threads(1)
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    recognizer = TransformersRecognizer(model_path=folder)
    recognizer.load_transformer(
        **{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend, "ONNX_INTRA_OP_THREADS": 1, "ONNX_INTER_OP_THREADS": 1}
    )
    if recognizer.get_pipeline_info()["backend"] != backend:
        raise SystemExit(f"{backend} fell back to {recognizer.get_pipeline_info()['backend']}")
    texts = [make_text(2_000, seed) for seed in range(analyses)]
    entities = ["PERSON", "LOCATION", "ORGANIZATION"]
    for text in texts[:3]:
        recognizer.analyze(text, entities)  # warm-up

    best = {1: float("inf"), THREADS: float("inf")}
    outcomes = {}
    for _ in range(THREAD_REPEATS):
        for threads in best:
            with ThreadPoolExecutor(threads) as pool:
                start = time.perf_counter()
                results = list(pool.map(lambda text: recognizer.analyze(text, entities), texts))
                best[threads] = min(best[threads], time.perf_counter() - start)
            outcomes[threads] = [sorted((r.entity_type, r.start, r.end) for r in found) for found in results]
    if outcomes[1] != outcomes[THREADS]:
        raise SystemExit(f"{backend}: threads found other results than one thread")
    return {"one": best[1], "many": best[THREADS], "results": sum(map(len, outcomes[1]))}


def measure_threads(folders: dict[str, Path]) -> None:
    print(f"\nThreads sharing one recognizer; 1 intra-op thread, 2 KB texts, best of {THREAD_REPEATS}:")
    print(f"{'model':<11}{'back end':<14}{'analyses':>9}{'1 thread s':>12}{f'{THREADS} threads s':>13}{'ratio':>7}  target")
    for model, folder in folders.items():
        for backend in THREAD_BACKENDS:
            analyses = THREAD_ANALYSES[model]
            completed = subprocess.run(
                [sys.executable, __file__, "--threads-child", str(folder), backend, str(analyses)],
                capture_output=True,
                text=True,
                check=False,
            )
            if completed.returncode != 0:
                raise SystemExit(f"{model} on {backend} failed:\n{completed.stderr[-3000:]}")
            row = json.loads(completed.stdout.strip().splitlines()[-1])
            ratio = row["many"] / row["one"]
            if model in THREADS_TARGET_MODELS:
                held = verdict(ratio <= THREADS_TARGET) + f" (at most {THREADS_TARGET})"
                shown = figure(ratio, THREADS_TARGET)
            else:
                held = "none (Python-bound, about 1.8 expected)"
                shown = f"{ratio:.2f}"
            print(
                f"{model:<11}{backend:<14}{analyses:>9}{row['one']:>12.2f}{row['many']:>13.2f}{shown:>7}  {held}"
            )


def _build_tiny_model(folder: Path) -> None:
    # The tests' hand-set model: a few milliseconds per analysis, so the
    # recognizer's own work, not the model, decides what threads cost.
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
    from _tiny_bert import build

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        build(folder)


def _differences(results: list, reference: list) -> int:
    """Results found by one back end and not the other, counted on both sides."""
    ours = {tuple(r) for r in results}
    theirs = {tuple(r) for r in reference}
    return len(ours ^ theirs)


def print_back_ends(outcome: dict) -> None:
    print(
        f"{'text':<8}{'back end':<13}{'precision':>10}{'tokens':>8}{'time s':>9}{'tokens/s':>10}"
        f"{'outside fwd':>13}{'vs torch':>10}{'peak MB':>9}{'results':>9}{'differ':>8}"
    )
    for label in SIZES:
        reference = outcome["transformers"][label]
        for backend in BACKENDS:
            row = outcome[backend][label]
            ratio = row["seconds"] / reference["seconds"]
            print(
                f"{label:<8}{backend:<13}{outcome[backend]['precision']!s:>10}{row['tokens']:>8}{row['seconds']:>9.2f}"
                f"{row['tokens_per_second']:>10.0f}{row['outside_forward']:>12.1%}{ratio:>10.2f}"
                f"{outcome[backend]['peak_mb']:>9.0f}{len(row['results']):>9}"
                f"{_differences(row['results'], reference['results']):>8}"
            )
    for label in SIZES:
        ratio = outcome["openvino"][label]["seconds"] / outcome["transformers"][label]["seconds"]
        print(f"OpenVINO in {outcome['openvino']['precision']} at {label}: {ratio:.2f}x the time of PyTorch")
    fastest = min(BACKENDS, key=lambda b: outcome[b]["100 KB"]["seconds"])
    share = outcome[fastest]["100 KB"]["outside_forward"]
    report(f"time outside the forward pass at 100 KB on the fastest back end ({fastest})", share * 100, 10, unit=" %")


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    """The command line; ``--help`` prints the module's description."""
    parser = argparse.ArgumentParser(
        prog=Path(__file__).name,
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        allow_abbrev=False,
    )
    parser.add_argument("--threads", action="store_true", help="run only the threads measurement")
    parser.add_argument("--full", action="store_true", help="accepted as `make bench FULL=1` passes it; nothing here is sampled")
    return parser.parse_args(argv)


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(run_child(sys.argv[2], sys.argv[3])))
        return
    if len(sys.argv) == 5 and sys.argv[1] == "--threads-child":
        print(json.dumps(run_threads_child(sys.argv[2], sys.argv[3], int(sys.argv[4]))))
        return
    threads_only = parse_arguments(sys.argv[1:]).threads

    with tempfile.TemporaryDirectory() as temp:
        folder = Path(temp) / "bert-base-shaped"
        folder.mkdir()
        start = time.perf_counter()
        build_model(folder)
        tiny = Path(temp) / "tiny"
        _build_tiny_model(tiny)
        print(f"models built and exported in {time.perf_counter() - start:.1f} s")
        if not threads_only:
            outcome = {}
            for backend in BACKENDS:
                completed = subprocess.run(
                    [sys.executable, __file__, "--child", str(folder), backend], capture_output=True, text=True, check=False
                )
                if completed.returncode != 0:
                    raise SystemExit(f"{backend} failed:\n{completed.stderr[-3000:]}")
                outcome[backend] = json.loads(completed.stdout.strip().splitlines()[-1])
            print_back_ends(outcome)
        measure_threads({"tiny": tiny, "bert-base": folder})


if __name__ == "__main__":
    main()
