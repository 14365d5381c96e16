"""Writes a small sample pipeline archive with the test archive writer, loads it with cppruvo and
scores a few rows, printing the model's metadata and its predictions.

    python3 scripts/make_sample.py [archive path]   (default: build/sample/pipeline.zip)
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import archive_writer  # noqa: E402
import cppruvo  # noqa: E402


def write_sample(path):
    columns = [("age", "int32"), ("income", "float64"), ("city", "string"), ("member", "bool")]
    pipeline = archive_writer.make_pipeline(
        features=columns,
        outputs=[("income", "float64"), ("city", "string")],
        uuid="sample-0001",
        vyn_version="sample",
        missing_values=["NA", ""],
        format_string={"income": "%.2f"},
    )
    path.parent.mkdir(parents=True, exist_ok=True)
    return archive_writer.write_archive(path, pipeline)


def main():
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "sample" / "pipeline.zip"
    model = cppruvo.model(write_sample(path), "")
    print(f"archive:        {path}")
    for method in ["uuid", "created_time", "ruvo_version", "vyn_version", "missing_values", "feature_names",
                   "feature_types", "output_names", "output_types", "format_string", "has_treeshap"]:
        print(f"{method + ':':<16}{getattr(model, method)()}")
    rows = [[34, None, 51], [52000.5, 61000.0, None], ["Lyon", "", b"Oslo"], [True, False, None]]
    print(f"input columns:  {rows}")
    print(f"predictions:    {model.predict(rows, 3, False, False, False, False)}")
    every = model.predict(rows, 3, False, False, False, True)
    print("verbose:")
    for name, values in zip(model.output_names(), every):
        print(f"  {name:<8} {values}")


if __name__ == "__main__":
    main()
