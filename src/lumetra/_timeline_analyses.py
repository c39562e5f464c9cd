"""Bias and performance of a timeline's periods: the one-shot analyses of
each period's rows, computed for all periods at once from one plan over
the rows (in memory or Dask's), bit for bit as the call on each period's
rows alone."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any

import narwhals as nw
import numpy as np

from ._frame import is_dask
from ._timeline_sides import Side
from ._vocabulary import DATA_BIAS_METRICS, FAMILY_METRICS, MODEL_BIAS_METRICS


__all__ = ["analysis_values", "period_analyses", "period_key"]

Figures = dict[tuple[str, str, str], float]


def analysis_values(side: Side, section: str, kwargs: dict[str, Any], errors: list[tuple[Any, str, str]]
                    ) -> list[Figures]:
    """Each period's one-shot bias or performance figures, per group (see
    period_analyses), of a side whose rows are in memory or held by Dask."""
    if not any(side.n):
        return [{} for _ in side.n]
    if side.parts is not None:
        key = period_key([str(c) for c in side.parts.ddf.columns])
        rows = side.parts.rows(key)
    else:
        rows, key = _with_period(side)
    return period_analyses(rows, key, [int(x) for x in side.n], side.starts, section, kwargs, errors)


def period_analyses(rows: Any, key: str, n: Sequence[int], starts: Sequence[Any], section: str,
                    kwargs: dict[str, Any], errors: list[tuple[Any, str, str]]) -> list[Figures]:
    """Each period's one-shot figures of `section`, per group, as the call
    on the period's rows alone gives them. `rows` (a native frame, in memory
    or Dask's) holds every period's rows, row order kept, with the period's
    number in the integer column `key` (named apart from the data's);
    `n[p]` are the rows of period p, which starts at `starts[p]`.

    All periods come from one plan over the rows: performance takes the
    period as one more facet (a group's metrics do not depend on the other
    groups), bias compares the groups of each period within it. A period
    that its own call refuses, and every period when the rows as a whole are
    refused, is left to that call, whose error goes to `errors`."""
    periods = len(n)
    out: list[Figures] = [{} for _ in range(periods)]
    alone: Sequence[int] = [p for p in range(periods) if n[p]]
    if alone:
        try:
            alone = _at_once(section, rows, key, n, kwargs, out)
        except (KeyError, ValueError):
            out = [{} for _ in range(periods)]  # a refusal of all rows: each period on its own says which
    for p in alone:
        try:
            result = _one_shot(section, _period_rows(rows, key, p), kwargs)
        except (KeyError, ValueError) as error:
            errors.append((starts[p], section, str(error).strip("'\"")))
            continue
        for subject, metric, value in _figures(section, kwargs, result, ()):
            out[p][(section, subject, metric)] = value
    return out


def period_key(columns: Sequence[str]) -> str:
    """A column name for the period's number, apart from `columns`."""
    key = "period"
    while key in columns:
        key = "_" + key
    return key


def _period_rows(rows: Any, key: str, p: int) -> Any:
    """The rows of period p alone, in their order, without the key."""
    if is_dask(rows):
        # Dask's own filter: the partitions stay where they are.
        return rows[rows[key] == p].drop(columns=[key])
    frame = nw.from_native(rows)
    return nw.to_native(frame.filter(nw.col(key) == p).drop(key))


def _one_shot(section: str, rows: Any, kwargs: dict[str, Any]) -> Any:
    from . import _analyses

    function = getattr(_analyses, section)
    fixed = _fixed(section, kwargs)
    return function(rows, *(kwargs[name] for name in fixed), **{k: v for k, v in kwargs.items() if k not in fixed})


def _fixed(section: str, kwargs: dict[str, Any]) -> tuple[str, ...]:
    """The positional arguments of the section's one-shot function."""
    fixed = {"data_bias": ("facet", "label"), "model_bias": ("facet", "label", "prediction"),
             "performance": ("label", "prediction")}[section]
    missing = [name for name in fixed if name not in kwargs]
    if missing:
        raise TypeError(f"{section} needs {', '.join(f'{name}=' for name in missing)} among its arguments")
    return fixed


def _with_period(side: Side) -> tuple[Any, str]:
    """The rows of every period, in period order, with their period's
    number as a column of its own (named apart from the frame's), and the
    name."""
    assert side.frame is not None
    frame = side.frame
    key = period_key([str(c) for c in frame.columns])
    stop = side.slices[-1][1]
    codes = np.repeat(np.arange(len(side.slices), dtype=np.int64), np.asarray(side.n, dtype=np.int64))
    rows = frame[0:stop].with_columns(nw.new_series(key, codes, backend=frame.implementation))
    return nw.to_native(rows), key


def _at_once(section: str, rows: Any, key: str, n: Sequence[int], kwargs: dict[str, Any], out: list[Figures]
             ) -> list[int]:
    """Every period's figures from one plan; the periods left to their own call."""
    if section == "performance":
        _performance_at_once(rows, key, kwargs, out)
        return []
    return _bias_at_once(section, rows, key, n, kwargs, out)


def _performance_at_once(rows: Any, key: str, kwargs: dict[str, Any], out: list[Figures]) -> None:
    """Every period's performance in one call, the period one more facet (a
    group's metrics do not depend on the other groups). No period is left."""
    facet = kwargs.get("facet", kwargs.get("by"))
    facets = [] if facet is None else [facet] if isinstance(facet, str) else list(facet)
    options = {k: v for k, v in kwargs.items() if k not in ("facet", "by")}
    result = _one_shot("performance", rows, {**options, "facet": [key, *facets]})
    periods = nw.from_native(result, eager_only=True).get_column(key).to_list()
    for (subject, metric, value), p in zip(_figures("performance", kwargs, result, (key,)),
                                           _repeat_per_metric(periods, kwargs)):
        out[p][("performance", subject, metric)] = value


def _bias_at_once(section: str, rows: Any, key: str, n: Sequence[int], kwargs: dict[str, Any],
                  out: list[Figures]) -> list[int]:
    """Every period's data or model bias from one plan over the rows (the
    tallies of its (period, group) cells, and for model bias each
    comparison's generalized entropy over its rows in row order): the
    figures of a call on the period's rows alone. The periods such a call
    refuses are left to it."""
    from ._analyses import data_bias_call, model_bias_call
    from ._bias import period_bias_plan
    from ._runners import run

    fixed = _fixed(section, kwargs)
    options = {k: v for k, v in kwargs.items() if k not in fixed}
    make = data_bias_call if section == "data_bias" else model_bias_call
    call = make(*(kwargs[name] for name in fixed), **options)
    metrics = _metrics_of(section, kwargs)
    left = []
    for p, period in enumerate(run(period_bias_plan(call, key, len(n)), rows, "data")):
        if not n[p]:
            continue
        if period is None:
            left.append(p)
            continue
        values = list(period.values.values())
        for i in range(len(values[0])):
            subject = ", ".join(str(column[i]) for column in values)
            for metric in metrics:
                out[p][(section, subject, metric)] = float(period.result[metric][i])
    return left


def _repeat_per_metric(periods: list[int], kwargs: dict[str, Any]) -> list[int]:
    metrics = _metrics_of("performance", kwargs)
    return [p for p in periods for _ in metrics]


def _figures(section: str, kwargs: dict[str, Any], result: Any, hidden: tuple[str, ...]
             ) -> list[tuple[str, str, float]]:
    """(subject, metric, value) of each row and metric of a one-shot table,
    row by row; the subject is the row's facet values (or "all")."""
    columns = nw.from_native(result, eager_only=True).to_dict(as_series=False)
    metrics = _metrics_of(section, kwargs)
    facets = [c for c in columns if c not in metrics and c not in hidden
              and c not in ("n", "n_other", "error", "undefined") and not c.endswith(("_low", "_high"))]
    out = []
    for i in range(len(columns["n"])):
        subject = ", ".join(str(columns[f][i]) for f in facets) if facets else "all"
        for metric in metrics:
            value = columns[metric][i]
            out.append((subject, metric, math.nan if value is None else float(value)))
    return out


def _metrics_of(section: str, kwargs: dict[str, Any]) -> tuple[str, ...]:
    if section == "data_bias":
        return DATA_BIAS_METRICS
    if section == "model_bias":
        return MODEL_BIAS_METRICS
    return FAMILY_METRICS.get(kwargs.get("task", ""), ())
