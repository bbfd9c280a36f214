"""One lock for every step that builds a PyTorch model, so that no two such steps overlap in a process.

transformers builds a model inside context managers that patch
``torch.nn.Module`` and ``torch.nn.init`` for the whole process (the layers
are made empty, on PyTorch's "meta" device, and filled from the weights
afterwards) and that set torch's default number type; the ONNX and OpenVINO
exporters build such a model and patch transformers' functions and torch's
export state while they trace it. A model built in another thread meanwhile,
a Flair tagger too, gets layers without weights, and the step that ends last
puts back the patches of the other, so that every later model of the process
is built empty. A fork takes the lock as well: a child must not start with the
patches of a build that a thread it does not have was running.

The modules that the model libraries import at a first use are imported under
a second lock, as Python breaks a cycle of imports that two threads run from
both ends by handing one of them a module that is not done yet.
"""

from __future__ import annotations

import contextlib
import itertools
import os
from collections.abc import Iterator
from typing import Any

import torch

from pelk_privacy.pii_detector.utils._fork_locks import BACKEND_IMPORT_RANK, MODEL_BUILD_RANK, new_lock

# Held around each call that builds or exports a PyTorch model: the
# transformers and Flair loads, and the runtimes' loads that export one.
BUILDING_PYTORCH_MODELS = new_lock(MODEL_BUILD_RANK)

# Held while a model library's modules are imported at their first use: a back
# end's library and its probe, the classes that transformers resolves for a
# model's type, and every build (``building_a_pytorch_model``). transformers,
# Optimum and Flair import one another's lazy modules (a model type's
# configuration imports ``transformers.onnx``, which the exporters import too),
# and a thread that imports such a module while another thread is inside the
# same cycle gets an ImportError ("cannot import name 'OnnxConfig'"). Taken
# inside the build lock, never the other way round; a fork takes it too.
IMPORTING_MODEL_LIBRARIES = new_lock(BACKEND_IMPORT_RANK)


@contextlib.contextmanager
def building_a_pytorch_model() -> Iterator[None]:
    """Hold both locks around a step that builds or exports a PyTorch model.

    What a build imports at its first use cannot be listed beforehand (the
    model class of the configuration's type and what its module imports, the
    operator sets that torch's ONNX exporter meets while it traces, the
    classes a Flair tagger's pickle names), so the whole step imports under
    the import lock; it runs one at a time anyway.
    """
    with BUILDING_PYTORCH_MODELS, IMPORTING_MODEL_LIBRARIES:
        yield


def import_what_a_first_run_imports() -> None:
    """Import now, under the import lock, the module that a model's first run would import in an analysis.

    The data loaders of transformers' pipelines and of Flair's prediction
    mark each batch for PyTorch's profiler, and the first mark imports a
    module of it. A load calls this, so that analyses import nothing.
    """
    with IMPORTING_MODEL_LIBRARIES, torch.autograd.profiler.record_function("model loaded"):
        pass


def check_weights_in_place(model: Any, model_path: Any) -> None:
    """Refuse a PyTorch model that holds a layer without its weights, before anything keeps it.

    Such a model loads without an error and fails at every analysis. The
    package builds its models one at a time, but a model that the caller's
    own code builds in another thread at the same time still patches the
    process under a load.

    Args:
        model: The loaded model; anything but a ``torch.nn.Module`` passes.
        model_path: The model's folder, file or id, for the error.

    Raises:
        RuntimeError: A parameter or buffer of the model is on the "meta" device.
    """
    if not isinstance(model, torch.nn.Module):
        return
    if any(tensor.is_meta for tensor in itertools.chain(model.parameters(), model.buffers())):
        path = os.fsdecode(model_path) if isinstance(model_path, os.PathLike) else model_path
        raise RuntimeError(
            f"The PyTorch model of {path!r} was built without its weights: another PyTorch model was being built in"
            " this process at the same time, outside the package; load it again"
        )
