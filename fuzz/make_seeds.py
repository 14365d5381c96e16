"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds: small hand-made zips; every entry kind as bytes; a pipeline of each step kind;
the archives that the Python tests write (run through pytest with seed_plugin), the
smallest ones of each distinct content; tree models made by hand and exported from small
XGBoost and LightGBM models. Usage: python3 fuzz/make_seeds.py
"""

import hashlib
import io
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile

FUZZ = pathlib.Path(__file__).resolve().parent
ROOT = FUZZ.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

from archive_writer import (  # noqa: E402
    PIPELINE_ENTRY, entry_bytes, external_data, make_pipeline, spec, step, tree, typed_array,
    vocabulary,
)

ROWS_ENTRY = "fuzz/rows"
LARGEST_SEED = 4096
TEST_ARCHIVES_KEPT = 80


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED, **options):
    """A zip of the entries with fixed timestamps, so that seeds come out the same every time."""
    buffer = io.BytesIO()
    with warnings.catch_warnings(), \
            zipfile.ZipFile(buffer, "w", compression=compression, **options) as archive:
        warnings.simplefilter("ignore")  # a duplicate name is meant
        for name, content in entries:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            archive.writestr(info, entry_bytes(content))
    return buffer.getvalue()


def normalised(archive):
    """A test archive written again with fixed timestamps; a damaged one as it is."""
    try:
        with zipfile.ZipFile(io.BytesIO(archive)) as source:
            entries = [(i.filename, source.read(i)) for i in source.infolist()]
            stored = all(i.compress_type == zipfile.ZIP_STORED for i in source.infolist())
    except (zipfile.BadZipFile, ValueError, OSError, EOFError):
        return archive
    return zip_bytes(entries, zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)


def write_corpus(target, seeds):
    folder = FUZZ / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for data in seeds:
        if len(data) <= LARGEST_SEED:
            (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def sample_model():
    model = tree.Model(num_output_group=1, feature_map={0: "x", 1: "y"})
    nodes = model.tree.trees.add().nodes
    split = nodes.add(id=0)
    split.inode.split_feature = 0
    split.inode.split_value = 0.5
    split.inode.type = tree.LT
    split.inode.yes = 1
    split.inode.no = 2
    split.inode.missing = 1
    split.data_count = 10
    nodes.add(id=1, data_count=4).lnode.value = -0.25
    nodes.add(id=2, data_count=6).lnode.value = 0.75
    return model


def trained_models():
    """Small boosters trained on random data, exported as tree-model entries."""
    import lightgbm
    import numpy
    import xgboost
    from tree_export import from_lightgbm, from_xgboost

    rng = numpy.random.default_rng(3)
    x = rng.normal(size=(200, 4))
    x[rng.random(x.shape) < 0.1] = numpy.nan
    y = (x[:, 0] > 0).astype(int) + (numpy.nan_to_num(x[:, 1]) > 0.5)
    data = xgboost.DMatrix(x, label=y, feature_names=["a", "b", "c", "d"])
    params = [{"max_depth": 3, "objective": "reg:squarederror"},
              {"max_depth": 2, "objective": "multi:softprob", "num_class": 3},
              {"booster": "gblinear", "objective": "reg:squarederror"}]
    models = [from_xgboost(xgboost.train({**p, "nthread": 1}, data, num_boost_round=3)) for p in params]
    lgb = lightgbm.train({"num_leaves": 5, "verbose": -1, "min_data_in_leaf": 5},
                         lightgbm.Dataset(x, label=y), num_boost_round=3)
    models.append(from_lightgbm(lgb))
    return models


def hand_made_models():
    single_leaf = tree.Model(num_output_group=1, feature_map={0: "x"})
    single_leaf.tree.trees.add().nodes.add(id=0, data_count=1).lnode.value = 0.5
    groups = tree.Model(num_output_group=2, feature_map={0: "x", 1: "y"}, base_margin=0.5, base_score=0.5)
    groups.tree.trees.extend([sample_model().tree.trees[0]] * 2)
    groups.tree.tree_info.extend([0, 1])
    linear = tree.Model(num_output_group=1, feature_map={0: "x", 1: "y"})
    linear.linear.weights.add(weight=[0.5])
    linear.linear.weights.add(weight=[-2.0])
    linear.linear.bias.append(0.25)
    return [single_leaf, sample_model(), groups, linear]


def step_kind_pipelines():
    """One small pipeline per step kind: parameters left to the mutator, columns that exist."""
    kinds = [f.name for f in spec.Transformation.DESCRIPTOR.oneofs_by_name["Type"].fields]
    features = [("x", "float64"), ("y", "float64"), ("n", "int32"), ("s", "string")]
    for kind in kinds:
        yield make_pipeline(features=features, outputs=[("out", "float64")],
                            steps=[step(kind, ["x", "y"], ["out"])])


def side_entries():
    return {
        "values/f.bin": typed_array([1.5, -2.0, 0.0], "float64"),
        "values/k.bin": typed_array([1, 2, 3], "int32"),
        "values/s.bin": typed_array(["a", "b", ""], "string"),
        "voc.pb": vocabulary({"a": 1, "[UNK]": 0}),
        "model.pb": sample_model(),
    }


def rows(flags, nrow, cells):
    return bytes([flags, nrow]) + cells


def test_archives():
    """Archives written by the Python tests, deduplicated, smallest first."""
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, RUVO_SEED_DIR=folder,
                   PYTHONPATH=os.pathsep.join([str(FUZZ), str(ROOT / "tests" / "python")]))
        subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "seed_plugin", "tests/python"],
                       cwd=ROOT, env=env, capture_output=True)
        unique = {}
        for path in pathlib.Path(folder).iterdir():
            data = normalised(path.read_bytes())
            if len(data) <= LARGEST_SEED:
                unique.setdefault(hashlib.sha1(data).digest(), data)
    return sorted(unique.values(), key=lambda data: (len(data), data))[:TEST_ARCHIVES_KEPT]


def main():
    pipelines = list(step_kind_pipelines())
    kept = test_archives()
    archives = [zip_bytes([(PIPELINE_ENTRY, p), *side_entries().items()]) for p in pipelines] + kept

    write_corpus("read_zip", [
        zip_bytes([("a.txt", b"alpha" * 20), ("dir/", b""), ("b.bin", b"\x00\x01\x02")]),
        zip_bytes([("a.txt", b"stored bytes"), ("a.txt", b"again")], compression=zipfile.ZIP_STORED),
        zip_bytes([("big.bin", bytes(3000))]),
        zip_bytes([("x", b"zip64 records")], compression=zipfile.ZIP_STORED, allowZip64=True),
        archives[0],
    ])
    entry_kinds = [pipelines[0], sample_model(), vocabulary({"a": 1}), typed_array([True], "bool"),
                   typed_array([1, -1], "int32"), typed_array([1, 2**40], "int64"),
                   typed_array([0.5], "float32"), typed_array([0.25], "float64"),
                   typed_array(["a", "b"], "string"), pipelines[0].transformations[0]]
    write_corpus("entry_parse", [bytes([kind]) + entry_bytes(m) for kind, m in enumerate(entry_kinds)])
    write_corpus("pipeline_load", archives)
    write_corpus("tree_model", [m.SerializeToString() for m in hand_made_models() + trained_models()])

    cells = struct.pack("<4d", 0.5, -1.0, float("nan"), 3.0) + struct.pack("<4d", 1, 2, 3, 4)
    calls = [rows(0, 4, cells), rows(1, 4, cells), rows(3, 2, cells), rows(4, 1, cells), rows(8, 3, cells)]
    scored = []
    for number, archive in enumerate(archives):
        try:
            with zipfile.ZipFile(io.BytesIO(archive)) as source:
                entries = [(i.filename, source.read(i)) for i in source.infolist()]
        except (zipfile.BadZipFile, ValueError, OSError, EOFError):
            continue
        scored.append(zip_bytes([*entries, (ROWS_ENTRY, calls[number % len(calls)])],
                                compression=zipfile.ZIP_STORED))
    write_corpus("score", scored)


if __name__ == "__main__":
    main()
