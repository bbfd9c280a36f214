# Two entry points: `make demo` and `make test`. Both set up .venv on first use.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
CONSTRAINTS := requirements/constraints.txt
STAMP := $(VENV)/.installed
SPACY_PIPELINE := build/offline-spacy/pelk_lookup_lemma

export HF_HUB_OFFLINE := 1
export TRANSFORMERS_OFFLINE := 1
export PRESIDIO_DEVICE := cpu

.PHONY: setup native demo test bench clean

$(STAMP): pyproject.toml pelk_core/pyproject.toml $(CONSTRAINTS) CMakeLists.txt
	test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	# torch first and on its own: the pinned CPU build, never a CUDA one pulled in by a dependency.
	$(PIP) install -q -c $(CONSTRAINTS) torch
	$(PIP) install -q -c $(CONSTRAINTS) -e ./pelk_core -e ".[transformers,openvino,flair,dev]"
	touch $@

setup: $(STAMP)

# Rebuild the native extension after a C++ change (incremental, in build/).
native: $(STAMP)
	$(PIP) install -q -c $(CONSTRAINTS) scikit-build-core nanobind
	$(PIP) install -q --no-build-isolation --no-deps -e .

# The script is run every time: it builds a folder of another recipe (or of other
# context words) again and leaves a current one as it is.
demo: $(STAMP)
	$(PY) scripts/build_offline_spacy_pipeline.py $(SPACY_PIPELINE)
	$(PY) examples/demo.py $(SPACY_PIPELINE)

test: $(STAMP)
	$(PY) -m pytest -q

# The slowest runs (references and 1 MB sizes) are left out, extrapolated or sampled
# unless FULL is set: `make bench FULL=1` passes --full to every script, and one
# that has no such run accepts the flag and runs as it does without it.
bench: $(STAMP)
	for b in benchmarks/bench_*.py; do $(PY) $$b $(if $(FULL),--full) || exit 1; done

clean:
	rm -rf build $(VENV)
