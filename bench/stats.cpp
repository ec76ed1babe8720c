// Medians, percentiles, the confidence interval of a median, and verdicts.

#include "bench.hpp"

#include <algorithm>
#include <cmath>

namespace bench {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The nearest rank: the smallest value with at least fraction of them at
    // or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Interval medianInterval(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return {};
    // The median lies below the k-th lowest value only when fewer than k of
    // the n values fall below it: P(Binomial(n, 1/2) <= k - 1). Take the
    // largest k for which that tail, counted on both sides, is at most 5%.
    double below = std::pow(0.5, static_cast<double>(n));  // P(X <= 0)
    double term = below;
    std::size_t k = 1;
    for (std::size_t j = 1; 2 * j < n; ++j) {
        term *= static_cast<double>(n - j + 1) / static_cast<double>(j);  // P(X == j)
        if (2 * (below + term) > 0.05) break;
        below += term;
        k = j + 1;
    }
    // Coverage of [x(k), x(n-k+1)]: 1 - 2 P(X <= k - 1).
    double tail = 0;
    double p = std::pow(0.5, static_cast<double>(n));
    for (std::size_t j = 0; j + 1 <= k; ++j) {
        tail += p;
        p *= static_cast<double>(n - j) / static_cast<double>(j + 1);
    }
    return {values[k - 1], values[n - k], std::max(0.0, 1 - 2 * tail)};
}

const char* verdictText(Verdict verdict) {
    switch (verdict) {
    case Verdict::Info:
        return "";
    case Verdict::Met:
        return "met";
    case Verdict::Missed:
        return "MISSED";
    case Verdict::Inconclusive:
        return "inconclusive";
    }
    return "";
}

Verdict judge(const Interval& interval, const Target& target) {
    const bool lowGood = target.atLeast ? interval.low >= target.limit : interval.low <= target.limit;
    const bool highGood = target.atLeast ? interval.high >= target.limit : interval.high <= target.limit;
    if (lowGood && highGood) return Verdict::Met;
    if (!lowGood && !highGood) return Verdict::Missed;
    return Verdict::Inconclusive;
}

void Series::add(const Pair& pair) {
    ours.push_back(pair.ours);
    base.push_back(pair.base);
    ratios.push_back(pair.ours / pair.base);
}

Verdict Tally::note(Verdict verdict) {
    if (verdict == Verdict::Missed) ++missed;
    if (verdict == Verdict::Inconclusive) ++inconclusive;
    return verdict;
}

}  // namespace bench
