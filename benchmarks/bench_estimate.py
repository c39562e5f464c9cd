"""Performance estimated from scores: fit the step calibrator on 1M labelled
reference rows, then estimate 1M current rows in 10 chunks (counts per step
and side, then the expected metrics of each chunk). Prints the median times
and the fit's ratio to one np.sort of the reference scores (its floor: the
fit sorts them once)."""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

from lumetra import _kernels
from timing import median_ratio, median_times

N = 1_000_000
CHUNKS = 10


def main():
    rng = np.random.default_rng(0)
    scores = rng.random(N)
    labels = (rng.random(N) < scores).astype(np.int64)
    current = np.array_split(rng.random(N), CHUNKS)
    steps = _kernels.isotonic_steps(scores, labels)

    def fit():
        _kernels.isotonic_steps(scores, labels)

    def estimate():
        for chunk in current:
            counts = _kernels.step_counts(steps["edges"], chunk, 0.5)
            _kernels.expected_performance(steps["probability"], counts)

    fit_time, estimate_time = median_times(fit, estimate)
    print(f"fit      {N:,} rows             {fit_time:7.3f} s ({steps['edges'].size} steps)")
    print(f"estimate {N:,} rows, {CHUNKS} chunks  {estimate_time:7.3f} s")
    print(f"total                            {fit_time + estimate_time:7.3f} s")
    ratio = median_ratio(fit, lambda: np.sort(scores), repeats=7)
    print(f"fit      {ratio:6.2f}x np.sort of the reference scores")


if __name__ == "__main__":
    main()
