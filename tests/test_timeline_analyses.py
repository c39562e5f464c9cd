"""Bias of every period of a timeline from one plan over the rows, against
the one-shot call on each period's rows alone (the rows in the same order):
every figure bit for bit, and a period that call refuses records the
call's own error."""

import math
import struct

import narwhals as nw
import numpy as np
import pandas as pd
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lumetra
from lumetra import _bias
from lumetra._timeline_analyses import period_analyses

LIBRARIES = ["pandas", "polars"]
SHOWN = ("n", "n_other", "error", "undefined")


def native(frame, library):
    return pl.from_pandas(frame) if library == "polars" else frame


def one_shot(section, rows, kwargs):
    """The call's figures keyed as the timeline keys them, or its error."""
    kwargs = dict(kwargs)
    fixed = ["facet", "label"] + (["prediction"] if section == "model_bias" else [])
    function = getattr(lumetra, section)
    try:
        table = function(rows, *(kwargs.pop(name) for name in fixed), **kwargs)
    except ValueError as error:
        return {}, str(error).strip("'\"")
    columns = nw.from_native(table, eager_only=True).to_dict(as_series=False)  # as the timeline reads a table
    metrics = [c for c in columns if c[:1].isupper() and not c.endswith(("_low", "_high"))]
    facets = [c for c in columns if c not in metrics and c not in SHOWN and not c.endswith(("_low", "_high"))]
    out = {}
    for i in range(len(columns["n"])):
        subject = ", ".join(str(columns[f][i]) for f in facets)
        for metric in metrics:
            value = columns[metric][i]
            out[(section, subject, metric)] = math.nan if value is None else float(value)
    return out, None


def bits(figures):
    return {key: struct.pack("<d", value) if not math.isnan(value) else "nan" for key, value in figures.items()}


def assert_periods_match(frame, sizes, section, kwargs, library="pandas", rows=None):
    """period_analyses over `frame` (rows in period order, `sizes` rows a
    period) equals the one-shot call on each period's slice of rows."""
    keyed = frame.assign(period=np.repeat(np.arange(len(sizes)), sizes))
    rows = native(keyed, library) if rows is None else rows
    starts = [f"p{p}" for p in range(len(sizes))]
    errors = []
    got = period_analyses(rows, "period", sizes, starts, section, dict(kwargs), errors)
    expected_errors = []
    offset = 0
    for p, n in enumerate(sizes):
        alone = native(frame.iloc[offset:offset + n].reset_index(drop=True), library)
        offset += n
        if not n:
            assert got[p] == {}
            continue
        figures, error = one_shot(section, alone, kwargs)
        if error is not None:
            expected_errors.append((starts[p], section, error))
        assert bits(got[p]) == bits(figures), f"period {p}"
    assert errors == expected_errors
    return got, errors


def scored(rng, n, groups, positive=0.5):
    """n rows: a facet over `groups`, a 0/1 label, a score."""
    score = rng.uniform(size=n)
    return pd.DataFrame({
        "g": rng.choice(groups, n) if len(groups) else np.array([], dtype=object),
        "h": rng.choice(["x", "y"], n),
        "v": rng.normal(size=n),
        "y": (rng.uniform(size=n) < positive * 2 * score).astype(np.int64),
        "s": score,
    })


def mixed_periods(seed=3):
    """Periods of every kind a call may meet: large ones (many blocks of
    rows), an empty one, one group only, no positive label, no positive
    prediction, no row of group "b", and a handful of rows."""
    rng = np.random.default_rng(seed)
    periods = [
        scored(rng, 20000, ["a", "b", "c"]),
        scored(rng, 0, ["a", "b"]),
        scored(rng, 300, ["a"]),
        scored(rng, 400, ["a", "b", "c"]).assign(y=0),
        scored(rng, 400, ["a", "b", "c"]).assign(s=0.1),
        scored(rng, 500, ["a", "c"]),
        scored(rng, 7, ["a", "b", "c"]),
        scored(rng, 9000, ["c", "b", "a", "d"], positive=0.2),
    ]
    return pd.concat(periods, ignore_index=True), [len(p) for p in periods]


MODEL = dict(facet="g", label="y", prediction="s", prediction_threshold=0.5)


@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize("options", [
    {}, {"reference": "b"}, {"facet": ["g", "h"]}, {"facet": ["g", "h"], "reference": ("b", "x")},
    {"facet": "v", "facet_threshold": 0.25}, {"facet": "v", "facet_threshold": 0.25, "reference": "< 0.25"},
], ids=["all-rows", "reference", "two-facets", "two-facets-reference", "threshold", "threshold-reference"])
def test_model_bias_of_each_period_is_its_own_calls(library, options):
    frame, sizes = mixed_periods()
    got, errors = assert_periods_match(frame, sizes, "model_bias", {**MODEL, **options}, library)
    assert sum(bool(g) for g in got) >= 3
    assert len(errors) >= 2  # no positive label, no positive prediction (and one group, one facet)


@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize("options", [{}, {"reference": "b"}, {"ci": 0.9, "n_boot": 50, "seed": 4},
                                     {"reference": "c", "ci": 0.9, "ci_method": "analytic"},
                                     {"facet": "v", "facet_threshold": 0.0, "reference": ">= 0.0"}],
                         ids=["all-rows", "reference", "bootstrap", "reference-analytic", "threshold"])
def test_data_bias_of_each_period_is_its_own_calls(library, options):
    frame, sizes = mixed_periods(seed=5)
    assert_periods_match(frame, sizes, "data_bias", {"facet": "g", "label": "y", **options}, library)


@pytest.mark.parametrize("library", LIBRARIES)
@pytest.mark.parametrize("reference", [None, "a"])
def test_rows_left_out_under_drop_leave_each_period_as_its_call_leaves_them(library, reference):
    # Missing facets, labels and scores drop rows out of the tallies and of
    # every comparison's entropy sums, period by period.
    frame, sizes = mixed_periods(seed=7)
    rng = np.random.default_rng(8)
    frame["g"] = frame["g"].where(rng.uniform(size=len(frame)) > 0.05, None)
    frame["y"] = frame["y"].astype("float64").where(rng.uniform(size=len(frame)) > 0.05, np.nan)
    frame["s"] = frame["s"].where(rng.uniform(size=len(frame)) > 0.05, np.nan)
    kwargs = {**MODEL, "missing": "drop", "reference": reference, "label_threshold": 1.0}
    assert_periods_match(frame, sizes, "model_bias", kwargs, library)
    assert_periods_match(frame, sizes, "data_bias", {"facet": "g", "label": "y", "label_threshold": 1.0,
                                                     "missing": "drop", "reference": reference}, library)


@pytest.mark.parametrize("library", LIBRARIES)
def test_missing_facet_values_as_a_group_only_where_a_period_has_them(library):
    frame, sizes = mixed_periods(seed=9)
    g = frame["g"].to_numpy(dtype=object)
    g[sizes[0]:sizes[0] + 40] = None  # the first period's last rows only
    g[-25:] = None
    frame["g"] = g
    frame["v"] = frame["v"].where(frame.index % 7 != 0, np.nan)
    for kwargs in ({**MODEL, "missing": "group"}, {**MODEL, "missing": "group", "reference": "c"},
                   {**MODEL, "facet": "v", "facet_threshold": 0.0, "missing": "group"}):
        assert_periods_match(frame, sizes, "model_bias", kwargs, library)
    assert_periods_match(frame, sizes, "data_bias", {"facet": ["g", "h"], "label": "y", "missing": "group"},
                         library)


@pytest.mark.parametrize("library", LIBRARIES)
def test_text_outcomes_and_a_period_without_the_positive_label(library):
    frame, sizes = mixed_periods(seed=11)
    frame["y"] = np.where(frame["y"] == 1, "yes", "no")
    frame["p"] = np.where(frame["s"] >= 0.5, "yes", "no")
    frame["g"] = pd.Categorical(frame["g"], categories=["d", "c", "b", "a"])  # declared order, not sorted
    kwargs = dict(facet="g", label="y", prediction="p", positive="yes")
    assert_periods_match(frame, sizes, "model_bias", kwargs, library)
    assert_periods_match(frame, sizes, "model_bias", {**kwargs, "reference": "c"}, library)


@pytest.mark.parametrize("library", LIBRARIES)
def test_refused_rows_as_a_whole_leave_every_period_to_its_own_call(library):
    # A missing facet value under 'raise' refuses the one plan over all rows;
    # each period then says for itself whether it is refused.
    frame, sizes = mixed_periods(seed=13)
    g = frame["g"].to_numpy(dtype=object)
    g[sizes[0] - 1] = None
    frame["g"] = g
    got, errors = assert_periods_match(frame, sizes, "model_bias", MODEL, library)
    assert errors[0][0] == "p0" and "missing" in errors[0][2]
    assert got[-1]


def test_cells_renumbered_past_the_dense_limit_give_the_same_figures(monkeypatch):
    monkeypatch.setattr(_bias, "DENSE_COMBINATIONS", 5)
    frame, sizes = mixed_periods(seed=15)
    for options in ({}, {"reference": "b"}, {"facet": ["h", "g"], "reference": ("x", "c")}):
        assert_periods_match(frame, sizes, "model_bias", {**MODEL, **options})


def test_dask_rows_give_the_figures_of_rows_in_memory():
    dask = pytest.importorskip("dask")
    dd = pytest.importorskip("dask.dataframe")
    frame, sizes = mixed_periods(seed=17)
    keyed = frame.assign(period=np.repeat(np.arange(len(sizes)), sizes))
    with dask.config.set(scheduler="synchronous"):
        for kwargs in (MODEL, {**MODEL, "reference": "b"}):
            # Uneven partitions: a period's rows and a comparison's sums cross them.
            assert_periods_match(frame, sizes, "model_bias", kwargs,
                                 rows=dd.from_pandas(keyed, npartitions=7, sort=False))


@st.composite
def small_periods(draw):
    sizes = draw(st.lists(st.integers(0, 40), min_size=1, max_size=6))
    n = sum(sizes)
    groups = draw(st.lists(st.sampled_from("abc"), min_size=n, max_size=n))
    labels = draw(st.lists(st.integers(0, 1), min_size=n, max_size=n))
    scores = draw(st.lists(st.sampled_from([0.0, 0.25, 0.5, 0.75, 1.0, math.nan]), min_size=n, max_size=n))
    frame = pd.DataFrame({"g": pd.Series(groups, dtype=object), "y": pd.Series(labels, dtype="int64"),
                          "s": pd.Series(scores, dtype="float64")})
    return frame, sizes


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=small_periods(), reference=st.sampled_from([None, "a", "c"]), library=st.sampled_from(LIBRARIES))
def test_any_small_periods_match_their_own_calls(case, reference, library):
    frame, sizes = case
    kwargs = {**MODEL, "reference": reference, "missing": "drop"}
    assert_periods_match(frame, sizes, "model_bias", kwargs, library)
    assert_periods_match(frame, sizes, "data_bias", {"facet": "g", "label": "y", "reference": reference}, library)


@pytest.mark.parametrize("library", LIBRARIES)
def test_timeline_model_bias_with_a_reference_group(library):
    rng = np.random.default_rng(19)
    frame = scored(rng, 3000, ["a", "b", "c"])
    reference = scored(rng, 1000, ["a", "b", "c"])
    kwargs = {**MODEL, "reference": "a"}
    tl = lumetra.timeline(native(frame, library), reference=native(reference, library), size=500, drift=False,
                          quality=False, model_bias=kwargs)
    table = tl.table()
    table = table.to_pandas() if library == "polars" else table
    for p in range(6):
        alone = native(frame.iloc[500 * p:500 * (p + 1)].reset_index(drop=True), library)
        figures, _ = one_shot("model_bias", alone, kwargs)
        here = table[(table["section"] == "model_bias") & (table["period_start"] == 500 * p)]
        got = {("model_bias", s, m): float(v) for s, m, v in zip(here["subject"], here["metric"], here["value"])}
        assert bits(got) == bits(figures)
