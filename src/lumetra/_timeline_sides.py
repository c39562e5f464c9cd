"""One side of a timeline (the data's or the reference's): its periods'
bounds and states, and where its rows are."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

from ._drift import _Bins
from ._frame import Array, Frame
from ._periods import Split
from ._plan import Part

__all__ = ["Parts", "Side", "period_codes"]


@dataclass
class Side:
    """One side's periods (the data's or the reference's): their bounds, and
    each period's drift bins and quality counters per column, and where its
    rows are (a slice of `frame`, the rows in period order)."""

    starts: list[Any]
    ends: list[Any]
    n: Array
    bins: list[dict[str, _Bins]]
    quality: list[dict[str, Array]]
    slices: list[tuple[int, int]]
    frame: Optional[Frame]
    parts: Optional[Parts] = None


@dataclass(frozen=True, eq=False)
class Parts:
    """Where the rows of a side held by Dask are: the frame, the split that
    gives each row its period, and after a roll-up each period's coarser
    period (`groups`)."""

    ddf: Any
    split: Split
    argument: str
    groups: Optional[Array] = None

    def rows(self, key: str) -> Any:
        """The Dask frame with each row's period in the column `key`, the
        rows of no period left out."""
        from . import _dask

        ddf = _dask.with_column(self.ddf, key, period_codes, (self.split, self.argument, self.groups), "int64")
        return ddf[ddf[key] >= 0]


def period_codes(part: Part, split: Split, argument: str, groups: Optional[Array]) -> Array:
    codes = split.codes(part.frame, argument, part.index)
    return codes if groups is None else np.where(codes >= 0, groups[np.maximum(codes, 0)], -1)
