#include <doctest/doctest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/estimate.hpp"
#include "core/intake.hpp"

using namespace lumetra;
using namespace lumetra::estimate;

namespace {

Steps fit(const std::vector<double>& s, const std::vector<double>& y) {
    auto rows = labelled(view_of(s), view_of(y));
    REQUIRE(rows.ok());
    auto steps = fit_steps(rows.value());
    REQUIRE(steps.ok());
    return steps.value();
}

std::vector<std::uint64_t> cells_of(const std::vector<double>& edges, const std::vector<double>& s, double t) {
    std::vector<std::uint64_t> cells(edges.size() * kSides, 0);
    auto r = count_steps(edges, view_of(s), t, [](std::size_t) { return std::int64_t{0}; }, 1, cells);
    REQUIRE(r.ok());
    return cells;
}

}  // namespace

TEST_CASE("pool-adjacent-violators pools rows of one score first, then violating blocks") {
    // Scores 0.1 (0/1 -> 0.5), 0.2 (0 -> 0), 0.3 (1, 1), 0.4 (0): 0.1 and 0.2
    // pool to 1/3; 0.3 and 0.4 pool to 2/3.
    const Steps st = fit({0.3, 0.1, 0.2, 0.4, 0.1, 0.3}, {1, 0, 0, 0, 1, 1});
    REQUIRE(st.size() == 2);
    CHECK(st.edges == std::vector<double>{0.1, 0.3});
    CHECK(st.positives == std::vector<std::uint64_t>{1, 2});
    CHECK(st.rows == std::vector<std::uint64_t>{3, 3});
    CHECK(st.probability[0] == 1.0 / 3.0);
    CHECK(st.probability[1] == 2.0 / 3.0);

    SUBCASE("equal neighbouring shares become one step") {
        const Steps eq = fit({1, 1, 2, 2}, {0, 1, 0, 1});
        CHECK(eq.edges == std::vector<double>{1});
        CHECK(eq.rows == std::vector<std::uint64_t>{4});
        // A pooled block equal to the one before it pools again.
        const Steps again = fit({1, 2, 3, 4}, {1, 0, 1, 0});
        CHECK(again.edges == std::vector<double>{1});
        CHECK(again.probability == std::vector<double>{0.5});
        const Steps mixed = fit({1, 2, 3, 4}, {0, 1, 0, 1});
        CHECK(mixed.edges == std::vector<double>{1, 2, 4});
        CHECK(mixed.probability == std::vector<double>{0.0, 0.5, 1.0});
    }
    SUBCASE("monotone labels keep a step per score; a constant label is one step") {
        CHECK(fit({3, 1, 2}, {1, 0, 0}).edges == std::vector<double>{1, 3});
        const Steps one = fit({5, -1, 2, 2}, {1, 1, 1, 1});
        CHECK(one.edges == std::vector<double>{-1});
        CHECK(one.probability == std::vector<double>{1.0});
    }
    SUBCASE("-0 is the score 0, infinities are scores") {
        const Steps z = fit({-0.0, 0.0, -INFINITY, INFINITY}, {0, 1, 0, 1});
        CHECK(z.edges.size() == 3);
        CHECK(z.rows == std::vector<std::uint64_t>{1, 2, 1});
        CHECK(!std::signbit(z.edges[1]));
    }
}

TEST_CASE("the fit is strictly increasing and the same for any row order") {
    std::mt19937_64 gen(7);
    std::uniform_int_distribution<int> level(0, 40);
    std::vector<double> s(3000), y(3000);
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = level(gen) / 40.0;
        y[i] = std::bernoulli_distribution(0.2 + 0.6 * s[i])(gen) ? 1.0 : 0.0;
    }
    const Steps a = fit(s, y);
    for (std::size_t k = 1; k < a.size(); ++k) {
        CHECK(a.edges[k - 1] < a.edges[k]);
        CHECK(a.probability[k - 1] < a.probability[k]);
    }
    std::vector<std::size_t> idx(s.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = idx.size() - 1 - i;
    std::shuffle(idx.begin(), idx.end(), gen);
    std::vector<double> s2, y2;
    for (auto i : idx) {
        s2.push_back(s[i]);
        y2.push_back(y[i]);
    }
    const Steps b = fit(s2, y2);
    CHECK(a.edges == b.edges);
    CHECK(a.probability == b.probability);
    CHECK(a.rows == b.rows);
}

TEST_CASE("refusals are values with their row") {
    const std::vector<double> s{0.1, NAN, 0.3}, y{0, 1, 2};
    auto nan = labelled(view_of(s), view_of(std::vector<double>{0, 1, 1}));
    REQUIRE(!nan.ok());
    CHECK(nan.error().error == EstimateError::NanScore);
    CHECK(nan.error().row == 1);
    auto bad = labelled(view_of(std::vector<double>{0.1, 0.2, 0.3}), view_of(y));
    REQUIRE(!bad.ok());
    CHECK(bad.error().error == EstimateError::BadLabel);
    CHECK(bad.error().row == 2);
    auto nan_label = labelled(view_of(std::vector<double>{0.1}), view_of(std::vector<double>{NAN}));
    CHECK(nan_label.error().error == EstimateError::BadLabel);
    CHECK(labelled(view_of(s), view_of(std::vector<double>{0})).error().error == EstimateError::LengthMismatch);
    CHECK(fit_steps(Labelled{}).error().error == EstimateError::Empty);

    CHECK(!check_steps(std::vector<double>{}, std::vector<double>{}).ok());
    CHECK(!check_steps(std::vector<double>{0.2, 0.2}, std::vector<double>{0.1, 0.2}).ok());
    CHECK(!check_steps(std::vector<double>{0.1, NAN}, std::vector<double>{0.1, 0.2}).ok());
    CHECK(!check_steps(std::vector<double>{0.1}, std::vector<double>{1.5}).ok());
    CHECK(!check_steps(std::vector<double>{0.1}, std::vector<double>{0.1, 0.2}).ok());
    CHECK(check_steps(std::vector<double>{-INFINITY, 0.1}, std::vector<double>{0.0, 1.0}).ok());

    std::vector<std::uint64_t> cells(2, 0);
    const std::vector<double> edges{0.0};
    auto zero = [](std::size_t) { return std::int64_t{0}; };
    CHECK(count_steps(edges, view_of(s), NAN, zero, 1, cells).error().error == EstimateError::BadThreshold);
    auto r = count_steps(edges, view_of(s), 0.5, zero, 1, cells);
    CHECK(r.error().error == EstimateError::NanScore);
    CHECK(r.error().row == 1);
    // A row left out is not read.
    cells.assign(2, 0);
    CHECK(count_steps(edges, view_of(s), 0.5, [](std::size_t i) { return i == 1 ? std::int64_t{-1} : 0; }, 1, cells)
              .ok());
    CHECK(cells == std::vector<std::uint64_t>{2, 0});
    auto code = count_steps(edges, view_of(s), 0.5, [](std::size_t i) { return std::int64_t(i); }, 1, cells);
    CHECK(code.error().error == EstimateError::BadCode);
    CHECK(code.error().row == 1);
    CHECK(count_steps(edges, view_of(s), 0.5, zero, 2, cells).error().error == EstimateError::BadCounts);
}

TEST_CASE("steps and sides of scores; expected counts and AUC") {
    const std::vector<double> edges{0.2, 0.5, 0.8}, prob{0.25, 0.5, 1.0};
    CHECK(step_of(edges, -5.0) == 0);
    CHECK(step_of(edges, 0.2) == 0);
    CHECK(step_of(edges, 0.49) == 0);
    CHECK(step_of(edges, 0.5) == 1);
    CHECK(step_of(edges, 9.0) == 2);
    const auto cells = cells_of(edges, {0.1, 0.3, 0.5, 0.6, 0.9, 0.9}, 0.55);
    CHECK(cells == std::vector<std::uint64_t>{2, 0, 1, 1, 0, 2});
    const Expected e = expected_of(prob, cells);
    CHECK(e.rows == 6);
    CHECK(e.true_positive == 0.5 + 2.0);
    CHECK(e.false_positive == 0.5);
    CHECK(e.false_negative == 0.5 + 0.5);
    CHECK(e.true_negative == 1.5 + 0.5);
    CHECK(e.accuracy == doctest::Approx(4.5 / 6));
    CHECK(e.recall_positive == doctest::Approx(2.5 / 3.5));
    // Pairs of distinct rows: P = (0.5, 1, 2), N = (1.5, 1, 0), n = (2, 2, 2).
    const double ranked = 1.0 * 1.5 + 2.0 * 2.5;
    const double tied = (0.5 * 1.5 - 2 * 0.25 * 0.75) + (1.0 - 2 * 0.25);
    const double pairs = 3.5 * 2.5 - (2 * 0.25 * 0.75 + 2 * 0.25);
    CHECK(e.roc_auc == doctest::Approx((ranked + tied / 2) / pairs));

    SUBCASE("no pair of distinct rows: NaN AUC; no rows: NaN metrics") {
        CHECK(std::isnan(expected_of(std::vector<double>{0.5}, std::vector<std::uint64_t>{1, 0}).roc_auc));
        const Expected none = expected_of(prob, std::vector<std::uint64_t>(6, 0));
        CHECK(none.rows == 0);
        CHECK(std::isnan(none.accuracy));
        CHECK(std::isnan(none.roc_auc));
    }
}

TEST_CASE("the side is decided in single precision, the step in double") {
    const float t = 0.3f;  // 0.30000001192..., above the double 0.3
    const double below = std::nextafter(0.3, 0.0);
    CHECK(side_of(0.3, t) == 1);    // rounds onto the threshold
    CHECK(side_of(below, t) == 1);
    CHECK(side_of(static_cast<double>(t), t) == 1);
    CHECK(side_of(std::nextafter(static_cast<double>(std::nextafter(t, 0.0f)), 0.0), t) == 0);
    CHECK(side_of(0.29999, t) == 0);
    CHECK(side_of(INFINITY, INFINITY) == 1);
    CHECK(side_of(1e300, INFINITY) == 1);  // narrowed to infinity, as the engine reads it
    CHECK(side_of(-1e300, -INFINITY) == 1);
    // Integers past single precision: 2**24 + 1 is no float, so it meets 2**24.
    CHECK(side_of(16777216.0, static_cast<float>(16777217.0)) == 1);

    // Counted: the row just below an edge keeps the edge's lower step.
    const std::vector<double> edges{0.0, 0.3};
    const auto cells = cells_of(edges, {below, 0.3, 0.2}, 0.3);
    CHECK(cells == std::vector<std::uint64_t>{1, 1, 0, 1});
}
