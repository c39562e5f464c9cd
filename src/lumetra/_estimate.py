"""Performance expected from scores before the labels arrive.

The scores of a labelled reference are calibrated by an isotonic step
function (lumetra._kernels.isotonic_steps); the current rows are counted per
(group, step, predicted side) (step_counts: integer counts, the same for any
split of the rows) and their expected confusion counts, classification
metrics and ROC AUC follow from the counts and the steps' probabilities
(expected_performance). The estimate holds when the reference's calibration
holds for the current rows, within each group for `facet`."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Optional, Union

import numpy as np

from . import _kernels
from ._analyses import _renamed
from ._frame import Array, Frame, Kind, get_column, kind_of, read_codes, read_frame, read_values, result_table, \
    value_series
from ._validation import check_column, check_columns, check_not_result_columns, check_real
from ._vocabulary import CLASSIFICATION_METRICS

#: The columns of the estimate after the group columns.
ESTIMATE_COLUMNS: tuple[str, ...] = ("n", *CLASSIFICATION_METRICS, "ROCAUC")


def _numbers(frame: Frame, name: str, argument: str, frame_argument: str, *, booleans: bool) -> Array:
    series = get_column(frame, name, argument)
    kind = kind_of(series, argument)
    if kind is Kind.TEXT or (kind is Kind.BOOLEAN and not booleans):
        raise TypeError(f"{argument} column {name!r} of {frame_argument} must hold numbers; got {series.dtype}")
    values = read_values(series, argument)
    count = values.missing_count()
    if count:
        rows = "row" if count == 1 else "rows"
        raise ValueError(f"{argument} column {name!r} of {frame_argument} has {count} {rows} with a missing value")
    return values.array


def _group_codes(frame: Frame, names: Sequence[str]) -> tuple[Array, int, dict[str, Any]]:
    """The group of each current row (combinations of the `facet` values in
    their group order), the number of groups, and the group value columns."""
    coded = []
    for name in names:
        series = get_column(frame, name, "facet")
        c = read_codes(series, kind_of(series, "facet"), "facet")
        missing = c.missing()
        if missing is not None:
            count = int(np.count_nonzero(missing))
            rows = "row" if count == 1 else "rows"
            raise ValueError(f"facet column {name!r} of current has {count} {rows} with a missing value")
        coded.append((name, series, c))
    stacked = np.stack([np.asarray(c.codes, dtype=np.int64) for _, _, c in coded])
    if stacked.shape[1] == 0:
        combos = np.zeros((len(names), 0), dtype=np.int64)
        codes = np.zeros(0, dtype=np.int64)
    else:
        combos, inverse = np.unique(stacked, axis=1, return_inverse=True)
        codes = np.asarray(inverse, dtype=np.int64).reshape(-1)
    implementation = frame.implementation
    columns: dict[str, Any] = {}
    for row, (name, series, c) in enumerate(coded):
        labels = [c.labels[int(k)] for k in combos[row]]
        columns[name] = value_series(series, name, labels, implementation)
    return codes, int(combos.shape[1]), columns


def estimate_performance(
    reference: Any,
    current: Any,
    *,
    label: str,
    score: str,
    threshold: float = 0.5,
    facet: Optional[Union[str, Sequence[str]]] = None,
    by: Optional[Union[str, Sequence[str]]] = None,
) -> Any:
    """The expected classification performance of `current` from its scores
    alone, calibrated on `reference` (which has labels).

    The reference's `score` column is calibrated against its `label` column
    (0/1 numbers or booleans) by isotonic regression, kept as steps: each
    current row's calibrated probability p is that of its score's step. A
    current row is predicted positive when its score is >= `threshold`, both
    in single precision as `performance(task="logistic")` decides it, so a
    realised figure on the same rows puts every row on the same side; the
    expected confusion counts are TP = sum of p over predicted positives, FP
    = sum of 1 - p over them, FN and TN likewise over predicted negatives.
    Returns a table in the library of `current`: the `facet` column(s) (one row
    per observed value or combination; a single row without them), `n`, the
    engine's binary classification metrics of the expected counts, and
    ROCAUC, the expected area under the ROC curve (rows of one step tied).
    The estimate assumes that the calibration of the reference holds for the
    current rows (within each group, for `facet`). `by` is the old name of
    `facet`, taken with a warning.
    """
    facet = _renamed("by", "facet", by, facet, None)
    label = check_column("label", label)
    score = check_column("score", score)
    decision = check_real("threshold", threshold, allow_none=False)
    assert decision is not None
    names = check_columns("facet", facet, allow_none=True)
    ref = read_frame(reference, "reference")
    cur = read_frame(current, "current")
    if names is not None:
        check_not_result_columns("facet", names, ESTIMATE_COLUMNS)

    labels = _numbers(ref, label, "label", "reference", booleans=True)
    reference_scores = _numbers(ref, score, "score", "reference", booleans=False)
    current_scores = _numbers(cur, score, "score", "current", booleans=False)
    if labels.size == 0:
        raise ValueError("reference has no rows to calibrate the scores on")
    try:
        steps = _kernels.isotonic_steps(reference_scores, labels)
    except ValueError as e:
        raise ValueError(f"label column {label!r} of reference must hold 0 or 1: {e}") from None

    groups: dict[str, Any] = {}
    if names is None:
        counts = _kernels.step_counts(steps["edges"], current_scores, decision)
    else:
        codes, n_groups, groups = _group_codes(cur, names)
        counts = _kernels.step_counts(steps["edges"], current_scores, decision, codes, n_groups)
    expected = _kernels.expected_performance(steps["probability"], counts)
    return result_table(cur, groups, {name: expected[name] for name in ESTIMATE_COLUMNS})


