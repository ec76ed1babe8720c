// bench_spawn, the helper that starts the client runs: the programs take
// turns run by run, in the order given and then in reverse; it prints a line
// of four figures per program, in the order given; and it fails (status 2,
// nothing printed) when a run fails or it is called wrongly.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kWarmUp = 10;  // the helper's runs before those it counts
// Long enough for the runs of a test on a busy machine.
constexpr int kRunsMs = 60'000;

class Spawn : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/bench-spawn-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A program that notes each of its runs by appending mark to the log,
    // then runs body and exits with status.
    std::string program(const std::string& mark, const std::string& body = "", int status = 0) {
        const fs::path path = dir_ / mark;
        std::ofstream(path) << "#!/bin/sh\nprintf '" << mark << "' >> '" << log().string() << "'\n"
                            << body << "\nexit " << status << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    fs::path log() const { return dir_ / "log"; }
    std::string logged() const {
        std::ifstream in(log());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the helper with args; its standard output, and its exit status in
    // status (-1 if it did not exit in time).
    static std::string spawn(const std::vector<std::string>& args, int& status) {
        harness::Launch how;
        how.argv = {SPAWN_PROGRAM};
        how.argv.insert(how.argv.end(), args.begin(), args.end());
        harness::Child helper = harness::launch(how);
        std::string text = harness::readRest(helper, kRunsMs);
        const std::optional<int> raw = harness::waitExit(helper, kRunsMs);
        status = raw && WIFEXITED(*raw) ? WEXITSTATUS(*raw) : -1;
        return text;
    }

    fs::path dir_;
};

// The four figures of each line of the helper's output.
struct Figures {
    double us = -1, peakKb = -1, minor = -1, major = -1;
};

std::vector<Figures> parsed(const std::string& out) {
    std::vector<Figures> all;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Figures figures;
        std::string rest;
        EXPECT_TRUE(fields >> figures.us >> figures.peakKb >> figures.minor >> figures.major) << line;
        EXPECT_FALSE(fields >> rest) << line;
        all.push_back(figures);
    }
    return all;
}

TEST_F(Spawn, TakesTurnsRunByRunAndPrintsALinePerProgramInTheOrderGiven) {
    // a starts four more programs in each run, whose page faults its own
    // include, so its line stands out from c's.
    const std::string a = program("a", "/bin/true; /bin/true; /bin/true; /bin/true");
    const std::string b = program("b");
    const std::string c = program("c");
    int status = 0;
    const std::string out = spawn({"3", a, b, c}, status);
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (int i = 0; i < kWarmUp + 3; ++i) expected += i % 2 == 0 ? "abc" : "cba";
    EXPECT_EQ(logged(), expected);
    const std::vector<Figures> lines = parsed(out);
    ASSERT_EQ(lines.size(), 3U) << out;
    for (const Figures& figures : lines) {
        EXPECT_GT(figures.us, 0);
        EXPECT_GT(figures.peakKb, 0);
        EXPECT_GT(figures.minor, 0);
        EXPECT_GE(figures.major, 0);
    }
    EXPECT_GT(lines[0].minor, 2 * lines[2].minor) << out;
}

TEST_F(Spawn, LeavesTheWarmUpRunsOutOfTheFigures) {
    // Only in the warm-up runs does w hold 40 MB.
    const std::string w =
        program("w", "if [ \"$(tr -cd w < '" + log().string() +
                         "' | wc -c)\" -le 10 ]; then x=$(head -c 16000000 /dev/zero | tr '\\0' x); fi");
    int status = 0;
    const std::string out = spawn({"2", w}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(logged(), std::string(kWarmUp + 2, 'w'));
    const std::vector<Figures> lines = parsed(out);
    ASSERT_EQ(lines.size(), 1U) << out;
    EXPECT_LT(lines[0].peakKb, 8'000) << out;
}

TEST_F(Spawn, FailsWithoutPrintingWhenARunFails) {
    const std::string a = program("a");
    const std::string b = program("b", "", 1);
    int status = 0;
    EXPECT_EQ(spawn({"3", a, b}, status), "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(logged(), "ab");  // it stopped at the first failed run
}

struct Usage {
    const char* name;
    const char* runs;
    int programs;
    int status;  // 0: a line per program; 2: nothing printed and nothing run
};

class SpawnUsage : public Spawn, public ::testing::WithParamInterface<Usage> {};

TEST_P(SpawnUsage, RunsOnlyWhenCalledRightly) {
    const std::string a = program("a");
    std::vector<std::string> args{GetParam().runs};
    for (int i = 0; i < GetParam().programs; ++i) args.push_back(a);
    int status = -1;
    const std::string out = spawn(args, status);
    EXPECT_EQ(status, GetParam().status) << out;
    if (GetParam().status == 0) {
        EXPECT_EQ(parsed(out).size(), static_cast<std::size_t>(GetParam().programs)) << out;
    } else {
        EXPECT_EQ(out, "");
        EXPECT_EQ(logged(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, SpawnUsage,
                         ::testing::Values(Usage{"NoPrograms", "3", 0, 2}, Usage{"NoRuns", "0", 1, 2},
                                           Usage{"RunsNotANumber", "3x", 1, 2},
                                           Usage{"EightProgramsAreTheMost", "1", 8, 0},
                                           Usage{"NineProgramsAreTooMany", "1", 9, 2}),
                         harness::CaseName());

}  // namespace
