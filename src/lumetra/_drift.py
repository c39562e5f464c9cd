"""The plan of data drift of every column two frames share: histograms of
numbers, label shares of text and booleans.

Each reference column's baseline is built in one process (the reference
is read whole), by the engine's batch detectors' rules. A part of the
current rows is reduced to bin counts against those baselines (numbers by
the reference's edges, text by its labels, the last bin holding labels the
reference never had), which add up over parts, and each column is scored
once from its counts.

The same pass counts the current rows' data quality where the call asks:
per column its rows, infinite values, finite values below and above the
reference's finite range, and values of labels the reference never had;
integer counts that add up over parts like the bins."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from functools import partial
from typing import Any, Optional, Union

import numpy as np

from . import _kernels
from ._frame import Array, Coded, Frame, Kind, Mask, Series, Values, dtype_of, get_column, kind_of, label_text
from ._frame import missing_error, read_values, result_table
from ._plan import Part, Plan, Reduce, Steps
from ._significance import ColumnData, TestCall, column_tests


@dataclass(frozen=True)
class DriftCall:
    """A drift call's validated arguments. With `per_column`, each column
    leaves out only its own missing values under 'drop' (the report's
    columns); with `histograms`, the result also holds each column's
    histograms; with `tests`, each column's two-sample test; with `quality`,
    the current rows' data quality per column (QUALITY_COLUMNS, last)."""

    names: Optional[tuple[str, ...]]
    rule: str
    wanted: tuple[str, ...]
    missing: str
    per_column: bool = False
    histograms: bool = False
    tests: Optional[TestCall] = None
    quality: bool = False


#: The data-quality columns of a drift table, in its order: shares of the
#: current rows, and whether the column's type differs from the reference's.
QUALITY_COLUMNS = ("missing_share", "non_finite_share", "below_min_share", "above_max_share", "unseen_share",
                   "type_changed")

# A column's quality counts in a part: rows, infinite values, finite values
# below and above the reference's range, values of labels it never had.
_ROWS, _NON_FINITE, _BELOW, _ABOVE, _UNSEEN = range(5)


def kind_name(kind: Kind) -> str:
    return "continuous" if kind is Kind.NUMBER else "categorical"


# Columns are handed to the kernels in batches of at most this many values:
# a column that cannot be read in place (Arrow chunks, say) is copied for the
# call, and copies of every column at once would double a wide frame.
_BATCH_VALUES = 1 << 24


@dataclass
class _Sample:
    """One reference column: numbers, read afresh where they are whenever they
    are needed (only their missing rows are kept), or text as codes and labels."""

    kind: str  # "continuous" or "categorical"
    dtype: Any  # for messages
    series: Series
    argument: str
    coded: Optional[Coded] = None
    absent: Optional[Mask] = None
    seen: bool = False

    def values(self) -> Values:
        return read_values(self.series, self.argument)

    def missing(self) -> Optional[Mask]:
        if self.coded is not None:
            return self.coded.missing()
        if not self.seen:
            self.absent, self.seen = self.values().missing, True
        return self.absent

    def data(self, keep: Optional[Mask]) -> Array:
        """A numeric column's kept values, as float64."""
        numbers = np.ascontiguousarray(self.values().array, dtype=np.float64)
        return numbers if keep is None else np.ascontiguousarray(numbers[keep])


def _sample(frame: Frame, name: str, argument: str) -> _Sample:
    series = get_column(frame, name, argument)
    kind = kind_of(series, argument)
    if kind is Kind.NUMBER:
        return _Sample("continuous", dtype_of(series), series, argument)
    return _Sample("categorical", dtype_of(series), series, argument, coded=Part(frame).coded(name, kind, argument))


def batches(sizes: Sequence[int], most: int = _BATCH_VALUES) -> list[list[int]]:
    """Positions 0, 1, ... in runs whose sizes add up to at most `most` (a
    larger one alone)."""
    out: list[list[int]] = []
    total = 0
    for i, size in enumerate(sizes):
        if not out or total + size > most:
            out.append([])
            total = 0
        out[-1].append(i)
        total += size
    return out


@dataclass(frozen=True)
class _Baseline:
    """A reference column's bins: numbers by the reference's edges, text by
    its labels (bin i for label i, the last bin for labels it never had)."""

    name: str
    kind: str
    bins: int
    hist: Array
    edges: Optional[Array] = None
    labels: Optional[dict[str, int]] = None


@dataclass(frozen=True)
class _Bins:
    """The state of one column in a part: missing values, bin counts,
    (for the report's pictures) the counts of labels the reference never had,
    and the values a numeric column's test needs while there are at most
    `limit` of them (None beyond: the test takes the bins); under a call's
    `quality`, its quality counts (int64: rows, infinite values, finite
    values below and above the reference's range, labels it never had)."""

    missing: int
    counts: Array
    unseen: dict[str, int]
    values: Optional[Array] = None
    limit: int = 0
    quality: Optional[Array] = None


def _kept_rows(missing: str, argument: str, columns: Sequence[tuple[str, Optional[Mask]]]) -> Optional[Mask]:
    """Rows of one frame to keep: all, or under 'drop' those with a value in
    every column compared; under 'raise' a missing value is refused."""
    absent: Optional[Mask] = None
    for name, flags in columns:
        if flags is None or not flags.any():
            continue
        if missing == "raise":
            raise missing_error(argument, name, int(np.count_nonzero(flags)), group=False)
        absent = flags if absent is None else absent | flags
    return None if absent is None else ~absent


def _missing_of(part: Part, name: str, kind: Kind) -> Optional[Mask]:
    if kind is Kind.NUMBER:
        # Read afresh, not kept: the counts read the values again, a batch at a time.
        return read_values(part.column(name, "current"), "current").missing
    return part.coded(name, kind, "current").missing()


def _label_counts(part: Part, column: _Baseline, kind: Kind, keep: Optional[Mask], histograms: bool,
                  argument: str) -> tuple[Array, dict[str, int]]:
    """A labelled column's counts on its baseline's bins (labels the baseline
    has not seen in the last), and under `histograms` those unseen labels'."""
    cuts = np.array([0, len(part)], dtype=np.int64)
    return _label_counts_periods(part, column, kind, keep, histograms, argument, cuts)[0]


def _label_counts_periods(part: Part, column: _Baseline, kind: Kind, keep: Optional[Mask], histograms: bool,
                          argument: str, cuts: Array) -> list[tuple[Array, dict[str, int]]]:
    """_label_counts of each period (rows cuts[p] to cuts[p + 1]), the
    column's codes read once for all of them."""
    assert column.labels is not None
    coded = part.coded(column.name, kind, argument)
    texts = [label_text(label) for label in coded.labels]
    last = column.bins - 1
    periods = len(cuts) - 1
    local = np.array([column.labels.get(text, last) for text in texts] or [last])
    codes = coded.codes[cuts[0]:cuts[-1]]
    chosen = codes >= 0 if keep is None else (codes >= 0) & keep[cuts[0]:cuts[-1]]
    every = bool(chosen.all())
    counts = np.zeros((periods, column.bins), dtype=np.uint64)
    unseen: list[dict[str, int]] = [{} for _ in range(periods)]
    # Period by period: each period's slice counted on its own needs no
    # array of the rows' periods, and the slices cover the rows once.
    for p in range(periods):
        start, stop = int(cuts[p] - cuts[0]), int(cuts[p + 1] - cuts[0])
        if start == stop:
            continue
        own = codes[start:stop] if every else codes[start:stop][chosen[start:stop]]
        bins = local[own]
        counts[p] = np.bincount(bins, minlength=column.bins)
        if histograms and last >= 0 and counts[p, last]:
            # Only the rows of labels the baseline never had: usually few.
            found, times = np.unique(own[bins == last], return_counts=True)
            for code, count in zip(found.tolist(), times.tolist()):
                unseen[p][texts[code]] = count
    return [(counts[p], unseen[p]) for p in range(periods)]


def _bin_part(part: Part, columns: tuple[_Baseline, ...], kinds: tuple[Kind, ...], call: DriftCall,
              limits: tuple[int, ...] = (), extents: tuple[tuple[float, float], ...] = ()) -> dict[str, _Bins]:
    return bin_periods(part, columns, kinds, call, limits, [(0, len(part))], extents)[0]


def per_period(flags: Optional[Mask], cuts: Array, periods: int) -> Array:
    """How many rows are flagged in each period (rows cuts[p] to cuts[p + 1])."""
    out = np.zeros(periods, dtype=np.int64)
    full = np.flatnonzero(np.diff(cuts))
    if flags is not None and full.size:
        # Each period with rows sums up to the next one with rows (those between hold none).
        window = np.asarray(flags[cuts[0]:cuts[-1]], dtype=np.bool_).view(np.uint8)
        out[full] = np.add.reduceat(window, cuts[full] - cuts[0], dtype=np.int64)
    return out


def _rows_per_period(rows: Array, cuts: Array, periods: int) -> Array:
    """How many of `rows` (positions in [cuts[0], cuts[-1])) each period holds."""
    period = np.searchsorted(cuts, rows, side="right") - 1
    return np.bincount(period, minlength=periods).astype(np.int64, copy=False)


def _finite_extents(columns: Sequence[Values]) -> list[tuple[float, float]]:
    out: list[tuple[float, float]] = []
    for batch in batches([len(v.array) for v in columns]):
        arrays = []
        for i in batch:
            array = np.ascontiguousarray(columns[i].array, dtype=np.float64)
            absent = columns[i].missing
            if absent is not None:
                # A missing value's place may hold any number (0 in a nullable integer column).
                array = np.where(absent, np.nan, array)
            arrays.append(array)
        out += [(float(low), float(high)) for low, high in _kernels.finite_extents(arrays)]
    return out


def _outside_rows(array: Array, rows: Array, extent: tuple[float, float], cuts: Array, periods: int) -> Array:
    """Per period (rows cuts[p] to cuts[p + 1]), of the values at `rows`
    (none of them missing): those infinite, finite below the extent's low
    end, and finite above its high end (columns in that order)."""
    out = np.zeros((periods, 3), dtype=np.int64)
    if not rows.size:
        return out
    lowest, highest = extent
    found = array[rows]
    infinite = np.isinf(found) if found.dtype.kind == "f" else np.zeros(found.size, dtype=np.bool_)
    flags = [infinite]
    if not math.isnan(lowest):
        flags += [(found < lowest) & ~infinite, (found > highest) & ~infinite]
    if periods == 1:
        out[0, :len(flags)] = [np.count_nonzero(f) for f in flags]
        return out
    period = np.searchsorted(cuts, rows, side="right") - 1
    for j, f in enumerate(flags):
        out[:, j] = np.bincount(period[f], minlength=periods)
    return out


def _left_out(dropped: Optional[Array], absent: Optional[Mask]) -> Optional[Array]:
    """Of the rows left out of every column (`dropped`, positions), those
    that hold a value of the column: another column misses one. None for none."""
    if dropped is None or absent is None:
        return dropped
    rows = dropped[~absent[dropped]]
    return rows if rows.size else None


def _unseen_left_out(part: Part, column: _Baseline, kind: Kind, rows: Optional[Array], cuts: Array,
                     periods: int) -> Array:
    """Per period, the values at `rows` whose label the baseline never had."""
    if rows is None or column.labels is None:
        return np.zeros(periods, dtype=np.int64)
    coded = part.coded(column.name, kind, "current")
    new = np.array([label_text(label) not in column.labels for label in coded.labels] + [False])
    codes = coded.codes[rows]
    # A missing value's code is negative: it reads the last entry, False.
    return _rows_per_period(rows[new[np.where(codes >= 0, codes, len(new) - 1)]], cuts, periods)


def bin_periods(part: Part, columns: tuple[_Baseline, ...], kinds: tuple[Kind, ...], call: DriftCall,
                limits: tuple[int, ...], bounds: Sequence[tuple[int, int]],
                extents: Sequence[tuple[float, float]] = ()) -> list[dict[str, _Bins]]:
    """The state of each period of a part's rows (`bounds`: consecutive
    slices of its rows, the first starting at 0): each column's missing values
    and bin counts, its values where a test needs them, and under the call's
    `quality` its quality counts against the reference's finite range
    (`extents`, one per column; only the continuous columns' are read). Each
    column is read once for all periods, and every period of every numeric
    column is binned (and checked against its range) in one call."""
    periods = len(bounds)
    cuts = np.array([bounds[0][0]] + [b for _, b in bounds] if bounds else [0], dtype=np.int64)
    flags = [_missing_of(part, column.name, kind) for column, kind in zip(columns, kinds)]
    shared_keep: Optional[Mask] = None
    dropped: Optional[Array] = None
    if call.missing == "drop" and not call.per_column:
        flagged = [f for f in flags if f is not None and f.any()]
        if flagged:
            shared_keep = ~np.logical_or.reduce(flagged)
            if call.quality:
                # The rows of the periods that miss a value in any column, usually few.
                dropped = np.flatnonzero(~shared_keep[cuts[0]:cuts[-1]]) + cuts[0]
    counted: list[dict[str, tuple[int, Array, dict[str, int], Optional[Array], int]]] = [{} for _ in bounds]
    limit_of = dict(zip((c.name for c in columns), limits))
    extent_of = dict(zip((c.name for c in columns), extents))
    keeps: dict[str, Optional[Mask]] = {}
    absent_of: dict[str, Optional[Mask]] = {}
    quality: dict[str, Array] = {}
    for column, kind, absent in zip(columns, kinds, flags):
        missing = per_period(absent, cuts, periods)
        keep = shared_keep
        if call.per_column and call.missing == "drop" and absent is not None and absent.any():
            keep = ~absent
        keeps[column.name] = keep
        absent_of[column.name] = absent
        if call.quality:
            quality[column.name] = np.zeros((periods, 5), dtype=np.int64)
            quality[column.name][:, _ROWS] = np.diff(cuts)
        if column.labels is not None:
            labelled = _label_counts_periods(part, column, kind, keep, call.histograms, "current", cuts)
            for p, (counts, unseen) in enumerate(labelled):
                counted[p][column.name] = (int(missing[p]), counts, unseen, None, 0)
            if call.quality and column.bins:
                # The last bin holds the kept values of labels the baseline never had.
                left_out = _unseen_left_out(part, column, kind, _left_out(dropped, absent), cuts, periods)
                binned_unseen = np.array([int(c[-1]) for c, _ in labelled], dtype=np.int64)
                quality[column.name][:, _UNSEEN] = binned_unseen + left_out
        else:
            for p in range(periods):
                counted[p][column.name] = (int(missing[p]), np.zeros(column.bins, dtype=np.uint64), {}, None, 0)
    # Numbers are binned by the reference's edges, many columns and periods a call.
    numeric = [column for column in columns if column.edges is not None]
    for batch in batches([len(part)] * len(numeric)):
        values, edges, where, lows, highs = [], [], [], [], []
        for i in batch:
            name = numeric[i].name
            array = read_values(part.column(name, "current"), "current").array
            keep = keeps[name]
            numbers = np.ascontiguousarray(array, dtype=np.float64)
            if call.quality:
                rows = _left_out(dropped, absent_of[name])
                if rows is not None:
                    # Values of rows left out for another column's sake are counted here.
                    quality[name][:, _NON_FINITE:_ABOVE + 1] += _outside_rows(
                        numbers, rows, extent_of[name], cuts, periods)
            for p, (start, stop) in enumerate(bounds):
                chosen = numbers[start:stop]
                values.append(chosen if keep is None else chosen[keep[start:stop]])
                edges.append(numeric[i].edges)
                where.append((p, name))
                if call.quality:
                    lows.append(extent_of[name][0])
                    highs.append(extent_of[name][1])
        kept_edges = [e for e in edges if e is not None]
        if call.quality:
            found = _kernels.continuous_counts_outside_many(kept_edges, values, np.array(lows, dtype=np.float64),
                                                            np.array(highs, dtype=np.float64))
            binned = [counts for counts, _ in found]
            for (p, name), (_, three) in zip(where, found):
                quality[name][p, _NON_FINITE:_ABOVE + 1] += three.astype(np.int64)
        else:
            binned = _kernels.continuous_counts_many(kept_edges, values)
        for (p, name), counts, kept in zip(where, binned, values):
            limit = limit_of.get(name, 0)
            # A copy: the values may be a view of the caller's frame.
            own = np.array(kept, dtype=np.float64) if limit and kept.size <= limit else None
            counted[p][name] = (counted[p][name][0], counts, {}, own, limit)
    return [{name: _Bins(*entry, quality[name][p] if call.quality else None) for name, entry in period.items()}
            for p, period in enumerate(counted)]


def _merge_bins(a: dict[str, _Bins], b: dict[str, _Bins]) -> dict[str, _Bins]:
    out = {}
    for name, x in a.items():
        y = b[name]
        unseen = dict(x.unseen)
        for text, count in y.unseen.items():
            unseen[text] = unseen.get(text, 0) + count
        values = None
        if x.values is not None and y.values is not None and x.values.size + y.values.size <= x.limit:
            # The tests read the values sorted: the order of the parts does not matter.
            values = np.concatenate([x.values, y.values])
        quality = x.quality + y.quality if x.quality is not None and y.quality is not None else None
        out[name] = _Bins(x.missing + y.missing, x.counts + y.counts, unseen, values, x.limit, quality)
    return out


def drift_plan(call: DriftCall, reference: Frame, columns: tuple[str, ...]) -> Plan:
    """The plan of drift of the current frame against `reference` (read
    whole); `columns` are the current columns it reads."""
    return Plan(columns, partial(_steps, call, reference))


def compared_columns(reference: Frame, current_columns: Sequence[str], names: Optional[Sequence[str]]) -> list[str]:
    """The columns compared: `names`, or those both frames have, in the reference's order."""
    if names is not None:
        return list(names)
    shared = set(current_columns)
    chosen = [c for c in reference.columns if c in shared]
    if not chosen:
        raise ValueError("reference and current have no column in common")
    return chosen


@dataclass(frozen=True)
class Prepared:
    """What the current rows are counted against: each compared column's
    baseline (or the refusal of its detector), its kind in the current frame,
    how many of its values a test keeps, and the reference's own bins (for
    the tests); under a call's `quality`, each column's finite range in the
    reference (NaN, NaN for labels) and whether its type changed."""

    names: tuple[str, ...]
    baselines: tuple[_Baseline, ...]
    refusals: tuple[Optional[str], ...]
    kinds: tuple[Kind, ...]
    limits: tuple[int, ...]
    reference_bins: dict[str, _Bins]
    extents: tuple[tuple[float, float], ...] = ()
    changed: tuple[bool, ...] = ()

    def count(self, part: Part, call: DriftCall) -> dict[str, _Bins]:
        """One part's state: each column's missing values and bin counts."""
        return _bin_part(part, self.baselines, self.kinds, call, self.limits, self.extents)


def _steps(call: DriftCall, reference: Frame, meta: Frame) -> Steps:
    prepared = prepare(call, reference, meta)
    merged: dict[str, _Bins] = yield Reduce(
        _bin_part, (prepared.baselines, prepared.kinds, call, prepared.limits, prepared.extents), _merge_bins)
    if call.missing == "raise":
        for name in prepared.names:
            if merged[name].missing:
                raise missing_error("current", name, merged[name].missing, group=False)
    table, histograms = scored(call, prepared, merged)
    result = result_table(reference, {}, table)
    return (result, histograms) if call.histograms else result


def prepare(call: DriftCall, reference: Frame, meta: Frame) -> Prepared:
    """The baselines of the reference's columns that `meta` (the current
    frame's columns) shares, or those the call names."""
    names = compared_columns(reference, meta.columns, call.names)
    samples = [_sample(reference, name, "reference") for name in names]
    kinds = []
    changed = []
    for name, sample in zip(names, samples):
        series = get_column(meta, name, "current")
        kind = kind_of(series, "current")
        if kind_name(kind) != sample.kind:
            raise ValueError(
                f"column {name!r} is {sample.kind} in reference ({sample.dtype}) but {kind_name(kind)} in current "
                f"({dtype_of(series)})"
            )
        kinds.append(kind)
        changed.append(bool(dtype_of(series) != sample.dtype))
    if call.per_column:
        keeps = [_kept_rows(call.missing, "reference", [(name, sample.missing())])
                 for name, sample in zip(names, samples)]
    else:
        keep = _kept_rows(call.missing, "reference", [(name, s.missing()) for name, s in zip(names, samples)])
        keeps = [keep] * len(names)

    baselines, refusals = _baselines(names, samples, keeps, call.rule)
    limits: tuple[int, ...] = ()
    reference_bins: dict[str, _Bins] = {}
    if call.tests is not None:
        # The reference's own counts on its bins (and its values, where the
        # test reads them), under the same rules for missing values.
        reference_kinds = tuple(kind_of(sample.series, "reference") for sample in samples)
        sizes = [len(sample.series) if keep is None else int(np.count_nonzero(keep))
                 for sample, keep in zip(samples, keeps)]
        limits = tuple(call.tests.value_limit(size) if b.edges is not None else 0
                       for b, size in zip(baselines, sizes))
        # Labels are counted afresh, on the rows the baseline kept; numbers'
        # counts are their baseline's shares times their number, exactly (each
        # share is a count over that number, so the product rounds back to
        # the count).
        whole = Part(reference)
        for i, (b, r) in enumerate(zip(baselines, refusals)):
            if r is None and b.labels is not None:
                counts, _ = _label_counts(whole, b, reference_kinds[i], keeps[i], False, "reference")
                reference_bins[names[i]] = _Bins(0, counts, {})
            elif r is None and b.edges is not None:
                counts = np.rint(b.hist * sizes[i]).astype(np.uint64)
                kept = samples[i].data(keeps[i]) if limits[i] else None
                reference_bins[names[i]] = _Bins(0, counts, {}, kept, limits[i])
    extents: list[tuple[float, float]] = []
    if call.quality:
        # The range of all the reference's values, whatever rows its baseline keeps.
        numeric = [i for i, b in enumerate(baselines) if b.edges is not None]
        found = dict(zip(numeric, _finite_extents([samples[i].values() for i in numeric])))
        extents = [found.get(i, (math.nan, math.nan)) for i in range(len(names))]
    return Prepared(tuple(names), tuple(baselines), tuple(refusals), tuple(kinds), limits, reference_bins,
                    tuple(extents), tuple(changed) if call.quality else ())


def scored(call: DriftCall, prepared: Prepared, merged: dict[str, _Bins]
           ) -> tuple[dict[str, Union[Array, list[Optional[str]]]], list[dict[str, Any]]]:
    """The drift table's columns (and the histograms, when the call asks)
    from the current rows' merged bins."""
    names, baselines, refusals = prepared.names, prepared.baselines, prepared.refusals
    bins = np.zeros(len(names), dtype=np.int64)
    values = {metric: np.zeros(len(names)) for metric in call.wanted}
    histograms = []
    counted = [merged[name].counts.astype(np.float64) for name in names]
    scored = _kernels.drift_scores_many(
        [b.kind for b in baselines], [b.hist for b in baselines],
        [c if r is None else np.zeros(len(b.hist)) for b, c, r in zip(baselines, counted, refusals)],
        list(call.wanted),
    )
    for i, (name, baseline, refusal, counts, scores) in enumerate(zip(names, baselines, refusals, counted, scored)):
        # Refusals in column order: the baseline's, then the scoring's.
        if refusal is not None or isinstance(scores, str):
            raise ValueError(f"column {name!r}: {refusal if refusal is not None else scores}")
        bins[i] = baseline.bins
        for metric, score in zip(call.wanted, scores):
            values[metric][i] = score
        if call.histograms:
            histograms.append(_histogram(baseline, counts, merged[name].unseen))
    table: dict[str, Union[Array, list[Optional[str]]]] = {
        "column": list(names), "kind": [b.kind for b in baselines], "bins": bins,
    }
    table.update(values)
    if call.tests is not None:
        table.update(column_tests(call.tests, [
            ColumnData(b.kind, b.hist, prepared.reference_bins[name].counts, merged[name].counts,
                       prepared.reference_bins[name].values, merged[name].values)
            for name, b in zip(names, baselines)
        ]))
    if call.quality:
        table.update(quality_table([merged[name] for name in names], prepared.changed))
    return table, histograms


def quality_table(states: Sequence[_Bins], changed: Sequence[bool]) -> dict[str, Array]:
    """The quality columns of merged states (one per column): shares of the
    column's rows, NaN for a column without rows; a share that the column's
    kind cannot hold (infinite labels, unseen numbers) is 0."""
    counts = np.array([state.quality for state in states], dtype=np.int64).reshape(len(states), 5)
    missing = np.array([state.missing for state in states], dtype=np.int64)
    rows = counts[:, _ROWS].astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        shares = [part / rows for part in (missing, counts[:, _NON_FINITE], counts[:, _BELOW], counts[:, _ABOVE],
                                           counts[:, _UNSEEN])]
    out = dict(zip(QUALITY_COLUMNS, shares))
    out["type_changed"] = np.array(changed, dtype=np.bool_)
    return out


def _baselines(names: Sequence[str], samples: Sequence[_Sample], keeps: Sequence[Optional[Mask]], rule: str
               ) -> tuple[list[_Baseline], list[Optional[str]]]:
    """Each reference column's bins, or the text of the error its detector
    gives: numbers all in one call, labels by the categorical detector."""
    baselines: list[Optional[_Baseline]] = [None] * len(names)
    refusals: list[Optional[str]] = [None] * len(names)
    numeric = [i for i, sample in enumerate(samples) if sample.kind == "continuous"]
    built: list[Any] = []
    for batch in batches([len(samples[i].series) for i in numeric]):
        built += _kernels.continuous_baselines([samples[numeric[j]].data(keeps[numeric[j]]) for j in batch], rule)
    for i, result in zip(numeric, built):
        if isinstance(result, str):
            refusals[i] = result
        else:
            edges, hist = result
            baselines[i] = _Baseline(names[i], "continuous", len(hist), hist, edges=edges)
    # Labels: each column's codes counted, and every column's table built
    # from its counts in one call (the categorical detector's own table).
    labelled = [i for i, sample in enumerate(samples) if sample.kind != "continuous"]
    texts: list[str] = []
    counts: list[Array] = []
    for i in labelled:
        coded = samples[i].coded
        assert coded is not None
        codes = coded.codes if keeps[i] is None else coded.codes[keeps[i]]
        counts.append(np.bincount(codes[codes >= 0], minlength=len(coded.labels)).astype(np.float64))
        texts += [label_text(label) for label in coded.labels]
    tables = _kernels.categorical_baselines(texts, counts) if labelled else []
    for i, table in zip(labelled, tables):
        if isinstance(table, str):
            refusals[i] = table
            continue
        order, hist = table
        baselines[i] = _Baseline(names[i], samples[i].kind, len(hist), hist,
                                 labels={label: j for j, label in enumerate(order)})
    return [b if b is not None else _Baseline(n, s.kind, 0, np.zeros(0))
            for b, n, s in zip(baselines, names, samples)], refusals


def _histogram(baseline: _Baseline, counts: Array, unseen: dict[str, int]) -> dict[str, Any]:
    """Both samples' shares per bin, as the engine bins them: numbers over
    the reference's bins; labels each sample's own, so that labels new in the
    current sample show under their own names."""
    total = counts.sum()
    if baseline.kind == "continuous":
        assert baseline.edges is not None
        return {"kind": "continuous", "edges": baseline.edges.tolist(), "reference": baseline.hist.tolist(),
                "current": (counts / total).tolist() if total else [0.0] * len(counts)}
    assert baseline.labels is not None
    reference = dict(zip(baseline.labels, baseline.hist.tolist()))
    current = {label: counts[i] for label, i in baseline.labels.items() if counts[i]}
    current.update({label: float(c) for label, c in unseen.items()})
    labels = sorted(set(reference) | set(current), key=lambda s: s.encode())
    return {"kind": "categorical", "labels": labels, "reference": [reference.get(label, 0.0) for label in labels],
            "current": [float(current.get(label, 0.0) / total) if total else 0.0 for label in labels]}
