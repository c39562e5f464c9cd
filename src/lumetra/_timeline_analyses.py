"""Bias and performance of a timeline's periods: the one-shot analyses of
each period's rows, computed for all periods at once where a group's
figures do not depend on the other periods' rows."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import replace
from typing import TYPE_CHECKING, Any

import narwhals as nw
import numpy as np

from . import _kernels
from ._vocabulary import DATA_BIAS_METRICS, FAMILY_METRICS, MODEL_BIAS_METRICS

if TYPE_CHECKING:
    from ._timeline import _Side

__all__ = ["analysis_values"]


def analysis_values(side: _Side, section: str, kwargs: dict[str, Any], errors: list[tuple[Any, str, str]]
                    ) -> list[dict[tuple[str, str, str], float]]:
    """Each period's one-shot bias or performance figures, per group.
    Performance takes the period as one more facet, in one call over all
    periods (a group's metrics do not depend on the other groups); bias
    compares the groups within each period, a call per period."""
    out: list[dict[tuple[str, str, str], float]] = [{} for _ in side.slices]
    assert side.frame is not None
    alone: Sequence[int] = range(len(side.slices))
    if section in ("performance", "data_bias") and any(side.n):
        try:
            alone = _performance_at_once(side, kwargs, out) if section == "performance" else \
                _data_bias_at_once(side, kwargs, out)
        except (KeyError, ValueError):
            out = [{} for _ in side.slices]  # a period's refusal: each period on its own says which
    for p in alone:
        start, stop = side.slices[p]
        if not side.n[p]:
            continue
        try:
            result = _one_shot(section, nw.to_native(side.frame[start:stop]), kwargs)
        except (KeyError, ValueError) as error:
            errors.append((side.starts[p], section, str(error).strip("'\"")))
            continue
        for subject, metric, value in _figures(section, kwargs, result, ()):
            out[p][(section, subject, metric)] = value
    return out


def _one_shot(section: str, rows: Any, kwargs: dict[str, Any]) -> Any:
    from . import _analyses

    fixed = {"data_bias": ("facet", "label"), "model_bias": ("facet", "label", "prediction"),
             "performance": ("label", "prediction")}[section]
    missing = [name for name in fixed if name not in kwargs]
    if missing:
        raise TypeError(f"{section} needs {', '.join(f'{name}=' for name in missing)} among its arguments")
    function = getattr(_analyses, section)
    return function(rows, *(kwargs[name] for name in fixed), **{k: v for k, v in kwargs.items() if k not in fixed})


def _with_period(side: _Side, kwargs: dict[str, Any], facet_name: str) -> tuple[Any, str, list[str]]:
    """The rows of every period with their period as a column of its own
    (named apart from the frame's), the name, and the call's facets."""
    assert side.frame is not None
    frame = side.frame
    key = "period"
    while key in frame.columns:
        key = "_" + key
    stop = side.slices[-1][1]
    codes = np.repeat(np.arange(len(side.slices), dtype=np.int64), np.asarray(side.n, dtype=np.int64))
    rows = frame[0:stop].with_columns(nw.new_series(key, codes, backend=frame.implementation))
    facet = kwargs.get(facet_name, kwargs.get("by") if facet_name == "facet" else None)
    facets = [] if facet is None else [facet] if isinstance(facet, str) else list(facet)
    return nw.to_native(rows), key, facets


def _performance_at_once(side: _Side, kwargs: dict[str, Any], out: list[dict[tuple[str, str, str], float]]
                         ) -> list[int]:
    """Every period's performance in one call, the period one more facet (a
    group's metrics do not depend on the other groups). No period is left."""
    rows, key, facets = _with_period(side, kwargs, "facet")
    options = {k: v for k, v in kwargs.items() if k not in ("facet", "by")}
    result = _one_shot("performance", rows, {**options, "facet": [key, *facets]})
    periods = nw.from_native(result, eager_only=True).get_column(key).to_list()
    for (subject, metric, value), p in zip(_figures("performance", kwargs, result, (key,)),
                                           _repeat_per_metric(periods, kwargs)):
        out[p][("performance", subject, metric)] = value
    return []


def _data_bias_at_once(side: _Side, kwargs: dict[str, Any], out: list[dict[tuple[str, str, str], float]]
                       ) -> list[int]:
    """Every period's data bias from one count of the (period, group) cells:
    each group's metrics are those of its cells and the other groups' of
    its period, as a call on the period's rows has them. The periods a call
    of their own must refuse (one group, no positive outcome), and calls with
    a reference group or intervals, are left to those calls."""
    from ._analyses import data_bias_call
    from ._bias import bias_plan
    from ._runners import run

    options = {k: v for k, v in kwargs.items() if k not in ("facet", "label")}
    if options.get("reference") is not None or options.get("ci") is not None or "facet" not in kwargs:
        return list(range(len(side.slices)))
    rows, key, facets = _with_period(side, kwargs, "facet")
    call = data_bias_call([key, *facets], kwargs["label"], **options)
    table, states = run(bias_plan(replace(call, states=True)), rows, "data")
    columns = nw.from_native(table, eager_only=True).to_dict(as_series=False)
    own = np.ascontiguousarray(np.asarray(states["tables"])[:, :2])
    periods = np.asarray(columns[key], dtype=np.int64)
    alone = [p for p in range(len(side.slices)) if side.n[p]]
    left = []
    for p in alone:
        chosen = np.flatnonzero(periods == p)
        tallies = np.ascontiguousarray(own[chosen])
        if len(chosen) < 2 or not tallies[:, 1].sum():
            left.append(p)
            continue
        result = _kernels.bias(tallies, None)
        for j, i in enumerate(chosen.tolist()):
            subject = ", ".join(str(columns[f][i]) for f in facets)
            for metric in DATA_BIAS_METRICS:
                out[p][("data_bias", subject, metric)] = float(result[metric][j])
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
