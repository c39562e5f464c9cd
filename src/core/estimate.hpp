// Performance expected from scores alone, before the labels are known:
// - a calibrator fitted on labelled reference rows by pool-adjacent-violators
//   (non-decreasing in the score), kept as steps: step k holds the scores
//   from edges[k] up to the next edge, and its calibrated probability is the
//   share of positives among the reference rows it pooled;
// - the rows of a set of scores counted per (step, predicted side): integer
//   counts, so the counts of any partition of the rows add up to the same
//   figures in any order;
// - from the counts and the probabilities: the expected confusion counts
//   (expected TP = sum of p over predicted positives, and so on), the
//   classification metrics of those counts, and the expected ROC AUC.
// Every sum runs in step order, in double precision, on one thread.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace lumetra::estimate {

/// Refusals of the estimation; the row of a refused value is reported beside it.
enum class EstimateError : std::uint8_t {
    Empty,         ///< no reference rows to fit on
    NanScore,      ///< a NaN score
    BadLabel,      ///< a label other than 0 or 1
    LengthMismatch,  ///< scores and labels of different lengths
    BadSteps,      ///< edges not strictly ascending, a NaN edge, no step, or probabilities not in [0, 1]
    BadThreshold,  ///< a NaN threshold
    BadCounts,     ///< counts whose width is not two per step
    BadCode,       ///< a group code at or beyond the groups counted
};

struct EstimateFault {
    EstimateError error;
    std::size_t row = 0;  ///< the row of a NaN score, a bad label or a bad code
};

/// The reference rows' scores by class, in row order, as doubles with -0
/// read as +0.
struct Labelled {
    std::vector<double> positive;  ///< scores of the rows labelled 1
    std::vector<double> negative;  ///< scores of the rows labelled 0
    std::size_t size() const noexcept { return positive.size() + negative.size(); }
};

/// Reads scores and 0/1 labels (any numeric views with size() and
/// operator[]): the first NaN score or label other than 0 or 1 is refused
/// with its row.
template <class Scores, class Labels>
Result<Labelled, EstimateFault> labelled(const Scores& scores, const Labels& labels) {
    const std::size_t n = scores.size();
    if (labels.size() != n) return EstimateFault{EstimateError::LengthMismatch};
    Labelled out;
    for (std::size_t i = 0; i < n; ++i) {
        const double s = static_cast<double>(scores[i]);
        if (std::isnan(s)) return EstimateFault{EstimateError::NanScore, i};
        const double y = static_cast<double>(labels[i]);
        if (!(y == 0.0 || y == 1.0)) return EstimateFault{EstimateError::BadLabel, i};
        (y == 1.0 ? out.positive : out.negative).push_back(s + 0.0);
    }
    return out;
}

/// A calibrator as steps, in ascending order of their edges. Adjacent steps
/// have strictly increasing probabilities.
struct Steps {
    std::vector<double> edges;         ///< the lowest reference score of each step
    std::vector<double> probability;   ///< positives / rows of each step
    std::vector<std::uint64_t> positives;  ///< reference positives pooled in each step
    std::vector<std::uint64_t> rows;       ///< reference rows pooled in each step
    std::size_t size() const noexcept { return edges.size(); }
};

/// The isotonic (non-decreasing) fit of the labels on the scores by
/// pool-adjacent-violators: the rows of one score value form one block
/// first, and a block is pooled with the one before it while its share of
/// positives is not above that block's (the shares compared exactly, as
/// integer cross products), so equal neighbours become one step. Empty
/// without rows.
Result<Steps, EstimateFault> fit_steps(const Labelled& rows);

/// The step of a score: the last whose edge is at or below it, the first
/// step for a score below every edge. The score must not be NaN.
std::size_t step_of(std::span<const double> edges, double score) noexcept;

/// Checks edges and probabilities of steps given from outside the fit:
/// equal lengths, at least one step, edges strictly ascending without NaN,
/// probabilities in [0, 1].
Result<void, EstimateFault> check_steps(std::span<const double> edges, std::span<const double> probability);

/// Cells per (step, side) of one group: cell 2k counts the rows of step k
/// predicted negative (score below the threshold), cell 2k + 1 those
/// predicted positive (score at or above it).
inline constexpr std::size_t kSides = 2;

/// The predicted side of a score, decided as the engine's logistic metrics
/// decide it: the score rounded to single precision, at or above the
/// single-precision threshold. A score that rounds onto the threshold is
/// positive though it is below it in double precision; the step, which
/// calibrates, is still that of the score in double precision.
inline std::size_t side_of(double score, float threshold) noexcept {
    return static_cast<float>(score) >= threshold ? 1 : 0;
}

/// Counts the rows of `scores` per (group, step, side) into `cells` (groups
/// x steps x 2, added to, not cleared). group(i) gives the row's group code,
/// negative to leave the row out. The side is side_of's. The first NaN score
/// of a row that is read, or code at or beyond the groups, is refused with
/// its row (the cells then hold a part of the rows).
template <class Scores, class Group>
Result<void, EstimateFault> count_steps(std::span<const double> edges, const Scores& scores, float threshold,
                                        Group&& group, std::size_t groups, std::span<std::uint64_t> cells) {
    if (std::isnan(threshold)) return EstimateFault{EstimateError::BadThreshold};
    const std::size_t width = edges.size() * kSides;
    if (cells.size() != groups * width) return EstimateFault{EstimateError::BadCounts};
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const std::int64_t g = group(i);
        if (g < 0) continue;
        if (static_cast<std::uint64_t>(g) >= groups) return EstimateFault{EstimateError::BadCode, i};
        const double s = static_cast<double>(scores[i]);
        if (std::isnan(s)) return EstimateFault{EstimateError::NanScore, i};
        cells[static_cast<std::size_t>(g) * width + step_of(edges, s) * kSides + side_of(s, threshold)] += 1;
    }
    return {};
}

/// The expected figures of one group.
struct Expected {
    std::uint64_t rows = 0;
    double true_positive = 0.0, false_positive = 0.0, true_negative = 0.0, false_negative = 0.0;
    double balanced_accuracy = 0.0, precision_positive = 0.0, precision_negative = 0.0, recall_positive = 0.0,
           recall_negative = 0.0, accuracy = 0.0, f1_score = 0.0;
    double roc_auc = 0.0;
};

/// The expected figures of one group's cells (2 per step) under the steps'
/// probabilities. The confusion counts sum in step order; the metrics follow
/// the engine's classification formulas, in double precision since the
/// counts are fractional (NaN where a formula divides by zero). The ROC AUC
/// is the expected number of (positive, negative) pairs of distinct rows
/// ranked right, those of one step counting half, over the expected number
/// of such pairs: with P_k = n_k p_k and N_k = n_k (1 - p_k),
///   (sum_k P_k (N_0 + ... + N_k-1) + (P_k N_k - n_k p_k (1 - p_k)) / 2)
///   / (P N - sum_k n_k p_k (1 - p_k)),
/// NaN when no pair can be formed.
Expected expected_of(std::span<const double> probability, std::span<const std::uint64_t> cells) noexcept;

}  // namespace lumetra::estimate
