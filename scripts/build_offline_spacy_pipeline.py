"""Build a small English spaCy pipeline that works without any download.

The published English models cannot be fetched in offline environments. This
pipeline has spaCy's English tokenizer, stop words and a lookup lemmatizer
(from spacy-lookups-data), which is all the analyzer engine and the lemma
context enhancer need. It has no named-entity component.

Usage: python scripts/build_offline_spacy_pipeline.py TARGET_DIR
"""

from __future__ import annotations

import sys
from pathlib import Path

PIPELINE_NAME = "pelk_lookup_lemma"


def build(target: Path) -> Path:
    """Build the pipeline into ``target`` unless it is already there; return the folder."""
    import spacy

    if (target / "meta.json").is_file():
        return target
    nlp = spacy.blank("en")
    nlp.add_pipe("lemmatizer", config={"mode": "lookup"})
    nlp.initialize()
    # A name of our own: the folder must never pass for a published model.
    nlp.meta["name"] = PIPELINE_NAME
    nlp.meta["version"] = "0.1.0"
    target.mkdir(parents=True, exist_ok=True)
    nlp.to_disk(target)
    return target


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    print(build(Path(sys.argv[1])))
