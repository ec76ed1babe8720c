// The picture of a crowd: what a crowd of silent peers, far more than the
// listen backlog, does to peers that keep talking, on our server and on a
// plain sequential one. One scene per server, each in a fresh namespace with
// a listen backlog of 64: talking peers make an exchange every few
// milliseconds each, from a second before the crowd connects until well
// after its 10 s are over. The plain server reads each request with a 10 s
// limit, as a plain server with a time limit would, and so serves one
// silent peer per 10 s while everyone behind it waits.
//
// Every exchange and every silent peer is written to crowd.csv; the picture
// is drawn from that file alone, by gnuplot, with the script crowd.gp
// written beside it, so that anyone can redraw it or draw it otherwise:
//   server,kind,number,at_s,seconds
// server is "ours" or "plain"; kind one of
//   talker          an exchange: number the talking peer, at_s when it
//                   began (seconds from the crowd's start), seconds its
//                   latency;
//   talker_waiting  an exchange still without its reply when the scene
//                   ended; seconds how long it had waited by then;
//   silent          a silent peer: number its place in the crowd, at_s when
//                   it called connect, seconds from then to its 1024 zero
//                   bytes;
//   silent_waiting  a silent peer without them when the scene ended;
//                   seconds how long it had waited by then.

#include "bench.hpp"

#include "endpoint.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace bench {
namespace {

constexpr int kTalkers = 4;
constexpr auto kTalkerPeriod = std::chrono::milliseconds(40);  // between one talker's exchanges
constexpr double kLeadSeconds = 1;                             // talking before the crowd arrives
constexpr double kSceneSeconds = 25;                           // from the crowd's start to the scene's end
constexpr int kPlainPeerLimitMs = 10'000;

const char* const kServers[] = {"ours", "plain"};
const auto kLead = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kLeadSeconds));
const auto kScene = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSceneSeconds));

// The first line of crowd.csv, which names its columns.
constexpr const char* kCsvHeader = "server,kind,number,at_s,seconds";

// One row of crowd.csv.
struct Row {
    std::string server, kind;
    int number = 0;
    double at = 0, seconds = 0;
};

// Waits until fd is ready for events or deadline passes; false then.
bool readyBy(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left) + 1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// One talking peer's exchange as exchangeOnce makes it, given up at
// deadline: true when its reply came in time. Ends the scene (exit status
// 2) if the exchange fails outright.
bool exchangeBy(Clock::time_point deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket for a talking peer");
    const sockaddr_in address = tcp::endpointAddress();
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS;
    bool late = false;
    if (ok && !readyBy(fd, POLLOUT, deadline)) late = true;
    int error = 0;
    socklen_t length = sizeof error;
    if (ok && !late) {
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
             send(fd, tcp::kRequest.data(), tcp::kRequest.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(tcp::kRequest.size());
    }
    std::size_t got = 0;
    while (ok && !late && got < tcp::kBufferSize) {
        if (!readyBy(fd, POLLIN, deadline)) {
            late = true;
            break;
        }
        char reply[tcp::kBufferSize];
        const ssize_t n = recv(fd, reply, sizeof reply - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EAGAIN) ok = false;
    }
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "bench: a talking peer's exchange failed in the crowd's picture\n");
        _exit(2);
    }
    return !late;
}

// One server's scene, its rows appended to csv.
void scene(Side side, const char* server, int silent, const std::string& csv) {
    isolated([&] {
        prepareCrowd(silent);
        RunningServer running = startServer(side, tcp::kPortNumber, side == Side::Baseline ? kPlainPeerLimitMs : 0);
        timedExchanges(500, 1);  // warm-up
        const auto crowdAt = Clock::now() + kLead;
        const auto end = crowdAt + kScene;
        const auto since = [crowdAt](Clock::time_point t) {
            return std::chrono::duration<double>(t - crowdAt).count();
        };
        std::mutex rowsLock;
        std::vector<Row> rows;
        std::vector<std::thread> talkers;
        talkers.reserve(kTalkers);
        for (int t = 0; t < kTalkers; ++t) {
            talkers.emplace_back([&, t] {
                // Spread over the period, so that the talkers' exchanges do
                // not all begin at once.
                auto next = crowdAt - kLead + kTalkerPeriod * t / kTalkers;
                std::vector<Row> mine;
                for (;;) {
                    std::this_thread::sleep_until(next);
                    const auto began = Clock::now();
                    if (began >= end) break;
                    const bool answered = exchangeBy(end);
                    const double seconds = secondsSince(began);
                    mine.push_back({server, answered ? "talker" : "talker_waiting", t + 1, since(began), seconds});
                    next = std::max(next + kTalkerPeriod, Clock::now());
                }
                const std::lock_guard<std::mutex> hold(rowsLock);
                rows.insert(rows.end(), mine.begin(), mine.end());
            });
        }
        std::this_thread::sleep_until(crowdAt);
        const double offset = since(Clock::now());
        std::vector<SilentPeerTime> peers;
        silentCrowd(silent, kSceneSeconds, &peers);
        for (std::thread& talker : talkers) talker.join();
        stopServer(running);
        for (std::size_t i = 0; i < peers.size(); ++i) {
            const double at = offset + peers[i].connectedAt;
            const bool answered = peers[i].answeredAfter >= 0;
            rows.push_back({server, answered ? "silent" : "silent_waiting", static_cast<int>(i) + 1, at,
                            answered ? peers[i].answeredAfter : kSceneSeconds - at});
        }
        std::ofstream out(csv, std::ios::app);
        for (const Row& row : rows) {
            char line[160];
            // Times to 0.1 ms, latencies to 1 us: finer than the picture
            // or its figures show.
            std::snprintf(line, sizeof line, "%s,%s,%d,%.4f,%.6f\n", row.server.c_str(), row.kind.c_str(), row.number,
                          row.at, row.seconds);
            out << line;
        }
        if (!out.flush()) die("write the crowd's CSV");
        return static_cast<int>(rows.size());
    });
}

std::vector<Row> readRows(const std::string& csv, bool& ok) {
    std::ifstream in(csv);
    std::vector<Row> rows;
    std::string line;
    ok = static_cast<bool>(std::getline(in, line)) && line == kCsvHeader;
    while (ok && std::getline(in, line)) {
        std::istringstream fields(line);
        Row row;
        std::string number;
        std::string at;
        std::string seconds;
        ok = std::getline(fields, row.server, ',') && std::getline(fields, row.kind, ',') &&
             std::getline(fields, number, ',') && std::getline(fields, at, ',') && std::getline(fields, seconds);
        if (!ok) break;
        row.number = static_cast<int>(std::strtol(number.c_str(), nullptr, 10));
        row.at = std::strtod(at.c_str(), nullptr);
        row.seconds = std::strtod(seconds.c_str(), nullptr);
        rows.push_back(std::move(row));
    }
    return rows;
}

// What one server's scene shows, in figures.
struct Summary {
    int silent = 0, answered = 0;
    double firstAnswer = 0, lastAnswer = 0;
    int talkersBefore = 0;             // exchanges begun before the crowd
    std::vector<double> latencyAfter;  // milliseconds, of those begun after it
    int waiting = 0;                   // exchanges without a reply at the end
    double longestWait = 0;
    int resent = 0;  // silent peers answered a second or so late: their handshake was resent
};

// A silent peer answered between these many seconds after its connect was
// answered once the kernel resent its handshake, 1 s after the first try.
constexpr double kResentFrom = 10.5;
constexpr double kResentTo = 12;

Summary summarize(const std::vector<Row>& rows, const std::string& server) {
    Summary s;
    for (const Row& row : rows) {
        if (row.server != server) continue;
        if (row.kind == "silent" || row.kind == "silent_waiting") ++s.silent;
        if (row.kind == "silent") {
            s.firstAnswer = s.answered == 0 ? row.seconds : std::min(s.firstAnswer, row.seconds);
            s.lastAnswer = std::max(s.lastAnswer, row.seconds);
            ++s.answered;
            if (row.seconds >= kResentFrom && row.seconds < kResentTo) ++s.resent;
        }
        if (row.kind == "talker" && row.at < 0) ++s.talkersBefore;
        if (row.kind == "talker" && row.at >= 0) s.latencyAfter.push_back(row.seconds * 1e3);
        if (row.kind == "talker_waiting") {
            ++s.waiting;
            s.longestWait = std::max(s.longestWait, row.seconds);
        }
    }
    return s;
}

std::string serverTitle(const std::string& server) {
    return server == "ours" ? "tcp-echo server" : "plain sequential server (10 s read limit)";
}

// What each panel shows, in figures: the talking peers' exchanges begun
// after the crowd came, and the silent peers' answers.
// A latency in milliseconds, to two figures or so.
std::string msText(double ms) {
    return fixed(ms, ms < 10 ? 2 : 0) + " ms";
}

std::string talkerFigures(const Summary& s) {
    const std::size_t n = s.latencyAfter.size();
    std::string text = n == 0 ? "no exchange begun after the crowd came was answered"
                              : std::to_string(n) + (n == 1 ? " exchange" : " exchanges") +
                                    " begun after the crowd came: median " + msText(median(s.latencyAfter)) +
                                    ", slowest " + msText(percentile(s.latencyAfter, 1.0));
    text += "\\n";
    if (s.waiting == 0) return text + "none left without a reply";
    return text + std::to_string(s.waiting) + (s.waiting == 1 ? " exchange" : " exchanges") + " got no reply: waited " +
           fixed(s.longestWait, 0) + " s by the end";
}

std::string silentFigures(const Summary& s) {
    char text[200];
    if (s.answered == s.silent) {
        std::snprintf(text, sizeof text, "all %d answered,\\n%.2f to %.2f s after connecting", s.silent, s.firstAnswer,
                      s.lastAnswer);
    } else if (s.answered > 0) {
        std::snprintf(text, sizeof text,
                      "%d of %d answered,\\n%.2f to %.2f s after connecting;\\n%d had nothing in %.0f s", s.answered,
                      s.silent, s.firstAnswer, s.lastAnswer, s.silent - s.answered, kSceneSeconds);
    } else {
        std::snprintf(text, sizeof text, "none of %d answered in %.0f s", s.silent, kSceneSeconds);
    }
    std::string figures = text;
    if (s.resent > 0) {
        const bool one = s.resent == 1;
        figures += "\\n\\n" + std::to_string(s.resent) + " answered near 11 s: the listen\\nqueue was full when " +
                   (one ? "it" : "they") + " connected,\\nand the kernel finished " + (one ? "its" : "their") +
                   "\\nhandshake when it resent it 1 s later\\n(SYN retransmission)";
    }
    return figures;
}

// The series of each panel, as crowd.csv names their rows and the picture
// titles them, each title followed by its count of rows.
struct PlotSeries {
    const char* kind;
    const char* title;
};
constexpr PlotSeries kTalkerSeries[] = {{"talker", "talking peer: an exchange answered"},
                                        {"talker_waiting", "talking peer: no reply, at its wait by the end"}};
constexpr PlotSeries kSilentSeries[] = {{"silent", "silent peer: its zero bytes came"},
                                        {"silent_waiting", "silent peer: nothing, at its wait by the end"}};

// "title (count)", the count that of the server's rows of the series.
std::string seriesTitle(const std::vector<Row>& rows, const std::string& server, const PlotSeries& series) {
    const auto n = std::count_if(rows.begin(), rows.end(),
                                 [&](const Row& row) { return row.server == server && row.kind == series.kind; });
    return std::string(series.title) + " (" + std::to_string(n) + ")";
}

// A panel's plot command: its two series of crowd.csv, x and y the columns'
// expressions.
std::string plotCommand(const std::vector<Row>& rows, const std::string& server, const PlotSeries (&series)[2],
                        const char* x, const char* y, const char* const (&style)[2]) {
    std::string command = "  plot ";
    for (std::size_t i = 0; i < 2; ++i) {
        command += i == 0 ? "'crowd.csv'" : ", \\\n       ''";
        command += std::string(" using (is('") + server + "','" + series[i].kind + "') ? " + x + " : NaN):" + y +
                   " with points " + style[i] + " title '" + seriesTitle(rows, server, series[i]) + "'";
    }
    return command + "\n";
}

// The gnuplot script that draws crowd.csv, in its own directory, into
// crowd.svg and crowd.png: for each server a column of two panels, its
// talking peers' exchanges above (by when each began) and its silent peers'
// answers below (by how long each waited), each row on its own time axis.
std::string script(const std::vector<Row>& rows) {
    double waitMax = kSceneSeconds;
    int silent = 0;
    for (const Row& row : rows) {
        if (row.kind != "silent" && row.kind != "silent_waiting") continue;
        waitMax = std::max(waitMax, row.seconds);
        silent = std::max(silent, row.number);
    }
    constexpr const char* kTalkerStyle[] = {"pt 7 ps 0.25 lc rgb '#1f5fbf'", "pt 9 ps 2.5 lc rgb '#d62728'"};
    constexpr const char* kSilentStyle[] = {"pt 7 ps 0.9 lc rgb '#2ca02c'", "pt 6 ps 0.6 lc rgb '#999999'"};
    std::ostringstream gp;
    gp << "# Draws crowd.csv (made by bench --plot) into crowd.svg and crowd.png: gnuplot crowd.gp\n"
          "set datafile separator ','\n"
          "is(server, kind) = strcol(1) eq server && strcol(2) eq kind\n"
          "do for [out in 'svg png'] {\n"
          "  if (out eq 'svg') {\n"
          "    set terminal svg size 1500,1000 dynamic noenhanced font 'DejaVu Sans,13' background rgb 'white'\n"
          "  } else {\n"
          "    set terminal pngcairo size 1500,1000 noenhanced font 'DejaVu Sans,11' background rgb 'white'\n"
          "  }\n"
          "  set output 'crowd.'.out\n"
          "  set multiplot title \"A crowd of "
       << silent << " silent peers connects at 0 s against a listen backlog of " << kFloodBacklog << ", while "
       << kTalkers << " talking peers keep exchanging\" font ',16'\n"
       << "  set grid xtics ytics lc rgb '#dddddd'\n"
          "  set key box opaque samplen 1 spacing 1.2\n"
          "  set style arrow 1 nohead dt 2 lw 2 lc rgb '#444444'\n"
          "  set arrow 1 from 10, graph 0 to 10, graph 1 as 1 front\n";
    const double left[] = {0.065, 0.545};
    for (std::size_t p = 0; p < 2; ++p) {
        const std::string server = kServers[p];
        const Summary s = summarize(rows, server);
        gp << "  # " << serverTitle(server) << ": its talking peers' exchanges, by when each began\n"
           << "  set lmargin at screen " << left[p] << "; set rmargin at screen " << left[p] + 0.42 << "\n"
           << "  set tmargin at screen 0.82; set bmargin at screen 0.54\n"
           << "  set title \"" << serverTitle(server) << "\\n"
           << talkerFigures(s) << "\" offset 0,0.8\n"
           << "  set xrange [" << -kLeadSeconds << ":" << kSceneSeconds << "]\n"
           << "  set label 1 '10 s after the crowd' at 10, graph 1 offset 0,0.7 center front\n"
              "  set logscale y; set yrange [0.03:100000]\n"
              "  set ytics ('0.1 ms' 0.1, '1 ms' 1, '10 ms' 10, '100 ms' 100, '1 s' 1000, '10 s' 10000)\n"
              "  set ylabel 'reply latency (log scale)'\n"
              "  set xlabel 'when the exchange began: s from the crowd connecting'\n"
              "  set key top right\n"
           << plotCommand(rows, server, kTalkerSeries, "$4", "($5*1000)", kTalkerStyle) << "  # " << serverTitle(server)
           << ": its silent peers, by how long each waited\n"
           << "  set tmargin at screen 0.43; set bmargin at screen 0.08\n"
           << "  unset title\n"
           << "  set xrange [0:" << std::ceil(waitMax) + 1 << "]\n"
           << "  set label 1 '10 s' at 10, graph 1 offset 0,0.7 center front\n"
              "  unset logscale y; set yrange [-"
           << silent / 25 << ":" << silent + silent / 5
           << "]\n"
              "  set ytics auto\n"
              "  set ylabel 'silent peer, in connect order'\n"
              "  set xlabel 'how long the silent peer waited: s from its own connect to its 1,024 zero bytes'\n"
              "  set key top right\n"
              "  set label 2 \""
           << silentFigures(s) << "\" at 12.5, graph 0.5 left front\n"
           << plotCommand(rows, server, kSilentSeries, "$5", "3", kSilentStyle) << "  unset label 2\n";
    }
    gp << "  unset multiplot\n"
          "  set output\n"
          "}\n";
    return gp.str();
}

// Where gnuplot is on PATH; empty when it is not.
std::string findGnuplot() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/gnuplot";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool nonEmpty(const std::filesystem::path& file) {
    std::error_code error;
    return std::filesystem::file_size(file, error) > 0 && !error;
}

void printSummary(const std::vector<Row>& rows) {
    Table table{{"server", "exchanges before the crowd", "after it", "latency after: median", "slowest",
                 "left without a reply", "silent peers answered", "after connecting"},
                {}};
    for (const char* server : kServers) {
        const Summary s = summarize(rows, server);
        const bool any = !s.latencyAfter.empty();
        addRow(table, {serverTitle(server), std::to_string(s.talkersBefore), std::to_string(s.latencyAfter.size()),
                       any ? fixed(median(s.latencyAfter), 3) + " ms" : "",
                       any ? fixed(percentile(s.latencyAfter, 1.0), 1) + " ms" : "",
                       std::to_string(s.waiting) + (s.waiting > 0 ? ", after " + fixed(s.longestWait, 1) + " s" : ""),
                       std::to_string(s.answered) + " of " + std::to_string(s.silent),
                       s.answered > 0 ? fixed(s.firstAnswer, 2) + " to " + fixed(s.lastAnswer, 2) + " s" : ""});
    }
    printTable(table);
}

}  // namespace

bool drawCrowd(const std::string& dir, bool& gnuplotMissing) {
    gnuplotMissing = false;
    const std::filesystem::path base(dir);
    const std::filesystem::path csv = base / "crowd.csv";
    const std::filesystem::path gp = base / "crowd.gp";
    const std::filesystem::path svg = base / "crowd.svg";
    const std::filesystem::path png = base / "crowd.png";
    bool ok = false;
    const std::vector<Row> rows = readRows(csv.string(), ok);
    if (!ok) {
        std::fprintf(stderr, "bench: %s is not a crowd's CSV\n", csv.c_str());
        return false;
    }
    printSummary(rows);
    std::printf("\n");
    {
        std::ofstream out(gp);
        out << script(rows);
        if (!out.flush()) return false;
    }
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        gnuplotMissing = true;
        std::printf("No plot was drawn: gnuplot is not installed (Debian: gnuplot-nox). The data is in %s.\n\n",
                    csv.c_str());
        std::fflush(stdout);
        return false;
    }
    for (const auto& picture : {svg, png}) std::filesystem::remove(picture);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(gnuplot.c_str(), gnuplot.c_str(), "crowd.gp", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool drawn = WIFEXITED(status) && WEXITSTATUS(status) == 0 && nonEmpty(svg) && nonEmpty(png);
    if (drawn) {
        std::printf("The picture: %s and %s, drawn from %s by %s.\n\n", svg.c_str(), png.c_str(), csv.c_str(),
                    gp.c_str());
    } else {
        std::printf("No plot was drawn: gnuplot failed on %s. The data is in %s.\n\n", gp.c_str(), csv.c_str());
    }
    std::fflush(stdout);
    return drawn;
}

void pictureCrowd(const Options& options, const std::string& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::string csv = (std::filesystem::path(dir) / "crowd.csv").string();
    {
        std::ofstream out(csv, std::ios::trunc);
        out << kCsvHeader << "\n";
        if (!out.flush()) die("write the crowd's CSV");
    }
    std::fprintf(stderr, "picture of a crowd: our server's scene, then the plain server's (%.0f s each)\n",
                 kLeadSeconds + kSceneSeconds);
    scene(Side::Ours, kServers[0], options.silent, csv);
    scene(Side::Baseline, kServers[1], options.silent, csv);

    std::printf("## The picture of a crowd\n\n");
    std::printf(
        "One scene per server, each in a fresh namespace with somaxconn %d: %d talking peers make an exchange\n"
        "every %lld ms each, from %.0f s before a crowd of %d silent peers connects until %.0f s after. The plain\n"
        "server is the baseline with a %d s limit on its read. Every exchange and silent peer is in %s.\n\n",
        kFloodBacklog, kTalkers, static_cast<long long>(kTalkerPeriod.count()), kLeadSeconds, options.silent,
        kSceneSeconds, kPlainPeerLimitMs / 1000, csv.c_str());
    bool gnuplotMissing = false;
    drawCrowd(dir, gnuplotMissing);
}

}  // namespace bench
