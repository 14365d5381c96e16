"""Type conversion steps end to end: number texts against numpy's shortest formatting, parsing
against Python, dates and epoch milliseconds against Python's datetime (in UTC)."""

import datetime
import math
import time

import numpy
import pytest

import cppruvo
from archive_writer import make_pipeline, step

EPOCH = datetime.datetime(1970, 1, 1)
# The datetime the step writes for a missing one: the UTC second before 1970.
MISSING_DATETIME = datetime.datetime(1969, 12, 31, 23, 59, 59)


@pytest.fixture
def utc(monkeypatch):
    """Local time is UTC for the test, so the naive datetimes returned read as UTC."""
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def conversion_model(make_archive, in_type, out_type, format_string=""):
    pipeline = make_pipeline(features=[("x", in_type)], outputs=[("y", out_type)],
                             steps=[step("as_type_op", ["x"], ["y"], format_string=format_string)])
    return cppruvo.model(make_archive(pipeline), "")


def convert(model, values):
    [returned] = model.predict([values], len(values), False, False, False, False)
    return returned


def numpy_text(value, single):
    """numpy's shortest round-trip digits, positional, with a digit after the point."""
    if value is None or math.isnan(value):
        return None  # the empty text, the missing string
    if value == 0:
        return "0.0"
    if math.isinf(numpy.float32(value) if single else value):
        return "Infinity" if value > 0 else "-Infinity"
    return numpy.format_float_positional(numpy.float32(value) if single else value, unique=True, trim="0")


@pytest.mark.parametrize("in_type", ["float32", "float64"])
def test_float_texts_are_numpys_shortest_positional_digits(make_archive, in_type):
    rng = numpy.random.default_rng(5)
    values = (rng.standard_normal(300) * 10.0 ** rng.integers(-30, 30, 300)).tolist()
    values += [0.1, 1 / 3, 1e16, 1e20, 1e-7, 2.5e-5, 16777216.0, -0.0, None, math.nan, 1.7976931348623157e308]
    returned = convert(conversion_model(make_archive, in_type, "string"), values)
    with numpy.errstate(over="ignore"):
        expected = [numpy_text(v, in_type == "float32") for v in values]
    assert returned == expected


@pytest.mark.parametrize(
    "in_type, out_type, values, expected",
    [
        ("bool", "int32", [1, 0, None], [1, 0, None]),
        ("bool", "float64", [1, 0, None], [1.0, 0.0, None]),
        ("bool", "string", [1, 0, None], ["true", "false", "false"]),
        ("int32", "int64", [None, -5, 2**31 - 1], [None, -5, 2**31 - 1]),
        ("int32", "float32", [None, 16777217], [None, 16777216.0]),
        ("int32", "string", [None, -2147483647, 0], [None, "-2147483647", "0"]),
        ("int64", "int32", [None, 4294967297, 2147483648, -3], [None, 1, None, -3]),
        ("int64", "float64", [None, 2**53 + 1], [None, float(2**53)]),
        ("int64", "string", [None, 2**63 - 1], [None, str(2**63 - 1)]),
        ("float32", "int64", [-2.9, math.nan, 1e19], [-2, None, None]),
        ("float32", "float64", [0.1, None], [float(numpy.float32(0.1)), None]),
        ("float64", "int32", [2.9, -2.9, 3e9, math.nan, math.inf, -math.inf], [2, -2, None, None, None, None]),
        ("float64", "float32", [1e40, 0.1, None], [math.inf, float(numpy.float32(0.1)), None]),
        ("string", "bool", ["True", "true", "TRUE", "tRue", "1", "yes", None], [1, 1, 1, 0, 0, 0, 0]),
        ("string", "int32", [" 42abc", None, "-2147483648", "0x10", "+7"], [42, None, None, 0, 7]),
        ("string", "int64", ["9223372036854775807", "-12 apples", None], [2**63 - 1, -12, None]),
        ("string", "float32", ["nan", "inf", "  -0.5", None, "0x1p-2"], [None, math.inf, -0.5, None, 0.25]),
        ("string", "float64", ["0x10", "1e-300", "-INFINITY", "1.5e3x", "0.1"], [16.0, 1e-300, -math.inf, 1500.0, 0.1]),
        ("string", "string", ["a", None, " "], ["a", None, " "]),
    ],
)
def test_conversions(make_archive, in_type, out_type, values, expected):
    assert convert(conversion_model(make_archive, in_type, out_type), values) == expected


def test_text_to_numbers_agrees_with_python(make_archive):
    rng = numpy.random.default_rng(3)
    numbers = (rng.standard_normal(500) * 10.0 ** rng.integers(-300, 300, 500)).tolist()
    texts = [repr(v) for v in numbers] + [f"{v:.3e}" for v in numbers]
    assert convert(conversion_model(make_archive, "string", "float64"), texts) == [float(t) for t in texts]
    integers = rng.integers(-(2**63), 2**63 - 1, 500, dtype=numpy.int64).tolist()
    assert convert(conversion_model(make_archive, "string", "int64"), [str(i) for i in integers]) == [
        None if i == -(2**63) else i for i in integers]


@pytest.mark.parametrize(
    "out_type, text, error, message",
    [("int32", "abc", ValueError, "stoi"), ("int32", "2147483648", IndexError, "stoi"),
     ("int64", "x", ValueError, "stol"), ("float32", "1e40", IndexError, "stof"),
     ("float64", "1e400", IndexError, "stod"), ("float64", ".", ValueError, "stod")],
)
def test_text_that_is_no_number_fails_the_call_and_the_next_call_scores(make_archive, out_type, text, error,
                                                                        message):
    model = conversion_model(make_archive, "string", out_type)
    with pytest.raises(error, match=f"^{message}$"):
        convert(model, ["1", text])
    assert convert(model, ["5"]) == [5]


def test_epoch_milliseconds_to_datetimes_and_back(make_archive, utc):
    rng = numpy.random.default_rng(9)
    milliseconds = rng.integers(0, 4_102_444_800_000, 300).tolist() + [0, 1500, 999, -1, -1500, -(10**12), None]
    pipeline = make_pipeline(
        features=[("ms", "int64")], interims=[("when", "datetime")], outputs=[("when", "datetime"), ("back", "int64")],
        steps=[step("as_type_op", ["ms"], ["when"]), step("as_type_op", ["when"], ["back"])])
    model = cppruvo.model(make_archive(pipeline), "")
    when, back = model.predict([milliseconds], len(milliseconds), False, False, False, False)
    # Milliseconds truncate toward zero; -1500 is the second before 1970, which reads as missing.
    expected_when = [MISSING_DATETIME if m is None else EPOCH + datetime.timedelta(seconds=int(m / 1000))
                     for m in milliseconds]
    assert when == expected_when
    assert back == [None if w < EPOCH else int((w - EPOCH).total_seconds()) * 1000 for w in expected_when]


def test_texts_to_datetimes_and_epoch_milliseconds(make_archive, utc):
    rng = numpy.random.default_rng(4)
    stamps = [EPOCH + datetime.timedelta(seconds=int(s)) for s in rng.integers(-2_000_000_000, 4_000_000_000, 300)]
    texts = [s.strftime("%Y-%m-%d %H:%M:%S") for s in stamps] + ["2021-02-30 00:00:00", "31/01/2020", None]
    pipeline = make_pipeline(
        features=[("text", "string")], interims=[("when", "datetime")],
        outputs=[("when", "datetime"), ("ms", "int64")],
        steps=[step("as_type_op", ["text"], ["when"], format_string="%Y-%m-%d %H:%M:%S"),
               step("as_type_op", ["when"], ["ms"])])
    model = cppruvo.model(make_archive(pipeline), "")
    when, ms = model.predict([texts], len(texts), False, False, False, False)
    # 2021-02-30 reads as given and normalises to 2021-03-02 once converted to milliseconds.
    assert when == stamps + [datetime.datetime(2021, 3, 2), MISSING_DATETIME, MISSING_DATETIME]
    assert ms == [None if s < EPOCH else int((s - EPOCH).total_seconds()) * 1000 for s in when]


@pytest.mark.parametrize(
    "in_type, format_string, values, expected",
    [
        ("int32", "%Y%m%d", [20200131, None, 19991231], [datetime.datetime(2020, 1, 31), MISSING_DATETIME,
                                                       datetime.datetime(1999, 12, 31)]),
        ("int64", "%Y%m%d%H%M", [202001311405], [datetime.datetime(2020, 1, 31, 14, 5)]),
        ("string", "%d.%m.%Y", ["31.01.2020", "1.2.2021", "", "2020-01-31"],
         [datetime.datetime(2020, 1, 31), datetime.datetime(2021, 2, 1), MISSING_DATETIME, MISSING_DATETIME]),
        ("string", "%H:%M", ["14:30"], [datetime.datetime(1900, 1, 1, 14, 30)]),
    ],
)
def test_dates_by_format(make_archive, utc, in_type, format_string, values, expected):
    assert convert(conversion_model(make_archive, in_type, "datetime", format_string), values) == expected


@pytest.mark.parametrize("in_type, out_type", [("float64", "bool"), ("float32", "datetime"), ("int32", "undefined")])
def test_an_unsupported_pair_raises_runtime_error_on_every_call(make_archive, capfd, in_type, out_type):
    model = conversion_model(make_archive, in_type, out_type)
    assert "invalid " in capfd.readouterr().err
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^invalid conversion$"):
            convert(model, [None])
        assert capfd.readouterr().err.endswith(": invalid conversion\n")
    assert model.output_names() == ["y"]
