"""Shared test set-up: no network, offline models, deterministic property tests."""

from __future__ import annotations

import importlib.util
import ipaddress
import os
import socket
import sys
from pathlib import Path

import pytest
from hypothesis import settings

os.environ["HF_HUB_OFFLINE"] = "1"
os.environ["TRANSFORMERS_OFFLINE"] = "1"
os.environ.setdefault("PRESIDIO_DEVICE", "cpu")

settings.register_profile("default", deadline=None)
settings.register_profile("ci", deadline=None, derandomize=True, print_blob=True)
settings.load_profile("ci" if os.environ.get("CI") else "default")

ROOT = Path(__file__).resolve().parents[1]

# --- no network -------------------------------------------------------------

_real_connect = socket.socket.connect
_real_connect_ex = socket.socket.connect_ex


def _is_local(address: object) -> bool:
    if isinstance(address, (str, bytes)):  # AF_UNIX
        return True
    host = address[0] if isinstance(address, tuple) else None
    if host in ("localhost",):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except (TypeError, ValueError):
        return False


def _guarded_connect(self: socket.socket, address: object) -> None:
    if not _is_local(address):
        raise OSError(f"tests must not use the network (connect to {address!r})")
    return _real_connect(self, address)


def _guarded_connect_ex(self: socket.socket, address: object) -> int:
    if not _is_local(address):
        raise OSError(f"tests must not use the network (connect to {address!r})")
    return _real_connect_ex(self, address)


socket.socket.connect = _guarded_connect  # type: ignore[method-assign]
socket.socket.connect_ex = _guarded_connect_ex  # type: ignore[method-assign]


# --- offline spaCy pipeline -------------------------------------------------


def _load_pipeline_builder():
    spec = importlib.util.spec_from_file_location(
        "build_offline_spacy_pipeline", ROOT / "scripts" / "build_offline_spacy_pipeline.py"
    )
    module = importlib.util.module_from_spec(spec)
    assert spec.loader is not None
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def offline_pipeline_builder():
    """The module of scripts/build_offline_spacy_pipeline.py."""
    return _load_pipeline_builder()


@pytest.fixture(scope="session")
def offline_spacy_model(offline_pipeline_builder, tmp_path_factory: pytest.TempPathFactory) -> str:
    """Folder of a small English lookup-lemma pipeline, built once per session."""
    target = tmp_path_factory.mktemp("spacy") / "pelk_lookup_lemma"
    return str(offline_pipeline_builder.build(target))


@pytest.fixture(scope="session")
def offline_nlp_configuration(offline_spacy_model: str) -> dict:
    """NLP configuration that serves "en" and "id" from the offline pipeline."""
    return {
        "nlp_engine_name": "spacy",
        "models": [
            {"lang_code": "en", "model_name": offline_spacy_model},
            {"lang_code": "id", "model_name": offline_spacy_model},
        ],
    }


@pytest.fixture
def python_executable() -> str:
    return sys.executable
