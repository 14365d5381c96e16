"""Bad calls and broken archives: each ends in a clear Python exception and the model keeps working."""

import io
import struct
import subprocess
import sys
import zipfile

import pytest

import cppruvo
from archive_writer import PIPELINE_ENTRY, make_pipeline, write_archive

TYPES = ["bool", "int32", "int64", "float32", "float64", "string"]
COLUMNS = [(f"c_{type_name}", type_name) for type_name in TYPES]
GOOD_DATA = [[1, None], [-7, 2**31 - 1], [2**40, None], [0.5, None], [0.25, -1e300], ["a", b"\xc3\xa9"]]
GOOD_RESULT = [[1, None], [-7, 2**31 - 1], [2**40, None], [0.5, None], [0.25, -1e300], ["a", "é"]]
CAST_ERROR = "^Unable to cast Python instance to C\\+\\+ type"


def echo_pipeline():
    """No steps; the outputs are the features, one per input type, so a call returns its input."""
    return make_pipeline(features=COLUMNS, outputs=COLUMNS)


@pytest.fixture(scope="module")
def good_archive(tmp_path_factory):
    return write_archive(tmp_path_factory.mktemp("good") / "echo.zip", echo_pipeline())


@pytest.fixture(scope="module")
def model(good_archive):
    """One model for the whole table: every bad call below hits the same object."""
    return cppruvo.model(good_archive, "")


def with_column(index, column):
    data = [list(c) for c in GOOD_DATA]
    data[index] = column
    return data


class Raising:
    """A value whose every conversion fails with its own error."""

    def __index__(self):
        raise ZeroDivisionError("index")

    def __float__(self):
        raise ZeroDivisionError("float")


class Emptying:
    """A value whose conversion empties the column list that holds it."""

    def __init__(self, column):
        self.column = column

    def __index__(self):
        self.column.clear()
        return 1

    def __float__(self):
        self.column.clear()
        return 1.0


def emptying_column():
    column = [1, 2]
    column[0] = Emptying(column)
    return column


class Reentering:
    """A value whose conversion calls predict on the model being filled."""

    def __init__(self, model):
        self.model = model

    def __float__(self):
        self.model.predict(GOOD_DATA, 2, False, False, False, False)
        return 1.0


def emptying_data():
    data = with_column(3, [1.0, 2.0])
    data[3][0] = Emptying(data)
    return data


def failing_generator():
    yield 1
    raise KeyError("generator")


WRONG_TYPES = {"bool": 0.5, "int32": "1", "int64": 2**63, "float32": "x", "float64": object(), "string": 5}

# (data, nrow, flags, error, message): data may be a function of the model; flags are contribs,
# contribs_original, intervals, verbose.
BAD_CALLS = {
    "more-columns-than-features": (GOOD_DATA + [[1]], 2, (), ValueError, "input columns"),
    "a-column-shorter-than-nrow": (with_column(2, [1]), 2, (), IndexError, None),
    "nrow-beyond-every-column": (GOOD_DATA, 3, (), IndexError, None),
    "huge-nrow-with-short-columns": (GOOD_DATA, 2**40, (), IndexError, None),
    "negative-nrow": (GOOD_DATA, -1, (), TypeError, None),
    "nrow-beyond-size_t": (GOOD_DATA, 2**64, (), TypeError, None),
    "float-nrow": (GOOD_DATA, 2.0, (), TypeError, None),
    "string-flag": (GOOD_DATA, 2, ("yes",), TypeError, None),
    "data-is-a-tuple": (tuple(GOOD_DATA), 2, (), TypeError, None),
    "data-is-a-dict": ({0: [1, 2]}, 2, (), TypeError, None),
    "data-is-none": (None, 2, (), TypeError, None),
    "data-is-a-string": ("ab", 2, (), TypeError, None),
    "a-column-is-a-number": (with_column(0, 5), 2, (), TypeError, None),
    "a-column-is-none": (with_column(4, None), 2, (), TypeError, None),
    "a-generator-column-that-fails": (with_column(1, failing_generator()), 2, (), KeyError, "generator"),
    "a-value-whose-conversion-raises": (with_column(1, [Raising(), 1]), 2, (), RuntimeError, CAST_ERROR),
    "a-float-value-whose-conversion-raises": (with_column(4, [Raising(), 1.0]), 2, (), RuntimeError,
                                              CAST_ERROR),
    "a-value-that-empties-its-column": (with_column(1, emptying_column()), 2, (), IndexError, None),
    "a-float-value-that-empties-its-column": (with_column(3, emptying_column()), 2, (), IndexError, None),
    "a-value-that-calls-predict-again": (lambda model: with_column(4, [Reentering(model), 1.0]), 2, (),
                                         RuntimeError, CAST_ERROR),
    "an-unencodable-string": (with_column(5, ["\ud800", "a"]), 2, (), RuntimeError, CAST_ERROR),
    "intervals-without-an-interval-map": (GOOD_DATA, 2, (False, False, True), ValueError,
                                          "^The pipeline doesn't support prediction intervals$"),
    "contributions-with-intervals": (GOOD_DATA, 2, (True, False, True), ValueError,
                                     "^Interval prediction can't be used alongside contribution prediction$"),
    **{f"wrong-type-in-{type_name}": (with_column(i, [None, WRONG_TYPES[type_name]]), 2, (), RuntimeError,
                                      CAST_ERROR) for i, type_name in enumerate(TYPES)},
}


@pytest.mark.parametrize("data, nrow, flags, error, message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_a_bad_call_raises_and_the_model_scores_the_next_call(model, data, nrow, flags, error, message):
    flags = tuple(flags) + (False,) * (4 - len(flags))
    with pytest.raises(error, match=message):
        model.predict(data(model) if callable(data) else data, nrow, *flags)
    assert model.predict(GOOD_DATA, 2, False, False, False, False) == GOOD_RESULT
    assert model.output_names() == [name for name, _ in COLUMNS]


@pytest.mark.parametrize(
    "data, nrow, expected",
    [
        ([[None] * 3] * 6, 3, [[None] * 3] * 6),
        ([], 2, [[0, 0], [0, 0], [0, 0], [0.0, 0.0], [0.0, 0.0], [None, None]]),
        ([c + ["ignored"] for c in GOOD_DATA], 2, GOOD_RESULT),
        (GOOD_DATA, 0, [[]] * 6),
        # The columns after the emptied list are not read.
        (emptying_data, 2, GOOD_RESULT[:3] + [[1.0, 2.0], [0.0, 0.0], [None, None]]),
    ],
    ids=["none-everywhere", "no-columns", "columns-longer-than-nrow", "zero-rows", "a-value-that-empties-data"],
)
def test_odd_but_valid_calls_score(model, data, nrow, expected):
    assert model.predict(data() if callable(data) else data, nrow, False, False, False, False) == expected
    assert model.predict(GOOD_DATA, 2, False, False, False, False) == GOOD_RESULT


def zip_of(pipeline_bytes, compression=zipfile.ZIP_STORED):
    """A one-entry archive's bytes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        archive.writestr(PIPELINE_ENTRY, pipeline_bytes)
    return buffer.getvalue()


def cut_entry_data(archive, count):
    """Drops the last `count` bytes of the only entry's data, keeping the directory readable."""
    directory_at = struct.unpack_from("<I", archive, len(archive) - 6)[0]
    cut = archive[:directory_at - count] + archive[directory_at:]
    return cut[:-6] + struct.pack("<I", directory_at - count) + cut[-2:]


def crc_damaged(archive):
    damaged = bytearray(archive)
    damaged[archive.index(b"echo-uuid")] ^= 0xFF
    return bytes(damaged)


PIPELINE_BYTES = make_pipeline(features=COLUMNS, outputs=COLUMNS, uuid="echo-uuid").SerializeToString()

# What lies at the archive path, and the error that loading it gives.
BAD_ARCHIVES = {
    "no-such-file": (None, IndexError, "^map::at$"),
    "a-directory": ("directory", IndexError, "^map::at$"),
    "an-empty-file": (b"", IndexError, "^map::at$"),
    "not-a-zip": (b"plain text, no archive\n" * 10, IndexError, "^map::at$"),
    "no-pipeline-entry": ("no-entry", IndexError, "^map::at$"),
    "truncated-at-the-end": (zip_of(PIPELINE_BYTES)[:-30], IndexError, "^map::at$"),
    "truncated-in-the-middle": (zip_of(PIPELINE_BYTES)[:len(PIPELINE_BYTES) // 2], IndexError, "^map::at$"),
    "stored-entry-cut-short": (cut_entry_data(zip_of(PIPELINE_BYTES), 7), ValueError, "ruvo/pipeline.pb"),
    "deflated-entry-cut-short": (cut_entry_data(zip_of(PIPELINE_BYTES, zipfile.ZIP_DEFLATED), 7), ValueError,
                                 "ruvo/pipeline.pb"),
    "crc-damaged": (crc_damaged(zip_of(PIPELINE_BYTES)), ValueError, '"ruvo/pipeline.pb": CRC mismatch'),
    "pipeline-entry-does-not-parse": (zip_of(b"\x0a\xff\x01"), ValueError,
                                      '^Archive entry "ruvo/pipeline.pb" does not parse as ruvo.spec.Pipeline$'),
    "pipeline-entry-of-random-bytes": (zip_of(bytes(range(256)) * 4), ValueError, "does not parse"),
}


@pytest.mark.parametrize("content, error, message", BAD_ARCHIVES.values(), ids=BAD_ARCHIVES.keys())
def test_a_bad_archive_fails_to_load_and_others_keep_working(tmp_path, model, good_archive, content, error,
                                                              message):
    path = tmp_path / "bad.zip"
    if content == "directory":
        path.mkdir()
    elif content == "no-entry":
        write_archive(path, None, {"other.pb": PIPELINE_BYTES})
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(error, match=message):
        cppruvo.model(str(path), "")
    assert model.predict(GOOD_DATA, 2, False, False, False, False) == GOOD_RESULT
    assert cppruvo.model(good_archive, "").predict(GOOD_DATA, 2, False, False, False, False) == GOOD_RESULT


# The ERROR line written before the map::at of an archive that gives no pipeline entry.
MISSING_ENTRY_CAUSES = {
    "no-such-file": "cannot read archive {path}: No such file or directory",
    "a-directory": "archive {path} is a directory",
    "an-empty-file": "archive {path} is not a zip archive or holds no entries",
    "not-a-zip": "archive {path} is not a zip archive or holds no entries",
    "no-pipeline-entry": "archive {path} has no entry ruvo/pipeline.pb",
}


@pytest.mark.parametrize("name", MISSING_ENTRY_CAUSES)
def test_an_archive_without_a_pipeline_entry_is_named_in_an_error_line(tmp_path, capfd, name):
    path = tmp_path / "bad.zip"
    content = BAD_ARCHIVES[name][0]
    if content == "directory":
        path.mkdir()
    elif content == "no-entry":
        write_archive(path, None, {"other.pb": PIPELINE_BYTES})
    elif content is not None:
        path.write_bytes(content)
    capfd.readouterr()
    with pytest.raises(IndexError, match="^map::at$"):
        cppruvo.model(str(path), "")
    error_lines = [line for line in capfd.readouterr().err.splitlines() if line.startswith("[ERROR]")]
    assert error_lines and error_lines[0].endswith(": " + MISSING_ENTRY_CAUSES[name].format(path=path))


@pytest.mark.parametrize("arguments", [("{archive}\0.b", ""), ("{archive}", "lib\0dir")], ids=["archive", "lib_dir"])
def test_a_path_with_a_nul_character_is_refused(good_archive, capfd, arguments):
    """The C library would stop at the NUL and open the archive the path names before it."""
    archive_path, lib_dir = (a.format(archive=good_archive) for a in arguments)
    with pytest.raises(ValueError, match="NUL character"):
        cppruvo.model(archive_path, lib_dir)
    assert "[ERROR]" in capfd.readouterr().err


def test_an_uninitialised_model_raises_type_error(good_archive, model):
    bare = cppruvo.model.__new__(cppruvo.model)
    with pytest.raises(TypeError, match="not initialised"):
        bare.is_valid()
    with pytest.raises(TypeError, match="not initialised"):
        bare.predict(GOOD_DATA, 2, False, False, False, False)
    with pytest.raises(TypeError, match="already initialised"):
        model.__init__(good_archive + ".absent", "")
    with pytest.raises(TypeError):
        cppruvo.model.is_valid(5)
    bare.__init__(good_archive, "")
    assert bare.predict(GOOD_DATA, 2, False, False, False, False) == GOOD_RESULT
    assert model.predict(GOOD_DATA, 2, False, False, False, False) == GOOD_RESULT


def test_a_short_iterable_column_fails_before_any_frame_is_built(good_archive):
    """A numpy column of 2 values against 20 million rows: refused at once, without claiming the rows."""
    script = f"""
import resource, sys
sys.path[:0] = {sys.path!r}
import numpy, cppruvo
model = cppruvo.model({good_archive!r}, "")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    model.predict([numpy.array([1, 0])], 2 * 10**7, False, False, False, False)
except IndexError:
    print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
"""
    grown = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert int(grown) < 20 * 2**20
