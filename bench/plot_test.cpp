// The picture of a crowd, drawn by bench from the CSV of a real run
// (bench/crowd.csv) as `bench --plot-from CSV --plot DIR` draws it: both
// files made, the PNG a PNG, the SVG with both servers' panels and each
// panel's series, each with a mark for every row of the CSV it draws and
// that count in its key, and each row's axes named for what they show; the
// note on answers a resent handshake made late, where there are such. It
// needs gnuplot, which CI installs: without it the test is skipped, except
// where CI=true, where it fails.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Long enough for gnuplot on a busy machine.
constexpr int kDrawMs = 60'000;

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((fs::path(dir.empty() ? "." : dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a run of bench with args printed, and its exit status (-1 if it did
// not exit in time).
struct BenchRun {
    std::string report;
    int status = -1;
};

BenchRun runBench(const std::vector<std::string>& args) {
    harness::Launch how;
    how.argv = {BENCH_PROGRAM};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    harness::Child bench = harness::launch(how);
    BenchRun run;
    run.report = harness::readRest(bench, kDrawMs);
    const std::optional<int> status = harness::waitExit(bench, kDrawMs);
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}

// How many times needle occurs in text.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Rows of a crowd's CSV by "server,kind".
std::map<std::string, std::size_t> rowsByKind(const fs::path& csv) {
    std::ifstream in(csv);
    std::map<std::string, std::size_t> rows;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        const std::size_t second = line.find(',', line.find(',') + 1);
        ++rows[line.substr(0, second)];
    }
    return rows;
}

// What gnuplot's SVG holds of one plotted series: the title in its key
// entry, and its point marks (the key entry's among them). A series is drawn
// in groups <g id="gnuplot_plot_N" + the panel's letter> (its points, then
// its key entry), each running to the next such group.
struct Drawn {
    std::string title;
    std::size_t marks = 0;
};

std::map<std::string, Drawn> seriesDrawn(const std::string& svg) {
    const std::string open = "<g id=\"gnuplot_plot_";
    std::map<std::string, Drawn> drawn;
    for (std::size_t at = svg.find(open); at != std::string::npos;) {
        const std::size_t idStart = at + open.size();
        const std::string id = svg.substr(idStart, svg.find('"', idStart) - idStart);
        const std::size_t next = svg.find(open, idStart);
        const std::string body = svg.substr(idStart, next == std::string::npos ? std::string::npos : next - idStart);
        Drawn& series = drawn[id];
        const std::size_t title = body.find("<text>");
        if (series.title.empty() && title != std::string::npos) {
            series.title = body.substr(title + 6, body.find("</text>", title) - title - 6);
        }
        series.marks += count(body, "<use xlink:href='#gpPt");
        at = next;
    }
    return drawn;
}

class CrowdPicture : public testing::Test {
protected:
    void SetUp() override {
        if (!onPath("gnuplot")) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") FAIL() << "gnuplot is not installed, and CI needs it";
            GTEST_SKIP() << "gnuplot is not installed (Debian: gnuplot-nox)";
        }
        char pattern[] = "/tmp/tcp-echo-plot-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(CrowdPicture, IsDrawnFromTheCsvOfARun) {
    const BenchRun run = runBench({"--plot-from", CROWD_CSV, "--plot", dir_.string()});
    ASSERT_EQ(run.status, 0) << run.report;
    const std::string svg = contents(dir_ / "crowd.svg");
    const std::string png = contents(dir_ / "crowd.png");
    ASSERT_FALSE(svg.empty()) << "no SVG drawn";
    ASSERT_FALSE(png.empty()) << "no PNG drawn";
    EXPECT_EQ(png.rfind("\x89PNG\r\n\x1a\n", 0), 0U) << "crowd.png is not a PNG";
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    // Ours on the left, the plain server on the right.
    EXPECT_EQ(count(svg, "<text>tcp-echo server</text>"), 1U);
    EXPECT_EQ(count(svg, "<text>plain sequential server (10 s read limit)</text>"), 1U);
    EXPECT_LT(svg.find("<text>tcp-echo server</text>"), svg.find("<text>plain sequential server"));
    // The panels in the order drawn: ours above and below, then the plain
    // server's; in each, its two series, with a mark for each of their rows
    // and one in the key.
    const std::map<std::string, std::size_t> rows = rowsByKind(CROWD_CSV);
    const struct {
        const char* id;
        const char* rows;
        const char* title;
    } expected[] = {{"1a", "ours,talker", "talking peer: an exchange answered"},
                    {"2a", "ours,talker_waiting", "talking peer: no reply, at its wait by the end"},
                    {"1b", "ours,silent", "silent peer: its zero bytes came"},
                    {"2b", "ours,silent_waiting", "silent peer: nothing, at its wait by the end"},
                    {"1c", "plain,talker", "talking peer: an exchange answered"},
                    {"2c", "plain,talker_waiting", "talking peer: no reply, at its wait by the end"},
                    {"1d", "plain,silent", "silent peer: its zero bytes came"},
                    {"2d", "plain,silent_waiting", "silent peer: nothing, at its wait by the end"}};
    const std::map<std::string, Drawn> drawn = seriesDrawn(svg);
    EXPECT_EQ(drawn.size(), std::size(expected));
    for (const auto& series : expected) {
        const auto found = drawn.find(series.id);
        ASSERT_NE(found, drawn.end()) << "no series " << series.id << " (" << series.rows << ")";
        const auto there = rows.find(series.rows);
        const std::size_t n = there == rows.end() ? 0 : there->second;
        // Marks drawn on one spot still show their number in the key.
        EXPECT_EQ(found->second.title, std::string(series.title) + " (" + std::to_string(n) + ")") << series.id;
        EXPECT_EQ(found->second.marks, n + 1) << series.rows;
    }
    // Above, exchanges by when they began; below, silent peers by how long
    // they waited: each row's axes named for it, in both columns.
    for (const char* label :
         {"<text>when the exchange began: s from the crowd connecting</text>", "<text>reply latency (log scale)</text>",
          "<text>how long the silent peer waited: s from its own connect to its 1,024 zero bytes</text>",
          "<text>silent peer, in connect order</text>"}) {
        EXPECT_EQ(count(svg, label), 2U) << label;
    }
    // The report gives the figures and says where the picture is.
    EXPECT_NE(run.report.find("| tcp-echo server "), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("The picture: "), std::string::npos) << run.report;
}

// Silent peers answered near 11 s are explained, with their number, in the
// words for one where there is one.
TEST_F(CrowdPicture, ExplainsTheAnswersThatAResentHandshakeMadeLate) {
    {
        std::ofstream csv(dir_ / "crowd.csv");
        csv << "server,kind,number,at_s,seconds\n"
               "ours,talker,1,-0.5,0.0003\nours,silent,1,0.0,10.0001\nours,silent,2,0.0,10.0002\n"
               "ours,silent,3,0.0,11.0150\nours,silent,4,0.0,11.0200\nours,silent,5,0.0,12.5\n"
               "plain,talker,1,-0.5,0.0003\nplain,silent,1,0.0,10.0100\nplain,silent,2,0.0,11.0300\n"
               "plain,silent_waiting,3,0.0,25.0\n";
    }
    const BenchRun run = runBench({"--plot-from", (dir_ / "crowd.csv").string()});
    ASSERT_EQ(run.status, 0) << run.report;
    const std::string svg = contents(dir_ / "crowd.svg");
    // Those two of ours, not the one at 12.5 s; and the plain server's one.
    EXPECT_EQ(count(svg, "<text>2 answered near 11 s: the listen</text>"), 1U);
    EXPECT_EQ(count(svg, "<text>queue was full when they connected,</text>"), 1U);
    EXPECT_EQ(count(svg, "<text>1 answered near 11 s: the listen</text>"), 1U);
    EXPECT_EQ(count(svg, "<text>queue was full when it connected,</text>"), 1U);
    EXPECT_EQ(count(svg, "<text>(SYN retransmission)</text>"), 2U);
}

TEST_F(CrowdPicture, IsNotDrawnFromWhatIsNotACrowdsCsv) {
    {
        std::ofstream bad(dir_ / "bad.csv");
        bad << "some,other,columns\n1,2,3\n";
    }
    EXPECT_EQ(runBench({"--plot-from", (dir_ / "bad.csv").string(), "--plot", dir_.string()}).status, 2);
    EXPECT_FALSE(fs::exists(dir_ / "crowd.svg"));
    EXPECT_FALSE(fs::exists(dir_ / "crowd.png"));
}

// --quick takes no value: what follows it is read as options of their own.
TEST_F(CrowdPicture, IsDrawnAfterQuickTooForQuickIsAFlagAlone) {
    EXPECT_EQ(runBench({"--quick", "--plot-from", CROWD_CSV, "--plot", dir_.string()}).status, 0);
}

// Not plot tests, but wrong options are refused before anything is
// measured (a short soak, or a quick run, were they not): the page cache's
// two states alone, a flag without its value, an unknown part.
class BenchOptions : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BenchOptions, AreRefusedBeforeAnythingIsMeasured) {
    const BenchRun run = runBench(GetParam());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.report, "");
}

INSTANTIATE_TEST_SUITE_P(Wrong, BenchOptions,
                         testing::Values(std::vector<std::string>{"--page-cache", "cold", "--only", "soak", "--soak",
                                                                  "1000"},
                                         std::vector<std::string>{"--quick", "--page-cache", "cold"},
                                         std::vector<std::string>{"--quick", "--rounds"},
                                         std::vector<std::string>{"--quick", "--only", "everything"}));

}  // namespace
