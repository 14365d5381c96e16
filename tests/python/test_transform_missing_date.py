"""Missing-value test, impute, value replacement, date parts and new-column steps end to end,
and contributions of a tree model carried through the element-wise steps.

References: plain Python over random columns with missing cells of every type (missing-value
test, impute, replacement); Python's datetime (isocalendar, weekday, timetuple) for every date
part over a sweep of dates with every leap day and year end; xgboost's pred_contribs for the
contributions a sigmoid step passes on.
"""

import datetime
import math
import random

import numpy
import pytest
import xgboost

import cppruvo
import tree_export
from archive_writer import external_data, make_pipeline, step, typed_array

F32 = numpy.float32
MISSING = {"int32": -(2**31), "int64": -(2**63)}


def random_column(type_name, rng, rows=400, missing=0.2):
    """Values of the type with None in about `missing` of the cells (floats also NaN)."""
    def value():
        if type_name == "int32":
            return rng.choice([rng.randrange(-(2**31) + 1, 2**31), rng.randrange(-5, 5)])
        if type_name == "int64":
            return rng.choice([rng.randrange(-(2**63) + 1, 2**63), rng.randrange(-5, 5)])
        if type_name == "float32":
            return float(F32(rng.choice([rng.gauss(0, 1e3), rng.randrange(-5, 5), -0.0])))
        if type_name == "float64":
            return rng.choice([rng.gauss(0, 1e3), float(rng.randrange(-5, 5)), -0.0])
        return rng.choice(["", " ", "a", "A", "ab", "é", "\x00"])
    column = [None if rng.random() < missing else value() for _ in range(rows)]
    if type_name.startswith("float"):
        column = [math.nan if v is None and rng.random() < 0.5 else v for v in column]
    return column


def is_missing(value):
    return value is None or value == "" or (isinstance(value, float) and math.isnan(value))


def run(model, columns):
    return model.predict(columns, len(columns[0]), False, False, False, False)


@pytest.mark.parametrize("type_name", ["int32", "int64", "float32", "float64", "string"])
def test_missing_value_test_flags_every_missing_cell(make_archive, type_name):
    column = random_column(type_name, random.Random(1))
    pipeline = make_pipeline(features=[("x", type_name)], outputs=[("y", "bool")],
                             steps=[step("is_na_op", ["x"], ["y"])])
    [flags] = run(cppruvo.model(make_archive(pipeline), ""), [column])
    assert flags == [int(is_missing(v)) for v in column]


def test_missing_value_test_flags_datetimes_before_1970(make_archive):
    """Epoch milliseconds become datetimes (whole seconds toward zero); a missing one or one
    before 1970-01-01 00:00:00 UTC is missing."""
    rng = random.Random(5)
    milliseconds = [rng.choice([None, rng.randrange(-10**12, 10**12), rng.randrange(-1500, 1500)]) for _ in range(400)]
    pipeline = make_pipeline(features=[("ms", "int64")], interims=[("when", "datetime")], outputs=[("y", "bool")],
                             steps=[step("as_type_op", ["ms"], ["when"]), step("is_na_op", ["when"], ["y"])])
    [flags] = run(cppruvo.model(make_archive(pipeline), ""), [milliseconds])
    whole_seconds = [None if m is None else abs(m) // 1000 * (1 if m >= 0 else -1) for m in milliseconds]
    assert flags == [int(s is None or s < 0) for s in whole_seconds]


def impute_reference(row, type_name):
    present = [v for v in row if not is_missing(v)]
    if not present:
        mean = 0
    elif type_name.startswith("int"):
        total = sum(present)
        mean = abs(total) // len(present) * (1 if total >= 0 else -1)
    elif type_name == "float32":
        total = F32(0)
        for v in present:
            total = F32(total + F32(v))
        mean = float(total / F32(len(present)))
    else:
        total = 0.0
        for v in present:
            total += v
        mean = total / len(present)
    return [mean if is_missing(v) else v for v in row]


@pytest.mark.parametrize("type_name", ["int32", "int64", "float32", "float64"])
def test_impute_fills_each_row_with_its_mean(make_archive, type_name):
    rng = random.Random(2)
    columns = [random_column(type_name, rng, missing=share) for share in (0.3, 0.5, 0.7)]
    names = ["a", "b", "c"]
    pipeline = make_pipeline(features=[(n, type_name) for n in names],
                             outputs=[(n + "_out", type_name) for n in names],
                             steps=[step("impute_na_op", names, [n + "_out" for n in names], type="MEAN")])
    returned = run(cppruvo.model(make_archive(pipeline), ""), columns)
    expected = [impute_reference(row, type_name) for row in zip(*columns)]
    assert [list(row) for row in zip(*returned)] == expected


def replace_model(make_archive, type_name, keys, values):
    pipeline = make_pipeline(features=[("x", type_name)], outputs=[("y", type_name)],
                             steps=[step("replace_op", ["x"], ["y"], key=external_data("keys.pb", type_name),
                                         value=external_data("values.pb", type_name))])
    return cppruvo.model(make_archive(pipeline, {"keys.pb": typed_array(keys, type_name),
                                                 "values.pb": typed_array(values, type_name)}), "")


def cell(value, type_name):
    """A cell as the frame holds it: missing integers their smallest value, strings ''."""
    if value is None:
        return {"string": "", "float32": math.nan, "float64": math.nan}.get(type_name, MISSING.get(type_name))
    return value


@pytest.mark.parametrize("type_name", ["int32", "int64", "float32", "float64", "string"])
def test_replacement_maps_keys_to_values_and_copies_the_rest(make_archive, type_name):
    rng = random.Random(3)
    column = random_column(type_name, rng)
    pool = [cell(v, type_name) for v in random_column(type_name, rng, rows=60, missing=0.1)]
    keys = pool[:30] + [cell(None, type_name)] + pool[:5]  # the missing value as a key, duplicates
    values = pool[30:] + [cell(pool[0], type_name)] * 6
    model = replace_model(make_archive, type_name, keys, values)
    [returned] = run(model, [column])
    table, nan_value = {}, None
    for key, value in zip(keys, values):
        if isinstance(key, float) and math.isnan(key):
            nan_value = value
        else:
            table[key] = value
    expected = []
    for v in column:
        c = cell(v, type_name)
        out = nan_value if isinstance(c, float) and math.isnan(c) else table.get(c, c)
        expected.append(None if is_missing(out) else out)
    assert returned == expected


def test_replacement_with_more_keys_than_values_pairs_the_common_length(make_archive, capfd):
    model = replace_model(make_archive, "int64", [1, 2, 3], [10])
    assert "keys) with values.pb (1 values): only the first 1 are used" in capfd.readouterr().err
    assert run(model, [[1, 2, 3, None]]) == [[10, 2, 3, None]]


PARTS = ["YEAR", "QUARTER", "MONTH", "WEEK", "WEEKDAY", "DAY", "DAYOFYEAR", "HOUR", "MINUTE", "SECOND"]


def python_parts(when):
    return [when.year, (when.month - 1) // 3 + 1, when.month, when.isocalendar()[1], when.weekday(), when.day,
            when.timetuple().tm_yday, when.hour, when.minute, when.second]


def datepart_model(make_archive, source_type, format_string=""):
    pipeline = make_pipeline(
        features=[("x", source_type)], interims=[("when", "datetime")],
        outputs=[(part.lower(), "int64") for part in PARTS],
        steps=[step("as_type_op", ["x"], ["when"], format_string=format_string)]
        + [step("datepart_op", ["when"], [part.lower()], type=part) for part in PARTS])
    return cppruvo.model(make_archive(pipeline), "")


def test_date_parts_match_python_datetime(make_archive):
    epoch = datetime.datetime(1970, 1, 1)
    days = set()
    for year in range(1969, 2101):
        start = (datetime.datetime(year, 1, 1) - epoch).days
        days.update(range(start - 4, start + 4))                          # year ends
        days.update(range(start + 57, start + 61))                        # Feb 27 to Mar 1 or 2
    rng = random.Random(4)
    seconds = [day * 86400 + rng.randrange(86400) for day in sorted(days)]
    seconds += [rng.randrange(-10**9, 4 * 10**9) for _ in range(500)] + [0, -1]
    model = datepart_model(make_archive, "int64")
    returned = run(model, [[s * 1000 for s in seconds] + [None]])
    for row, s in enumerate(seconds + [None]):
        got = [column[row] for column in returned]
        if s is None or s < 0:
            assert got == [None] * len(PARTS), s  # before 1970 counts as missing
        else:
            assert got == python_parts(epoch + datetime.timedelta(seconds=s)), s


def test_date_parts_read_the_fields_as_parsed(make_archive):
    """2021-02-30 parses with day 30 of month 2; its instant (2021-03-02) is after 1970."""
    [year, quarter, month, *_, day, _, _, _, _] = run(datepart_model(make_archive, "string", "%Y-%m-%d"),
                                                      [["2021-02-30"]])
    assert (year, quarter, month, day) == ([2021], [1], [2], [30])


def test_new_column_fills_a_constant_and_seeds_bias_contributions(make_archive):
    pipeline = make_pipeline(features=[("f0", "float64"), ("f1", "float64")], outputs=[("p", "float32")],
                             interims=[("c", "float64")], transformed=[("t1", "float64"), ("t0", "float64")],
                             steps=[step("new_col_op", [], ["c"], float64_fill_value=2.5),
                                    step("sigmoid_op", ["c"], ["p"])])
    model = cppruvo.model(make_archive(pipeline), "")
    assert run(model, [[1.0, 2.0], [3.0, 4.0]]) == [[float(1 / (1 + F32(math.exp(-2.5))))] * 2]
    returned = model.predict([[1.0, 2.0], [3.0, 4.0]], 2, True, False, False, False)
    assert dict(zip(model.pred_contrib_names(), returned)) == {
        "contrib_t1": [0.0, 0.0], "contrib_t0": [0.0, 0.0], "contrib_bias": [2.5, 2.5]}


FEATURES = ["f0", "f1", "f2", "f3"]


@pytest.fixture(scope="module")
def booster_and_rows():
    rng = numpy.random.default_rng(7)
    rows = rng.standard_normal((300, len(FEATURES))).astype(numpy.float32)
    rows[rng.random(rows.shape) < 0.1] = numpy.nan
    label = numpy.nan_to_num(rows[:, 0]) * 2 + numpy.sin(numpy.nan_to_num(rows[:, 1])) > 0
    matrix = xgboost.DMatrix(rows, label=label, feature_names=FEATURES)
    booster = xgboost.train({"max_depth": 3, "nthread": 1, "seed": 0, "objective": "binary:logistic"}, matrix, 10)
    return booster, rows


def tree_contributions(make_archive, booster, rows, steps, output_type):
    """Contributions, rows x (features, bias), of a pipeline scoring the margin then running `steps`."""
    pipeline = make_pipeline(features=[(f, "float64") for f in FEATURES],
                             interims=[("margin", "float64"), ("narrow", "float32"), ("wide", "float64"),
                                       ("soft", "float64")],
                             outputs=[("p", output_type)],
                             steps=[step("xgb_op", FEATURES, ["margin"], file_name="model.pb")] + steps)
    model = cppruvo.model(make_archive(pipeline, {"model.pb": tree_export.from_xgboost(booster)}), "")
    columns = [[None if math.isnan(v) else float(v) for v in rows[:, j]] for j in range(len(FEATURES))]
    returned = model.predict(columns, len(rows), True, False, False, False)
    by_name = dict(zip(model.pred_contrib_names(), returned))
    assert sorted(by_name) == sorted([f"contrib_{f}" for f in FEATURES] + ["contrib_bias"])
    return numpy.array([by_name[f"contrib_{f}"] for f in FEATURES + ["bias"]], dtype=float).T


def test_contributions_pass_through_the_elementwise_steps(make_archive, booster_and_rows):
    booster, rows = booster_and_rows
    through_sigmoid = tree_contributions(make_archive, booster, rows, [step("sigmoid_op", ["margin"], ["p"])],
                                         "float64")
    reference = booster.predict(xgboost.DMatrix(rows, feature_names=FEATURES), pred_contribs=True)
    # XGBoost computes its TreeSHAP in float32, the float64 step in double.
    numpy.testing.assert_allclose(through_sigmoid, reference, rtol=0, atol=1e-5)
    # sqrt casts to its float32 output, power back to float64, softmax and sigmoid share.
    chain = [step("sqrt_op", ["margin"], ["narrow"]), step("power_op", ["narrow"], ["wide"], exp=2.0),
             step("softmax_op", ["wide"], ["soft"]), step("sigmoid_op", ["soft"], ["p"])]
    through_chain = tree_contributions(make_archive, booster, rows, chain, "float32")
    numpy.testing.assert_array_equal(through_chain, through_sigmoid.astype(numpy.float32).astype(float))
