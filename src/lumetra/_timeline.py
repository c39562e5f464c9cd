"""Monitoring over time: the rows of a data set split into periods (by a
datetime column or by row counts), and per period the drift of each column
against a reference, the column's data quality, and bias and performance
when asked, each with an alert band made from the reference's own periods.

Drift and quality of a period come from a state of counts (the drift
plan's bins and this module's quality counters): a coarser period's state
is the merge of its periods' states, so a roll-up gives what a timeline of
the coarser periods gives, bit for bit, and never averages metrics. Bias
and performance of a period are the one-shot analyses of its rows.

A reference period's own drift is measured against the rest of the
reference: its counts are subtracted from the reference's (leave-one-out,
on the reference's bins), so it is not biased low by being part of the
reference it is compared with."""

from __future__ import annotations

import datetime as dt
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, replace
from typing import Any, Optional, Union

import narwhals as nw
import numpy as np

from . import _kernels
from ._drift import DriftCall, Prepared, _Bins, _merge_bins, bin_periods, prepare
from ._frame import Array, Frame, Kind, get_column, is_dask, kind_of, missing_error, read_frame
from ._frame import read_values
from ._periods import Extent, Periods, Split, SplitWay, decide, extent_of, merge_extents, split_periods
from ._plan import Part, Plan, Reduce, Steps
from ._significance import ColumnData, column_tests, test_call
from ._timeline_analyses import analysis_values
from ._timeline_sides import Parts, Side
from ._validation import check_choice, check_choices, check_columns, check_missing
from ._vocabulary import BIN_RULES, DRIFT_METRICS

__all__ = ["QUALITY_METRICS", "SECTIONS", "Timeline", "timeline"]

#: The sections of a timeline's table, in its order.
SECTIONS = ("drift", "quality", "data_bias", "model_bias", "performance")
#: The data-quality figures of each column and period: shares of the
#: period's rows, and whether the column's type differs from the reference's.
QUALITY_METRICS = ("missing_share", "non_finite_share", "below_min_share", "above_max_share", "unseen_share",
                   "type_changed")
#: The table's columns.
TABLE_COLUMNS = ("period_start", "period_end", "n", "section", "subject", "metric", "value", "lower", "upper",
                 "alert", "cusum", "cusum_alert")
#: A CUSUM of standardised values alerts above this (in reference standard
#: deviations), each period's value first reduced by half a deviation: the
#: textbook design that flags a shift of one deviation within a few periods.
CUSUM_LIMIT = 5.0
CUSUM_SLACK = 0.5
#: Sections whose figures alarm only when they rise: drift and the quality
#: shares measure a departure from the reference, and less of one than the
#: reference's own periods show (a larger period measures drift lower) is no
#: change to report. Bias and performance alarm either way.
UPWARD = ("drift", "quality")
#: A data period of fewer rows than this share of the reference periods'
#: median is short: its drift bands widen to what sampling noise alone gives
#: at its size (NOISE_DRAWS multinomial draws, the upper NOISE_TAIL: the tail
#: of a normal beyond 3 deviations), and it does not enter the CUSUM.
SHORT = 0.5
NOISE_DRAWS = 2000
NOISE_TAIL = 0.00135
#: How many names of unseen categories are kept per column and period.
UNSEEN_NAMES = 10

# Quality counters per column: rows, missing, non-finite, below, above, unseen.
_ROWS, _MISSING, _NON_FINITE, _BELOW, _ABOVE, _UNSEEN = range(6)


@dataclass(frozen=True)
class _Setup:
    """A timeline's validated arguments and the reference's baselines."""

    call: DriftCall
    prepared: Optional[Prepared]
    changed: dict[str, bool]
    analyses: tuple[tuple[str, dict[str, Any]], ...]
    split: dict[str, Any]
    k: float
    bands: dict[str, Any]


@dataclass(eq=False, repr=False)
class Timeline:
    """A timeline's periods and their results; `table()` gives them as one
    long table, `rollup(every)` the same over coarser periods; `errors`, once
    the table is made, the periods where an analysis refused. Timelines
    compare by identity: they hold frames and arrays, which have no single
    truth value to compare by."""

    setup: _Setup
    data: Side
    reference: Side
    implementation: Any
    errors: list[tuple[Any, str, str]] = field(default_factory=list)
    _rows: Optional[dict[str, list[Any]]] = field(default=None, repr=False)
    _unseen: dict[tuple[int, str], dict[str, int]] = field(default_factory=dict, repr=False)

    @property
    def periods(self) -> list[tuple[Any, Any, int]]:
        """(start, end, rows) of each period, in time order."""
        return [(s, e, int(n)) for s, e, n in zip(self.data.starts, self.data.ends, self.data.n)]

    def table(self) -> Any:
        """One row per period, section, subject and metric, in the data's
        library: `period_start`, `period_end`, `n`, `section`, `subject`,
        `metric`, `value`, its band (`lower`, `upper`), `alert` (the value is
        outside its band), `cusum` (the larger one-sided CUSUM of the metric's
        standardised values up to this period) and `cusum_alert` (above 5)."""
        if self._rows is None:
            before = len(self.errors)
            try:
                self._rows = _long_rows(self)
            except BaseException:
                del self.errors[before:]  # the next call finds them again
                raise
        return _frame_of(self._rows, self.implementation)

    def __repr__(self) -> str:
        return (f"<Timeline: {len(self.data.starts)} periods of {int(self.data.n.sum())} rows, "
                f"reference {len(self.reference.starts)} periods>")

    def unseen(self) -> Any:
        """Categories never seen in the reference: per period and column, the
        ten most frequent (most first, ties by name) with their counts."""
        rows: dict[str, list[Any]] = {"period_start": [], "column": [], "category": [], "count": []}
        for p, bins in enumerate(self.data.bins):
            for name, b in bins.items():
                ranked = sorted(b.unseen.items(), key=lambda item: (-item[1], item[0].encode()))[:UNSEEN_NAMES]
                for text, count in ranked:
                    rows["period_start"].append(self.data.starts[p])
                    rows["column"].append(name)
                    rows["category"].append(text)
                    rows["count"].append(count)
        return _frame_of(rows, self.implementation)

    def rollup(self, every: Union[str, int]) -> Timeline:
        """The timeline over coarser periods: `every` a calendar period that
        each of these periods lies in whole ("1w" of days, "1mo" of days), or,
        for periods of row counts, how many consecutive periods make one.
        Drift and quality are the merges of the periods' states; bias and
        performance the analyses of the merged periods' rows; the reference's
        periods are rolled up alike, for the bands."""
        data = _rolled(self.data, every, self.setup.split, self.implementation, "data")
        reference = _rolled(self.reference, every, self.setup.split, self.implementation, "reference")
        split = dict(self.setup.split)
        if isinstance(every, str):
            split["every"] = every
        out = Timeline(replace(self.setup, split=split), data, reference, self.implementation)
        return out


def timeline(
    data: Any,
    *,
    reference: Any,
    time: Optional[str] = None,
    every: Optional[str] = None,
    size: Optional[int] = None,
    count: Optional[int] = None,
    drift: Union[bool, Sequence[str]] = True,
    data_bias: Optional[Mapping[str, Any]] = None,
    model_bias: Optional[Mapping[str, Any]] = None,
    performance: Optional[Mapping[str, Any]] = None,
    quality: bool = True,
    missing: str = "raise",
    incomplete: str = "keep",
    rule: str = "FreedmanDiaconis",
    metrics: Optional[list[str]] = None,
    test: Optional[str] = "auto",
    alpha: float = 0.05,
    correction: str = "fdr_bh",
    k: float = 3.0,
    bands: Optional[Mapping[str, Any]] = None,
) -> Timeline:
    """Drift, data quality, bias and performance of `data` per period,
    each with an alert band from the reference's own periods.

    Periods: `every` ("1h", "1d", "1w" from Monday, "1mo", "1q", "1y", or a
    multiple such as "2d"; calendar-aligned, in the time zone of the
    datetime column `time`), or `size` consecutive rows, or `count` chunks
    of near-equal size. `incomplete` ('keep', 'drop', 'append') is what
    happens to a last run of fewer than `size` rows. Every period between
    the first and the last appears, those with no rows with n = 0. The
    reference is split the same way.

    `drift`: True for every column both frames share (but `time` and
    columns of other types than numbers, booleans, text and categories), or
    a list of columns; drift metrics (`metrics`, by `rule`'s bins) and the
    two-sample test (`test`, `alpha`, `correction`) as in `lumetra.drift`,
    whose `missing` this is too. `quality`: per column and period the
    shares of missing values, of infinite values, of values below the
    reference's minimum and above its maximum, of categories the reference
    never had (`unseen()` names them), and whether the column's type
    differs from the reference's. `data_bias`, `model_bias` and
    `performance`: the keyword arguments of the one-shot functions, e.g.
    ``performance=dict(task="logistic", label="y", prediction="s")``.

    Bands: each metric's values over the reference's periods give its band,
    mean +- `k` sample standard deviations (a reference period's drift is
    measured against the reference without it); `bands` maps a metric to
    ``("quantile", low, high)`` (the quantiles of those values) or to a
    fixed ``(lower, upper)`` instead. A band needs two reference periods.
    The test's adjusted p-value has the band [`alpha`, 1].

    `data` may be a Dask DataFrame: its partitions are read where they are,
    and the table (pandas) is the one its rows in memory give. A Dask
    `reference` is collected first."""
    if is_dask(reference):
        # The reference's bins and bands are built in one process, as
        # lumetra.drift builds them: it is collected first.
        reference = reference.compute()
    dask_data = is_dask(data)
    frame = nw.from_native(data._meta, eager_only=True) if dask_data else read_frame(data, "data")
    base = read_frame(reference, "reference")
    split = {"time": time, "every": every, "size": size, "count": count, "incomplete": incomplete}
    missing = check_missing(missing, group=False)
    names = _drift_columns(drift, frame, base, time)
    wanted = list(DRIFT_METRICS) if metrics is None else check_choices("metrics", metrics, DRIFT_METRICS)
    tests = test_call(test, alpha, "fdr_bh" if correction is None else correction, None, 1000, 0, wanted)
    call = DriftCall(tuple(names), check_choice("rule", rule, BIN_RULES), tuple(wanted), missing, histograms=True,
                     tests=tests, quality=quality)
    analyses = []
    for section, kwargs in (("data_bias", data_bias), ("model_bias", model_bias), ("performance", performance)):
        if kwargs is not None:
            if not isinstance(kwargs, Mapping):
                raise TypeError(f"{section} must be a dict of the keyword arguments of lumetra.{section}")
            analyses.append((section, dict(kwargs)))
    if not isinstance(quality, bool):
        raise TypeError(f"quality must be True or False; got {quality!r}")
    if isinstance(k, bool) or not isinstance(k, (int, float)) or not k > 0 or not math.isfinite(k):
        raise ValueError(f"k must be a positive number; got {k!r}")
    checked_bands = _checked_bands(bands)

    prepared = prepare(call, base, frame) if names else None
    changed = dict(zip(prepared.names, prepared.changed)) if prepared is not None and quality else {}
    setup = _Setup(call, prepared, changed, tuple(analyses), split, float(k), checked_bands)
    reference_side = _side(base, "reference", setup)
    data_side = _dask_side(data, frame, setup) if dask_data else _side(frame, "data", setup)
    if missing == "raise" and prepared is not None:
        for name in prepared.names:
            absent = sum(b[name].missing for b in data_side.bins)
            if absent:
                raise missing_error("data", name, absent, group=False)
    implementation = nw.from_native(reference, eager_only=True).implementation if dask_data else frame.implementation
    return Timeline(setup, data_side, reference_side, implementation)


def _drift_columns(drift: object, frame: Frame, base: Frame, time: Optional[str]) -> list[str]:
    if drift is False:
        return []
    if drift is True:
        shared = set(frame.columns)
        chosen = []
        for name in base.columns:
            if name == time or name not in shared:
                continue
            try:
                kind_of(get_column(base, name, "reference"), "reference")
                kind_of(get_column(frame, name, "data"), "data")
            except ValueError:
                continue  # datetimes and other types drift has no bins for
            chosen.append(name)
        return chosen
    names = check_columns("drift", drift)
    assert names is not None
    return list(names)


def _checked_bands(bands: Optional[Mapping[str, Any]]) -> dict[str, Any]:
    if bands is None:
        return {}
    if not isinstance(bands, Mapping):
        raise TypeError("bands must map metric names to 'std', ('quantile', low, high) or (lower, upper)")
    out: dict[str, Any] = {}
    for metric, band in bands.items():
        if band == "std":
            out[metric] = band
        elif isinstance(band, tuple) and len(band) == 3 and band[0] == "quantile" and \
                all(isinstance(q, (int, float)) and not isinstance(q, bool) for q in band[1:]) and \
                0.0 <= band[1] <= band[2] <= 1.0:
            out[metric] = ("quantile", float(band[1]), float(band[2]))
        elif isinstance(band, tuple) and len(band) == 2 and \
                all(isinstance(b, (int, float)) and not isinstance(b, bool) for b in band) and band[0] <= band[1]:
            out[metric] = (float(band[0]), float(band[1]))
        else:
            raise ValueError(f"bands[{metric!r}] must be 'std', ('quantile', low, high) with 0 <= low <= high <= 1, "
                             f"or (lower, upper) with lower <= upper; got {band!r}")
    return out


def _side(frame: Frame, argument: str, setup: _Setup) -> Side:
    """A frame split into periods, and each period's states: every column
    read once for all periods."""
    split = setup.split
    periods = split_periods(frame, argument, time=split["time"], every=split["every"], size=split["size"],
                            count=split["count"], incomplete=split["incomplete"], missing=setup.call.missing)
    ordered, slices = _ordered(frame, periods)
    bins, quality = _period_states(ordered, slices, setup)
    return Side(list(periods.starts), list(periods.ends), np.asarray(periods.n, dtype=np.int64), bins, quality,
                 slices, ordered)


def _period_states(ordered: Frame, slices: list[tuple[int, int]], setup: _Setup
                   ) -> tuple[list[dict[str, _Bins]], list[dict[str, Array]]]:
    """Each period's drift bins and quality counters, of rows in period
    order (`slices` of them)."""
    if setup.prepared is None or not slices:
        return [{} for _ in slices], [{} for _ in slices]
    part = Part(ordered)
    prepared = setup.prepared
    bins = bin_periods(part, prepared.baselines, prepared.kinds, setup.call, prepared.limits, slices,
                       prepared.extents)
    quality = _quality(setup, bins) if setup.changed else [{} for _ in slices]
    return bins, quality


# A side's states: rows, drift bins and quality counters of each period.
_States = tuple[Array, list[dict[str, _Bins]], list[dict[str, Array]]]


def _dask_side(ddf: Any, meta: Frame, setup: _Setup) -> Side:
    """The data's periods and states when a Dask frame holds the rows: a
    plan of two passes, the extent of the rows (timestamps, or rows per
    partition) that decides the periods, then each partition's states of
    every period, merged. The rows stay where they are; the bias and
    performance of periods read them there (`Parts.rows`)."""
    from . import _dask

    split = setup.split
    way = SplitWay.of("data", time=split["time"], every=split["every"], size=split["size"], count=split["count"],
                      incomplete=split["incomplete"], missing=setup.call.missing)
    names = () if setup.prepared is None else setup.prepared.names
    columns = tuple(dict.fromkeys(((way.time,) if way.time is not None else ()) + names))
    if not columns:
        columns = (str(meta.columns[0]),) if meta.columns else ()
    decided, (n, bins, quality) = _dask.run(Plan(columns, lambda m: _side_steps(way, setup, m)), ddf)
    return Side(list(decided.starts), list(decided.ends), n, bins, quality, [], None,
                 Parts(ddf, decided, "data"))


def _side_steps(way: SplitWay, setup: _Setup, meta: Frame) -> Steps:
    extent = yield Reduce(_part_extent, (way,), merge_extents)
    split = decide(way, extent, meta, "data")
    states = yield Reduce(_part_states, (split, setup), _merge_states)
    return split, states


def _part_extent(part: Part, way: SplitWay) -> Extent:
    return extent_of(way, part.frame, "data")


def _part_states(part: Part, split: Split, setup: _Setup) -> _States:
    codes = split.codes(part.frame, "data", part.index)
    kept = codes[codes >= 0]
    n = np.bincount(kept, minlength=len(split.starts)).astype(np.int64, copy=False)
    periods = Periods(codes, split.starts, split.ends, n, bool(np.all(kept[1:] >= kept[:-1])))
    ordered, slices = _ordered(part.frame, periods)
    bins, quality = _period_states(ordered, slices, setup)
    return n, bins, quality


def _merge_states(a: _States, b: _States) -> _States:
    return (a[0] + b[0], [_merge_bins(x, y) for x, y in zip(a[1], b[1])],
            [_merge_quality(x, y) for x, y in zip(a[2], b[2])])


def _ordered(frame: Frame, periods: Periods) -> tuple[Frame, list[tuple[int, int]]]:
    """The frame's rows in period order (the frame itself when they are, the
    rows of no period last) and each period's slice of them."""
    codes = np.asarray(periods.codes)
    kept = codes >= 0
    # In order: periods never go back, and the rows of no period (if any) come last.
    left_out = np.flatnonzero(~kept)
    in_order = bool(periods.sorted) and (not left_out.size or not kept[left_out[0]:].any())
    ordered = frame if in_order else frame[np.argsort(np.where(kept, codes, np.iinfo(np.int64).max), kind="stable")]
    bounds = np.concatenate([[0], np.cumsum(np.asarray(periods.n, dtype=np.int64))])
    return ordered, [(int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:])]


def _quality(setup: _Setup, bins: list[dict[str, _Bins]]) -> list[dict[str, Array]]:
    """Each period's quality counters of each column, from the counts the
    drift pass made beside its bins."""
    assert setup.prepared is not None
    out: list[dict[str, Array]] = [{} for _ in bins]
    for name in setup.prepared.names:
        for p, period in enumerate(bins):
            counted = period[name].quality
            assert counted is not None
            counters = np.zeros(6, dtype=np.int64)
            counters[_ROWS] = counted[0]
            counters[_MISSING] = period[name].missing
            counters[_NON_FINITE:] = counted[1:]
            out[p][name] = counters
    return out


def _merge_quality(a: dict[str, Array], b: dict[str, Array]) -> dict[str, Array]:
    return {name: a[name] + b[name] for name in a}


# ---------------------------------------------------------------- roll-ups


def _rolled(side: Side, every: Union[str, int], split: dict[str, Any], implementation: Any, argument: str) -> Side:
    """A side's periods merged into coarser ones."""
    count = len(side.starts)
    if isinstance(every, bool) or not isinstance(every, (str, int)):
        raise TypeError(f"every must be a calendar period such as '1w' or a number of periods; got {every!r}")
    if isinstance(every, int):
        if split["every"] is not None:
            raise ValueError("a timeline of calendar periods rolls up by a calendar period such as '1w'")
        if every < 1:
            raise ValueError(f"every must be a positive number of periods; got {every}")
        groups = np.arange(count, dtype=np.int64) // every
        starts = [side.starts[i] for i in range(0, count, every)]
        ends = [side.ends[min(i + every, count) - 1] for i in range(0, count, every)]
    else:
        if split["every"] is None:
            raise ValueError("a timeline of row counts rolls up by a number of periods, such as 7")
        groups, starts, ends = _calendar_groups(side, every, implementation, argument)
    # Each coarser period's periods are consecutive, so its rows are one
    # slice; a period without rows has zero counts, and merges as any other.
    out = Side(starts, ends, np.zeros(len(starts), dtype=np.int64), [], [], [], side.frame)
    for g in range(len(starts)):
        members = np.flatnonzero(groups == g).tolist()
        out.n[g] = int(side.n[members].sum()) if members else 0
        bins, quality = side.bins[members[0]], side.quality[members[0]]
        for p in members[1:]:
            bins = _merge_bins(bins, side.bins[p])
            quality = _merge_quality(quality, side.quality[p])
        out.bins.append(bins)
        out.quality.append(quality)
        if side.slices:
            out.slices.append((side.slices[members[0]][0], side.slices[members[-1]][1]))
    if side.parts is not None:
        # Rows held by Dask keep their periods' codes; each now maps on.
        composed = groups if side.parts.groups is None else groups[side.parts.groups]
        out.parts = replace(side.parts, groups=composed)
    return out


def _calendar_groups(side: Side, every: str, implementation: Any, argument: str) -> tuple[Array, list[Any], list[Any]]:
    """Each period's coarser calendar period, which must hold it whole."""
    if not side.starts:
        return np.zeros(0, dtype=np.int64), [], []
    starts = nw.from_dict({"start": side.starts}, backend=implementation)
    coarse = split_periods(starts, argument, time="start", every=every)
    codes = np.asarray(coarse.codes)
    for p, g in enumerate(codes.tolist()):
        # As instants: two times of one zone compare by their wall clocks.
        if _instant(side.ends[p]) > _instant(coarse.ends[g]):
            raise ValueError(f"period {side.starts[p]} to {side.ends[p]} is not within one period of {every!r}; "
                             "roll up into a period that holds each period whole")
    return codes.astype(np.int64), list(coarse.starts), list(coarse.ends)


def _instant(moment: Any) -> Any:
    tz = getattr(moment, "tzinfo", None)
    return moment.astimezone(dt.timezone.utc) if tz is not None else moment


# ------------------------------------------------------------------ values


@dataclass
class _Series:
    """The values of one (section, subject, metric) over the periods."""

    values: Array
    reference: Array


# Figures of one side: per (section, subject, metric), its value of each period.
_Columns = dict[tuple[str, str, str], Array]


def _by_key(rows: list[dict[tuple[str, str, str], float]]) -> _Columns:
    """Per-period figures as one array per key (NaN where a period has none),
    keys in the order first met."""
    out: _Columns = {}
    for p, row in enumerate(rows):
        for key, value in row.items():
            if key not in out:
                out[key] = np.full(len(rows), math.nan)
            out[key][p] = value
    return out


def _long_rows(tl: Timeline) -> dict[str, list[Any]]:
    """Every figure of every period, with its band, alert and CUSUM."""
    setup = tl.setup
    series: dict[tuple[str, str, str], _Series] = {}
    count, ref_count = len(tl.data.starts), len(tl.reference.starts)

    def put(columns: _Columns, side: str) -> None:
        for key, values in columns.items():
            entry = series.get(key)
            if entry is None:
                entry = series[key] = _Series(np.full(count, math.nan), np.full(ref_count, math.nan))
            (entry.values if side == "data" else entry.reference)[:] = values

    if setup.prepared is not None:
        for side, loo in (("data", False), ("reference", True)):
            put(_drift_values(tl, getattr(tl, side), loo), side)
            if setup.changed:
                put(_quality_values(tl, getattr(tl, side), side), side)
    for section, kwargs in setup.analyses:
        for side in ("data", "reference"):
            put(_by_key(analysis_values(getattr(tl, side), section, kwargs, tl.errors)), side)

    order = {s: i for i, s in enumerate(SECTIONS)}
    # Sections in their order; within one, keys as they were first met.
    position = {key: i for i, key in enumerate(series)}
    keys = sorted(series, key=lambda key: (order[key[0]], position[key]))
    kept = _typical_reference_periods(tl)
    bands = [_band(key, series[key], setup, kept) for key in keys]
    short = _short_periods(tl)
    noise = _noise_uppers(tl, short) if short and setup.prepared is not None else {}
    # Periods x keys, the table's rows in that order.
    values = np.array([series[key].values for key in keys], dtype=np.float64).T.reshape(count, len(keys))
    lower = np.broadcast_to(np.array([b[0] for b in bands], dtype=np.float64), values.shape)
    upper = np.array([[b[1] for b in bands]] * count, dtype=np.float64).reshape(count, len(keys))
    column = {key: j for j, key in enumerate(keys)}
    for (p, subject, metric), bound in noise.items():
        j = column.get(("drift", subject, metric))
        if j is not None and metric not in setup.bands and not math.isnan(upper[p, j]):
            upper[p, j] = max(upper[p, j], bound)
    cusums = np.array([_cusum(series[key], bands[j][2:], key[0] in UPWARD, short) for j, key in enumerate(keys)],
                      dtype=np.float64).T.reshape(count, len(keys))
    width = len(keys)
    with np.errstate(invalid="ignore"):
        alert = (values < lower) | (values > upper)
    return {
        "period_start": [start for start in tl.data.starts for _ in range(width)],
        "period_end": [end for end in tl.data.ends for _ in range(width)],
        "n": np.repeat(np.asarray(tl.data.n, dtype=np.int64), width).tolist(),
        "section": [key[0] for key in keys] * count,
        "subject": [key[1] for key in keys] * count,
        "metric": [key[2] for key in keys] * count,
        "value": values.ravel().tolist(),
        "lower": lower.ravel().tolist(),
        "upper": upper.ravel().tolist(),
        "alert": alert.ravel().tolist(),
        "cusum": cusums.ravel().tolist(),
        "cusum_alert": (cusums > CUSUM_LIMIT).ravel().tolist(),
    }


def _typical_reference_periods(tl: Timeline) -> list[bool]:
    """The reference's periods a band is made of: all but the short ones (a
    partial last day would widen every band by its noise)."""
    sizes = tl.reference.n
    full = sizes[sizes > 0]
    typical = float(np.median(full)) if full.size else 0.0
    return [bool(n >= SHORT * typical) for n in sizes.tolist()]


def _short_periods(tl: Timeline) -> set[int]:
    """The data's periods of fewer rows than SHORT times the reference
    periods' median (a partial last day, say): their drift is measured at a
    size the reference's periods do not show."""
    sizes = tl.reference.n[tl.reference.n > 0]
    if not sizes.size:
        return set()
    typical = float(np.median(sizes))
    return {p for p, n in enumerate(tl.data.n.tolist()) if 0 < n < SHORT * typical}


def _noise_uppers(tl: Timeline, short: set[int]) -> dict[tuple[int, str, str], float]:
    """For each short period and drift metric of each column, the drift that
    sampling noise alone exceeds with probability NOISE_TAIL at the period's
    size: NOISE_DRAWS multinomial draws of that many rows on the baseline's
    bins (the engine's streams, keyed by the period and column), each scored
    against the baseline, and the upper quantile of those scores."""
    setup = tl.setup
    prepared = setup.prepared
    assert prepared is not None
    out: dict[tuple[int, str, str], float] = {}
    metrics = list(setup.call.wanted)
    for p in sorted(short):
        n = int(tl.data.n[p])
        kinds, hists, counts, where = [], [], [], []
        for i, (name, base, refusal) in enumerate(zip(prepared.names, prepared.baselines, prepared.refusals)):
            if refusal is not None or not base.bins:
                continue
            cells = _apportioned(base.hist, n).astype(np.uint64).reshape(1, base.bins)
            draws = _kernels.count_replicates(cells, NOISE_DRAWS, p, i)
            for draw in draws.astype(np.float64):
                kinds.append(base.kind)
                hists.append(base.hist)
                counts.append(draw)
            where.append((name, len(counts) - NOISE_DRAWS))
        scored = _kernels.drift_scores_many(kinds, hists, counts, metrics) if kinds else []
        for name, first in where:
            scores = [x for x in scored[first:first + NOISE_DRAWS] if not isinstance(x, str)]
            if not scores:
                continue
            tail = np.quantile(np.array(scores, dtype=np.float64), 1.0 - NOISE_TAIL, axis=0)
            for metric, value in zip(metrics, tail.tolist()):
                out[(p, name, metric)] = float(value)
    return out


def _apportioned(shares: Array, n: int) -> Array:
    """n rows apportioned to bins in proportion to shares (largest
    remainders, ties to the lower bin)."""
    exact = shares * n
    counts: Array = np.floor(exact)
    left = n - int(counts.sum())
    if left > 0:
        counts[np.argsort(-(exact - counts), kind="stable")[:left]] += 1
    return counts


def _drift_values(tl: Timeline, side: Side, loo: bool) -> _Columns:
    """Each period's drift metrics per column (and test, for the data's):
    against the baselines, or for the reference's periods against the
    reference without the period."""
    setup = tl.setup
    prepared = setup.prepared
    assert prepared is not None
    call = setup.call
    names, baselines = prepared.names, prepared.baselines
    totals = {name: sum((b[name].counts for b in side.bins), np.zeros(base.bins, dtype=np.uint64))
              for name, base in zip(names, baselines)} if loo else {}
    kinds, hists, counts, where = [], [], [], []
    for p, bins in enumerate(side.bins):
        if not side.n[p]:
            continue
        for i, (name, base) in enumerate(zip(names, baselines)):
            if prepared.refusals[i] is not None:
                continue
            current = bins[name].counts
            if loo:
                rest = (totals[name] - current).astype(np.float64)
                total = rest.sum()
                if not total:
                    continue
                hist = rest / total
            else:
                hist = base.hist
            if not current.sum():
                continue
            kinds.append(base.kind)
            hists.append(hist)
            counts.append(current.astype(np.float64))
            where.append((p, name))
    scores = _kernels.drift_scores_many(kinds, hists, counts, list(call.wanted)) if kinds else []
    periods = len(side.bins)
    out: _Columns = {}
    for name in names:
        for metric in call.wanted:
            out[("drift", name, metric)] = np.full(periods, math.nan)
        if call.tests is not None and not loo:
            out[("drift", name, "p_adjusted")] = np.full(periods, math.nan)
    for (p, name), score in zip(where, scores):
        if isinstance(score, str):
            tl.errors.append((side.starts[p], "drift", f"column {name!r}: {score}"))
            continue
        for metric, value in zip(call.wanted, score):
            out[("drift", name, metric)][p] = value
    if call.tests is not None and not loo:
        position = {name: i for i, name in enumerate(names)}
        for p, bins in enumerate(side.bins):
            chosen = [(name, baselines[position[name]]) for q, name in where if q == p]
            if not chosen:
                continue
            tested = column_tests(call.tests, [
                ColumnData(b.kind, b.hist, prepared.reference_bins[name].counts, bins[name].counts,
                           prepared.reference_bins[name].values, bins[name].values)
                for name, b in chosen
            ], psi=False)
            for (name, _), value in zip(chosen, tested["p_adjusted"]):
                out[("drift", name, "p_adjusted")][p] = value
    return out


def _quality_values(tl: Timeline, side: Side, which: str) -> _Columns:
    """Each period's quality shares. A reference period's out-of-range and
    unseen shares are against the rest of the reference (its own range and
    labels), as its drift is: against the whole it would hold none by
    construction, and the band would alarm at the first such value."""
    setup = tl.setup
    apart = _apart(side, setup) if which == "reference" else {}
    out: _Columns = {}
    if not side.quality or not side.quality[0]:
        return out
    has_rows = np.asarray(side.n) > 0
    for name in side.quality[0]:
        counters = np.array([q[name] for q in side.quality], dtype=np.int64).reshape(len(side.quality), 6)
        rows = np.where(has_rows, counters[:, _ROWS], 0).astype(np.float64)
        below_above_unseen = apart[name] if name in apart else counters[:, _BELOW:_UNSEEN + 1]
        shares = np.column_stack([counters[:, _MISSING:_NON_FINITE + 1], below_above_unseen]).astype(np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            for j, metric in enumerate(QUALITY_METRICS[:-1]):
                out[("quality", name, metric)] = np.where(rows > 0, shares[:, j] / rows, math.nan)
        changed = float(setup.changed[name]) if which == "data" else 0.0
        out[("quality", name, "type_changed")] = np.where(rows > 0, changed, math.nan)
    return out


def _apart(side: Side, setup: _Setup) -> dict[str, Array]:
    """Per column and reference period: values below and above the range of
    the other periods, and labels the other periods never had (periods x 3)."""
    prepared = setup.prepared
    assert prepared is not None and side.frame is not None
    periods = len(side.slices)
    cuts = np.array([0] + [b for _, b in side.slices], dtype=np.int64)
    full = np.flatnonzero(np.diff(cuts))
    out: dict[str, Array] = {}
    for name, baseline, kind in zip(prepared.names, prepared.baselines, prepared.kinds):
        counts = np.zeros((periods, 3), dtype=np.int64)
        out[name] = counts
        if baseline.labels is not None:
            cells = np.array([b[name].counts for b in side.bins], dtype=np.int64).reshape(periods, baseline.bins)
            rest = cells.sum(axis=0) - cells
            counts[:, 2] = np.where(rest == 0, cells, 0).sum(axis=1)
            continue
        if kind is not Kind.NUMBER or len(full) < 2:
            continue
        values = read_values(get_column(side.frame, name, "reference"), "reference")
        array = np.asarray(values.array[:cuts[-1]], dtype=np.float64)
        if values.missing is not None:
            array = np.where(values.missing[:cuts[-1]], np.nan, array)
        lows = np.fmin.reduceat(array, cuts[full])
        highs = np.fmax.reduceat(array, cuts[full])
        for j, p in enumerate(full.tolist()):
            rest_low = np.fmin.reduce(np.delete(lows, j))
            rest_high = np.fmax.reduce(np.delete(highs, j))
            inside = array[cuts[p]:cuts[p + 1]]
            # Only a period holding the other periods' extreme can have values beyond it.
            if lows[j] < rest_low:
                counts[p, 0] = int(np.count_nonzero(inside < rest_low))
            if highs[j] > rest_high:
                counts[p, 1] = int(np.count_nonzero(inside > rest_high))
    return out


def _band(key: tuple[str, str, str], entry: _Series, setup: _Setup, kept: list[bool]
          ) -> tuple[float, float, float, float]:
    """A series' band (lower, upper) and the mean and standard deviation
    its CUSUM standardises by, from the reference's periods in `kept`."""
    section, _, metric = key
    if metric == "p_adjusted":
        assert setup.call.tests is not None
        return setup.call.tests.alpha, 1.0, math.nan, math.nan
    values = np.array([v for v, k in zip(entry.reference, kept) if k and not math.isnan(v)], dtype=np.float64)
    mean = float(values.mean()) if values.size else math.nan
    sd = float(values.std(ddof=1)) if values.size > 1 else math.nan
    band = setup.bands.get(metric, "std")
    if isinstance(band, tuple) and band[0] == "quantile":
        if not values.size:
            return math.nan, math.nan, mean, sd
        low, high = np.quantile(values, [band[1], band[2]])
        return float(low), float(high), mean, sd
    if isinstance(band, tuple):
        return band[0], band[1], mean, sd
    if section in UPWARD:
        return -math.inf, mean + setup.k * sd, mean, sd
    return mean - setup.k * sd, mean + setup.k * sd, mean, sd


def _cusum(entry: _Series, standard: tuple[float, float], upward: bool, short: set[int]) -> list[float]:
    """The larger of the upper and lower CUSUM (the upper alone when only a
    rise is a change) of the values standardised by the reference's mean and
    deviation, period by period (NaN periods keep the sums as they were). A
    series whose reference periods do not vary has no CUSUM: nothing to
    standardise by; its band still flags any other value. Short periods
    leave the sums as they were: the reference's deviation is not theirs."""
    mean, sd = standard
    out = []
    high = low = 0.0
    for p, value in enumerate(entry.values):
        if not sd > 0.0 or math.isnan(value) or p in short:
            out.append(math.nan if not sd > 0.0 else max(high, low))
            continue
        z = (value - mean) / sd
        high = max(0.0, high + z - CUSUM_SLACK)
        if not upward:
            low = max(0.0, low - z - CUSUM_SLACK)
        out.append(max(high, low))
    return out


def _frame_of(rows: dict[str, list[Any]], implementation: Any) -> Any:
    return nw.to_native(nw.from_dict(rows, backend=implementation))
