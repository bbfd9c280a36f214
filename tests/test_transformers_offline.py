"""Loading and analysing on every back end reaches nothing but the loopback address and writes no telemetry."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

from _tiny_bert import BACKENDS, tiny_model  # noqa: F401

ROOT = Path(__file__).resolve().parents[1]

GUARD = textwrap.dedent(
    """
    import json, os, socket, sys

    LOOPBACK = ("127.0.0.1", "::1", "localhost")
    attempts = []

    def host_is_local(args):
        return not args or args[0] in LOOPBACK or args[0] is None

    def address_is_local(args):
        address = args[-1]
        # A str or bytes address is a local (AF_UNIX) socket path.
        return isinstance(address, (str, bytes)) or address[0] in LOOPBACK

    def guard(name, real, is_local):
        def guarded(*args, **kwargs):
            if not is_local(args):
                attempt = [name, repr(args[-1] if name in ("connect", "connect_ex", "sendto") else args[0])]
                attempts.append(attempt)
                # Forked helpers (the runtimes send from child processes) report through this file.
                if os.environ.get("ATTEMPTS_FILE"):
                    with open(os.environ["ATTEMPTS_FILE"], "a") as record:
                        record.write(json.dumps(attempt) + "\\n")
                raise OSError("network use is not allowed here")
            return real(*args, **kwargs)
        return guarded

    for name in ("getaddrinfo", "gethostbyname", "gethostbyname_ex"):
        setattr(socket, name, guard(name, getattr(socket, name), host_is_local))
    for name in ("connect", "connect_ex", "sendto"):
        setattr(socket.socket, name, guard(name, getattr(socket.socket, name), address_is_local))
    """
)

PROBE = GUARD + textwrap.dedent(
    """
    from pelk_privacy.pii_detector.recognizer.config import MIRAL_BERT_CONFIGURATION
    from pelk_privacy.pii_detector.recognizer.transformers_recognizer import TransformersRecognizer

    found = {}
    for backend in sys.argv[2:]:
        TransformersRecognizer._MODEL_CACHE.clear()
        recognizer = TransformersRecognizer(model_path=sys.argv[1])
        recognizer.load_transformer(**{**MIRAL_BERT_CONFIGURATION, "OPTIMUM_BACKEND": backend})
        results = recognizer.analyze("Budi tinggal di Jakarta.", ["PERSON", "LOCATION"])
        found[recognizer.get_pipeline_info()["backend"]] = sorted(r.entity_type for r in results)
    print(json.dumps({"attempts": attempts, "found": found}))
    """
)

# connect/sendto system calls that name an IPv4 or IPv6 address
_INET_CALL = re.compile(r'sa_family=AF_INET6?, .*?(?:inet_addr\("([^"]+)"\)|inet_pton\(AF_INET6, "([^"]+)")')


def test_every_back_end_stays_on_this_machine(tiny_model, tmp_path):  # noqa: F811
    home = tmp_path / "home"
    home.mkdir()
    env = {key: value for key, value in os.environ.items() if "TELEMETRY" not in key}
    env["HOME"] = str(home)
    script = tmp_path / "probe.py"
    script.write_text(PROBE)
    command = [sys.executable, str(script), tiny_model, *BACKENDS]
    trace = tmp_path / "trace.txt"
    strace = shutil.which("strace")
    if strace:
        # Native code (the runtimes' own uploaders) does not pass Python's socket module.
        command = [strace, "-f", "--seccomp-bpf", "-qq", "-e", "trace=connect,sendto,sendmsg", "-o", str(trace), *command]

    completed = subprocess.run(command, env=env, capture_output=True, text=True, timeout=180, check=False)
    assert completed.returncode == 0, completed.stderr[-3000:]
    outcome = json.loads(completed.stdout.strip().splitlines()[-1])

    assert outcome["attempts"] == []
    assert outcome["found"] == dict.fromkeys(BACKENDS, ["LOCATION", "PERSON"])
    if strace:
        addresses = {a or b for a, b in _INET_CALL.findall(trace.read_text())}
        assert addresses <= {"127.0.0.1", "::1"}
    # The runtimes keep device ids and event stores under the home folder unless opted out.
    assert [path.relative_to(home).as_posix() for path in home.rglob("*")] == []


def _no_telemetry_env(home: Path) -> dict[str, str]:
    env = {key: value for key, value in os.environ.items() if "TELEMETRY" not in key}
    env["HOME"] = str(home)
    return env


def test_readme_export_snippet_as_written_stays_on_this_machine(tiny_model, tmp_path):  # noqa: F811
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Transformers NER", 1)[1].split("\n## ", 1)[0]
    (snippet,) = [block for block in re.findall(r"```python\n(.*?)```", section, re.S) if "export=True" in block]
    folder = tmp_path / "model"
    shutil.copytree(tiny_model, folder, ignore=shutil.ignore_patterns("*.onnx", "openvino_model.*"))
    snippet = textwrap.dedent(snippet)
    assert '"/models/bert-base-indonesian-NER"' in snippet
    snippet = snippet.replace('"/models/bert-base-indonesian-NER"', repr(str(folder)))
    script = tmp_path / "snippet.py"
    script.write_text(GUARD + snippet)
    home = tmp_path / "home"
    home.mkdir()
    attempts = tmp_path / "attempts.jsonl"
    env = {**_no_telemetry_env(home), "ATTEMPTS_FILE": str(attempts)}

    completed = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=300, check=False)
    assert completed.returncode == 0, completed.stderr[-3000:]
    assert not attempts.exists(), attempts.read_text()[:2000]
    assert (folder / "model.onnx").exists() and (folder / "openvino_model.xml").exists()


def test_telemetry_opt_out_keeps_the_users_choice(tmp_path):
    code = (
        "import os; os.environ['ORT_DISABLE_TELEMETRY'] = '0';"
        "import pelk_privacy.pii_detector.recognizer.pipeline_backends;"
        "print(os.environ['ORT_DISABLE_TELEMETRY'], os.environ['OPENVINO_TELEMETRY_OPTOUT'])"
    )
    env = {key: value for key, value in os.environ.items() if "TELEMETRY" not in key}
    env["HOME"] = str(tmp_path)
    completed = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120, check=True)
    assert completed.stdout.split() == ["0", "1"]
