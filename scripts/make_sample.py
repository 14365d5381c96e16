"""Writes a small sample pipeline archive with the test archive writer, loads it with cppruvo and
scores a few rows, printing the model's metadata, its predictions and their contributions.

The pipeline converts its inputs to float64, fills missing incomes and ends in a tiny XGBoost
model (a few trees, trained here on made-up data), exported with the tests' tree exporter.

    python3 scripts/make_sample.py [archive path]   (default: build/sample/pipeline.zip)
"""

import pathlib
import sys

import numpy
import xgboost

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import archive_writer  # noqa: E402
import cppruvo  # noqa: E402
import tree_export  # noqa: E402
from archive_writer import step  # noqa: E402

MODEL_FEATURES = ["age_years", "income_filled", "member_flag"]
INCOME_FILL = 30000.0


def train_model():
    """A tiny churn-like classifier over the model features; returns the exported model entry."""
    rng = numpy.random.default_rng(0)
    rows = 500
    age = rng.integers(18, 80, rows).astype(float)
    income = rng.lognormal(10.5, 0.5, rows)
    income[rng.random(rows) < 0.1] = INCOME_FILL
    member = (rng.random(rows) < 0.4).astype(float)
    logit = 0.04 * (45 - age) - 0.00002 * (income - 40000) - 1.2 * member
    label = (rng.random(rows) < 1 / (1 + numpy.exp(-logit))).astype(int)
    booster = xgboost.train({"objective": "binary:logistic", "max_depth": 3, "eta": 0.5, "nthread": 1, "seed": 0},
                            xgboost.DMatrix(numpy.column_stack([age, income, member]), label=label,
                                            feature_names=MODEL_FEATURES), num_boost_round=4)
    return tree_export.from_xgboost(booster)


def write_sample(path):
    pipeline = archive_writer.make_pipeline(
        features=[("age", "int32"), ("income", "float64"), ("city", "string"), ("member", "bool")],
        interims=[("age_years", "float64"), ("member_flag", "float64"), ("income_filled", "float64")],
        outputs=[("churn_margin", "float64")],
        steps=[step("as_type_op", ["age"], ["age_years"]),
               step("as_type_op", ["member"], ["member_flag"]),
               step("fill_na_op", ["income"], ["income_filled"], float64_replacement=INCOME_FILL),
               step("xgb_op", MODEL_FEATURES, ["churn_margin"], file_name="model/churn.pb")],
        uuid="sample-0001",
        vyn_version="sample",
        missing_values=["NA", ""],
        format_string={"income": "%.2f"},
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    return archive_writer.write_archive(path, pipeline, {"model/churn.pb": train_model()})


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "sample" / "pipeline.zip"
    model = cppruvo.model(write_sample(path), "")
    print(f"archive:        {path}")
    for method in ["uuid", "created_time", "ruvo_version", "vyn_version", "missing_values", "feature_names",
                   "feature_types", "output_names", "output_types", "transformed_names", "format_string",
                   "has_treeshap"]:
        print(f"{method + ':':<19}{getattr(model, method)()}")
    rows = [[34, None, 51], [52000.5, 61000.0, None], ["Lyon", "", b"Oslo"], [True, False, None]]
    print(f"input columns:  {rows}")
    print(f"predictions:    {model.predict(rows, 3, False, False, False, False)}")
    contributions = model.predict(rows, 3, True, False, False, False)
    print("contributions:")
    for name, values in zip(model.pred_contrib_names(), contributions):
        print(f"  {name:<16} {[round(v, 6) for v in values]}")
    every = model.predict(rows, 3, False, False, False, True)
    print("verbose:")
    for name, values in zip(model.output_names(), every):
        print(f"  {name:<16} {values}")


if __name__ == "__main__":
    main()
