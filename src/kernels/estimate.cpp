// Performance expected from scores before the labels are known
// (core/estimate.hpp): the step calibrator fitted on labelled reference
// rows, the counts of a set of scores per (group, step, side), and the
// expected confusion counts, metrics and ROC AUC of those counts. The counts
// are the state: those of separate chunks add up, in any order, to the
// counts of all their rows.
#include "kernels/results.hpp"

#include <limits>

#include "core/estimate.hpp"
#include "binding/convert.hpp"

namespace lumetra::kernels {
namespace {

namespace es = estimate;

struct GroupsArg {
    std::uint64_t value = 1;
};
bool convert(PyObject* o, GroupsArg& out) { return py::convert(o, out.value); }

PyObject* raise_fault(const es::EstimateFault& f) {
    using E = es::EstimateError;
    switch (f.error) {
        case E::Empty: PyErr_SetString(PyExc_ValueError, "no reference rows to fit the steps on"); break;
        case E::NanScore: PyErr_Format(PyExc_ValueError, "scores holds NaN at row %zu", f.row); break;
        case E::BadLabel:
            PyErr_Format(PyExc_ValueError, "labels holds a value other than 0 or 1 at row %zu", f.row);
            break;
        case E::LengthMismatch: PyErr_SetString(PyExc_ValueError, "labels must have one value per score"); break;
        case E::BadSteps:
            PyErr_SetString(PyExc_ValueError,
                            "steps need at least one edge, edges strictly ascending and not NaN, and one "
                            "probability in [0, 1] per edge");
            break;
        case E::BadThreshold: PyErr_SetString(PyExc_ValueError, "threshold must not be NaN"); break;
        case E::BadCounts:
            PyErr_SetString(PyExc_ValueError, "counts must hold two cells (below, at or above the threshold) per step");
            break;
        case E::BadCode: return code_out_of_range();
    }
    return nullptr;
}

PyObject* isotonic_steps(const NumericArg& scores, const NumericArg& labels) {
    const py::NativeColumn s = scores.view(), y = labels.view();
    if (y.n != s.n) {
        PyErr_Format(PyExc_ValueError, "labels must have one value per score (%zu scores, got %zu)", s.n, y.n);
        return nullptr;
    }
    auto fitted = py::released(s.n, [&]() -> Result<es::Steps, es::EstimateFault> {
        auto rows = py::visit_numeric(s, [&](const auto& sv) {
            return py::visit_numeric(y, [&](const auto& yv) { return es::labelled(sv, yv); });
        });
        if (!rows) return std::move(rows).error();
        return es::fit_steps(rows.value());
    });
    if (!fitted) return raise_fault(fitted.error());
    const es::Steps& st = fitted.value();
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    PyObject* d = out.get();
    if (!set_array(d, "edges", st.edges) || !set_array(d, "probability", st.probability) ||
        !set_array(d, "positives", st.positives) || !set_array(d, "rows", st.rows)) {
        return nullptr;
    }
    return out.release();
}

constexpr const char* kIsotonicStepsDoc =
    "The isotonic (non-decreasing) calibrator of scores (any numeric column, read in double precision;\n"
    "NaN refused) on 0/1 labels (any numeric or bool column; other values refused), fitted by\n"
    "pool-adjacent-violators with the rows of one score value pooled first, as steps: a dict of edges\n"
    "(float64, strictly ascending: the lowest score of each step), probability (float64, the share of\n"
    "positives of each step, strictly increasing), positives and rows (uint64 per step). A score\n"
    "belongs to the last step whose edge is at or below it, a score below every edge to the first.";

PyObject* step_counts(const Column<py::Float64>& edges, const NumericArg& scores, const DecisionThreshold& threshold,
                      const OrNone<NumericArg>& groups, const GroupsArg& n_groups) {
    return edges.visit([&](std::span<const double> e) -> PyObject* {
        // The probabilities are not read here; any valid ones stand in for the check of the edges.
        const std::vector<double> any(e.size(), 0.0);
        if (auto ok = es::check_steps(e, any); !ok) return raise_fault(ok.error());
        if (std::isnan(threshold.value)) return raise_fault({es::EstimateError::BadThreshold});
        const py::NativeColumn s = scores.view();
        const std::size_t width = e.size() * es::kSides;
        std::optional<Codes> codes;
        std::size_t G = 1;
        if (groups.get() != nullptr) {
            codes = codes_of(*groups.get(), n_groups.value);
            if (!codes) return nullptr;
            if (codes->column.n != s.n) {
                PyErr_Format(PyExc_ValueError, "groups must have one code per score (%zu scores, got %zu)", s.n,
                             codes->column.n);
                return nullptr;
            }
            G = codes->groups;
        } else if (n_groups.value != 1) {
            PyErr_SetString(PyExc_ValueError, "n_groups must be 1 without groups");
            return nullptr;
        }
        if (G != 0 && width > std::numeric_limits<std::size_t>::max() / 8 / G) {
            PyErr_SetString(PyExc_ValueError, "too many groups and steps");
            return nullptr;
        }
        std::vector<std::uint64_t> cells(G * width, 0);
        auto counted = py::released(s.n, [&]() -> Result<void, es::EstimateFault> {
            return py::visit_numeric(s, [&](const auto& sv) -> Result<void, es::EstimateFault> {
                if (!codes) {
                    return es::count_steps(e, sv, threshold.value, [](std::size_t) { return std::int64_t{0}; }, G,
                                           cells);
                }
                return py::visit_numeric(codes->column, [&](const auto& cv) -> Result<void, es::EstimateFault> {
                    using T = std::remove_cvref_t<decltype(cv[0])>;
                    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
                        auto code = [&](std::size_t i) -> std::int64_t {
                            const T v = cv[i];
                            if constexpr (std::is_unsigned_v<T>) {
                                // A code beyond the int64 range is beyond any count of groups.
                                if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
                                    return std::numeric_limits<std::int64_t>::max();
                                }
                            }
                            return static_cast<std::int64_t>(v);
                        };
                        return es::count_steps(e, sv, threshold.value, code, G, cells);
                    } else {
                        // codes_of admits integer columns only.
                        return es::EstimateFault{es::EstimateError::BadCode, 0};
                    }
                });
            });
        });
        if (!counted) return raise_fault(counted.error());
        return new_array(cells, G, width, true);
    });
}

constexpr const char* kStepCountsDoc =
    "The rows of scores (any numeric column, read in double precision; NaN refused) counted per group,\n"
    "step and predicted side: a uint64 array of n_groups rows of 2 cells per step, cell 2k the rows of\n"
    "step k predicted negative, cell 2k + 1 those predicted positive. Steps are given by their edges (as\n"
    "isotonic_steps gives them) and hold a score by its double-precision value; the side is decided as\n"
    "the logistic performance kernels decide it, the score narrowed to single precision >= the threshold\n"
    "narrowed to single precision (NaN refused). groups holds each row's integer code (negative leaves\n"
    "the row out); without it every row is of one group. Counts of separate chunks of rows add up.";

PyObject* expected_performance(const Column<py::Float64>& probability, const Column<py::CountTable>& counts) {
    return probability.visit([&](std::span<const double> p) -> PyObject* {
        for (const double v : p) {
            if (!(v >= 0.0 && v <= 1.0)) {
                PyErr_SetString(PyExc_ValueError, "probability must hold values in [0, 1]");
                return nullptr;
            }
        }
        if (p.empty()) return raise_fault({es::EstimateError::BadSteps});
        const py::CountTable::View c = counts.view();
        if (c.width != p.size() * es::kSides) return raise_fault({es::EstimateError::BadCounts});
        const std::size_t G = c.rows;
        std::vector<es::Expected> e(G);
        py::released(G * c.width, [&] {
            for (std::size_t g = 0; g < G; ++g) {
                e[g] = es::expected_of(p, std::span<const std::uint64_t>(c.cells + g * c.width, c.width));
            }
        });
        using M = ClassificationEvaluationMetric;
        auto column = [&](double es::Expected::*field) {
            std::vector<double> v(G);
            for (std::size_t g = 0; g < G; ++g) v[g] = e[g].*field;
            return v;
        };
        std::vector<std::uint64_t> n(G);
        for (std::size_t g = 0; g < G; ++g) n[g] = e[g].rows;
        Ref out = Ref::steal(PyDict_New());
        if (!out) return nullptr;
        PyObject* d = out.get();
        if (!set_array(d, "n", n) || !set_array(d, "true_positive", column(&es::Expected::true_positive)) ||
            !set_array(d, "false_positive", column(&es::Expected::false_positive)) ||
            !set_array(d, "true_negative", column(&es::Expected::true_negative)) ||
            !set_array(d, "false_negative", column(&es::Expected::false_negative)) ||
            !set_array(d, metric_name(M::BalancedAccuracy), column(&es::Expected::balanced_accuracy)) ||
            !set_array(d, metric_name(M::PrecisionPositive), column(&es::Expected::precision_positive)) ||
            !set_array(d, metric_name(M::PrecisionNegative), column(&es::Expected::precision_negative)) ||
            !set_array(d, metric_name(M::RecallPositive), column(&es::Expected::recall_positive)) ||
            !set_array(d, metric_name(M::RecallNegative), column(&es::Expected::recall_negative)) ||
            !set_array(d, metric_name(M::Accuracy), column(&es::Expected::accuracy)) ||
            !set_array(d, metric_name(M::F1Score), column(&es::Expected::f1_score)) ||
            !set_array(d, "ROCAUC", column(&es::Expected::roc_auc))) {
            return nullptr;
        }
        return out.release();
    });
}

constexpr const char* kExpectedPerformanceDoc =
    "The expected performance of each group of counts (step_counts' array, or a sum of such arrays)\n"
    "under the steps' probabilities: a dict of n (uint64 rows per group), the expected confusion\n"
    "counts true_positive, false_positive, true_negative and false_negative (float64: TP the sum of p\n"
    "over the rows predicted positive, FP of 1 - p, FN of p over those predicted negative, TN of 1 - p;\n"
    "summed in step order), the binary classification metrics of those counts by the engine's formulas\n"
    "in double precision (NaN where one divides by zero), and ROCAUC: the expected (positive, negative)\n"
    "pairs of distinct rows ranked right by step, those within a step counted half, over the expected\n"
    "pairs (NaN without any).";

constexpr Callable kFunctions[] = {
    py::function<isotonic_steps>("isotonic_steps", {"scores", "labels"}, kIsotonicStepsDoc),
    py::function<step_counts>("step_counts", {"edges", "scores", "threshold=0.5", "groups=None", "n_groups=1"},
                              kStepCountsDoc),
    py::function<expected_performance>("expected_performance", {"probability", "counts"}, kExpectedPerformanceDoc),
};

}  // namespace

std::span<const Callable> estimate_functions() { return kFunctions; }

}  // namespace lumetra::kernels
