"""Utility for loading and auto-installing spaCy models.

A spaCy pipeline named by an NLP configuration is loaded by name; when it is
missing, its model package is installed from the model publisher's download
host and loaded again. It supports both pip and uv package managers: uv is used
when the running environment is managed by uv, pip otherwise.
"""

from __future__ import annotations

import importlib
import logging
import os
import re
import shutil
import subprocess
import sys
import time
from typing import TYPE_CHECKING

import spacy

if TYPE_CHECKING:
    from spacy.language import Language

logger = logging.getLogger(__name__)

DEFAULT_SPACY_MODEL = "en_core_web_sm"
DEFAULT_SPACY_MODEL_VERSION = "3.8.0"

# Scheme and host of the model publisher's public download host.
SPACY_MODELS_BASE_URL = "https://github.com"
SPACY_MODEL_URL_TEMPLATE = (
    SPACY_MODELS_BASE_URL
    + "/explosion/spacy-models/releases/download/{model}-{version}/{model}-{version}-py3-none-any.whl"
)

MAX_LOAD_ATTEMPTS = 3
RETRY_DELAY_SECONDS = 0.5

_UV_PROBE_TIMEOUT_SECONDS = 10
_INSTALL_TIMEOUT_SECONDS = 300

# Only names and versions of this form are formatted into the download address,
# so a configuration value cannot make the installer fetch some other file.
_MODEL_NAME_PATTERN = re.compile(r"[a-z]{2,3}_[A-Za-z0-9_]+", re.ASCII)
_MODEL_VERSION_PATTERN = re.compile(r"[0-9]+(?:\.[0-9]+)+(?:(?:a|b|rc)[0-9]+)?", re.ASCII)


def load_spacy_model(
    model_name: str = DEFAULT_SPACY_MODEL,
    model_version: str = DEFAULT_SPACY_MODEL_VERSION,
    auto_install: bool = True,
) -> Language:
    """Load a spaCy model, optionally installing it if not found.

    Args:
        model_name (str): Name of the spaCy model package, or the path of a
            pipeline folder. Defaults to "en_core_web_sm".
        model_version (str): Version of the model package to install when it is
            missing. Defaults to "3.8.0".
        auto_install (bool): Whether to install the model when it cannot be
            loaded. Defaults to True.

    Returns:
        Language: The loaded spaCy pipeline.

    Raises:
        OSError: If the model cannot be loaded (and, with `auto_install`, still
            cannot be loaded after installation).
        ValueError: If the model has to be installed but its name or version is
            not a well-formed model package name or version.
        RuntimeError: If the installer fails or runs out of time.
        FileNotFoundError: If `model_name` is the path of a folder that does
            not exist; nothing is installed then.
    """
    _refuse_missing_folder(model_name)
    try:
        return _load_model_with_fallback(model_name)
    except OSError:
        if not auto_install:
            raise
    logger.warning(f"spaCy model '{model_name}' not found. Attempting to install...")
    _install_spacy_model(model_name, model_version)
    return _load_model_with_fallback(model_name)


def ensure_spacy_model(
    model_name: str = DEFAULT_SPACY_MODEL,
    model_version: str = DEFAULT_SPACY_MODEL_VERSION,
) -> None:
    """Ensure a spaCy model is available, installing it if necessary.

    An installed model package or a pipeline folder is taken without loading
    it (the caller loads it next); any other name must load, else the model
    package is installed and loaded.

    Args:
        model_name (str): Name of the spaCy model package, or the path of a
            pipeline folder. Defaults to "en_core_web_sm".
        model_version (str): Version of the model package to install when it is
            missing. Defaults to "3.8.0".

    Raises:
        ValueError: If the model has to be installed but its name or version is
            not a well-formed model package name or version.
        RuntimeError: If the installer fails or runs out of time, or the model
            cannot be loaded after installation.
        FileNotFoundError: If `model_name` is the path of a folder that does
            not exist; nothing is installed then.
    """
    _refuse_missing_folder(model_name)
    if _is_present(model_name):
        return
    try:
        _load_model_with_fallback(model_name)
        return
    except OSError:
        logger.warning(f"spaCy model '{model_name}' not found. Installing...")
    _install_spacy_model(model_name, model_version)
    try:
        _load_model_with_fallback(model_name)
    except OSError as exc:
        raise RuntimeError(f"spaCy model '{model_name}' could not be loaded after installation.") from exc


def _is_present(model_name: str) -> bool:
    """Tell, without loading it, whether the analyzer library will find a model.

    A spaCy load takes a second or more for a real model and the analyzer
    engine loads the model right after the check anyway, so a model that is
    installed as a package, or a folder holding a pipeline configuration, is
    taken as it is; anything else goes the full road of loading, and
    installing when missing.

    Args:
        model_name (str): Name of the spaCy model package, or the path of a
            pipeline folder.

    Returns:
        bool: True for an installed model package or a pipeline folder.
    """
    if _is_model_package_name(model_name):
        return spacy.util.is_package(model_name)
    return isinstance(model_name, str) and os.path.isfile(os.path.join(model_name, "config.cfg"))


def _names_folder(model_name: str) -> bool:
    """Tell whether `model_name` is written as the path of a folder rather than as a package name.

    Args:
        model_name (str): Name of the spaCy model package, or the path of a
            pipeline folder.

    Returns:
        bool: True for a path object, an absolute path, a name holding a
        path separator, and a name starting with "." or "~".
    """
    if isinstance(model_name, os.PathLike):
        return True
    if not isinstance(model_name, str):
        return False
    separators = [separator for separator in (os.sep, os.altsep) if separator]
    return (
        os.path.isabs(model_name)
        or model_name.startswith((".", "~"))
        or any(separator in model_name for separator in separators)
    )


def _refuse_missing_folder(model_name: str) -> None:
    """Refuse a pipeline folder that is not there, before the load attempts and their pauses.

    Without this, a mistyped folder failed every load and was then taken for
    a model package to install, and the caller read that it cannot be installed.

    Args:
        model_name (str): Name of the spaCy model package, or the path of a
            pipeline folder.

    Raises:
        FileNotFoundError: If `model_name` names a folder and nothing is at
            that path.
    """
    if not _names_folder(model_name) or os.path.exists(model_name):
        return
    # spaCy takes the path as written: a leading "~" is not the home folder to it.
    tilde = " (spaCy does not expand a leading '~')" if str(model_name).startswith("~") else ""
    raise FileNotFoundError(f"spaCy pipeline folder '{model_name}' does not exist{tilde}.")


def _is_uv_environment() -> bool:
    """Check if the current environment is managed by uv.

    Returns:
        bool: True when the `uv` executable is on the search path and either
        `UV_VIRTUAL_ENV` is set, or the installation prefix looks like a uv
        environment and uv's package listing succeeds within the time-out.
    """
    if shutil.which("uv") is None:
        return False
    if os.environ.get("UV_VIRTUAL_ENV"):
        return True
    prefix = sys.prefix
    if ".venv" in prefix or "uv" in prefix.lower():
        try:
            probe = subprocess.run(
                ["uv", "pip", "list"],
                capture_output=True,
                timeout=_UV_PROBE_TIMEOUT_SECONDS,
                check=False,
            )
        except (subprocess.TimeoutExpired, FileNotFoundError):
            return False
        return probe.returncode == 0
    return False


def _install_spacy_model(model_name: str, model_version: str) -> None:
    """Install a spaCy model using the appropriate package manager.

    Args:
        model_name (str): Name of the spaCy model package, e.g. "en_core_web_sm".
        model_version (str): Version of the model package, e.g. "3.8.0".

    Raises:
        ValueError: If the name or version is not a well-formed model package
            name or version; nothing is installed then.
        RuntimeError: If the installer exits with a non-zero status or runs out
            of time.
    """
    _check_installable(model_name, model_version)
    model_url = SPACY_MODEL_URL_TEMPLATE.format(model=model_name, version=model_version)
    if _is_uv_environment():
        logger.info(f"Installing spaCy model using uv: {model_name}-{model_version}")
        command = ["uv", "pip", "install", "--python", sys.executable, model_url]
    else:
        logger.info(f"Installing spaCy model using pip: {model_name}-{model_version}")
        command = [sys.executable, "-m", "pip", "install", model_url]
    try:
        completed = subprocess.run(
            command,
            capture_output=True,
            text=True,
            timeout=_INSTALL_TIMEOUT_SECONDS,
            check=False,
        )
    except subprocess.TimeoutExpired as exc:
        raise RuntimeError(
            f"Timeout while installing spaCy model {model_name}. Please install manually:\n"
            f"  pip install {model_url}\n  or: uv pip install {model_url}"
        ) from exc
    if completed.returncode != 0:
        raise RuntimeError(
            f"Failed to install spaCy model {model_name}. Error: {completed.stderr}\n"
            f"Please install manually:\n  pip install {model_url}\n  or: uv pip install {model_url}"
        )
    logger.info(f"Successfully installed spaCy model: {model_name}-{model_version}")


def _check_installable(model_name: str, model_version: str) -> None:
    """Refuse names and versions that are not those of a published model package.

    Args:
        model_name (str): Name of the spaCy model package.
        model_version (str): Version of the model package.

    Raises:
        ValueError: If either is not well-formed.
    """
    if not _is_model_package_name(model_name):
        raise ValueError(
            f"Cannot install spaCy model {model_name!r}: a model package name is a 2- or 3-letter "
            "language code, an underscore, then letters, digits and underscores (a pipeline folder "
            "is loaded from its path and never installed)."
        )
    if not isinstance(model_version, str) or not _MODEL_VERSION_PATTERN.fullmatch(model_version):
        raise ValueError(
            f"Cannot install spaCy model {model_name}: version {model_version!r} is not a dotted "
            "version number such as '3.8.0'."
        )


def _load_model_with_fallback(model_name: str) -> Language:
    """Try to load a spaCy model with direct import fallback and retries.

    Args:
        model_name (str): Name of the spaCy model package, or the path of a
            pipeline folder.

    Returns:
        Language: The loaded spaCy pipeline.

    Raises:
        OSError: If neither spaCy nor the import of the model package loads the
            model in any attempt.
    """
    last_error: BaseException | None = None
    for attempt in range(MAX_LOAD_ATTEMPTS):
        try:
            return spacy.load(model_name)
        except (OSError, ImportError, AttributeError) as exc:
            last_error = exc
            # Importing runs the module's code, so only a name of the model
            # package form is imported, never a path or any other module.
            if _is_model_package_name(model_name):
                try:
                    importlib.invalidate_caches()
                    return importlib.import_module(model_name).load()
                except (ImportError, AttributeError) as fallback_exc:
                    last_error = fallback_exc
        if attempt < MAX_LOAD_ATTEMPTS - 1:
            time.sleep(RETRY_DELAY_SECONDS)
    raise OSError(f"Could not load spaCy model '{model_name}': {last_error}") from None


def _is_model_package_name(name: str) -> bool:
    """Tell whether `name` has the form of a spaCy model package name.

    The form is the one the installer accepts, so "this" or "json" never reach
    the import system.

    Args:
        name (str): The model name.

    Returns:
        bool: True for a 2- or 3-letter language code, an underscore, then
        letters, digits and underscores.
    """
    return isinstance(name, str) and _MODEL_NAME_PATTERN.fullmatch(name) is not None
