"""What counting the current rows' data quality adds to lumetra.drift: the
same plan with and without the quality counts (missing, infinite, outside
the reference's range, unseen labels), on 10M current rows x 20 columns
(15 normal, one integer, one boolean, three categories of 20 labels; one
numeric column with 1% missing values and a few infinities, one category
column with labels the reference never had) against a reference of 1M
rows, under missing='drop'. The ratio is the median of back-to-back pairs.

    python3 benchmarks/bench_drift_quality.py [--quick]
"""

import statistics
import sys

import numpy as np
import pandas as pd

from lumetra import _drift
from lumetra._analyses import drift_details
from lumetra._vocabulary import DRIFT_METRICS
from lumetra._significance import test_call
from timing import median_times


def frame(rng, n, shift, current):
    columns = {f"f{i}": rng.normal(shift, 1.0, n) for i in range(15)}
    columns["f0"][rng.integers(0, n, n // 100)] = np.nan
    if current:
        columns["f1"][rng.integers(0, n, 5)] = np.inf
    columns["i0"] = rng.integers(0, 1000, n)
    columns["b0"] = rng.random(n) < 0.3
    labels = [f"l{j}" for j in range(21 if current else 20)]
    for i in range(3):
        columns[f"c{i}"] = pd.Categorical.from_codes(rng.integers(0, len(labels), n), labels)
    return pd.DataFrame(columns)


def main() -> None:
    quick = "--quick" in sys.argv
    rows, reference_rows, repeats = (1_000_000, 100_000, 3) if quick else (10_000_000, 1_000_000, 9)
    rng = np.random.default_rng(0)
    reference = frame(rng, reference_rows, 0.0, False)
    current = frame(rng, rows, 0.1, True)
    tests = test_call("auto", 0.05, "fdr_bh", None, 1000, 0, list(DRIFT_METRICS))

    def run(quality):
        call = _drift.DriftCall(None, "FreedmanDiaconis", DRIFT_METRICS, "drop", tests=tests, quality=quality)
        return lambda: drift_details(reference, current, call)

    plain, counted = run(False), run(True)
    plain()  # the first call reads the columns' types and warms the caches
    pairs = [median_times(plain, counted, repeats=1) for _ in range(repeats)]
    without, with_quality = [a for a, _ in pairs], [b for _, b in pairs]
    print(f"drift, {rows:,} rows x {current.shape[1]} columns, reference {reference_rows:,} rows:")
    print(f"  without quality {statistics.median(without):7.3f} s (fastest {min(without):.3f} s)")
    print(f"  with quality    {statistics.median(with_quality):7.3f} s (fastest {min(with_quality):.3f} s)")
    print(f"  {statistics.median(b / a for a, b in pairs):7.3f}x the time without, median of pairs   (target <= 1.05x)")
    # On a shared machine the fastest run of each is the one least disturbed.
    print(f"  {min(with_quality) / min(without):7.3f}x, fastest against fastest")


if __name__ == "__main__":
    main()
