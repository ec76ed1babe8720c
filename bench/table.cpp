// The table that bench prints: one row per figure.

#include "bench.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench {
namespace {

std::string cell(const std::vector<double>& values, int decimals) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f .. %.*f]", decimals, median(values), decimals, *low, decimals, *high);
    return text;
}

}  // namespace

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // The nearest rank: the smallest value with at least fraction of them at
    // or below it.
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void Series::add(const Pair& pair) {
    ours.push_back(pair.ours);
    base.push_back(pair.base);
    ratios.push_back(pair.ours / pair.base);
}

bool verdict(bool ok, int& missed) {
    if (!ok) ++missed;
    return ok;
}

void printHeader(const Options& options) {
    std::printf(
        "%d paired rounds of %d exchanges. Each cell: median across rounds [lowest .. highest]. The ratio is ours "
        "over\n"
        "the baseline, the median of the rounds' own ratios. The flood rows are one run of ours alone: with %d\n"
        "silent connections open, and (in the baseline column) with none.\n\n",
        options.rounds, options.exchanges, options.silent);
    std::printf("| %-25s | %-30s | %-30s | %-27s | %-9s | %-4s |\n", "figure", "ours", "baseline", "ratio", "target",
                "");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(27, '-').c_str(), std::string(32, '-').c_str(),
                std::string(32, '-').c_str(), std::string(29, '-').c_str(), std::string(11, '-').c_str(),
                std::string(6, '-').c_str());
}

void row(const char* what, const char* ours, const char* base, const char* ratio, const char* target, bool ok) {
    std::printf("| %-25s | %-30s | %-30s | %-27s | %-9s | %-4s |\n", what, ours, base, ratio, target,
                ok ? "met" : "MISS");
}

void row(const char* what, const Series& series, const char* unit, const char* target, bool ok) {
    const std::string ours = cell(series.ours, 0) + " " + unit;
    const std::string base = cell(series.base, 0) + " " + unit;
    row(what, ours.c_str(), base.c_str(), cell(series.ratios, 3).c_str(), target, ok);
}

}  // namespace bench
