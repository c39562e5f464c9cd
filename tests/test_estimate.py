"""Performance expected from scores before labels: the step calibrator
against scikit-learn's isotonic regression, the counts per step and side as a
state that adds up, the expected counts and metrics against NumPy sums, and
the expected ROC AUC against an exact pair sum."""

from __future__ import annotations

import math
from fractions import Fraction

import numpy as np
import pytest

isotonic = pytest.importorskip("sklearn.isotonic")

from lumetra import _kernels  # noqa: E402

METRICS = ["BalancedAccuracy", "PrecisionPositive", "PrecisionNegative", "RecallPositive", "RecallNegative",
           "Accuracy", "F1Score"]


def reference_rows(kind, n, rng):
    if kind == "tied":
        s = np.round(rng.random(n) * 9) / 9
    elif kind == "spread":
        s = rng.normal(size=n)
    else:  # few distinct scores, many rows each
        s = rng.integers(0, 4, n).astype(np.float64)
    p = 1.0 / (1.0 + np.exp(-3.0 * (s - np.mean(s))))
    y = (rng.random(n) < p).astype(np.int64)
    return s, y


def sklearn_steps(s, y):
    """scikit-learn's thresholds read as a step function: one step per run of equal fitted values."""
    fit = isotonic.IsotonicRegression(out_of_bounds="clip").fit(s, y)
    x, v = fit.X_thresholds_, fit.y_thresholds_
    first = np.r_[True, ~np.isclose(v[1:], v[:-1], rtol=1e-12, atol=0)]
    return fit, x[first], v[first]


def step_values(edges, probability, s):
    k = np.clip(np.searchsorted(edges, s, side="right") - 1, 0, None)
    return probability[k]


@pytest.mark.parametrize("kind", ["tied", "spread", "blocks"])
@pytest.mark.parametrize("n", [1, 2, 7, 500, 20_000])
def test_steps_match_scikit_learn_isotonic(kind, n):
    rng = np.random.default_rng(n * 31 + len(kind))
    s, y = reference_rows(kind, n, rng)
    st = _kernels.isotonic_steps(s, y)
    fit, edges, values = sklearn_steps(s, y)
    np.testing.assert_array_equal(st["edges"], edges)
    np.testing.assert_allclose(st["probability"], values, rtol=1e-12, atol=1e-15)
    # On the reference rows the fit is the block value, as scikit-learn's.
    np.testing.assert_allclose(step_values(st["edges"], st["probability"], s), fit.predict(s), rtol=1e-12,
                               atol=1e-15)
    assert st["rows"].sum() == n and st["positives"].sum() == y.sum()
    np.testing.assert_array_equal(st["probability"], st["positives"] / st["rows"])
    assert np.all(np.diff(st["edges"]) > 0) and np.all(np.diff(st["probability"]) > 0)


def test_steps_take_any_numeric_labels_and_scores():
    s = np.array([0.5, 0.1, 0.9, 0.1, 0.7], dtype=np.float32)
    y = np.array([True, False, True, True, False])
    a = _kernels.isotonic_steps(s, y)
    b = _kernels.isotonic_steps(s.astype(np.float64), y.astype(np.uint8))
    c = _kernels.isotonic_steps(np.repeat(s.astype(np.float64), 2)[::2], y.astype(np.float32))
    for key in a:
        np.testing.assert_array_equal(a[key], b[key])
        np.testing.assert_array_equal(a[key], c[key])
    ints = _kernels.isotonic_steps(np.array([3, 1, 2], dtype=np.int16), np.array([1, 0, 1]))
    np.testing.assert_array_equal(ints["edges"], [1.0, 2.0])


@pytest.mark.parametrize(
    "scores, labels, message",
    [
        (np.array([0.1, np.nan]), np.array([0, 1]), "NaN at row 1"),
        (np.array([0.1, 0.2]), np.array([0, 2]), "other than 0 or 1 at row 1"),
        (np.array([0.1, 0.2]), np.array([0.0, np.nan]), "other than 0 or 1 at row 1"),
        (np.array([0.1, 0.2]), np.array([-1, 1]), "other than 0 or 1 at row 0"),
        (np.array([0.1, 0.2]), np.array([0.5, 1.0]), "other than 0 or 1 at row 0"),
        (np.array([], dtype=np.float64), np.array([], dtype=np.int64), "no reference rows"),
        (np.array([0.1, 0.2]), np.array([1]), "one value per score"),
    ],
)
def test_bad_reference_rows_are_refused(scores, labels, message):
    with pytest.raises(ValueError, match=message):
        _kernels.isotonic_steps(scores, labels)


def test_bad_arguments_raise_and_never_crash():
    edges = np.array([0.0, 0.5])
    s = np.array([0.2, 0.7, 0.9])
    refused = [
        lambda: _kernels.isotonic_steps(np.array(["a", "b"]), np.array([0, 1])),
        lambda: _kernels.isotonic_steps(np.zeros((2, 2)), np.zeros((2, 2))),
        lambda: _kernels.isotonic_steps(None, None),
        lambda: _kernels.step_counts(np.array([0, 1]), s),  # edges must be float64
        lambda: _kernels.step_counts(np.array([0.5, 0.5]), s),
        lambda: _kernels.step_counts(np.array([np.nan]), s),
        lambda: _kernels.step_counts(np.array([], dtype=np.float64), s),
        lambda: _kernels.step_counts(edges, np.array([0.1, np.nan])),
        lambda: _kernels.step_counts(edges, s, threshold=math.nan),
        lambda: _kernels.step_counts(edges, s, groups=np.array([0, 1, 2]), n_groups=2),
        lambda: _kernels.step_counts(edges, s, groups=np.array([0, 1]), n_groups=2),
        lambda: _kernels.step_counts(edges, s, groups=np.array([0.0, 1.0, 1.0]), n_groups=2),
        lambda: _kernels.step_counts(edges, s, groups=np.array([0, 1, 2**63], dtype=np.uint64), n_groups=2),
        lambda: _kernels.step_counts(edges, s, groups=np.zeros(3, dtype=np.int64), n_groups=2**40),
        lambda: _kernels.step_counts(edges, s, n_groups=2),
        lambda: _kernels.expected_performance(np.array([0.1, 0.2]), np.zeros((1, 3), dtype=np.uint64)),
        lambda: _kernels.expected_performance(np.array([0.1, 1.2]), np.zeros((1, 4), dtype=np.uint64)),
        lambda: _kernels.expected_performance(np.array([0.1, np.nan]), np.zeros((1, 4), dtype=np.uint64)),
        lambda: _kernels.expected_performance(np.array([], dtype=np.float64), np.zeros((1, 0), dtype=np.uint64)),
        lambda: _kernels.expected_performance(np.array([0.5]), np.zeros(2, dtype=np.uint64)),
        lambda: _kernels.expected_performance(np.array([0.5]), np.array([[1.5, 2.0]])),
    ]
    for call in refused:
        with pytest.raises((TypeError, ValueError)):
            call()
    # A row left out by a negative code is not read, its NaN score included.
    out = _kernels.step_counts(edges, np.array([0.1, np.nan, 0.9]), groups=np.array([0, -1, 1]), n_groups=2)
    np.testing.assert_array_equal(out, [[1, 0, 0, 0], [0, 0, 0, 1]])
    empty = _kernels.step_counts(edges, np.array([], dtype=np.float64))
    assert empty.shape == (1, 4) and empty.dtype == np.uint64 and not empty.any()
    none = _kernels.step_counts(edges, s, groups=np.array([-1, -1, -1]), n_groups=0)
    assert none.shape == (0, 4)
    e = _kernels.expected_performance(np.array([0.2, 0.6]), none)
    assert e["n"].shape == (0,)


def current_rows(n, rng):
    return np.round(rng.normal(size=n), 1)


def test_expected_counts_match_numpy_sums_over_scikit_learn_steps():
    rng = np.random.default_rng(5)
    s, y = reference_rows("spread", 2000, rng)
    st = _kernels.isotonic_steps(s, y)
    _, edges, values = sklearn_steps(s, y)
    cur = np.r_[current_rows(3000, rng) * 1.5, [-10.0, 10.0, st["edges"][0], st["edges"][-1]]]
    for threshold in (0.0, 0.5, -0.3, float(st["edges"][3])):
        counts = _kernels.step_counts(st["edges"], cur, threshold)
        e = _kernels.expected_performance(st["probability"], counts)
        p = step_values(edges, values, cur)
        # The side in single precision: at -0.3, the rows of -0.2 * 1.5 (just below in double) are positive.
        pos = cur.astype(np.float32) >= np.float32(threshold)
        expected = {
            "true_positive": np.sum(p[pos]),
            "false_positive": np.sum(1 - p[pos]),
            "false_negative": np.sum(p[~pos]),
            "true_negative": np.sum(1 - p[~pos]),
        }
        for key, value in expected.items():
            assert e[key][0] == pytest.approx(value, rel=1e-10)
        assert e["n"][0] == cur.size
        tp, fp, fn, tn = (expected[k] for k in ("true_positive", "false_positive", "false_negative",
                                                "true_negative"))
        recall, precision = tp / (tp + fn), tp / (tp + fp)
        assert e["Accuracy"][0] == pytest.approx((tp + tn) / cur.size, rel=1e-10)
        assert e["RecallPositive"][0] == pytest.approx(recall, rel=1e-10)
        assert e["RecallNegative"][0] == pytest.approx(tn / (tn + fp), rel=1e-10)
        assert e["PrecisionPositive"][0] == pytest.approx(precision, rel=1e-10)
        assert e["PrecisionNegative"][0] == pytest.approx(tn / (tn + fn), rel=1e-10)
        assert e["BalancedAccuracy"][0] == pytest.approx((recall + tn / (tn + fp)) / 2, rel=1e-10)
        assert e["F1Score"][0] == pytest.approx(2 * precision * recall / (precision + recall), rel=1e-10)


def test_expected_metrics_without_predicted_positives_are_nan_not_a_crash():
    counts = np.array([[3, 0, 2, 0]], dtype=np.uint64)
    e = _kernels.expected_performance(np.array([0.25, 0.5]), counts)
    assert e["true_positive"][0] == 0 and e["false_positive"][0] == 0
    assert math.isnan(e["PrecisionPositive"][0]) and math.isnan(e["F1Score"][0])
    assert e["Accuracy"][0] == pytest.approx((0.75 * 3 + 0.5 * 2) / 5)
    sure = _kernels.expected_performance(np.array([0.0, 1.0]), np.array([[2, 0, 0, 3]], dtype=np.uint64))
    assert sure["ROCAUC"][0] == 1.0 and sure["Accuracy"][0] == 1.0


def pair_auc(p_rows, k_rows):
    """Expected (positive, negative) pairs of distinct rows ranked right over all such pairs, exactly."""
    right = total = Fraction(0)
    n = len(p_rows)
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            w = p_rows[i] * (1 - p_rows[j])
            total += w
            right += w if k_rows[i] > k_rows[j] else w / 2 if k_rows[i] == k_rows[j] else 0
    return right / total if total else None


@pytest.mark.parametrize("seed", range(6))
def test_expected_auc_is_the_exact_pair_sum(seed):
    rng = np.random.default_rng(seed)
    s, y = reference_rows("tied" if seed % 2 else "spread", 40, rng)
    st = _kernels.isotonic_steps(s, y)
    cur = s[rng.integers(0, s.size, 25)] + rng.normal(scale=0.05, size=25) * (seed % 3)
    counts = _kernels.step_counts(st["edges"], cur)
    e = _kernels.expected_performance(st["probability"], counts)
    k = np.clip(np.searchsorted(st["edges"], cur, side="right") - 1, 0, None)
    exact = pair_auc([Fraction(float(st["probability"][i])) for i in k], list(k))
    if exact is None:
        assert math.isnan(e["ROCAUC"][0])
    else:
        assert e["ROCAUC"][0] == pytest.approx(float(exact), rel=1e-12)


def test_expected_auc_without_pairs_is_nan():
    one = _kernels.expected_performance(np.array([0.5]), np.array([[1, 0]], dtype=np.uint64))
    assert math.isnan(one["ROCAUC"][0])
    # Two rows of one step: one pair, tied, so one half.
    two = _kernels.expected_performance(np.array([0.5]), np.array([[1, 1]], dtype=np.uint64))
    assert two["ROCAUC"][0] == 0.5


def test_counts_add_up_for_any_partition_and_merge_order():
    rng = np.random.default_rng(11)
    s, y = reference_rows("spread", 1000, rng)
    st = _kernels.isotonic_steps(s, y)
    cur = current_rows(5000, rng)
    groups = rng.integers(-1, 4, cur.size)
    whole = _kernels.step_counts(st["edges"], cur, 0.2, groups, 4)
    cuts = np.sort(rng.choice(np.arange(1, cur.size), 7, replace=False))
    parts = [
        _kernels.step_counts(st["edges"], c, 0.2, g, 4)
        for c, g in zip(np.split(cur, cuts), np.split(groups, cuts))
    ]
    for order in (range(len(parts)), reversed(range(len(parts))), rng.permutation(len(parts))):
        merged = np.zeros_like(whole)
        for i in order:
            merged += parts[i]
        np.testing.assert_array_equal(merged, whole)
    e_whole = _kernels.expected_performance(st["probability"], whole)
    e_merged = _kernels.expected_performance(st["probability"], sum(parts[::-1]).astype(np.uint64))
    for key in e_whole:
        np.testing.assert_array_equal(e_whole[key], e_merged[key])
    # The groups' counts add up to the counts of their rows as one group.
    kept = groups >= 0
    np.testing.assert_array_equal(whole.sum(axis=0), _kernels.step_counts(st["edges"], cur[kept], 0.2)[0])
    # A group's row of counts gives its own figures.
    alone = _kernels.expected_performance(st["probability"], _kernels.step_counts(st["edges"], cur[groups == 2], 0.2))
    for key in alone:
        assert alone[key][0] == e_whole[key][2] or (np.isnan(alone[key][0]) and np.isnan(e_whole[key][2]))


def test_expected_counts_are_the_mean_of_labels_drawn_from_the_calibration():
    rng = np.random.default_rng(3)
    s, y = reference_rows("blocks", 4000, rng)
    st = _kernels.isotonic_steps(s, y)
    cur = rng.integers(0, 4, 2000).astype(np.float64)
    counts = _kernels.step_counts(st["edges"], cur, 2.0)
    e = _kernels.expected_performance(st["probability"], counts)
    p = step_values(st["edges"], st["probability"], cur)
    pos = cur >= 2.0
    draws = rng.random((400, cur.size)) < p
    tp = (draws & pos).sum(axis=1)
    accuracy = ((draws & pos) | (~draws & ~pos)).sum(axis=1) / cur.size
    # Means of 400 draws: within four standard errors.
    assert abs(tp.mean() - e["true_positive"][0]) < 4 * tp.std() / math.sqrt(400)
    assert abs(accuracy.mean() - e["Accuracy"][0]) < 4 * accuracy.std() / math.sqrt(400)


# ---- lumetra.estimate_performance ------------------------------------------------

pd = pytest.importorskip("pandas")
import lumetra  # noqa: E402


def frames(rng, n_ref=800, n_cur=600):
    s = rng.random(n_ref)
    ref = pd.DataFrame({"y": (rng.random(n_ref) < s).astype(np.int64), "s": s})
    cur = pd.DataFrame({"s": rng.random(n_cur) ** 0.8, "g": rng.choice(["b", "a", "c"], n_cur),
                        "h": rng.integers(0, 2, n_cur)})
    return ref, cur


def test_estimate_is_the_kernels_figures_in_the_input_library():
    rng = np.random.default_rng(1)
    ref, cur = frames(rng)
    out = lumetra.estimate_performance(ref, cur, label="y", score="s", threshold=0.4)
    assert isinstance(out, pd.DataFrame)
    assert list(out.columns) == ["n", *METRICS, "ROCAUC"]
    st = _kernels.isotonic_steps(ref["s"].to_numpy(), ref["y"].to_numpy())
    e = _kernels.expected_performance(st["probability"], _kernels.step_counts(st["edges"], cur["s"].to_numpy(), 0.4))
    assert out["n"].tolist() == [len(cur)]
    for name in [*METRICS, "ROCAUC"]:
        assert out[name].iloc[0] == e[name][0]
    pl = pytest.importorskip("polars")
    pa = pytest.importorskip("pyarrow")
    as_polars = lumetra.estimate_performance(pl.from_pandas(ref), pl.from_pandas(cur), label="y", score="s",
                                             threshold=0.4)
    as_arrow = lumetra.estimate_performance(pa.Table.from_pandas(ref), pa.Table.from_pandas(cur), label="y",
                                            score="s", threshold=0.4)
    assert isinstance(as_polars, pl.DataFrame) and isinstance(as_arrow, pa.Table)
    for name in out.columns:
        assert as_polars[name].to_list() == out[name].tolist()
        assert as_arrow.column(name).to_pylist() == out[name].tolist()


def test_each_group_is_estimated_as_its_rows_alone():
    rng = np.random.default_rng(2)
    ref, cur = frames(rng)
    out = lumetra.estimate_performance(ref, cur, label="y", score="s", facet=["g", "h"])
    assert list(out.columns[:3]) == ["g", "h", "n"]
    assert list(zip(out["g"], out["h"])) == sorted(set(zip(cur["g"], cur["h"])))
    assert out["n"].sum() == len(cur)
    for _, row in out.iterrows():
        alone = cur[(cur["g"] == row["g"]) & (cur["h"] == row["h"])]
        one = lumetra.estimate_performance(ref, alone, label="y", score="s")
        for name in ["n", *METRICS, "ROCAUC"]:
            assert one[name].iloc[0] == row[name]
    single = lumetra.estimate_performance(ref, cur, label="y", score="s", facet="g")
    assert single["g"].tolist() == ["a", "b", "c"]


def test_estimate_takes_boolean_labels_and_empty_current():
    rng = np.random.default_rng(3)
    ref, cur = frames(rng)
    as_bool = ref.assign(y=ref["y"].astype(bool))
    a = lumetra.estimate_performance(as_bool, cur, label="y", score="s")
    b = lumetra.estimate_performance(ref, cur, label="y", score="s")
    pd.testing.assert_frame_equal(a, b)
    empty = lumetra.estimate_performance(ref, cur.head(0), label="y", score="s")
    assert empty["n"].tolist() == [0] and math.isnan(empty["Accuracy"].iloc[0])
    assert len(lumetra.estimate_performance(ref, cur.head(0), label="y", score="s", facet="g")) == 0


def test_estimate_refuses_what_it_cannot_read():
    rng = np.random.default_rng(4)
    ref, cur = frames(rng, 50, 40)
    cases = [
        (dict(reference=ref.assign(y=ref["y"] * 2)), ValueError, "0 or 1"),
        (dict(reference=ref.assign(y=ref["y"].astype(float).where(ref.index != 3))), ValueError, "missing"),
        (dict(reference=ref.assign(s=ref["s"].where(ref.index != 3))), ValueError, "missing"),
        (dict(current=cur.assign(s=cur["s"].where(cur.index != 3))), ValueError, "missing"),
        (dict(current=cur.assign(g=cur["g"].where(cur.index != 3)), facet="g"), ValueError, "missing"),
        (dict(reference=ref.assign(s=ref["s"].astype(str))), TypeError, "numbers"),
        (dict(reference=ref.head(0)), ValueError, "no rows"),
        (dict(threshold=math.nan), TypeError, "threshold"),
        (dict(threshold="0.5"), TypeError, "threshold"),
        (dict(facet="nope"), KeyError, "nope"),
        (dict(label="nope"), KeyError, "nope"),
        (dict(current=cur.assign(n=1), facet="n"), ValueError, "result column"),
        (dict(reference=[1, 2]), TypeError, "DataFrame"),
        (dict(facet=[]), TypeError, "facet"),
    ]
    for change, error, text in cases:
        args = dict(reference=ref, current=cur, label="y", score="s") | change
        reference, current = args.pop("reference"), args.pop("current")
        with pytest.raises(error, match=text):
            lumetra.estimate_performance(reference, current, **args)


def test_by_is_the_old_name_of_facet():
    rng = np.random.default_rng(5)
    ref, cur = frames(rng, 200, 100)
    new = lumetra.estimate_performance(ref, cur, label="y", score="s", facet="g")
    with pytest.warns(FutureWarning, match="by= is now called facet="):
        old = lumetra.estimate_performance(ref, cur, label="y", score="s", by="g")
    pd.testing.assert_frame_equal(old, new)
    with pytest.raises(TypeError, match="got both facet= and its old name by="):
        lumetra.estimate_performance(ref, cur, label="y", score="s", facet="g", by="g")
    # The old name's refusals name the argument by its new name, as performance's do.
    with pytest.warns(FutureWarning), pytest.raises(KeyError, match="nope"):
        lumetra.estimate_performance(ref, cur, label="y", score="s", by="nope")


# ---- the predicted side, as the engine's logistic metrics decide it ---------------------


def near(threshold):
    """Scores within single-precision rounding of the threshold: the doubles
    next to it and to its single-precision value, and those halfway to the
    neighbouring floats, which round either way."""
    t32 = np.float32(threshold)
    up, down = np.nextafter(t32, np.float32(np.inf)), np.nextafter(t32, np.float32(-np.inf))
    points = [threshold, float(t32), (float(t32) + float(up)) / 2, (float(t32) + float(down)) / 2, float(up),
              float(down)]
    out = []
    for v in points:
        out += [v, np.nextafter(v, -np.inf), np.nextafter(v, np.inf)]
    return np.array(out)


def engine_positives(scores, threshold):
    """The rows the engine's logistic performance predicts positive: its state's third count."""
    state = _kernels.performance_state("logistic", np.zeros(scores.size, np.int64), 1, np.ones(scores.size, np.int8),
                                       "==", 1, scores, None, None, threshold)
    return int(state["counts"][0, 2])


@pytest.mark.parametrize("threshold", [0.3, 0.1, 0.5, 0.7 + 2**-30, -0.2, 1e-40])
def test_sides_are_the_engines_for_scores_within_float32_rounding(threshold):
    scores = near(threshold)
    edges = np.array([-1.0, 0.0])
    counts = _kernels.step_counts(edges, scores, threshold)
    assert int(counts[0, 1::2].sum()) == engine_positives(scores, threshold)
    # Row by row: each score alone lands on the engine's side.
    for v in scores:
        one = np.array([v])
        assert int(_kernels.step_counts(edges, one, threshold)[0, 1::2].sum()) == engine_positives(one, threshold)
    # The double comparison would differ on some of these rows: the case is real.
    doubled = int(np.count_nonzero(scores >= threshold))
    narrowed = int(np.count_nonzero(scores.astype(np.float32) >= np.float32(threshold)))
    assert int(counts[0, 1::2].sum()) == narrowed
    if threshold in (0.3, 0.7 + 2**-30):
        assert doubled != narrowed
    # float32 scores are compared as they are.
    f32 = scores.astype(np.float32)
    assert int(_kernels.step_counts(edges, f32, threshold)[0, 1::2].sum()) == engine_positives(f32, threshold)


def test_integer_scores_past_float32_precision_take_the_engines_side():
    # 2**24 + 1 is no float: the threshold narrows to 2**24, which the score 2**24 then reaches.
    scores = np.array([2**24 - 1, 2**24, 2**24 + 1, 2**24 + 2, 2**24 + 3], dtype=np.int64)
    threshold = float(2**24 + 1)
    counts = _kernels.step_counts(np.array([0.0]), scores, threshold)
    assert counts[0].tolist() == [1, 4]
    assert engine_positives(scores, threshold) == 4


def test_a_score_rounding_onto_an_edge_keeps_its_step_but_takes_the_narrowed_side():
    # The step calibrates by the double value; only the side is narrowed.
    edges = np.array([0.0, 0.3])
    below = np.nextafter(0.3, 0.0)
    counts = _kernels.step_counts(edges, np.array([below, 0.3, 0.2]), 0.3)
    assert counts[0].tolist() == [1, 1, 0, 1]


def test_estimate_and_realised_performance_put_rows_on_the_same_side():
    # A reference of positives only: every step is certain, so the expected
    # recall is the share of rows predicted positive, as the realised recall
    # of all-positive labels is.
    t = 0.3
    scores = np.r_[near(t), near(0.6)]
    ref = pd.DataFrame({"y": np.ones(scores.size, np.int64), "s": scores})
    cur = pd.DataFrame({"y": np.ones(scores.size, np.int64), "s": scores})
    estimated = lumetra.estimate_performance(ref, cur, label="y", score="s", threshold=t)
    realised = lumetra.performance(cur, "y", "s", task="logistic", prediction_threshold=t)
    narrowed = np.count_nonzero(scores.astype(np.float32) >= np.float32(t))
    assert estimated["RecallPositive"].iloc[0] == narrowed / scores.size
    assert realised["RecallPositive"].iloc[0] == pytest.approx(narrowed / scores.size, rel=1e-6)
    assert np.count_nonzero(scores >= t) != narrowed
