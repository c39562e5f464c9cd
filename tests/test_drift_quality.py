"""The current rows' data quality in lumetra.drift: shares of missing,
infinite, out-of-range and unseen values, counted in the pass that bins the
rows, checked against NumPy on seeded data; the kernels that count them."""

import math

import numpy as np
import pandas as pd
import pytest

import lumetra
from lumetra import _drift, _kernels
from lumetra._analyses import drift_details
from lumetra._timeline import QUALITY_METRICS
from lumetra._vocabulary import DRIFT_METRICS
from frames import rows

QUALITY = ["missing_share", "non_finite_share", "below_min_share", "above_max_share", "unseen_share",
           "type_changed"]


# ---- kernels ---------------------------------------------------------------------


def numpy_outside(values, low, high):
    finite = values[np.isfinite(values)]
    return [int(np.count_nonzero(np.isinf(values))), int(np.count_nonzero(finite < low)),
            int(np.count_nonzero(finite > high))]


def test_outside_counts_match_numpy_and_leave_the_bins_as_they_are():
    rng = np.random.default_rng(3)
    edges = np.linspace(-2.0, 2.0, 9)
    columns, lows, highs = [], [], []
    # Long enough for many blocks; values outside the range scattered over
    # them, in the first and the last, and in a column whose range does not
    # hold every edge (every block is looked at then).
    for n, low, high in [(10_000, -2.5, 2.5), (4097, -2.0, 2.0), (2048, -1.0, 1.0), (1, -2.5, 2.5), (0, 0.0, 1.0)]:
        v = rng.normal(0, 1.5, n)
        if n > 10:
            v[rng.integers(0, n, 30)] = np.nan
            v[[0, n - 1]] = [np.inf, -np.inf]
            v[rng.integers(0, n, 5)] = -np.inf
        columns.append(v)
        lows.append(low)
        highs.append(high)
    # Values outside a narrow range that never reach the first or last bin.
    columns.append(rng.uniform(-1.9, 1.9, 5000))
    lows.append(-1.0)
    highs.append(1.0)
    got = _kernels.continuous_counts_outside_many([edges] * len(columns), columns, np.array(lows), np.array(highs))
    plain = _kernels.continuous_counts_many([edges] * len(columns), columns)
    for (counts, outside), want_counts, v, low, high in zip(got, plain, columns, lows, highs):
        assert counts.tolist() == want_counts.tolist()
        assert outside.dtype == np.uint64
        assert outside.tolist() == numpy_outside(v, low, high)


def test_outside_counts_take_a_range_of_no_finite_value_as_holding_none():
    v = np.array([1.0, np.inf, np.nan, -np.inf, -7.0])
    ((_, outside),) = _kernels.continuous_counts_outside_many([np.array([0.0])], [v], np.array([np.nan]),
                                                              np.array([np.nan]))
    assert outside.tolist() == [2, 0, 0]


def test_outside_counts_refuse_ranges_of_another_length():
    with pytest.raises(ValueError, match="lows and highs must hold one value per column"):
        _kernels.continuous_counts_outside_many([np.array([0.0])], [np.zeros(3)], np.zeros(2), np.zeros(1))


def test_finite_extents_leave_out_nan_and_the_infinities():
    rng = np.random.default_rng(4)
    big = rng.normal(size=9999)
    big[::97] = np.nan
    columns = [big, np.array([np.inf, 3.0, -np.inf, np.nan, -1.0]), np.array([np.nan, np.inf]), np.array([]),
               np.array([2.5]), np.array([-0.0, 0.0])]
    got = _kernels.finite_extents(columns)
    assert got.shape == (len(columns), 2)
    finite = big[np.isfinite(big)]
    assert got[0].tolist() == [finite.min(), finite.max()]
    assert got[1].tolist() == [-1.0, 3.0]
    assert np.isnan(got[2]).all() and np.isnan(got[3]).all()
    assert got[4].tolist() == [2.5, 2.5]
    assert got[5].tolist() == [0.0, 0.0]


# ---- lumetra.drift ---------------------------------------------------------------


def seeded(n_ref=2000, n_cur=1500, seed=11):
    """A reference and a current frame: numbers with NaN, infinities and
    values beyond the reference's range in the current rows, integers, and
    labels the reference never had."""
    rng = np.random.default_rng(seed)
    ref = {"x": rng.normal(0, 1, n_ref), "k": rng.integers(0, 10, n_ref),
           "c": rng.choice(["a", "b", "c"], n_ref), "m": rng.normal(5, 2, n_ref)}
    ref["m"][rng.integers(0, n_ref, 40)] = np.nan  # the reference's own missing values
    cur = {"x": rng.normal(0.3, 1.6, n_cur), "k": rng.integers(-2, 13, n_cur),
           "c": rng.choice(["a", "b", "c", "d", "e"], n_cur, p=[0.3, 0.3, 0.2, 0.1, 0.1]),
           "m": rng.normal(5, 3, n_cur)}
    cur["x"][rng.integers(0, n_cur, 25)] = np.nan
    cur["x"][rng.integers(0, n_cur, 7)] = np.inf
    cur["x"][rng.integers(0, n_cur, 4)] = -np.inf
    cur["m"][rng.integers(0, n_cur, 60)] = np.nan
    cur["c"] = cur["c"].astype(object)
    cur["c"][rng.integers(0, n_cur, 15)] = None
    return ref, cur


def numpy_quality(ref, cur, name):
    """The quality figures of one column, by NumPy."""
    r, c = ref[name], cur[name]
    n = len(c)
    if r.dtype.kind == "O" or r.dtype.kind == "U":
        missing = np.array([v is None for v in c])
        seen = set(r.tolist())
        unseen = sum(1 for v in c if v is not None and v not in seen)
        return [missing.sum() / n, 0.0, 0.0, 0.0, unseen / n]
    r = r.astype(float)
    c = c.astype(float)
    finite = r[np.isfinite(r)]
    low, high = finite.min(), finite.max()
    values = c[~np.isnan(c)]
    inside = values[np.isfinite(values)]
    return [np.isnan(c).sum() / n, np.isinf(values).sum() / n, (inside < low).sum() / n,
            (inside > high).sum() / n, 0.0]


def as_library(library, columns):
    if library == "pandas":
        return pd.DataFrame(columns)
    pl = pytest.importorskip("polars")
    out = {}
    for name, values in columns.items():
        if values.dtype.kind == "f":
            # polars keeps NaN apart from null: a missing number is a null there.
            out[name] = pl.Series(name, values).fill_nan(None)
        elif values.dtype.kind == "O":
            out[name] = pl.Series(name, values.tolist(), dtype=pl.String)
        else:
            out[name] = pl.Series(name, values)
    return pl.DataFrame(out)


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_quality_shares_match_numpy(library):
    ref, cur = seeded()
    got = rows(lumetra.drift(as_library(library, ref), as_library(library, cur), missing="drop"))
    assert [r["column"] for r in got] == ["x", "k", "c", "m"]
    for row in got:
        want = numpy_quality(ref, cur, row["column"])
        assert [row[name] for name in QUALITY[:-1]] == pytest.approx(want, abs=0, rel=1e-15), row["column"]
    by_name = {r["column"]: r for r in got}
    # Some of each, so that the comparison above compares something.
    assert by_name["x"]["non_finite_share"] > 0 and by_name["x"]["above_max_share"] > 0
    assert by_name["k"]["below_min_share"] > 0 and by_name["k"]["above_max_share"] > 0
    assert by_name["c"]["unseen_share"] > 0 and by_name["c"]["missing_share"] > 0
    assert [r["type_changed"] for r in got] == [False, False, False, False]


def test_quality_columns_come_last_in_the_timelines_order():
    ref, cur = seeded()
    table = lumetra.drift(pd.DataFrame(ref), pd.DataFrame(cur), missing="drop")
    assert list(table.columns[-6:]) == QUALITY == list(QUALITY_METRICS)
    assert list(table.columns[:-6])[-1] == "psi_critical"
    assert table["type_changed"].dtype == bool
    plain = lumetra.drift(pd.DataFrame(ref), pd.DataFrame(cur), missing="drop", test=None, metrics=["JensenShannon"])
    assert list(plain.columns) == ["column", "kind", "bins", "JensenShannon"] + QUALITY


def test_counting_quality_changes_no_drift_number():
    ref, cur = seeded()
    call = _drift.DriftCall(None, "FreedmanDiaconis", DRIFT_METRICS, "drop")
    without = rows(drift_details(pd.DataFrame(ref), pd.DataFrame(cur), call))
    with_quality = rows(lumetra.drift(pd.DataFrame(ref), pd.DataFrame(cur), missing="drop", test=None))
    assert repr([{k: v for k, v in r.items() if k not in QUALITY} for r in with_quality]) == repr(without)


def test_rows_left_out_for_another_column_still_count():
    # Under 'drop' a row missing one column is left out of every column's
    # drift, but its values are current values all the same.
    ref = {"a": np.arange(10.0), "b": np.arange(10.0), "c": np.array(list("xyxyxyxyxy"), dtype=object)}
    cur = {"a": np.array([np.nan] * 4 + [1.0] * 6), "b": np.array([50.0, -np.inf, -3.0, 2.0] + [1.0] * 6),
           "c": np.array(["new"] * 3 + ["x"] * 7, dtype=object)}
    got = {r["column"]: r for r in rows(lumetra.drift(pd.DataFrame(ref), pd.DataFrame(cur), missing="drop",
                                                      test=None))}
    assert got["a"]["missing_share"] == 0.4
    assert [got["b"][m] for m in QUALITY[1:4]] == [0.1, 0.1, 0.1]
    assert got["c"]["unseen_share"] == 0.3


def test_shares_under_raise_and_a_changed_type():
    ref = pd.DataFrame({"n": np.arange(100), "s": ["a", "b"] * 50, "f": np.linspace(0, 1, 100)})
    cur = pd.DataFrame({"n": np.arange(-10, 90, dtype=np.float64), "s": ["a", "q"] * 50,
                        "f": np.linspace(0, 1, 100)})
    got = {r["column"]: r for r in rows(lumetra.drift(ref, cur))}
    assert got["n"]["type_changed"] is True and got["n"]["below_min_share"] == 0.1
    assert got["s"]["type_changed"] is False and got["s"]["unseen_share"] == 0.5
    # 'raise' refuses missing values: a table it gives has none.
    assert all(r["missing_share"] == 0.0 for r in got.values())
    # A share the column's kind cannot hold is 0, not NaN (as in the timeline's table).
    assert got["s"]["non_finite_share"] == 0.0 and got["f"]["unseen_share"] == 0.0


def test_a_missing_integer_is_no_value_below_the_range():
    # A nullable integer's missing place holds 0 when read: no value of its own.
    ref = pd.DataFrame({"i": pd.array([5, 6, 7, 8], dtype="Int64")})
    cur = pd.DataFrame({"i": pd.array([None, 6, None, 9], dtype="Int64")})
    (row,) = rows(lumetra.drift(ref, cur, missing="drop", test=None))
    assert (row["missing_share"], row["below_min_share"], row["above_max_share"]) == (0.5, 0.0, 0.25)
    # A missing reference value does not widen its range either.
    ref = pd.DataFrame({"i": pd.array([5, None, 7, 8], dtype="Int64")})
    cur = pd.DataFrame({"i": pd.array([4, 6, 6, 6], dtype="Int64")})
    (row,) = rows(lumetra.drift(ref, cur, missing="drop", test=None))
    assert row["below_min_share"] == 0.25


def test_per_column_rows_count_each_column_on_all_its_rows():
    ref, cur = seeded()
    call = _drift.DriftCall(("x", "c", "m"), "FreedmanDiaconis", DRIFT_METRICS, "drop", per_column=True,
                            quality=True)
    got = rows(drift_details(pd.DataFrame(ref), pd.DataFrame(cur), call))
    for row in got:
        assert [row[name] for name in QUALITY[:-1]] == pytest.approx(numpy_quality(ref, cur, row["column"]),
                                                                     abs=0, rel=1e-15)


def test_dask_partitions_merge_to_the_same_counts():
    dd = pytest.importorskip("dask.dataframe")
    dask = pytest.importorskip("dask")
    ref, cur = seeded(n_cur=3000)
    frame = pd.DataFrame(cur)
    want = lumetra.drift(pd.DataFrame(ref), frame, missing="drop")
    with dask.config.set(scheduler="synchronous"):
        got = lumetra.drift(pd.DataFrame(ref), dd.from_pandas(frame, npartitions=7), missing="drop")
    assert list(got.columns) == list(want.columns)
    for name in QUALITY:
        assert got[name].tolist() == want[name].tolist(), name


def test_an_empty_current_frame_has_no_shares():
    ref = pd.DataFrame({"x": np.arange(10.0)})
    with pytest.raises(ValueError):
        lumetra.drift(ref, ref.iloc[:0])
    states = _drift.quality_table([_drift._Bins(0, np.zeros(3, np.uint64), {}, quality=np.zeros(5, np.int64))],
                                  [False])
    assert all(math.isnan(states[name][0]) for name in QUALITY[:-1])
