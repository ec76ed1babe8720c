// The statistics behind every timed figure, the verdict rules, the loop that
// runs more rounds while a verdict is open, and the reading of perf stat's
// counts. Nothing here measures: it is plain arithmetic and text, tested on
// its own (stats_test.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

double median(std::vector<double> values);
// The nearest rank: the smallest value with at least fraction of them at or
// below it (fraction 1 gives the largest).
double percentile(std::vector<double> values, double fraction);

// A distribution-free confidence interval of the median: the k-th lowest and
// k-th highest of n values, with k the largest for which the chance that the
// median lies outside is at most 5% (from the binomial distribution with
// p = 1/2). With fewer than 6 values it is the lowest and highest, with less
// than 95% coverage.
struct Interval {
    double low = 0, high = 0;
    double coverage = 0;
};
Interval medianInterval(std::vector<double> values);

enum class Verdict { Info, Met, Missed, Inconclusive };
const char* verdictText(Verdict verdict);

// A target on a figure: at least or at most limit, where the figure is what
// subject names ("ratio", or nothing for the figure itself) in unit. goal,
// when above zero, is a stricter figure aimed at but not judged.
struct Target {
    bool atLeast = true;
    double limit = 0;
    const char* subject = "ratio";
    const char* unit = "";
    int decimals = 2;
    double goal = 0;
};
// "ratio >= 0.97", "<= 50 ms", "ratio <= 0.70 (goal 0.60)".
std::string targetText(const Target& target);

// Met when the whole interval is on the right side of the limit (the limit
// itself counts as the right side), missed when the whole of it is on the
// wrong side, inconclusive when it covers both.
Verdict judge(const Interval& interval, const Target& target);
// judge on the confidence interval of the median of values.
Verdict judgeMedian(const std::vector<double>& values, const Target& target);

// Tallies verdicts for the exit status.
struct Tally {
    int missed = 0, inconclusive = 0;
    // The verdicts of a quick run, which decide nothing.
    bool indicative = false;
    Verdict note(Verdict verdict);
    // 0 when every target was met or the verdicts are only indicative, 1
    // when any was missed, 3 when none was missed but some could not be
    // decided.
    int exitStatus() const;
};

// One round's figure for each side.
struct Pair {
    double ours = 0;
    double base = 0;
};

// One figure across the rounds.
struct Series {
    std::vector<double> ours, base, ratios;
    void add(const Pair& pair);
};

// How many rounds a group runs: at least atLeast; then, while any of its
// verdicts is open, step more at a time, up to atMost in all. noun names
// them in the progress lines ("rounds", "flood rounds").
struct RoundPlan {
    int atLeast = 1;
    int atMost = 1;
    int step = 1;
    const char* noun = "rounds";
};
// Calls round(0), round(1), ... as plan says, asking openFigures after each
// batch which figures are still inconclusive, and says on standard error why
// it goes on or stops. Returns the number of rounds run.
int runRounds(const RoundPlan& plan, const std::function<void(int round)>& round,
              const std::function<std::vector<std::string>()>& openFigures);

// "1 block", "20 blocks": n and the word for it, one or many.
std::string quantity(long n, const char* one, const char* many);
// "6 paired rounds (at least 6, at most 12)", or without the bounds when
// they are one: how many rounds a group ran.
std::string roundsText(int done, int atLeast, int atMost, const char* one, const char* many);

// The counts in what `perf stat -x ,` printed, one per event in the order
// given: 0 for "<not counted>" (no hit while the counters were on), -1 for
// an event that could not be counted. Comment lines and blank ones are
// skipped.
std::vector<double> perfCounts(const std::string& text);

}  // namespace bench
