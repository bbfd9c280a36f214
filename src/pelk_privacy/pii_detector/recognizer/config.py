"""Settings of the default Indonesian transformers NER model.

The keys are keyword arguments of ``TransformersRecognizer.load_transformer``:
``recognizer.load_transformer(**MIRAL_BERT_CONFIGURATION)`` selects the default
model. The recognizer also reads a few keys of this dictionary directly, at
every use, as its own defaults, so a change to the dictionary is seen by the
next load.
"""

from __future__ import annotations

from typing import Any

MIRAL_BERT_CONFIGURATION: dict[str, Any] = {
    "PRESIDIO_SUPPORTED_ENTITIES": [
        "LOCATION",
        "PERSON",
        "ORGANIZATION",
        "AGE",
        "PHONE_NUMBER",
        "EMAIL",
        "DATE_TIME",
        "ZIP",
        "PROFESSION",
        "USERNAME",
        "ID",
    ],
    # An Indonesian BERT fine-tuned on the NERGRIT labels (PER, ORG, GPE, LOC,
    # DAT, CRD, ORD, LAW, EVT, PRD, ...), which the two lists below are written for.
    "DEFAULT_MODEL_PATH": "cahya/bert-base-indonesian-NER",
    "LABELS_TO_IGNORE": ["CRD", "LAW", "O", "PRD", "ORD", "EVT"],
    "DEFAULT_EXPLANATION": "Identified as {} by the cahya/bert-base-indonesian-NER NER model",
    "SUB_WORD_AGGREGATION": "simple",
    "MODEL_TO_PRESIDIO_MAPPING": {
        "PER": "PERSON",
        "LOC": "LOCATION",
        "GPE": "LOCATION",
        "ORG": "ORGANIZATION",
    },
    "CHUNK_SIZE": 8192,
    "ENABLE_CHUNK_BATCHING": True,
    "CHUNK_BATCH_SIZE": 8,
    "ID_SCORE_MULTIPLIER": 0.4,
    "ID_ENTITY_NAME": "ID",
    "USE_OPTIMUM": True,
    "OPTIMUM_BACKEND": "auto",
    "OPTIMUM_DEVICE": "auto",
    "ONNX_INTRA_OP_THREADS": 0,
    "ONNX_INTER_OP_THREADS": 0,
    "OPENVINO_PERFORMANCE_HINT": "THROUGHPUT",
    "OPENVINO_NUM_STREAMS": "AUTO",
    "OPENVINO_INFERENCE_NUM_THREADS": 0,
}
