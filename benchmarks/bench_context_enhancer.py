"""Context enhancement: native index against the per-result Python methods.

Texts of 2,000, 20,000 and 100,000 tokens from the offline spaCy pipeline, one
bank-account match per ten tokens, the bank-account recognizer's context words.
Prints the time of `enhance_using_context` and of the per-result Python path and
their ratio (target: at least 50x at 100,000 tokens), then the same for a 2 KB
text (target: no slower).

The Python path is slow on the large texts; by default it is timed on an evenly
spread sample of the results and scaled up (its cost per result is what the
sample measures). Pass --full to time it on every result.

Usage: python benchmarks/bench_context_enhancer.py [--full]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

from presidio_analyzer import AnalysisExplanation, RecognizerResult
from presidio_analyzer.nlp_engine import NlpEngineProvider

from pelk_privacy.pii_detector.custom_lemma_context_aware_enhancer import (
    CustomLemmaContextAwareEnhancer,
    _score_results,
)
from pelk_privacy.pii_detector.recognizer.bank_account_number_recognizer import BankAccountNumberRecognizer

from _targets import best_of, report

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = 500
# Ten tokens each; the account number is the sixth.
SENTENCES = [
    "Mohon transfer ke nomor rekening {} atas nama Budi .",
    "Dana sudah dikirim , akun {} milik kantor cabang kami",
    "Saya lupa PIN untuk {} jadi tolong bantu segera ya",
    "Pembayaran tagihan bulan ini melalui {} sudah lunas kemarin sore",
]


def _nlp_engine(folder: Path):
    sys.path.insert(0, str(ROOT / "scripts"))
    from build_offline_spacy_pipeline import build

    model = str(build(folder / "pelk_lookup_lemma"))
    configuration = {
        "nlp_engine_name": "spacy",
        "models": [{"lang_code": "id", "model_name": model}],
    }
    return NlpEngineProvider(nlp_configuration=configuration).create_engine()


def _case(nlp_engine, recognizer, sentences: int):
    parts, spans, offset = [], [], 0
    for i in range(sentences):
        number = f"{1000000000 + i * 7919:010d}"
        sentence = SENTENCES[i % len(SENTENCES)].format(number)
        spans.append((offset + sentence.index(number), offset + sentence.index(number) + len(number)))
        parts.append(sentence)
        offset += len(sentence) + 1
    text = " ".join(parts)
    artifacts = nlp_engine.process_text(text, "id")
    metadata = {RecognizerResult.RECOGNIZER_IDENTIFIER_KEY: recognizer.id}
    results = [
        RecognizerResult(
            "BANK_ACCOUNT", start, end, 0.01, AnalysisExplanation("bench", 0.01), dict(metadata)
        )
        for start, end in spans
    ]
    return text, artifacts, results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="time the Python path on every result")
    full = parser.parse_args().full

    enhancer = CustomLemmaContextAwareEnhancer(0.45, 0.46)
    recognizer = BankAccountNumberRecognizer()
    with tempfile.TemporaryDirectory() as folder:
        nlp_engine = _nlp_engine(Path(folder))

        print(f"{'tokens':>8} {'results':>8} {'raised':>8} {'native s':>10} {'python s':>10} {'ratio':>8}")
        for sentences in (200, 2_000, 10_000):
            text, artifacts, results = _case(nlp_engine, recognizer, sentences)

            def native(text=text, artifacts=artifacts, results=results):
                return enhancer.enhance_using_context(text, results, artifacts, [recognizer])

            enhanced = sum(result.score > 0.45 for result in native())
            native_time = best_of(3, native)

            sample = results if full or len(results) <= SAMPLE else results[:: len(results) // SAMPLE]
            python_time = best_of(
                1, lambda: _score_results(enhancer, text, sample, artifacts, [recognizer], None, use_kernel=False)
            ) * (len(results) / len(sample))
            note = "" if sample is results else f"  (Python path scaled from {len(sample)} results)"
            print(
                f"{len(artifacts.tokens):>8} {len(results):>8} {enhanced:>8} {native_time:>10.4f} "
                f"{python_time:>10.3f} {python_time / native_time:>7.1f}x{note}"
            )
        report(f"Python path / native at {len(artifacts.tokens):,} tokens", python_time / native_time, 50,
               at_most=False, note="Python path scaled from a sample" if note else "")

        # A 2 KB text with a handful of matches: the per-call index must not cost more than it saves.
        text, artifacts, results = _case(nlp_engine, recognizer, 36)
        text, results = text[:2048], [r for r in results if r.end <= 2048][::8]
        artifacts = nlp_engine.process_text(text, "id")
        native_time = best_of(
            200, lambda: enhancer.enhance_using_context(text, results, artifacts, [recognizer])
        )
        python_time = best_of(
            200, lambda: _score_results(enhancer, text, results, artifacts, [recognizer], None, use_kernel=False)
        )
        print(
            f"2 KB text, {len(artifacts.tokens)} tokens, {len(results)} results: native {native_time * 1e6:.0f} us, "
            f"python {python_time * 1e6:.0f} us, ratio {python_time / native_time:.2f}x"
        )
        report("2 KB text, Python path / native", python_time / native_time, 1, at_most=False)


if __name__ == "__main__":
    main()
