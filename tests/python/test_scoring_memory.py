"""Memory of a call: scoring number texts converted, filled and fed to an XGBoost model grows the
process by at most twice the data (texts' bytes, 4 bytes per float32 input and output), while
the call that returns every column gives the same predictions and every column.

Run as a script (python3 test_scoring_memory.py ARCHIVE NROW) it prints the growth of one call
and the data size, measured in that fresh process.
"""

import json
import pathlib
import subprocess
import sys

import numpy
import pytest
import xgboost

import cppruvo
import tree_export
from archive_writer import make_pipeline, step, write_archive

TEXTS = 4
NUMBERS = 4
NROW = 200_000


def input_columns(nrow, seed=3):
    """Number texts ("" when missing) then float32 numbers (None when missing), column by column."""
    rng = numpy.random.default_rng(seed)
    columns = []
    for index in range(TEXTS + NUMBERS):
        values = rng.normal(size=nrow).astype(numpy.float32)
        values[rng.random(nrow) < 0.1] = numpy.nan
        values = values.tolist()
        if index < TEXTS:
            columns.append(["" if v != v else repr(v) for v in values])
        else:
            columns.append([None if v != v else v for v in values])
    return columns


def write_model_archive(path):
    """The archive at `path` and the booster it holds."""
    features = [f"f{i}" for i in range(TEXTS + NUMBERS)]
    rng = numpy.random.default_rng(1)
    rows = rng.normal(size=(500, len(features))).astype(numpy.float32)
    booster = xgboost.train({"max_depth": 3, "eta": 0.5}, xgboost.DMatrix(rows, label=rows.sum(axis=1),
                                                                         feature_names=features), 5)
    inputs, interims, steps = [], [], []
    for index, name in enumerate(features):
        if index < TEXTS:
            inputs.append((f"s{index}", "string"))
            interims.append((f"x{index}", "float32"))
            steps.append(step("as_type_op", [f"s{index}"], [f"x{index}"]))
            source = f"x{index}"
        else:
            inputs.append((f"n{index}", "float32"))
            source = f"n{index}"
        steps.append(step("fill_na_op", [source], [name], float32_replacement=0.0))
    steps.append(step("xgb_op", features, ["prediction"], file_name="model.pb"))
    pipeline = make_pipeline(features=inputs, interims=interims + [(name, "float32") for name in features],
                             outputs=[("prediction", "float32")], steps=steps)
    side = {"model.pb": tree_export.from_xgboost(booster).SerializeToString()}
    return str(write_archive(path, pipeline, side)), booster


def memory_figures(archive, nrow):
    """In this process: the peak resident growth of one call over the resident size before it."""
    model = cppruvo.model(archive, "")
    columns = input_columns(nrow)
    status = pathlib.Path("/proc/self/status")
    # Restarts the peak at the current resident size, so the peak read after the call is its own.
    pathlib.Path("/proc/self/clear_refs").write_text("5")
    before = resident_kib(status.read_text(), "VmRSS")
    outputs = model.predict(columns, nrow, False, False, False, False)
    peak = resident_kib(status.read_text(), "VmHWM")
    data = sum(len(v) for column in columns[:TEXTS] for v in column) + 4 * nrow * (NUMBERS + len(outputs))
    return {"growth": (peak - before) * 1024, "data": data}


def resident_kib(status, field):
    return next(int(line.split()[1]) for line in status.splitlines() if line.startswith(field + ":"))


@pytest.fixture(scope="module")
def scored(tmp_path_factory):
    return write_model_archive(tmp_path_factory.mktemp("memory") / "pipeline.zip")


def test_lean_call_agrees_with_the_verbose_call_and_with_xgboost(scored):
    archive, booster = scored
    model = cppruvo.model(archive, "")
    columns = input_columns(2000)
    lean = model.predict(columns, 2000, False, False, False, False)
    assert model.output_names() == ["prediction"]
    verbose = model.predict(columns, 2000, False, False, False, True)
    names = model.output_names()
    every = {"prediction"} | {f"f{i}" for i in range(TEXTS + NUMBERS)} | {f"s{i}" for i in range(TEXTS)}
    every |= {f"x{i}" for i in range(TEXTS)} | {f"n{i}" for i in range(TEXTS, TEXTS + NUMBERS)}
    assert sorted(names) == sorted(every)
    assert verbose[0] == lean[0]
    assert verbose[names.index("s0")] == [v or None for v in columns[0]]
    matrix = numpy.column_stack([numpy.asarray([float(v) if v else 0.0 for v in column], dtype=numpy.float32)
                                 for column in columns[:TEXTS]] +
                                [numpy.asarray([0.0 if v is None else v for v in column], dtype=numpy.float32)
                                 for column in columns[TEXTS:]])
    expected = booster.inplace_predict(matrix)
    numpy.testing.assert_allclose(lean[0], expected, rtol=1e-5, atol=1e-5)


def text_pipeline():
    """Texts read by a step, returned as they are, and never read; numbers after them."""
    return make_pipeline(features=[("read", "string"), ("returned", "string"), ("unread", "string"),
                                   ("n", "float32")],
                         interims=[("x", "float32")], outputs=[("y", "float32"), ("returned", "string")],
                         steps=[step("as_type_op", ["read"], ["x"]),
                                step("fill_na_op", ["x"], ["y"], float32_replacement=-1.0)])


@pytest.mark.parametrize("bad_column", [None, 0, 1, 2, 3])
def test_lean_call_refuses_and_returns_what_the_verbose_call_does(make_archive, bad_column):
    model = cppruvo.model(make_archive(text_pipeline()), "")
    columns = [["1.5", "", "-2"], ["a", None, "é"], ["u", "v", None], [1.0, None, 3.0]]
    if bad_column is not None:
        columns[bad_column][1] = b"\xff" if bad_column < 3 else "text"
        columns[bad_column][2] = 7
    outcomes = []
    for verbose in (False, True):
        try:
            outcomes.append(model.predict(columns, 3, False, False, False, verbose)[:2])
        except RuntimeError as error:
            outcomes.append(str(error))
    assert outcomes[0] == outcomes[1]
    if bad_column is None:
        assert outcomes[0] == [[1.5, -1.0, -2.0], ["a", None, "é"]]
    else:
        feature = ["read", "returned", "unread", "n"][bad_column]
        assert f'feature "{feature}"' in outcomes[0] and f"row {2 if bad_column < 3 else 1}" in outcomes[0]


def test_peak_growth_is_at_most_twice_the_data(scored):
    if not pathlib.Path("/proc/self/clear_refs").exists():
        pytest.skip("the peak resident size cannot be restarted on this system")
    result = subprocess.run([sys.executable, __file__, scored[0], str(NROW)], capture_output=True, text=True,
                            check=True)
    figures = json.loads(result.stdout.splitlines()[-1])
    assert figures["growth"] <= 2 * figures["data"], figures


if __name__ == "__main__":
    print(json.dumps(memory_figures(sys.argv[1], int(sys.argv[2]))))
