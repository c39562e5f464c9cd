"""The plans of bias of many groups at once: data bias (before training) and
model bias (after training), one result row per group of the facet.

A part's state is its per-group tallies (2 cells a group for data bias, 4
for model bias), which add up as integers. Model bias needs one more input
that is not a count, the generalized entropy: a single-precision sum in row
order, carried from part to part in order (one pass, two when the benefits
of a comparison add up past 2**24), so that it is the one-process value
whatever the parts."""

from __future__ import annotations

from dataclasses import dataclass, replace
from functools import partial
from typing import Any, Optional, Union

import numpy as np

from . import _kernels
from ._frame import Array, Frame, result_table
from ._groups import DENSE_COMBINATIONS, Counts, GroupCoding, Groups, Scan, add_counts, code_groups, count_missing
from ._groups import grouping, leave_out, refuse_missing, scan
from ._intervals import Intervals, with_bounds
from ._outcome import Outcome, OutcomeReading, outcome_reading
from ._plan import Chain, Part, Plan, Reduce, Steps
from ._validation import Scalar

REFERENCE_ROW = "the reference group, not compared with itself"

# A comparison whose benefits add up to at most this many has an exact
# single-precision benefit total, and needs no pass to sum them in order.
_EXACT_BENEFITS = 1 << 24


@dataclass(frozen=True)
class BiasCall:
    """A bias call's validated arguments; `prediction` is None for data bias."""

    facets: tuple[str, ...]
    label: str
    prediction: Optional[str]
    positive: Scalar
    label_threshold: Optional[float]
    predicted: Scalar
    predicted_name: str
    prediction_threshold: Optional[float]
    facet_threshold: Optional[float]
    shown: object
    reference: Any
    missing: str
    intervals: Optional[Intervals] = None
    states: bool = False  # the result also holds each row's comparison table


def bias_plan(call: BiasCall) -> Plan:
    """The plan of data bias (no prediction) or model bias."""
    columns = (*call.facets, call.label) + ((call.prediction,) if call.prediction is not None else ())
    return Plan(tuple(dict.fromkeys(columns)), partial(_steps, call))


@dataclass(frozen=True)
class PeriodBias:
    """The bias of one period's groups, as a call on the period's rows alone
    has it: each facet column's values of the compared groups (as that
    call's table holds them), and the metrics (bias()'s arrays, the
    reference group's row with its error)."""

    values: dict[str, list[Any]]
    result: dict[str, Any]


def period_bias_plan(call: BiasCall, key: str, periods: int) -> Plan:
    """Data or model bias of every period at once: the rows carry their
    period (0 to periods - 1) in the integer column `key`, and period p's
    groups are compared with each other as a call on the rows of p alone
    compares them. The plan gives, for each period, its PeriodBias, or None
    where that call would refuse the period (fewer than two groups, no
    positive label or prediction, no reference group among its groups),
    which only the call itself can say why. Intervals are left out (they do
    not change the metrics); errors of the whole rows (a dtype, a refused
    missing value) are raised."""
    columns = (key, *call.facets, call.label) + ((call.prediction,) if call.prediction is not None else ())
    call = replace(call, intervals=None, states=False)
    return Plan(tuple(dict.fromkeys(columns)), partial(_period_steps, call, key, periods))


@dataclass(frozen=True)
class _Rows:
    """How a part's rows become group codes and outcomes, with the rows that
    miss an outcome left out."""

    coding: Union[GroupCoding, _CellCoding]
    truth: OutcomeReading
    prediction: Optional[OutcomeReading]
    missing: str
    counted: tuple[Scan, ...]

    def read(self, part: Part) -> tuple[Array, Outcome, Optional[Outcome]]:
        return part.cached(self, self._read)  # type: ignore[no-any-return]

    def _read(self, part: Part) -> tuple[Array, Outcome, Optional[Outcome]]:
        counted = bool(self.counted)
        codes = self.coding.codes(part)
        truth = self.truth.read(part)
        codes = leave_out(codes, truth.missing, self.missing, counted)
        pred = None
        if self.prediction is not None:
            pred = self.prediction.read(part)
            codes = leave_out(codes, pred.missing, self.missing, counted)
        return codes, truth, pred


def _tally(part: Part, rows: _Rows) -> tuple[Array, Counts]:
    codes, truth, pred = rows.read(part)
    extra = () if pred is None else (pred.array, pred.rule, pred.value)
    tallies = _kernels.tally(codes, rows.coding.count, truth.array, truth.rule, truth.value, *extra)
    return tallies, count_missing(part, rows.counted)


def _add(a: tuple[Array, Counts], b: tuple[Array, Counts]) -> tuple[Array, Counts]:
    return a[0] + b[0], add_counts(a[1], b[1])


def _entropy_step(part: Part, rows: _Rows, reference: Optional[int], terms: Array, sums: Array) -> Array:
    codes, truth, pred = rows.read(part)
    assert pred is not None
    return _kernels.entropy_sums(
        codes, rows.coding.count, truth.array, truth.rule, truth.value, pred.array, pred.rule, pred.value,
        reference, terms, sums,
    )


def _steps(call: BiasCall, meta: Frame) -> Steps:
    groups, coding, truth, pred, scanned, checks = yield from _prepared(call, meta)
    rows = _Rows(coding, truth, pred, call.missing, scanned.counted)
    tallies, counts = yield Reduce(_tally, (rows,), _add)
    refuse_missing(checks, call.missing, counts)
    if pred is None:
        truth.require_positive(int(tallies[:, 1].sum()))
        chosen = _compared_groups(groups, tallies)
        ref = None if call.reference is None else groups.code_of(chosen, call.reference, "reference")
        return _table(meta, groups, chosen, ref, _kernels.bias(tallies[chosen], ref), tallies, call)
    truth.require_positive(int(tallies[:, 1].sum() + tallies[:, 3].sum()))
    pred.require_positive(int(tallies[:, 2].sum() + tallies[:, 3].sum()))
    chosen = _compared_groups(groups, tallies)
    ref = None if call.reference is None else groups.code_of(chosen, call.reference, "reference")
    entropy = yield from _entropy(rows, tallies, None if ref is None else int(chosen[ref]))
    return _table(meta, groups, chosen, ref, _kernels.bias(tallies[chosen], ref, entropy[chosen]), tallies, call)


def _prepared(call: BiasCall, meta: Frame) -> Steps:
    """The groups, their coding and the outcome readings of a call, with the
    refusals known before the tallies; also the missing-value checks that
    the tallies' counts still need."""
    # Errors the dtypes decide come first, then those of the data in the
    # order they are met: the facet's missing values, the outcomes' labels,
    # then their missing values.
    spec = grouping(meta, call.facets, "facet", call.facet_threshold, call.shown)
    scans = spec.scans(meta)
    truth = outcome_reading(
        meta, scans, call.label, "label", positive=call.positive, positive_name="positive",
        threshold=call.label_threshold, threshold_name="label_threshold",
    )
    pred: Optional[OutcomeReading] = None
    if call.prediction is not None:
        pred = outcome_reading(
            meta, scans, call.prediction, "prediction", positive=call.predicted, positive_name=call.predicted_name,
            threshold=call.prediction_threshold, threshold_name="prediction_threshold",
        )
    scanned = yield from scan(scans)
    facet_checks = spec.checks()
    outcome_checks = [(r.argument, r.name, False) for r in (truth, pred) if r is not None]
    refuse_missing(facet_checks, call.missing, scanned.missing())
    coding, groups = yield from code_groups(meta, spec, call.missing, scanned)
    truth = truth.with_labels(scanned)
    pred = None if pred is None else pred.with_labels(scanned)
    refuse_missing(outcome_checks, call.missing, scanned.missing())
    return groups, coding, truth, pred, scanned, facet_checks + outcome_checks


def _entropy(rows: _Rows, tallies: Array, reference: Optional[int]) -> Steps:
    """Each group's generalized entropy (NaN without rows): against all other
    rows, or against the reference group."""
    n_rows = tallies.sum(axis=1)
    benefits = tallies[:, 3] + 2 * (tallies[:, 0] + tallies[:, 2])
    if reference is None:
        n, totals = np.array([n_rows.sum()], dtype=np.uint64), np.array([benefits.sum()], dtype=np.uint64)
    else:
        n, totals = n_rows + n_rows[reference], benefits + benefits[reference]
        n[reference], totals[reference] = n_rows[reference], benefits[reference]
    comparisons = len(n)
    if ((totals > _EXACT_BENEFITS) & (n > 0)).any():
        counting = np.tile(np.array([0.0, 1.0, 2.0], dtype=np.float32), comparisons)
        s = yield Chain(_entropy_step, (rows, reference, counting), np.zeros(comparisons, dtype=np.float32))
    else:
        s = totals.astype(np.float32)  # exact: every partial sum is an integer below 2**24
    terms = _kernels.entropy_terms(s, n.astype(np.uint64))
    sums = yield Chain(_entropy_step, (rows, reference, terms), np.zeros(comparisons, dtype=np.float32))
    out = np.full(len(n_rows), np.nan, dtype=np.float32)
    has_rows = n_rows > 0
    out[has_rows] = sums[0] if reference is None else sums[has_rows]
    return out


def _table(meta: Frame, groups: Groups, chosen: Array, reference: Optional[int], result: dict[str, Any],
           tallies: Array, call: BiasCall) -> Any:
    if reference is not None:
        result["error"][reference] = REFERENCE_ROW
    if call.intervals is not None:
        bounds = _kernels.bias_intervals(tallies[chosen], reference, *call.intervals.arguments())
        result = with_bounds(result, bounds, "error")
    table = result_table(meta, groups.value_columns(chosen, meta.implementation), result)
    if not call.states:
        return table
    return table, {"tables": comparison_tables(tallies[chosen], reference)}


def comparison_tables(tallies: Array, reference: Optional[int]) -> Array:
    """Each group's comparison: its own cells, then those of its other side
    (the reference group's, or every other row's), as the metrics read them."""
    other = tallies.sum(axis=0) - tallies if reference is None else np.broadcast_to(tallies[reference], tallies.shape)
    if reference is not None:
        other = other.copy()
        other[reference] = 0  # the reference is compared with nothing
    return np.ascontiguousarray(np.concatenate([tallies, other], axis=1), dtype=np.uint64)


def _compared_groups(groups: Groups, tallies: Array) -> Array:
    """The groups with rows; at least two are needed for a comparison."""
    chosen = np.flatnonzero(tallies.sum(axis=1))
    if len(chosen) < 2:
        facet = ", ".join(repr(c) for c in groups.columns)
        if len(chosen) == 0:
            raise ValueError(f"facet {facet} has no rows left to compare")
        (value,) = zip(*groups.values(chosen))
        shown = value[0] if len(value) == 1 else value
        raise ValueError(f"facet {facet} has one group only ({shown!r}); bias needs at least two groups")
    return chosen


# ---- every period at once -------------------------------------------------------------------------


@dataclass(frozen=True)
class _CellCoding:
    """The codes of (period, group) cells: group g of period p is cell
    p * groups + g, or once renumbered its place among the cells `present`
    (ascending); the cells of a period are consecutive, in group order."""

    key: str
    periods: int
    groups: GroupCoding
    present: Optional[Array] = None

    @property
    def count(self) -> int:
        return self.periods * self.groups.count if self.present is None else len(self.present)

    def codes(self, part: Part) -> Array:
        period = np.asarray(part.values(self.key, "data").array).astype(np.int64, copy=False)
        group = self.groups.codes(part)
        out = period * self.groups.count + group
        # Mostly every row has a group and a period: two reductions say so
        # without a mask the size of the rows.
        if group.size and (group.min() < 0 or period.min() < 0 or period.max() >= self.periods):
            out[(group < 0) | (period < 0) | (period >= self.periods)] = -1
        if self.present is not None:
            kept = out >= 0
            out[kept] = np.searchsorted(self.present, out[kept])
        return out

    def cells(self) -> tuple[Array, Array]:
        """The period and the group of each cell."""
        full = np.arange(self.count, dtype=np.int64) if self.present is None else self.present
        return full // self.groups.count, full % self.groups.count


def _present_cells(part: Part, coding: _CellCoding) -> Array:
    codes = coding.codes(part)
    present: Array = np.unique(codes[codes >= 0])
    return present.astype(np.int64)


def _period_steps(call: BiasCall, key: str, periods: int, meta: Frame) -> Steps:
    groups, coding, truth, pred, scanned, checks = yield from _prepared(call, meta)
    cells = _CellCoding(key, periods, coding)
    if cells.count > DENSE_COMBINATIONS:
        present = yield Reduce(_present_cells, (cells,), np.union1d)
        cells = replace(cells, present=np.asarray(present, dtype=np.int64))
    rows = _Rows(cells, truth, pred, call.missing, scanned.counted)
    tallies, counts = yield Reduce(_tally, (rows,), _add)
    refuse_missing(checks, call.missing, counts)
    period_of, group_of = cells.cells()
    bounds = np.searchsorted(period_of, np.arange(periods + 1, dtype=np.int64))
    has_rows = tallies.sum(axis=1) > 0
    compared: list[Optional[tuple[Array, Optional[int]]]] = []
    for p in range(periods):
        ids = np.flatnonzero(has_rows[bounds[p]:bounds[p + 1]]) + bounds[p]
        compared.append(_compared_cells(call, groups, tallies, group_of, ids, pred is not None))
    entropy: Optional[Array] = None
    if pred is not None and any(c is not None for c in compared):
        entropy = yield from _period_entropy(rows, tallies, compared)
    out: list[Optional[PeriodBias]] = []
    values: dict[tuple[int, ...], dict[str, list[Any]]] = {}  # periods mostly share their groups
    for c in compared:
        if c is None:
            out.append(None)
            continue
        ids, ref = c
        result = _kernels.bias(tallies[ids], ref) if entropy is None else _kernels.bias(tallies[ids], ref, entropy[ids])
        if ref is not None:
            result["error"][ref] = REFERENCE_ROW
        chosen = tuple(group_of[ids].tolist())
        if chosen not in values:
            shown = groups.value_columns(group_of[ids], meta.implementation)
            values[chosen] = {name: series.to_list() for name, series in shown.items()}
        out.append(PeriodBias(values[chosen], result))
    return out


def _compared_cells(call: BiasCall, groups: Groups, tallies: Array, group_of: Array, ids: Array, model: bool
                    ) -> Optional[tuple[Array, Optional[int]]]:
    """A period's cells with rows and the reference's place among them, or
    None where a call on the period's rows refuses them."""
    own = tallies[ids]
    if model:
        if not own[:, 1].sum() + own[:, 3].sum() or not own[:, 2].sum() + own[:, 3].sum():
            return None
    elif not own[:, 1].sum():
        return None
    if len(ids) < 2:
        return None
    if call.reference is None:
        return ids, None
    try:
        return ids, groups.code_of(group_of[ids], call.reference, "reference")
    except ValueError:
        return None


@dataclass(frozen=True, eq=False)
class _Fan:
    """Which comparisons each cell's rows join: cell k's rows join the
    comparisons targets[starts[k]:starts[k + 1]] (none: left out). A row
    that joins several is repeated in place, once for each, so that every
    comparison still meets its rows in row order; `count` comparisons, and
    code `count` (which no row has) stands for the kernel's reference."""

    starts: Array
    targets: Array
    count: int

    def rows(self, part: Part, rows: _Rows) -> tuple[Array, Outcome, Outcome]:
        return part.cached(self, lambda p: self._rows(p, rows))  # type: ignore[no-any-return]

    def _rows(self, part: Part, rows: _Rows) -> tuple[Array, Outcome, Outcome]:
        codes, truth, pred = rows.read(part)
        assert pred is not None
        kept = codes >= 0
        cell = np.where(kept, codes, 0).astype(np.int64, copy=False)
        lengths = np.diff(self.starts)
        if lengths.max(initial=0) <= 1:
            # No row joins two comparisons: each keeps its place.
            single = np.full(len(lengths), -1, dtype=np.int64)
            single[lengths == 1] = self.targets
            return np.where(kept, single[cell], -1), truth, pred
        repeats = lengths[cell]
        repeats[~kept] = 0
        first = np.cumsum(repeats)
        total = int(first[-1]) if len(first) else 0
        first -= repeats  # each row's first place among the repeated rows
        taken = np.repeat(np.arange(len(codes), dtype=np.int64), repeats)
        # The j-th repeat of a row of cell k joins comparison targets[starts[k] + j].
        place = np.repeat(self.starts[cell] - first, repeats)
        place += np.arange(total, dtype=np.int64)
        fanned = self.targets[place]
        return fanned, replace(truth, array=truth.array[taken], missing=None), \
            replace(pred, array=pred.array[taken], missing=None)


def _fan(tallies: Array, compared: list[Optional[tuple[Array, Optional[int]]]]) -> _Fan:
    """With no reference, one comparison per period (every row of its
    cells); with one, a comparison per cell, the reference's rows joining
    every comparison of their period (its own too)."""
    targets: list[list[int]] = [[] for _ in range(len(tallies))]
    count = len(compared) if all(c is None or c[1] is None for c in compared) else len(tallies)
    for p, c in enumerate(compared):
        if c is None:
            continue
        ids, ref = c
        cells = ids.tolist()
        for k in cells:
            targets[k] = [p] if ref is None else [k]
        if ref is not None:
            targets[cells[ref]] = cells
    lengths = np.array([len(t) for t in targets], dtype=np.int64)
    starts = np.concatenate([np.zeros(1, dtype=np.int64), np.cumsum(lengths)])
    flat = np.array([k for t in targets for k in t], dtype=np.int64)
    return _Fan(starts, flat, count)


def _fanned_entropy_step(part: Part, rows: _Rows, fan: _Fan, terms: Array, sums: Array) -> Array:
    codes, truth, pred = fan.rows(part, rows)
    return _kernels.entropy_sums(
        codes, fan.count + 1, truth.array, truth.rule, truth.value, pred.array, pred.rule, pred.value,
        fan.count, terms, sums,
    )


def _period_entropy(rows: _Rows, tallies: Array, compared: list[Optional[tuple[Array, Optional[int]]]]) -> Steps:
    """The generalized entropy of each cell of the compared periods (NaN
    elsewhere), as `_entropy` gives it on the period's rows alone: the same
    single-precision sums, each over its comparison's rows in row order,
    all comparisons in one pass."""
    fan = _fan(tallies, compared)
    lengths = np.diff(fan.starts)
    pair_cell = np.repeat(np.arange(len(tallies), dtype=np.int64), lengths)
    n = np.zeros(fan.count + 1, dtype=np.uint64)
    totals = np.zeros(fan.count + 1, dtype=np.uint64)
    np.add.at(n, fan.targets, tallies.sum(axis=1)[pair_cell])
    np.add.at(totals, fan.targets, (tallies[:, 3] + 2 * (tallies[:, 0] + tallies[:, 2]))[pair_cell])
    comparisons = fan.count + 1
    if ((totals > _EXACT_BENEFITS) & (n > 0)).any():
        counting = np.tile(np.array([0.0, 1.0, 2.0], dtype=np.float32), comparisons)
        s = yield Chain(_fanned_entropy_step, (rows, fan, counting), np.zeros(comparisons, dtype=np.float32))
    else:
        s = totals.astype(np.float32)  # exact: every partial sum is an integer below 2**24
    terms = _kernels.entropy_terms(s, n)
    sums = yield Chain(_fanned_entropy_step, (rows, fan, terms), np.zeros(comparisons, dtype=np.float32))
    out = np.full(len(tallies), np.nan, dtype=np.float32)
    for p, c in enumerate(compared):
        if c is not None:
            ids, ref = c
            out[ids] = sums[p] if ref is None else sums[ids]
    return out
