// The benchmark's statistics and verdict rules on inputs whose answers are
// known: the order statistics that bound a median, the binomial coverage of
// that interval, the three verdicts and their boundaries, the exit status
// they add up to, and how many rounds a group runs; and its text: a count's
// word, and the counts read from perf stat.

#include "stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace bench;

// 1, 2, ..., n, shuffled, so that the interval has to sort them.
std::vector<double> shuffledRanks(int n) {
    std::vector<double> values(static_cast<std::size_t>(n));
    std::iota(values.begin(), values.end(), 1.0);
    std::shuffle(values.begin(), values.end(), std::mt19937(static_cast<unsigned>(n)));
    return values;
}

struct IntervalCase {
    int n;
    double low, high;  // ranks: the k-th lowest and k-th highest
    double coverage;   // 1 - 2 P(Binomial(n, 1/2) <= k - 1)
};

class MedianInterval : public testing::TestWithParam<IntervalCase> {};

TEST_P(MedianInterval, IsTheOrderStatisticsWithTheirBinomialCoverage) {
    const IntervalCase& c = GetParam();
    const Interval interval = medianInterval(shuffledRanks(c.n));
    EXPECT_EQ(interval.low, c.low);
    EXPECT_EQ(interval.high, c.high);
    EXPECT_NEAR(interval.coverage, c.coverage, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Known, MedianInterval,
                         testing::Values(
                             // Too few for 95%: the lowest and the highest.
                             IntervalCase{1, 1, 1, 0}, IntervalCase{2, 1, 2, 0.5}, IntervalCase{5, 1, 5, 0.9375},
                             IntervalCase{6, 1, 6, 0.96875},
                             // The first sizes at which k grows past 1, and 2.
                             IntervalCase{9, 2, 8, 0.9609375}, IntervalCase{12, 3, 10, 0.96142578125},
                             // The throughput group's least and most rounds.
                             IntervalCase{30, 10, 21, 0.9572260547429323},
                             IntervalCase{60, 22, 39, 0.972659866131922}));

TEST(MedianInterval, OfNothingIsEmpty) {
    const Interval interval = medianInterval({});
    EXPECT_EQ(interval.low, 0);
    EXPECT_EQ(interval.high, 0);
    EXPECT_EQ(interval.coverage, 0);
}

TEST(MedianAndPercentile, AreTheMiddleAndTheNearestRank) {
    EXPECT_EQ(median({3, 1, 2}), 2);
    EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
    EXPECT_EQ(median({}), 0);
    const std::vector<double> hundred = shuffledRanks(100);
    EXPECT_EQ(percentile(hundred, 0.5), 50);
    EXPECT_EQ(percentile(hundred, 0.99), 99);
    EXPECT_EQ(percentile(hundred, 1.0), 100);
    EXPECT_EQ(percentile(hundred, 0.0), 1);
    EXPECT_EQ(percentile({7}, 0.99), 7);
}

struct JudgeCase {
    const char* what;
    Interval interval;
    Target target;
    Verdict verdict;
};

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, GivesTheVerdictOfTheWholeInterval) {
    EXPECT_EQ(judge(GetParam().interval, GetParam().target), GetParam().verdict) << GetParam().what;
}

const Target kAtLeast{.atLeast = true, .limit = 0.97};
const Target kAtMost{.atLeast = false, .limit = 0.70};

INSTANTIATE_TEST_SUITE_P(
    Rules, Judge,
    testing::Values(JudgeCase{"all above, at least", {0.98, 1.10, 0.95}, kAtLeast, Verdict::Met},
                    JudgeCase{"all below, at least", {0.90, 0.96, 0.95}, kAtLeast, Verdict::Missed},
                    JudgeCase{"across, at least", {0.90, 1.00, 0.95}, kAtLeast, Verdict::Inconclusive},
                    JudgeCase{"low end on the limit, at least", {0.97, 1.00, 0.95}, kAtLeast, Verdict::Met},
                    JudgeCase{"high end on the limit, at least", {0.90, 0.97, 0.95}, kAtLeast, Verdict::Inconclusive},
                    JudgeCase{"all below, at most", {0.50, 0.69, 0.95}, kAtMost, Verdict::Met},
                    JudgeCase{"all above, at most", {0.80, 0.90, 0.95}, kAtMost, Verdict::Missed},
                    JudgeCase{"across, at most", {0.60, 0.80, 0.95}, kAtMost, Verdict::Inconclusive},
                    JudgeCase{"high end on the limit, at most", {0.50, 0.70, 0.95}, kAtMost, Verdict::Met},
                    JudgeCase{"a point on the limit", {0.70, 0.70, 1}, kAtMost, Verdict::Met}));

TEST(JudgeMedian, JudgesTheIntervalOfTheValues) {
    // Ranks 1..30 put the interval at [10, 21].
    std::vector<double> values = shuffledRanks(30);
    EXPECT_EQ(judgeMedian(values, {.atLeast = true, .limit = 10}), Verdict::Met);
    EXPECT_EQ(judgeMedian(values, {.atLeast = true, .limit = 10.5}), Verdict::Inconclusive);
    EXPECT_EQ(judgeMedian(values, {.atLeast = true, .limit = 21.5}), Verdict::Missed);
}

struct TextCase {
    Target target;
    const char* text;
};

class TargetText : public testing::TestWithParam<TextCase> {};

TEST_P(TargetText, IsWrittenFromTheTarget) {
    EXPECT_EQ(targetText(GetParam().target), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TargetText,
    testing::Values(TextCase{{.atLeast = true, .limit = 0.97}, "ratio >= 0.97"},
                    TextCase{{.atLeast = false, .limit = 0.70, .goal = 0.60}, "ratio <= 0.70 (goal 0.60)"},
                    TextCase{{.atLeast = false, .limit = 1.2, .decimals = 1}, "ratio <= 1.2"},
                    TextCase{{.atLeast = false, .limit = 50, .subject = "", .unit = " ms", .decimals = 0}, "<= 50 ms"},
                    TextCase{{.atLeast = false, .limit = 0, .subject = "ours", .decimals = 0}, "ours <= 0"}));

struct TallyCase {
    std::vector<Verdict> verdicts;
    int status;
};

class TallyStatus : public testing::TestWithParam<TallyCase> {};

TEST_P(TallyStatus, AMissOutranksAnOpenVerdict) {
    Tally tally;
    for (const Verdict verdict : GetParam().verdicts) EXPECT_EQ(tally.note(verdict), verdict);
    EXPECT_EQ(tally.exitStatus(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Statuses, TallyStatus,
                         testing::Values(TallyCase{{}, 0}, TallyCase{{Verdict::Met, Verdict::Info}, 0},
                                         TallyCase{{Verdict::Met, Verdict::Inconclusive}, 3},
                                         TallyCase{{Verdict::Inconclusive, Verdict::Missed, Verdict::Met}, 1},
                                         TallyCase{{Verdict::Missed}, 1}));

// A quick run's verdicts are only indicative: whatever they are, it ends
// with 0.
TEST(QuickRun, ExitsZeroWhateverItsVerdicts) {
    for (const Verdict verdict : {Verdict::Met, Verdict::Missed, Verdict::Inconclusive}) {
        Tally tally{.indicative = true};
        tally.note(verdict);
        EXPECT_EQ(tally.exitStatus(), 0) << verdictText(verdict);
    }
}

struct RoundsCase {
    RoundPlan plan;
    int settledAfter;  // rounds after which nothing is open; 0: never
    int rounds;        // run in all
};

class RunRounds : public testing::TestWithParam<RoundsCase> {};

TEST_P(RunRounds, RunsMoreWhileOpenUpToTheBound) {
    const RoundsCase& c = GetParam();
    std::vector<int> called;
    const int done = runRounds(
        c.plan, [&](int round) { called.push_back(round); },
        [&] {
            const bool open = c.settledAfter == 0 || static_cast<int>(called.size()) < c.settledAfter;
            return open ? std::vector<std::string>{"figure"} : std::vector<std::string>{};
        });
    EXPECT_EQ(done, c.rounds);
    std::vector<int> expected(static_cast<std::size_t>(c.rounds));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(called, expected);
}

INSTANTIATE_TEST_SUITE_P(Plans, RunRounds,
                         testing::Values(
                             // Settled by the least number of rounds.
                             RoundsCase{{30, 60, 10, "rounds"}, 30, 30},
                             // Settled part way through a step: the step is run out.
                             RoundsCase{{30, 60, 10, "rounds"}, 35, 40},
                             // Never settled: up to the bound.
                             RoundsCase{{30, 60, 10, "rounds"}, 0, 60}, RoundsCase{{6, 12, 2, "flood rounds"}, 7, 8},
                             // A last step cut short by the bound.
                             RoundsCase{{6, 12, 5, "flood rounds"}, 0, 12},
                             // No room above the least.
                             RoundsCase{{6, 6, 2, "flood rounds"}, 0, 6}));

TEST(Quantity, TakesTheWordForOneOnlyForOne) {
    EXPECT_EQ(quantity(1, "block", "blocks"), "1 block");
    EXPECT_EQ(quantity(0, "block", "blocks"), "0 blocks");
    EXPECT_EQ(quantity(20, "pair", "pairs"), "20 pairs");
    // The bounds only where there was room between them.
    EXPECT_EQ(roundsText(1, 1, 1, "paired round", "paired rounds"), "1 paired round");
    EXPECT_EQ(roundsText(8, 6, 12, "paired round", "paired rounds"), "8 paired rounds (at least 6, at most 12)");
}

// What perf stat -x , printed for six events, as perf 6.1 prints it: a
// count, a count of zero, one never hit while the counters were on, one
// that could not be counted, and a count with a unit, among a comment and
// a blank line.
TEST(PerfCounts, AreReadOnePerEventInOrder) {
    const std::string text =
        "# started on Mon Dec 21 12:59:04 2026\n"
        "\n"
        "7036,,raw_syscalls:sys_enter,880554,100.00,,\n"
        "0,,syscalls:sys_exit_accept,880554,100.00,,\n"
        "<not counted>,,syscalls:sys_exit_accept4,0,100.00,,\n"
        "<not supported>,,syscalls:sys_enter_epoll_pwait2,0,100.00,,\n"
        "1000,,syscalls:sys_enter_accept4,880554,100.00,,\n"
        "0.52,msec,task-clock,523104,100.00,0.001,CPUs utilized\n";
    EXPECT_EQ(perfCounts(text), (std::vector<double>{7036, 0, 0, -1, 1000, 0.52}));
    EXPECT_TRUE(perfCounts("").empty());
    EXPECT_TRUE(perfCounts("Events disabled\nEvents enabled\n").empty());
}

}  // namespace
