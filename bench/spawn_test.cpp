// bench_spawn, the helper that starts the client runs: the programs take
// turns run by run, in the order given and then in reverse; it prints a line
// of four figures per program, in the order given; and it fails (status 2,
// nothing printed) when a run fails or it is called wrongly.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

class Spawn : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/bench-spawn-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A program that notes each of its runs by appending mark to the log,
    // and exits with status.
    std::string program(const std::string& mark, int status = 0) {
        const fs::path path = dir_ / mark;
        std::ofstream(path) << "#!/bin/sh\nprintf '" << mark << "' >> '" << log().string() << "'\nexit " << status
                            << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }
    fs::path log() const { return dir_ / "log"; }
    std::string logged() const {
        std::ifstream in(log());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Runs the helper with args; its standard output, and its exit status in
    // status (-1 if it did not exit).
    static std::string spawn(const std::vector<std::string>& args, int& status) {
        std::vector<char*> argv{const_cast<char*>(SPAWN_PROGRAM)};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int fds[2];
        status = -1;
        if (pipe(fds) != 0) return "";
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            execv(SPAWN_PROGRAM, argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        close(fds[0]);
        int raw = 0;
        if (pid > 0 && waitpid(pid, &raw, 0) == pid && WIFEXITED(raw)) status = WEXITSTATUS(raw);
        return text;
    }

    fs::path dir_;
};

TEST_F(Spawn, TakesTurnsRunByRunAndPrintsALinePerProgramInTheOrderGiven) {
    const std::string a = program("a");
    const std::string b = program("b");
    const std::string c = program("c");
    int status = 0;
    const std::string out = spawn({"3", a, b, c}, status);
    ASSERT_EQ(status, 0) << out;
    std::string expected;
    for (int i = 0; i < kWarmUp + 3; ++i) expected += i % 2 == 0 ? "abc" : "cba";
    EXPECT_EQ(logged(), expected);
    // Three lines of four numbers: mean microseconds, peak KiB, minor and
    // major faults per run; each run of a shell takes some time and memory.
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::istringstream fields(line);
        double us = -1;
        double peakKb = -1;
        double minor = -1;
        double major = -1;
        ASSERT_TRUE(fields >> us >> peakKb >> minor >> major) << line;
        std::string rest;
        EXPECT_FALSE(fields >> rest) << line;
        EXPECT_GT(us, 0) << line;
        EXPECT_GT(peakKb, 0) << line;
        EXPECT_GT(minor, 0) << line;
        EXPECT_GE(major, 0) << line;
    }
    EXPECT_EQ(count, 3) << out;
}

TEST_F(Spawn, FailsWithoutPrintingWhenARunFails) {
    const std::string a = program("a");
    const std::string b = program("b", 1);
    int status = 0;
    EXPECT_EQ(spawn({"3", a, b}, status), "");
    EXPECT_EQ(status, 2);
    EXPECT_EQ(logged(), "ab");  // it stopped at the first failed run
}

TEST_F(Spawn, FailsWhenCalledWrongly) {
    const std::string a = program("a");
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no programs", {"3"}},
        {"no runs", {"0", a}},
        {"runs not a number", {"3x", a}},
        {"more than eight programs", {"1", a, a, a, a, a, a, a, a, a}},
    };
    for (const auto& wrong : cases) {
        int status = 0;
        EXPECT_EQ(spawn(wrong.args, status), "") << wrong.name;
        EXPECT_EQ(status, 2) << wrong.name;
    }
    EXPECT_EQ(logged(), "");
}

}  // namespace
