"""A user's script, checked by mypy against cppruvo's stub (run, it needs an archive path)."""

import sys

import cppruvo


def score(archive_path: str) -> list[float | None]:
    model = cppruvo.model(archive_path, "")
    names: list[str] = model.feature_names()
    columns = [[0.5, None] for _ in names]
    outputs = model.predict(columns, 2, False, False, False, False)
    predictions: list[float | None] = []
    for cell in outputs[0]:
        predictions.append(cell if isinstance(cell, float) else None)
    return predictions


if __name__ == "__main__":
    print(score(sys.argv[1]))
