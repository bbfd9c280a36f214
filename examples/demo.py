"""Find, anonymize and restore personal data in an Indonesian text, offline.

Usage: python examples/demo.py SPACY_PIPELINE_DIR

SPACY_PIPELINE_DIR is a spaCy pipeline folder (``make demo`` builds a small
offline one with scripts/build_offline_spacy_pipeline.py).
"""

from __future__ import annotations

import sys

TEXT = (
    "Nama saya Budi, karyawan PT Sinar Harapan Jaya dengan NIK 3171015508900001 "
    "dan NPWP 01.234.567.8-901.000. Hubungi saya di 081234567890 atau budi@contoh.co.id. "
    "Gaji Rp 15.000.000 ditransfer ke nomor rekening 1234567890. "
    "Profil: https://www.linkedin.com/in/budi-santoso"
)


def _show(title: str, text: str, results) -> None:
    print(f"\n== {title}")
    for result in sorted(results, key=lambda r: r.start):
        print(f"  {result.entity_type:<18} {result.score:.2f}  {text[result.start:result.end]!r}")


def main(pipeline_dir: str) -> None:
    from pelk_privacy.pii_detector import TextAnalyzer, TextAnonymizer

    nlp_configuration = {
        "nlp_engine_name": "spacy",
        "models": [
            {"lang_code": "en", "model_name": pipeline_dir},
            {"lang_code": "id", "model_name": pipeline_dir},
        ],
    }
    analyzer = TextAnalyzer(nlp_configuration=nlp_configuration)
    print("== Text\n ", TEXT)
    _show("Analysis (language 'id', score threshold 0.46)", TEXT, analyzer.analyze(TEXT))

    for title, anonymizer in (
        ("placeholders", TextAnonymizer(analyzer)),
        ("fake data, seed 42", TextAnonymizer(analyzer, add_default_faker_operators=True, faker_seed=42)),
    ):
        anonymized = anonymizer.anonymize(TEXT)
        restored = anonymizer.deanonymize(anonymized)
        print(f"\n== Anonymized with {title}\n  {anonymized}")
        print(f"== Restored\n  {restored}")
        print(f"== Round trip {'OK' if restored == TEXT else 'DIFFERS'}")
        print("== Mapping (anonymized value -> original)")
        for entity_type, values in anonymizer.deanonymizer_mapping.items():
            for fake, original in values.items():
                print(f"  {entity_type:<18} {fake!r} -> {original!r}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    main(sys.argv[1])
