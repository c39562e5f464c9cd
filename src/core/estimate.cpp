#include "core/estimate.hpp"

#include "core/intake.hpp"
#include "core/sort.hpp"

#include <algorithm>
#include <limits>

namespace lumetra::estimate {

namespace {

struct Block {
    double edge;
    std::uint64_t positives;
    std::uint64_t rows;
};

// Whether block a's share of positives is at or above block b's, exactly:
// a.positives / a.rows >= b.positives / b.rows by the cross products, which
// 128 bits hold for any 64-bit counts.
bool share_not_below(const Block& a, const Block& b) noexcept {
    using Wide = unsigned __int128;
    return static_cast<Wide>(a.positives) * b.rows >= static_cast<Wide>(b.positives) * a.rows;
}

}  // namespace

Result<Steps, EstimateFault> fit_steps(const Labelled& rows) {
    if (rows.size() == 0) return EstimateFault{EstimateError::Empty};
    // Each class's scores sorted by their order-preserving keys, then walked
    // together one distinct score at a time: the rows of a score form a block.
    bool nan = false;
    auto key = [](double v) { return sorting::float_key(v); };
    const sorting::KeyArray pos = sorting::sorted_keys(view_of(rows.positive), key, nan);
    const sorting::KeyArray neg = sorting::sorted_keys(view_of(rows.negative), key, nan);
    std::vector<Block> blocks;
    std::size_t i = 0, j = 0;
    while (i < pos.size() || j < neg.size()) {
        const std::uint64_t k = i == pos.size() ? neg[j] : j == neg.size() ? pos[i] : std::min(pos[i], neg[j]);
        Block b{sorting::float_of_key(k), 0, 0};
        const std::size_t i0 = i, j0 = j;
        while (i < pos.size() && pos[i] == k) ++i;
        while (j < neg.size() && neg[j] == k) ++j;
        b.positives = i - i0;
        b.rows = (i - i0) + (j - j0);
        // Pool with the blocks before while they are not below this one.
        while (!blocks.empty() && share_not_below(blocks.back(), b)) {
            const Block& prev = blocks.back();
            b = Block{prev.edge, prev.positives + b.positives, prev.rows + b.rows};
            blocks.pop_back();
        }
        blocks.push_back(b);
    }

    Steps out;
    out.edges.reserve(blocks.size());
    out.probability.reserve(blocks.size());
    out.positives.reserve(blocks.size());
    out.rows.reserve(blocks.size());
    for (const Block& b : blocks) {
        out.edges.push_back(b.edge);
        out.probability.push_back(static_cast<double>(b.positives) / static_cast<double>(b.rows));
        out.positives.push_back(b.positives);
        out.rows.push_back(b.rows);
    }
    return out;
}

std::size_t step_of(std::span<const double> edges, double score) noexcept {
    const auto above = std::upper_bound(edges.begin(), edges.end(), score);
    return above == edges.begin() ? 0 : static_cast<std::size_t>(above - edges.begin()) - 1;
}

Result<void, EstimateFault> check_steps(std::span<const double> edges, std::span<const double> probability) {
    if (edges.empty() || edges.size() != probability.size()) return EstimateFault{EstimateError::BadSteps};
    for (std::size_t k = 0; k < edges.size(); ++k) {
        if (std::isnan(edges[k]) || (k > 0 && !(edges[k - 1] < edges[k]))) {
            return EstimateFault{EstimateError::BadSteps, k};
        }
        if (!(probability[k] >= 0.0 && probability[k] <= 1.0)) return EstimateFault{EstimateError::BadSteps, k};
    }
    return {};
}

Expected expected_of(std::span<const double> probability, std::span<const std::uint64_t> cells) noexcept {
    Expected e;
    // Sums in step order; every product written out, none contracted.
    double positives = 0.0, negatives = 0.0, self_pairs = 0.0, ranked = 0.0, tied = 0.0;
    for (std::size_t k = 0; k < probability.size(); ++k) {
        const double p = probability[k];
        const double q = 1.0 - p;
        const std::uint64_t below = cells[k * kSides];
        const std::uint64_t above = cells[k * kSides + 1];
        const std::uint64_t rows = below + above;
        e.rows += rows;
        const double nb = static_cast<double>(below);
        const double na = static_cast<double>(above);
        const double nk = static_cast<double>(rows);
        e.true_positive += na * p;
        e.false_positive += na * q;
        e.false_negative += nb * p;
        e.true_negative += nb * q;

        const double pos_k = nk * p;
        const double neg_k = nk * q;
        const double self_k = nk * (p * q);
        ranked += pos_k * negatives;
        tied += pos_k * neg_k - self_k;
        positives += pos_k;
        negatives += neg_k;
        self_pairs += self_k;
    }
    const double pairs = positives * negatives - self_pairs;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    e.roc_auc = pairs > 0.0 ? (ranked + tied * 0.5) / pairs : nan;

    // The engine's classification formulas, operand for operand.
    const double tp = e.true_positive, fp = e.false_positive, tn = e.true_negative, fn = e.false_negative;
    e.precision_positive = tp / (tp + fp);
    e.precision_negative = tn / (tn + fn);
    e.recall_positive = tp / (tp + fn);
    e.recall_negative = tn / (tn + fp);
    const double predicted_positive = tp + fp;
    const double others = predicted_positive + fn;
    const double correct = tp + tn;
    const double twice_recall = 2.0 * e.recall_positive;
    const double f1_numerator = e.precision_positive * twice_recall;
    e.balanced_accuracy = (e.recall_negative + e.recall_positive) * 0.5;
    e.accuracy = correct / (tn + others);
    e.f1_score = f1_numerator / (e.precision_positive + e.recall_positive);
    return e;
}

}  // namespace lumetra::estimate
