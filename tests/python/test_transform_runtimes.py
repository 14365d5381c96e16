"""The TensorFlow and torch steps end to end on the real runtimes, against the same models
run by tensorflow (tf.compat.v1.Session, in the TensorFlow environment's python) and torch."""

import glob
import pathlib
import subprocess
import uuid

import numpy
import pytest
import torch

import cppruvo
from archive_writer import make_pipeline, spec, step

HERE = pathlib.Path(__file__).resolve().parent
# torch.jit.script and torch.jit.load, the way the models are made and checked here, are deprecated.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def score(model, columns, nrow):
    return model.predict([list(map(float, c)) if c.dtype.kind == "f" else list(map(int, c)) for c in columns],
                         nrow, False, False, False, False)


def stdout_lines(text, level):
    return [line.split(": ", 1)[1] for line in text.splitlines() if line.startswith(f"[{level}]")]


# ---- TensorFlow ----

@pytest.fixture(scope="module")
def tf_model(lib_dir, tmp_path_factory):
    """graph.pb and checkpoint of a tf.compat.v1 graph, its inputs and tf's own outputs for them."""
    folder = tmp_path_factory.mktemp("tf_model")
    generator = numpy.random.default_rng(3)
    inputs = generator.normal(size=(64, 3)).astype(numpy.float32)
    inputs[5, 1] = numpy.nan
    numpy.save(folder / "inputs.npy", inputs)
    python = pathlib.Path(lib_dir) / "tf_env" / "bin" / "python"
    version = subprocess.run([str(python), str(HERE / "tf_reference.py"), str(folder)], check=True,
                             capture_output=True, text=True).stdout.strip()
    files = {p.name: p.read_bytes() for p in folder.iterdir() if p.name == "graph.pb" or p.name.startswith("model.")}
    return {"inputs": inputs, "expected": numpy.load(folder / "expected.npy"), "files": files, "version": version}


def test_module_imported_after_tensorflow_scores(lib_dir, make_archive):
    """tensorflow imported first holds its own protobuf in the process's global scope."""
    pipeline = make_pipeline(features=[("a", "float64")], outputs=[("y", "float64")],
                             steps=[step("identity_op", ["a"], ["y"])])
    code = ("import sys, tensorflow; sys.path.append(sys.argv[1]); import cppruvo; "
            "print(cppruvo.model(sys.argv[2], '').predict([[1.5, -2.0]], 2, False, False, False, False))")
    python = pathlib.Path(lib_dir) / "tf_env" / "bin" / "python"
    run = subprocess.run([str(python), "-c", code, str(pathlib.Path(cppruvo.__file__).parent), make_archive(pipeline)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.splitlines()[-1] == "[[1.5, -2.0]]"


def tf_pipeline(tf_version, file_name="saved"):
    return make_pipeline(
        features=[("a", "float32"), ("b", "float32"), ("c", "float32")],
        outputs=[("p", "float32"), ("q", "float32")],
        steps=[step("tf_op", ["a", "b", "c"], ["p", "q"],
                    op=spec.TensorFlowOp(file_name=file_name, inputs=["x"], outputs=["y"], tf_version=tf_version))])


def tf_entries(files, prefix="saved/", leave_out=()):
    return {prefix + name: data for name, data in files.items() if not name.startswith(tuple(leave_out))}


def test_tf_graph_scores_as_tensorflow_session(tf_model, lib_dir, make_archive, capfd):
    model = cppruvo.model(make_archive(tf_pipeline(tf_model["version"]), tf_entries(tf_model["files"])), lib_dir)
    assert stdout_lines(capfd.readouterr().out, "INFO") == []
    inputs = tf_model["inputs"]
    returned = score(model, inputs.T, len(inputs))
    numpy.testing.assert_array_equal(numpy.array(returned, dtype=numpy.float32).T, tf_model["expected"])
    assert score(model, inputs[:0].T, 0) == [[], []]
    assert not glob.glob("/tmp/tmpdir*/ruvo/tf_model/graph.pb")


def test_tf_version_lines_name_both_versions(tf_model, lib_dir, make_archive, capfd):
    cppruvo.model(make_archive(tf_pipeline("2.4.4"), tf_entries(tf_model["files"])), lib_dir)
    assert stdout_lines(capfd.readouterr().out, "INFO") == [
        "Tensorflow version mismatched!", f"Tensorflow 2.4.4 expected, but {tf_model['version']} found"]


def test_tf_failed_restore_logs_and_fails_when_scored(tf_model, lib_dir, make_archive, capfd):
    entries = tf_entries(tf_model["files"], leave_out=["model.data"])
    model = cppruvo.model(make_archive(tf_pipeline(tf_model["version"]), entries), lib_dir)
    errors = stdout_lines(capfd.readouterr().err, "ERROR")
    assert errors[0] == "unable to restore the model." and len(errors) == 2
    with pytest.raises(RuntimeError, match="^tensorflow step: unable to restore the model"):
        score(model, tf_model["inputs"][:2].T, 2)


@pytest.mark.parametrize("climb", ["../", "x/../../", "/./../"])
def test_tf_entry_climbing_out_is_refused_and_nothing_written(tf_model, lib_dir, make_archive, climb):
    name = f"escape-{uuid.uuid4().hex}"
    entries = tf_entries(tf_model["files"], prefix="saved")
    entries["saved" + climb + name] = b"outside"
    with pytest.raises(ValueError, match="climbs out of the model directory"):
        cppruvo.model(make_archive(tf_pipeline(tf_model["version"]), entries), lib_dir)
    assert not glob.glob(f"/tmp/**/{name}", recursive=True)


# ---- torch ----

class Mixed(torch.nn.Module):
    """A float32 group and an int64 group in, rows x 2 float32 out."""

    def __init__(self):
        super().__init__()
        generator = torch.Generator().manual_seed(5)
        self.linear = torch.nn.Linear(2, 2)
        with torch.no_grad():
            self.linear.weight.copy_(torch.randn(2, 2, generator=generator))
            self.linear.bias.copy_(torch.randn(2, generator=generator))

    def forward(self, values: torch.Tensor, counts: torch.Tensor) -> torch.Tensor:
        nan_free = torch.nan_to_num(values, nan=-1.0)
        return torch.tanh(self.linear(nan_free)) + (counts % 1000).sum(dim=1, keepdim=True).to(torch.float32) / 7


def torch_pipeline(version, sizes=(2, 3), types=(spec.PYTORCH_TENSOR_FLOAT32, spec.PYTORCH_TENSOR_INT64),
                   outputs=("p", "q")):
    return make_pipeline(
        features=[("f0", "float32"), ("f1", "float32"), ("i0", "int64"), ("i1", "int64"), ("i2", "int64")],
        outputs=[(name, "float32") for name in outputs],
        steps=[step("pytorch_op", ["f0", "f1", "i0", "i1", "i2"], list(outputs),
                    op=spec.PytorchOp(file_name="model.pt", pytorch_version=version, tensor_sizes=list(sizes),
                                      tensor_types=list(types)))])


@pytest.fixture(scope="module")
def torch_model(tmp_path_factory):
    path = tmp_path_factory.mktemp("torch") / "model.pt"
    torch.jit.script(Mixed()).save(str(path))
    return path.read_bytes(), path


def test_torch_module_scores_as_torch_jit(torch_model, lib_dir, make_archive, capfd):
    version = torch.__version__.split("+")[0]
    model = cppruvo.model(make_archive(torch_pipeline(version), {"model.pt": torch_model[0]}), lib_dir)
    assert stdout_lines(capfd.readouterr().out, "INFO") == []
    generator = numpy.random.default_rng(11)
    values = generator.normal(size=(50, 2)).astype(numpy.float32)
    values[3, 0] = numpy.nan
    counts = generator.integers(-2**40, 2**40, size=(50, 3))
    counts[4, 2] = numpy.iinfo(numpy.int64).min
    returned = numpy.array(score(model, [*values.T, *counts.T], 50), dtype=numpy.float32).T
    expected = torch.jit.load(str(torch_model[1]))(torch.from_numpy(values), torch.from_numpy(counts)).detach().numpy()
    numpy.testing.assert_array_equal(returned, expected)
    assert score(model, [*values[:0].T, *counts[:0].T], 0) == [[], []]


def test_torch_version_lines(torch_model, lib_dir, make_archive, capfd):
    cppruvo.model(make_archive(torch_pipeline("1.9.0"), {"model.pt": torch_model[0]}), lib_dir)
    found = torch.__version__.split("+")[0]
    assert stdout_lines(capfd.readouterr().out, "INFO") == [
        "Torch version mismatched!", f"Torch 1.9.0 expected, but {found} found"]


@pytest.mark.parametrize("sizes, types, outputs, message", [
    ((2,), (spec.PYTORCH_TENSOR_FLOAT32,), ("p", "q"), "the torch model failed to run"),
    ((2, 3), (spec.PYTORCH_TENSOR_FLOAT32, spec.PYTORCH_TENSOR_INT64), ("p",), "is not a tensor of 3 x 1 numbers"),
])
def test_torch_failed_run_raises(torch_model, lib_dir, make_archive, sizes, types, outputs, message):
    model = cppruvo.model(make_archive(torch_pipeline("1.9.0", sizes, types, outputs), {"model.pt": torch_model[0]}),
                          lib_dir)
    with pytest.raises(RuntimeError, match=message):
        score(model, [numpy.zeros(3, numpy.float32)] * 2 + [numpy.zeros(3, numpy.int64)] * 3, 3)


def test_torch_missing_bridge_logs_and_fails_when_scored(torch_model, tmp_path, make_archive, capfd):
    model = cppruvo.model(make_archive(torch_pipeline("1.9.0"), {"model.pt": torch_model[0]}), str(tmp_path))
    path = f"{tmp_path}/pytorch_1.9.0/libtorchlink_c.so"
    assert stdout_lines(capfd.readouterr().err, "ERROR")[-1] == f"Failed to load {path}!"
    with pytest.raises(RuntimeError, match=f"^torch step: cannot load the torch bridge {path}$"):
        score(model, [numpy.zeros(1, numpy.float32)] * 2 + [numpy.zeros(1, numpy.int64)] * 3, 1)


def test_torch_bad_model_bytes_log_and_fail_when_scored(lib_dir, make_archive, capfd):
    model = cppruvo.model(make_archive(torch_pipeline("1.9.0"), {"model.pt": b"not a model"}), lib_dir)
    assert "torch step: the torch bridge cannot load the model model.pt" in capfd.readouterr().err
    with pytest.raises(RuntimeError, match="cannot load the model"):
        score(model, [numpy.zeros(1, numpy.float32)] * 2 + [numpy.zeros(1, numpy.int64)] * 3, 1)


@pytest.mark.parametrize("sizes, types, message", [
    ((2, 4), (spec.PYTORCH_TENSOR_FLOAT32, spec.PYTORCH_TENSOR_INT64), "sum to 6, past the 5 input columns"),
    ((2, 3, 0), (spec.PYTORCH_TENSOR_FLOAT32, spec.PYTORCH_TENSOR_INT64), "3 tensor sizes for 2 tensor types"),
    ((2, -1), (spec.PYTORCH_TENSOR_FLOAT32, spec.PYTORCH_TENSOR_INT64), "negative size -1"),
    ((2, 3), (spec.PYTORCH_TENSOR_FLOAT32, spec.PYTORCH_TENSOR_BOOL), "type 9, which no column holds"),
])
def test_torch_sizes_and_types_that_never_score_fail_the_load(make_archive, sizes, types, message):
    with pytest.raises(ValueError, match=message):
        cppruvo.model(make_archive(torch_pipeline("1.9.0", sizes, types), {"model.pt": b""}), "")
