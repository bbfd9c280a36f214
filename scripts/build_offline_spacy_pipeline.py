"""Build a small English spaCy pipeline that works without any download.

The published English models cannot be fetched in offline environments. This
pipeline has spaCy's English tokenizer, stop words and a lookup lemmatizer
(from spacy-lookups-data), which is all the analyzer engine and the lemma
context enhancer need. It has no named-entity component.

The lookup table alone would lose context words, so the pipeline differs from
it where they are concerned:
- lookups ignore letter case: each entry also holds for the word capitalised
  and in capitals, so "Salaries" comes back to "salary" as "salaries" does;
- every word of the context words of the recognizers an analyzer makes by
  itself stays as written in any letter case (the table takes "number" for a
  form of "numb"), and one token (the tokenizer reads "id" as "I'd");
- those of them that are English stop words ("call", "thru") are no stop
  words here: the analyzer keeps no stop word as a keyword, so they could
  never count.

A folder built by another version of this recipe, of spaCy or of those
context words is built again; a current one is left as it is.

Usage: python scripts/build_offline_spacy_pipeline.py [-h] TARGET_DIR
"""

from __future__ import annotations

import argparse
import hashlib
import json
import secrets
import shutil
from pathlib import Path

PIPELINE_NAME = "pelk_lookup_lemma"
# meta.json key of what the folder was built from.
FINGERPRINT_KEY = "pelk_build_fingerprint"


def built_in_context_terms() -> list[str]:
    """Return the context words and phrases of every recognizer an analyzer makes by itself.

    Returns:
        list[str]: The terms of the analyzer library's predefined recognizers
            and of those every analyzer adds to them, sorted, each once.
    """
    from pelk_privacy.pii_detector.text_analyzer import TextAnalyzer, _built_in_recognizers

    recognizers = [*TextAnalyzer._initialize_registry().recognizers, *_built_in_recognizers()]
    return sorted({term for recognizer in recognizers for term in recognizer.context or ()})


def build(target: Path) -> Path:
    """Build the pipeline into ``target`` unless a current build is already there; return the folder.

    Args:
        target (Path): The pipeline folder. An older build there is replaced;
            any other folder that is not empty is refused.

    Returns:
        Path: ``target``.

    Raises:
        FileExistsError: If ``target`` holds something else than a build of
            this pipeline.
    """
    terms = built_in_context_terms()
    fingerprint = _fingerprint(terms)
    meta = _read_meta(target)
    if meta.get(FINGERPRINT_KEY) == fingerprint:
        return target
    if target.exists() and meta.get("name") != PIPELINE_NAME and any(target.iterdir()):
        raise FileExistsError(f"{target} holds something else than a {PIPELINE_NAME} pipeline; not replacing it")

    nlp = _make_pipeline(terms)
    # A name of our own: the folder must never pass for a published model.
    nlp.meta["name"] = PIPELINE_NAME
    nlp.meta["version"] = "0.2.0"
    nlp.meta[FINGERPRINT_KEY] = fingerprint
    # Built beside the target and moved in whole: a build that fails half-way
    # leaves no folder that passes for a current one.
    target.parent.mkdir(parents=True, exist_ok=True)
    # Made as any folder there (a temporary one would be its owner's alone).
    staging = target.parent / f".{target.name}-{secrets.token_hex(8)}"
    staging.mkdir()
    try:
        nlp.to_disk(staging)
        if target.exists():
            shutil.rmtree(target)
        staging.rename(target)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return target


def _make_pipeline(terms: list[str]):
    import spacy
    from spacy.symbols import ORTH
    from spacy.util import load_language_data, registry

    words = {word for term in terms for word in term.split()}
    kept = {form for word in words for form in (word, word.lower(), word.capitalize(), word.title(), word.upper())}

    lemmas = dict(load_language_data(registry.lookups.get("en")["lemma_lookup"]))
    for key, lemma in list(lemmas.items()):
        for form in (key.capitalize(), key.upper()):
            lemmas.setdefault(form, lemma)
    for form in kept:
        lemmas.pop(form, None)

    nlp = spacy.blank("en")
    lemmatizer = nlp.add_pipe("lemmatizer", config={"mode": "lookup"})
    stop_words = sorted({word.lower() for word in words if nlp.vocab[word].is_stop})
    ruler = nlp.add_pipe("attribute_ruler") if stop_words else None
    nlp.initialize()
    lemmatizer.lookups.remove_table("lemma_lookup")
    lemmatizer.lookups.add_table("lemma_lookup", lemmas)
    for form in sorted(kept):
        if len(nlp.tokenizer(form)) > 1:
            nlp.tokenizer.add_special_case(form, [{ORTH: form}])
    if ruler is not None:
        # The analyzer asks the vocabulary whether a lemma is a stop word; the
        # ruler clears the flag of a word's entry whenever a text holds it.
        ruler.add([[{"LOWER": {"IN": stop_words}}]], {"IS_STOP": False})
    return nlp


def _fingerprint(terms: list[str]) -> str:
    import spacy
    import spacy_lookups_data

    digest = hashlib.sha256()
    for part in (
        Path(__file__).read_bytes(),
        spacy.__version__.encode(),
        spacy_lookups_data.__version__.encode(),
        json.dumps(terms).encode(),
    ):
        digest.update(len(part).to_bytes(8, "big"))
        digest.update(part)
    return digest.hexdigest()


def _read_meta(target: Path) -> dict:
    try:
        meta = json.loads((target / "meta.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    return meta if isinstance(meta, dict) else {}


def main(argv: list[str] | None = None) -> None:
    """Build the pipeline into the folder the command line names and print its path.

    Args:
        argv (list[str] | None): The arguments after the script's name; None
            reads them from the command line. ``--help`` prints the usage, and
            any other option is refused before anything is built.
    """
    parser = argparse.ArgumentParser(
        prog=Path(__file__).name,
        description=__doc__.split("\n\n", 1)[0],
        epilog="A folder whose name starts with '-' is given after '--'.",
        allow_abbrev=False,
    )
    parser.add_argument("target", metavar="TARGET_DIR", type=Path, help="the pipeline folder to build or keep")
    print(build(parser.parse_args(argv).target))


if __name__ == "__main__":
    main()
