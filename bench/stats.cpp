// Medians, percentiles, the confidence interval of a median, verdicts, the
// loop of rounds, and perf stat's counts.

#include "stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace bench {

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the two
// middle values, so 1, 2, 3, 10 gives 2.5; no values gives 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank, without interpolation: with 5 values, fraction 0.5 gives rank ceil(2.5) = 3, the
// third lowest. The clamp keeps fraction 0 from indexing before the first value, and a fraction
// above 1 from reading past the last.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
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
    // k = 1, the whole range, is taken untested. With 5 values its coverage is 1 - 2/32, about
    // 94%; from 6 values on it passes 95%.
    std::size_t k = 1;
    // Stopping at 2 * j < n keeps k at or below the middle, so the low end never passes the high
    // one. With n = 10, j = 1 gives 2 * 11/1024, about 2%, and k becomes 2; j = 2 gives 2 *
    // 56/1024, about 11%, and stops. The interval is then the 2nd to the 9th value, with coverage
    // of about 98%.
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

// The subject may be empty but not null, since its first character is read. A goal of 0 or less is
// left out.
std::string targetText(const Target& target) {
    char text[96];
    const int n = std::snprintf(text, sizeof text, "%s%s%s %.*f%s", target.subject, *target.subject ? " " : "",
                                target.atLeast ? ">=" : "<=", target.decimals, target.limit, target.unit);
    // snprintf returns the length it wanted, not what fitted, so n must be checked before it
    // serves as an offset into text.
    if (target.goal > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
        std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " (goal %.*f%s)", target.decimals,
                      target.goal, target.unit);
    }
    return text;
}

// Limits are inclusive. For at most 1.10, 1.02 to 1.08 is met, 1.12 to 1.20 is missed and 1.05 to
// 1.15 is inconclusive. An interval of a single point is always decided.
Verdict judge(const Interval& interval, const Target& target) {
    const bool lowGood = target.atLeast ? interval.low >= target.limit : interval.low <= target.limit;
    const bool highGood = target.atLeast ? interval.high >= target.limit : interval.high <= target.limit;
    if (lowGood && highGood) return Verdict::Met;
    if (!lowGood && !highGood) return Verdict::Missed;
    return Verdict::Inconclusive;
}

Verdict judgeMedian(const std::vector<double>& values, const Target& target) {
    return judge(medianInterval(values), target);
}

// Hands the verdict back unchanged, so that a call can sit inside the one that prints it, as in
// runSoak.
Verdict Tally::note(Verdict verdict) {
    if (verdict == Verdict::Missed) ++missed;
    if (verdict == Verdict::Inconclusive) ++inconclusive;
    return verdict;
}

// A miss outranks an inconclusive figure, and an indicative tally exits with 0 whatever it
// counted.
int Tally::exitStatus() const {
    if (indicative) return 0;
    return missed > 0 ? 1 : inconclusive > 0 ? 3 : 0;
}

// The three vectors grow together, so one index names the same pair in each.
void Series::add(const Pair& pair) {
    ours.push_back(pair.ours);
    base.push_back(pair.base);
    ratios.push_back(pair.ours / pair.base);
}

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// Round numbers run on from 0 across batches, and openFigures is asked only between batches. With
// atLeast 10, step 5 and atMost 12, it runs 10 rounds, then at most 2 more. The step must be
// positive, or the loop would never advance while a figure stays open.
int runRounds(const RoundPlan& plan, const std::function<void(int round)>& round,
              const std::function<std::vector<std::string>()>& openFigures) {
    int done = 0;
    int planned = plan.atLeast;
    for (;;) {
        for (; done < planned; ++done) round(done);
        const std::vector<std::string> open = openFigures();
        if (open.empty()) return done;
        if (done >= plan.atMost) {
            std::fprintf(stderr, "after %d %s (the bound), still inconclusive: %s\n", done, plan.noun,
                         joined(open).c_str());
            return done;
        }
        planned = std::min(plan.atMost, done + plan.step);
        std::fprintf(stderr, "after %d %s, inconclusive: %s; %d more (at most %d in all)\n", done, plan.noun,
                     joined(open).c_str(), planned - done, plan.atMost);
    }
}

std::string quantity(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string roundsText(int done, int atLeast, int atMost, const char* one, const char* many) {
    std::string text = quantity(done, one, many);
    if (atLeast == atMost) return text;
    return text + " (at least " + std::to_string(atLeast) + ", at most " + std::to_string(atMost) + ")";
}

// Keeps one entry per event line, in perf's order, so that positions still match the events when a
// count is unusable: 0 for an event not counted, -1 for any other text.
std::vector<double> perfCounts(const std::string& text) {
    std::vector<double> counts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // COUNT,UNIT,EVENT,...
        if (line.empty() || line[0] == '#' || std::count(line.begin(), line.end(), ',') < 2) continue;
        const std::string field = line.substr(0, line.find(','));
        char* end = nullptr;
        const double value = std::strtod(field.c_str(), &end);
        if (field == "<not counted>") counts.push_back(0);
        else if (!field.empty() && *end == '\0') counts.push_back(value);
        else counts.push_back(-1);
    }
    return counts;
}

}  // namespace bench
