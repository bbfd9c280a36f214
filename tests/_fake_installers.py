"""Stand-ins for the package installers and the model download host.

The fakes are real executables (small Python scripts) so that the loader's
child processes, time-outs and exit statuses are exercised as they are in use.
"""

from __future__ import annotations

import base64
import hashlib
import http.server
import json
import sys
import threading
import zipfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

_FAKE_PROGRAM = '''#!{python}
import json, os, subprocess, sys, time
with open({record!r}, "a", encoding="utf-8") as record:
    record.write(json.dumps(sys.argv[1:]) + "\\n")
time.sleep({sleep!r})
package = {package!r}
if package is not None:
    folder, name = package
    os.makedirs(os.path.join(folder, name), exist_ok=True)
    with open(os.path.join(folder, name, "__init__.py"), "w", encoding="utf-8") as init:
        init.write("def load():\\n    return " + repr("installed " + name) + "\\n")
if {delegate_to_pip!r} and sys.argv[1:3] == ["pip", "install"]:
    # uv pip install --python PYTHON URL  ->  PYTHON -m pip install URL
    python, url = sys.argv[4], sys.argv[5]
    sys.exit(subprocess.run([python, "-m", "pip", "install", url]).returncode)
sys.stderr.write({stderr!r})
sys.exit({exit_code!r})
'''


def write_fake_program(
    path: Path,
    record: Path,
    *,
    exit_code: int = 0,
    stderr: str = "",
    sleep: float = 0.0,
    package: tuple[Path, str] | None = None,
    delegate_to_pip: bool = False,
) -> Path:
    """Write an executable that records its arguments (one JSON list a line) and exits.

    Args:
        path: Where to write the program (its file name is the program name).
        record: File the arguments are appended to.
        exit_code: Exit status.
        stderr: Text written to standard error.
        sleep: Seconds to sleep before exiting.
        package: (folder, name): create an importable package `name` in `folder`
            whose `load()` returns "installed <name>", as an installer would.
        delegate_to_pip: Answer "pip install --python PYTHON URL" by running
            PYTHON's own pip on URL, as uv would install into that interpreter.
    """
    package_arg = None if package is None else (str(package[0]), package[1])
    path.write_text(
        _FAKE_PROGRAM.format(
            python=sys.executable,
            record=str(record),
            sleep=sleep,
            package=package_arg,
            delegate_to_pip=delegate_to_pip,
            stderr=stderr,
            exit_code=exit_code,
        ),
        encoding="utf-8",
    )
    path.chmod(0o755)
    return path


def recorded_calls(record: Path) -> list[list[str]]:
    """Argument lists recorded by fake programs, in call order."""
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text(encoding="utf-8").splitlines()]


def build_model_wheel(pipeline_dir: Path, model: str, version: str, target_dir: Path) -> Path:
    """Pack a pipeline folder as an installable model package wheel named `model`.

    The package's `load()` loads the pipeline data shipped inside it, the way
    published model packages do.
    """
    meta = json.loads((pipeline_dir / "meta.json").read_text(encoding="utf-8"))
    data_dir = f"{meta['lang']}_{meta['name']}-{meta['version']}"
    dist_info = f"{model}-{version}.dist-info"
    files: dict[str, bytes] = {
        f"{model}/__init__.py": (
            b"from spacy.util import load_model_from_init_py\n\n\n"
            b"def load(**overrides):\n    return load_model_from_init_py(__file__, **overrides)\n"
        ),
        f"{model}/meta.json": (pipeline_dir / "meta.json").read_bytes(),
    }
    for item in sorted(pipeline_dir.rglob("*")):
        if item.is_file():
            files[f"{model}/{data_dir}/{item.relative_to(pipeline_dir).as_posix()}"] = item.read_bytes()
    files[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {model}\nVersion: {version}\n".encode()
    files[f"{dist_info}/WHEEL"] = (
        b"Wheel-Version: 1.0\nGenerator: pelk-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    )
    record_lines = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record_lines.append(f"{name},sha256={digest},{len(data)}")
    record_lines.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record_lines) + "\n").encode()

    wheel = target_dir / f"{model}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return wheel


@contextmanager
def serve_file(url_path: str, file: Path) -> Iterator[tuple[str, list[str]]]:
    """Serve `file` at `url_path` on 127.0.0.1; yield the base URL and the requested paths."""
    requested: list[str] = []
    payload = file.read_bytes()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self) -> None:  # noqa: N802 - name fixed by the base class
            requested.append(self.path)
            if self.path != url_path:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, format: str, *args: object) -> None:  # noqa: A002
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}", requested
    finally:
        server.shutdown()
        server.server_close()
        thread.join()

