"""Tests of the spaCy model loader: loading, the import fallback, and the uv / pip installation road.

Installers are stand-in executables on PATH; the download host is a local
server; the one real pip installation runs in a throwaway environment.
"""

from __future__ import annotations

import importlib
import importlib.util
import json
import logging
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
import types
from pathlib import Path

import pytest
import spacy

from pelk_privacy.pii_detector.utils import spacy_model_loader as loader

from _fake_installers import (
    build_model_wheel,
    recorded_calls,
    serve_file,
    write_fake_program,
)

LOGGER_NAME = "pelk_privacy.pii_detector.utils.spacy_model_loader"
MODEL_PATH = (
    "/explosion/spacy-models/releases/download/en_core_web_sm-3.8.0/en_core_web_sm-3.8.0-py3-none-any.whl"
)


class Installers:
    """A PATH of its own holding only the fake programs a test writes."""

    def __init__(self, root: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        self.bin = root / "bin"
        self.bin.mkdir()
        self.record = root / "calls.jsonl"
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("PATH", str(self.bin))
        monkeypatch.delenv("UV_VIRTUAL_ENV", raising=False)
        # This test environment's own prefix holds ".venv", which would start the uv probe.
        monkeypatch.setattr(sys, "prefix", "/opt/python")

    def uv(self, **behaviour: object) -> Path:
        return write_fake_program(self.bin / "uv", self.record, **behaviour)

    def python(self, **behaviour: object) -> Path:
        """A fake interpreter in place of `sys.executable`, so pip is never really run here."""
        program = write_fake_program(self.bin.parent / "python", self.record, **behaviour)
        self.monkeypatch.setattr(sys, "executable", str(program))
        return program

    @property
    def calls(self) -> list[list[str]]:
        return recorded_calls(self.record)


@pytest.fixture
def installers(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Installers:
    return Installers(tmp_path, monkeypatch)


@pytest.fixture
def sleeps(monkeypatch: pytest.MonkeyPatch) -> list[float]:
    pauses: list[float] = []
    # Replace the loader's view of the time module only: patching time.sleep itself
    # would also record the polling pauses of subprocess.run in other threads.
    monkeypatch.setattr(loader, "time", types.SimpleNamespace(sleep=pauses.append))
    return pauses


@pytest.fixture
def model_packages(tmp_path: Path, monkeypatch: pytest.MonkeyPatch):
    """A folder on sys.path for importable model packages; forgets them afterwards."""
    folder = tmp_path / "packages"
    folder.mkdir()
    monkeypatch.syspath_prepend(str(folder))
    yield folder
    for name in [n for n in sys.modules if n.startswith("xx_pelk_")]:
        del sys.modules[name]


def _write_package(folder: Path, name: str, body: str) -> None:
    (folder / name).mkdir()
    (folder / name / "__init__.py").write_text(textwrap.dedent(body), encoding="utf-8")


def _url(model: str = "en_core_web_sm", version: str = "3.8.0") -> str:
    return loader.SPACY_MODEL_URL_TEMPLATE.format(model=model, version=version)


def _messages(caplog: pytest.LogCaptureFixture) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER_NAME]


def test_download_address_of_the_default_model() -> None:
    assert loader.DEFAULT_SPACY_MODEL == "en_core_web_sm"
    assert loader.DEFAULT_SPACY_MODEL_VERSION == "3.8.0"
    assert _url() == "https://github.com" + MODEL_PATH
    assert loader.SPACY_MODEL_URL_TEMPLATE.startswith(loader.SPACY_MODELS_BASE_URL + "/")


# --- choosing uv or pip ------------------------------------------------------


@pytest.mark.parametrize(
    ("uv", "uv_virtual_env", "prefix", "expected", "probed"),
    [
        # Without a uv executable nothing else is asked.
        (None, "/env", "/home/a/.venv", False, False),
        ({}, "/env", "/opt/python", True, False),
        ({"exit_code": 1}, "/env", "/home/a/.venv", True, False),
        # An empty variable counts as unset.
        ({}, "", "/opt/python", False, False),
        # ".venv" is case-sensitive, "uv" is not.
        ({}, None, "/home/a/.VENV", False, False),
        ({}, None, "/home/a/.venv", True, True),
        ({}, None, "/opt/UV/python", True, True),
        ({"exit_code": 2}, None, "/home/a/.venv", False, True),
    ],
)
def test_uv_environment_decision(
    installers: Installers,
    monkeypatch: pytest.MonkeyPatch,
    uv: dict | None,
    uv_virtual_env: str | None,
    prefix: str,
    expected: bool,
    probed: bool,
) -> None:
    if uv is not None:
        installers.uv(**uv)
    if uv_virtual_env is not None:
        monkeypatch.setenv("UV_VIRTUAL_ENV", uv_virtual_env)
    monkeypatch.setattr(sys, "prefix", prefix)

    assert loader._is_uv_environment() is expected
    assert installers.calls == ([["pip", "list"]] if probed else [])


def test_uv_probe_that_hangs_or_cannot_start_selects_pip(
    installers: Installers, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(sys, "prefix", "/home/a/.venv")
    monkeypatch.setattr(loader, "_UV_PROBE_TIMEOUT_SECONDS", 0.5)
    installers.uv(sleep=30)
    assert loader._is_uv_environment() is False
    assert installers.calls == [["pip", "list"]]

    # Found on PATH but not startable: its interpreter does not exist.
    uv = installers.bin / "uv"
    uv.write_text("#!/nonexistent/interpreter\n", encoding="utf-8")
    assert loader._is_uv_environment() is False


# --- installing --------------------------------------------------------------


def test_install_with_uv(installers: Installers, monkeypatch: pytest.MonkeyPatch, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    monkeypatch.setenv("UV_VIRTUAL_ENV", "/env")
    installers.uv(stderr="progress on stderr")

    loader._install_spacy_model("en_core_web_sm", "3.8.0")

    assert installers.calls == [["pip", "install", "--python", sys.executable, _url()]]
    assert _messages(caplog) == [
        (logging.INFO, "Installing spaCy model using uv: en_core_web_sm-3.8.0"),
        (logging.INFO, "Successfully installed spaCy model: en_core_web_sm-3.8.0"),
    ]


def test_install_with_pip(installers: Installers, caplog) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    installers.uv()  # on PATH, but the environment is not uv's
    installers.python()

    loader._install_spacy_model("de_core_news_md", "3.7.0rc1")

    assert installers.calls == [["-m", "pip", "install", _url("de_core_news_md", "3.7.0rc1")]]
    assert _messages(caplog)[0] == (logging.INFO, "Installing spaCy model using pip: de_core_news_md-3.7.0rc1")


@pytest.mark.parametrize("stderr", ["ERROR: No matching distribution\n", ""])
def test_failed_install_reports_stderr_and_manual_commands(installers: Installers, caplog, stderr: str) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    installers.python(exit_code=1, stderr=stderr)

    with pytest.raises(RuntimeError) as failure:
        loader._install_spacy_model("en_core_web_sm", "3.8.0")

    url = _url()
    assert str(failure.value) == (
        f"Failed to install spaCy model en_core_web_sm. Error: {stderr}\n"
        f"Please install manually:\n  pip install {url}\n  or: uv pip install {url}"
    )
    # Only the start is logged, never the failure.
    assert [m for _, m in _messages(caplog)] == ["Installing spaCy model using pip: en_core_web_sm-3.8.0"]


def test_install_time_out(installers: Installers, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(loader, "_INSTALL_TIMEOUT_SECONDS", 0.5)
    installers.python(sleep=30)

    with pytest.raises(RuntimeError) as failure:
        loader._install_spacy_model("en_core_web_sm", "3.8.0")

    url = _url()
    assert str(failure.value) == (
        "Timeout while installing spaCy model en_core_web_sm. Please install manually:\n"
        f"  pip install {url}\n  or: uv pip install {url}"
    )
    assert isinstance(failure.value.__cause__, subprocess.TimeoutExpired)


def test_installer_that_cannot_start_raises_file_not_found(
    installers: Installers, monkeypatch: pytest.MonkeyPatch, sleeps: list[float]
) -> None:
    monkeypatch.setattr(sys, "executable", str(installers.bin / "no-such-python"))
    with pytest.raises(FileNotFoundError):
        loader.ensure_spacy_model("xx_pelk_absent")


@pytest.mark.parametrize(
    ("model", "version"),
    [
        ("/tmp/pipelines/en_model", "3.8.0"),
        ("../../other/en_core_web_sm", "3.8.0"),
        ("https://example.org/x", "3.8.0"),
        ("en_core_web_sm/../../x", "3.8.0"),
        ("en_core_web_sm --index-url http://x", "3.8.0"),
        ("en_core_web_sm\n", "3.8.0"),
        ("english_core", "3.8.0"),
        ("e_core", "3.8.0"),
        ("en", "3.8.0"),
        ("en_core_wéb_sm", "3.8.0"),
        ("", "3.8.0"),
        ("en_core_web_sm", "latest"),
        ("en_core_web_sm", "3"),
        ("en_core_web_sm", "3.8.0/../../x"),
        ("en_core_web_sm", "3.8.0 -e ."),
        ("en_core_web_sm", "3.8.0\n"),
        ("en_core_web_sm", "３.８.０"),
    ],
)
def test_malformed_name_or_version_is_refused_before_any_installer_runs(
    installers: Installers, monkeypatch: pytest.MonkeyPatch, model: str, version: str
) -> None:
    monkeypatch.setenv("UV_VIRTUAL_ENV", "/env")
    installers.uv()
    installers.python()

    with pytest.raises(ValueError, match="^Cannot install spaCy model"):
        loader._install_spacy_model(model, version)

    assert installers.calls == []


# --- loading -----------------------------------------------------------------


def test_pipeline_folder_loads_through_spacy(offline_spacy_model: str, sleeps: list[float]) -> None:
    nlp = loader.load_spacy_model(offline_spacy_model)
    assert nlp.meta["name"] == "pelk_lookup_lemma"
    assert [t.lemma_ for t in nlp("mice were running")] == ["mouse", "be", "run"]
    assert sleeps == []


def test_import_fallback_returns_model_without_pause(model_packages: Path, sleeps: list[float]) -> None:
    _write_package(model_packages, "xx_pelk_importable", "def load():\n    return 'pipeline'\n")
    assert loader._load_model_with_fallback("xx_pelk_importable") == "pipeline"
    assert sleeps == []


@pytest.fixture
def counted(monkeypatch: pytest.MonkeyPatch) -> dict[str, int]:
    counts = {"spacy.load": 0, "import_module": 0}
    real_load, real_import = spacy.load, importlib.import_module

    def load(name):
        counts["spacy.load"] += 1
        return real_load(name)

    def import_module(name):
        counts["import_module"] += 1
        return real_import(name)

    monkeypatch.setattr(loader.spacy, "load", load)
    monkeypatch.setattr(loader.importlib, "import_module", import_module)
    return counts


@pytest.mark.parametrize(
    ("name", "body", "message"),
    [
        ("xx_pelk_missing", None, "No module named 'xx_pelk_missing'"),
        ("xx_pelk_without_load", "VERSION = 1\n", "module 'xx_pelk_without_load' has no attribute 'load'"),
    ],
)
def test_model_that_never_loads(
    model_packages: Path,
    sleeps: list[float],
    counted: dict[str, int],
    name: str,
    body: str | None,
    message: str,
) -> None:
    if body is not None:
        _write_package(model_packages, name, body)

    with pytest.raises(OSError) as failure:
        loader._load_model_with_fallback(name)

    assert str(failure.value) == f"Could not load spaCy model '{name}': {message}"
    assert failure.value.__cause__ is None and failure.value.__suppress_context__
    assert counted == {"spacy.load": 3, "import_module": 3}
    assert sleeps == [0.5, 0.5]


def test_path_that_does_not_load_fails_as_oserror_without_import(
    sleeps: list[float], counted: dict[str, int]
) -> None:
    # A relative path would otherwise reach the import system as a relative import.
    with pytest.raises(OSError, match=r"^Could not load spaCy model './no/such/pipeline': \[E050\]"):
        loader._load_model_with_fallback("./no/such/pipeline")
    assert counted == {"spacy.load": 3, "import_module": 0}


@pytest.mark.parametrize(
    ("name", "body", "error"),
    [
        ("xx_pelk_load_oserror", "def load():\n    raise OSError('weights missing')\n", OSError),
        ("xx_pelk_import_fails", "raise RuntimeError('broken package')\n", RuntimeError),
    ],
)
def test_other_failures_of_the_fallback_propagate_at_once(
    model_packages: Path,
    sleeps: list[float],
    counted: dict[str, int],
    name: str,
    body: str,
    error: type[Exception],
) -> None:
    _write_package(model_packages, name, body)
    with pytest.raises(error):
        loader._load_model_with_fallback(name)
    assert counted == {"spacy.load": 1, "import_module": 1}
    assert sleeps == []


def test_other_failures_of_spacy_load_propagate_at_once(
    tmp_path: Path, sleeps: list[float], counted: dict[str, int]
) -> None:
    broken = tmp_path / "broken_pipeline"
    broken.mkdir()
    (broken / "meta.json").write_text("{not json", encoding="utf-8")
    with pytest.raises(ValueError):
        loader._load_model_with_fallback(str(broken))
    assert counted == {"spacy.load": 1, "import_module": 0}


# --- ensure_spacy_model / load_spacy_model ------------------------------------


def test_ensure_with_a_loadable_folder_installs_nothing(
    installers: Installers, offline_spacy_model: str, caplog
) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    installers.uv()
    installers.python()
    assert loader.ensure_spacy_model(model_name=offline_spacy_model) is None
    assert installers.calls == []
    assert _messages(caplog) == []


MISSING_FOLDERS = ["/no/such/pipeline", "./pipeline", "../no-such-pipeline", "build/pipeline", "~/pipeline", ".pipeline"]


@pytest.mark.parametrize("call", [
    pytest.param(lambda name: loader.ensure_spacy_model(model_name=name), id="ensure"),
    pytest.param(lambda name: loader.load_spacy_model(name), id="load"),
    pytest.param(lambda name: loader.load_spacy_model(name, auto_install=False), id="load-without-install"),
])
@pytest.mark.parametrize("name", MISSING_FOLDERS)
def test_a_missing_folder_is_said_to_be_missing_and_never_installed(
    installers: Installers, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, sleeps: list[float],
    counted: dict[str, int], caplog, call, name: str
) -> None:
    monkeypatch.chdir(tmp_path)
    installers.python()  # records any installation that starts
    with pytest.raises(FileNotFoundError, match=f"^spaCy pipeline folder '{re.escape(name)}' does not exist"):
        call(name)
    assert (installers.calls, sleeps, counted, _messages(caplog)) == ([], [], {"spacy.load": 0, "import_module": 0}, [])


def test_text_analyzer_with_a_mistyped_pipeline_folder_says_it_does_not_exist(
    offline_spacy_model: str, installers: Installers, sleeps: list[float]
) -> None:
    from pelk_privacy.pii_detector import TextAnalyzer

    mistyped = offline_spacy_model + "s"
    configuration = {"nlp_engine_name": "spacy", "models": [{"lang_code": "en", "model_name": mistyped}]}
    with pytest.raises(FileNotFoundError, match=f"^spaCy pipeline folder '{re.escape(mistyped)}' does not exist.$"):
        TextAnalyzer(nlp_configuration=configuration)
    assert installers.calls == []


@pytest.mark.parametrize("function", ["ensure", "load"])
def test_missing_model_is_installed_then_loaded(
    installers: Installers,
    model_packages: Path,
    monkeypatch: pytest.MonkeyPatch,
    sleeps: list[float],
    caplog,
    function: str,
) -> None:
    caplog.set_level(logging.INFO, logger=LOGGER_NAME)
    monkeypatch.setenv("UV_VIRTUAL_ENV", "/env")
    installers.uv(package=(model_packages, "xx_pelk_fresh"))

    if function == "ensure":
        assert loader.ensure_spacy_model("xx_pelk_fresh", "1.2.3") is None
        warning = "spaCy model 'xx_pelk_fresh' not found. Installing..."
    else:
        assert loader.load_spacy_model("xx_pelk_fresh", "1.2.3") == "installed xx_pelk_fresh"
        warning = "spaCy model 'xx_pelk_fresh' not found. Attempting to install..."

    assert installers.calls == [["pip", "install", "--python", sys.executable, _url("xx_pelk_fresh", "1.2.3")]]
    assert _messages(caplog) == [
        (logging.WARNING, warning),
        (logging.INFO, "Installing spaCy model using uv: xx_pelk_fresh-1.2.3"),
        (logging.INFO, "Successfully installed spaCy model: xx_pelk_fresh-1.2.3"),
    ]
    assert sleeps == [0.5, 0.5]


def test_model_still_missing_after_install(
    installers: Installers, model_packages: Path, monkeypatch: pytest.MonkeyPatch, sleeps: list[float]
) -> None:
    monkeypatch.setenv("UV_VIRTUAL_ENV", "/env")
    installers.uv()

    with pytest.raises(RuntimeError) as failure:
        loader.ensure_spacy_model("xx_pelk_ghost")
    assert str(failure.value) == "spaCy model 'xx_pelk_ghost' could not be loaded after installation."
    assert isinstance(failure.value.__cause__, OSError)

    with pytest.raises(OSError, match=r"^Could not load spaCy model 'xx_pelk_ghost': No module named"):
        loader.load_spacy_model("xx_pelk_ghost")

    assert len(installers.calls) == 2


def test_load_without_auto_install_raises_loader_error_and_runs_nothing(
    installers: Installers, monkeypatch: pytest.MonkeyPatch, sleeps: list[float], caplog
) -> None:
    monkeypatch.setenv("UV_VIRTUAL_ENV", "/env")
    installers.uv()
    installers.python()
    with pytest.raises(OSError, match=r"^Could not load spaCy model 'xx_pelk_absent': No module named"):
        loader.load_spacy_model("xx_pelk_absent", auto_install=False)
    assert installers.calls == []
    assert _messages(caplog) == []


def test_installer_failure_reaches_the_caller_of_ensure(
    installers: Installers, sleeps: list[float]
) -> None:
    installers.python(exit_code=3, stderr="no space left")
    with pytest.raises(RuntimeError, match="^Failed to install spaCy model xx_pelk_absent. Error: no space left\n"):
        loader.ensure_spacy_model("xx_pelk_absent")


# --- the real installation road, in a throwaway environment -------------------

_THROWAWAY_SCRIPT = """
import json, logging, sys
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")
from pelk_privacy.pii_detector.utils import spacy_model_loader as loader
loader.SPACY_MODEL_URL_TEMPLATE = loader.SPACY_MODEL_URL_TEMPLATE.replace(loader.SPACY_MODELS_BASE_URL, sys.argv[1], 1)
loader.ensure_spacy_model()
nlp = loader.load_spacy_model(auto_install=False)
print(json.dumps({"pipes": nlp.pipe_names, "lemmas": [t.lemma_ for t in nlp("mice were running")],
                  "package": sys.modules["en_core_web_sm"].__file__}))
"""


@pytest.fixture(scope="module")
def model_wheel(offline_spacy_model: str, tmp_path_factory: pytest.TempPathFactory) -> Path:
    return build_model_wheel(Path(offline_spacy_model), "en_core_web_sm", "3.8.0", tmp_path_factory.mktemp("wheel"))


@pytest.mark.parametrize("installer", ["pip", "uv"])
def test_default_model_is_really_installed_into_the_running_environment(
    tmp_path: Path, model_wheel: Path, installer: str
) -> None:
    environment = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(environment)], check=True)
    python = environment / "bin" / "python"
    purelib = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    # The throwaway environment sees this one's packages (spaCy, pip, this library) but installs into its own.
    (Path(purelib) / "_borrowed.pth").write_text(
        f"import site; site.addsitedir({sysconfig.get_path('purelib')!r})\n", encoding="utf-8"
    )

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "uv-calls.jsonl"
    env = {
        key: value
        for key, value in os.environ.items()
        if key.lower() not in {"http_proxy", "https_proxy", "all_proxy", "uv_virtual_env", "pythonpath"}
    }
    env.update(
        PATH=str(bin_dir),
        NO_PROXY="127.0.0.1",
        PIP_NO_INDEX="1",
        PIP_CONFIG_FILE=os.devnull,
        PIP_NO_CACHE_DIR="1",
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    if installer == "uv":
        write_fake_program(bin_dir / "uv", record, delegate_to_pip=True)
        env["UV_VIRTUAL_ENV"] = str(environment)

    with serve_file(MODEL_PATH, model_wheel) as (base_url, requested):
        run = subprocess.run(
            [python, "-c", _THROWAWAY_SCRIPT, base_url],
            capture_output=True,
            text=True,
            env=env,
            cwd=tmp_path,
            timeout=600,
        )
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["pipes"] == ["lemmatizer", "attribute_ruler"]
    assert result["lemmas"] == ["mouse", "be", "run"]
    assert Path(result["package"]).is_relative_to(purelib)
    assert requested == [MODEL_PATH]
    assert f"INFO Installing spaCy model using {installer}: en_core_web_sm-3.8.0" in run.stderr
    assert "WARNING spaCy model 'en_core_web_sm' not found. Installing..." in run.stderr
    if installer == "uv":
        assert recorded_calls(record) == [["pip", "install", "--python", str(python), base_url + MODEL_PATH]]
    # This environment is left as it was.
    assert importlib.util.find_spec("en_core_web_sm") is None


# --- what the import fallback may import --------------------------------------


@pytest.mark.parametrize("name", ["this", "json", "os.path", "antigravity", "EN_core", "en-core-web-sm"])
def test_import_fallback_never_imports_a_name_outside_the_model_package_form(
    name: str, sleeps: list[float], counted: dict[str, int]
) -> None:
    with pytest.raises(OSError, match=r"^Could not load spaCy model"):
        loader._load_model_with_fallback(name)
    assert counted == {"spacy.load": 3, "import_module": 0}


# --- checking a model without loading it ---------------------------------------


def test_ensure_takes_an_installed_package_or_a_pipeline_folder_without_loading_it(
    offline_spacy_model: str, monkeypatch: pytest.MonkeyPatch, counted: dict[str, int]
) -> None:
    monkeypatch.setattr(loader.spacy.util, "is_package", lambda name: name == "xx_pelk_installed")
    loader.ensure_spacy_model(model_name="xx_pelk_installed")
    loader.ensure_spacy_model(model_name=offline_spacy_model)
    assert counted == {"spacy.load": 0, "import_module": 0}


def test_ensure_loads_a_folder_without_pipeline_configuration(
    tmp_path: Path, installers: Installers, sleeps: list[float], counted: dict[str, int]
) -> None:
    # An existing folder without a pipeline configuration goes the full road.
    with pytest.raises(ValueError, match="never installed"):
        loader.ensure_spacy_model(model_name=str(tmp_path))
    assert counted["spacy.load"] == 3
    assert installers.calls == []
