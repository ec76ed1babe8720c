// The room for silent peers without a server: the set-aside peers' list (its
// order, the deadline clamp, the edges of its table and of its capacity),
// and the memory cgroup read from a /proc/self/cgroup text and from fake
// trees of the files the server reads. The list's descriptors are real
// (pipes), since the set closes what it holds.

#include "cgroup.hpp"
#include "harness.hpp"
#include "limits.hpp"
#include "set_aside.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A fresh open descriptor; its pipe's other end is closed at once.
int openDescriptor() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    close(ends[1]);
    return ends[0];
}

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

TEST(SetAside, HandsPeersBackOldestFirstAndFromTheMiddle) {
    tcp::SetAside set(1024, 10);
    const int a = openDescriptor();
    const int b = openDescriptor();
    const int c = openDescriptor();
    ASSERT_TRUE(set.add(a, 1000));
    ASSERT_TRUE(set.add(b, 2000));
    ASSERT_TRUE(set.add(c, 3000));
    EXPECT_EQ(set.count(), 3);
    EXPECT_TRUE(set.contains(b));

    // Taken from the middle: the list closes over it.
    tcp::UniqueFd middle = set.take(b);
    EXPECT_EQ(middle.get(), b);
    EXPECT_FALSE(set.contains(b));
    EXPECT_FALSE(set.take(b)) << "taken twice";
    EXPECT_EQ(set.takeOldest().get(), a);
    EXPECT_EQ(set.msUntilDue(1000), 2000) << "c is the oldest now";
    EXPECT_EQ(set.takeOldest().get(), c);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.msUntilDue(0), -1);
}

TEST(SetAside, IsDueAtTheExactMillisecond) {
    tcp::SetAside set(1024, 10);
    ASSERT_TRUE(set.add(openDescriptor(), 5000));
    EXPECT_FALSE(set.due(4999));
    EXPECT_EQ(set.msUntilDue(4999), 1);
    EXPECT_TRUE(set.due(5000));
    EXPECT_EQ(set.msUntilDue(5000), 0);
    EXPECT_EQ(set.msUntilDue(9000), 0) << "overdue";
}

TEST(SetAside, ADeadlineOfZeroOrLessStillSetsThePeerAside) {
    // 0 marks a free place in the table: such a deadline is taken as 1.
    for (const std::int64_t deadline : {std::int64_t{0}, std::int64_t{-5}}) {
        tcp::SetAside set(1024, 10);
        const int fd = openDescriptor();
        ASSERT_TRUE(set.add(fd, deadline));
        EXPECT_TRUE(set.contains(fd)) << deadline;
        EXPECT_EQ(set.count(), 1) << deadline;
        EXPECT_FALSE(set.due(0)) << deadline;
        EXPECT_TRUE(set.due(1)) << deadline;
        EXPECT_EQ(set.take(fd).get(), fd) << deadline;
        EXPECT_TRUE(set.empty()) << deadline;
    }
}

TEST(SetAside, KeepsDeadlinesInOrderWhenOneComesEarly) {
    // Connect times read from the kernel can come out a tick out of order:
    // a later peer is never due before an earlier one.
    tcp::SetAside set(1024, 10);
    const int first = openDescriptor();
    const int early = openDescriptor();
    ASSERT_TRUE(set.add(first, 5000));
    ASSERT_TRUE(set.add(early, 4990));
    EXPECT_EQ(set.takeOldest().get(), first);
    EXPECT_FALSE(set.due(4995)) << "the early one was raised to its predecessor's deadline";
    EXPECT_TRUE(set.due(5000));
}

TEST(SetAside, TakesDescriptorsBelowItsTableOnly) {
    // The table's last place and one past it.
    const int fd = openDescriptor();
    tcp::SetAside set(fd + 1, 10);
    tcp::SetAside smaller(fd, 10);
    EXPECT_TRUE(set.fits(fd));
    EXPECT_FALSE(smaller.fits(fd));
    EXPECT_FALSE(smaller.add(fd, 1000));
    EXPECT_FALSE(smaller.contains(fd));
    EXPECT_TRUE(set.add(fd, 1000));
    EXPECT_TRUE(set.contains(fd));
    EXPECT_FALSE(set.fits(-1));
    EXPECT_FALSE(set.contains(fd + 1));
}

TEST(SetAside, HoldsAsManyAsItsCapacity) {
    tcp::SetAside set(1024, 2);
    EXPECT_FALSE(set.full());
    ASSERT_TRUE(set.add(openDescriptor(), 1000));
    ASSERT_TRUE(set.add(openDescriptor(), 1000));
    EXPECT_TRUE(set.full());
    const int third = openDescriptor();
    EXPECT_FALSE(set.add(third, 1000));
    close(third);

    tcp::SetAside none(1024, 0);
    const int fd = openDescriptor();
    EXPECT_FALSE(none.fits(fd));
    EXPECT_FALSE(none.add(fd, 1000));
    close(fd);
}

TEST(SetAside, ClosesThePeersItStillHolds) {
    std::vector<int> held;
    {
        tcp::SetAside set(1024, 10);
        for (int i = 0; i < 3; ++i) {
            held.push_back(openDescriptor());
            ASSERT_TRUE(set.add(held.back(), 1000));
        }
        tcp::UniqueFd taken = set.take(held[1]);
        EXPECT_TRUE(isOpen(held[1]));
    }
    EXPECT_FALSE(isOpen(held[0]));
    EXPECT_FALSE(isOpen(held[1])) << "closed by its new owner";
    EXPECT_FALSE(isOpen(held[2]));
}

struct CgroupCase {
    const char* name;
    const char* text;  // as /proc/self/cgroup gives it
    const char* path;  // nullptr: no memory cgroup
    int version;
};

class MemoryCgroupOf : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(MemoryCgroupOf, NamesThePathInTheMemoryHierarchy) {
    const CgroupCase& row = GetParam();
    tcp::CgroupPath where{};
    const bool found = tcp::memoryCgroupOf(row.text, where);
    ASSERT_EQ(found, row.path != nullptr);
    if (!found) return;
    EXPECT_EQ(where.path, row.path);
    EXPECT_EQ(where.version, row.version);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryCgroupOf,
    ::testing::Values(CgroupCase{"V2", "0::/system.slice/tcp-echo-server.service\n",
                                 "/system.slice/tcp-echo-server.service", 2},
                      CgroupCase{"V2Root", "0::/\n", "/", 2},
                      CgroupCase{"V1", "5:devices:/a\n4:memory:/process_api/c47\n0::/\n", "/process_api/c47", 1},
                      CgroupCase{"V1AfterTheV2Line", "0::/\n4:memory:/box\n", "/box", 1},
                      CgroupCase{"V1SharedHierarchy", "3:cpu,memory,pids:/box\n", "/box", 1},
                      CgroupCase{"V1WithoutMemory", "5:devices:/a\n3:cpu,cpuacct:/b\n", nullptr, 0},
                      CgroupCase{"NamedHierarchyIsNotMemory", "1:name=memory:/x\n", nullptr, 0},
                      CgroupCase{"NoFinalLineFeed", "0::/user.slice", "/user.slice", 2},
                      CgroupCase{"Empty", "", nullptr, 0}),
    harness::CaseName());

// One file of a fake tree: its path under the tree's root, and its text.
struct TreeFile {
    std::string path;
    std::string text;
};

// A fake tree of what the server reads for its memory cgroup, and what it
// should find there.
struct TreeCase {
    const char* name;
    std::string cgroup;     // proc/self/cgroup
    std::string mountinfo;  // proc/self/mountinfo
    std::vector<TreeFile> files;
    std::int64_t left;  // what memoryLeft gives; -1: no limit known
    long room;          // set-aside peers that it leaves room for; -1: the descriptors' room alone
    // When not 0: "PAD" in the cgroup text is made a name long enough that
    // the cgroup's directory under the tree has this many characters.
    std::size_t dirLength = 0;
    // When not null: this file is a FIFO, and a read of it is interrupted by
    // a signal (no SA_RESTART) once before its text arrives.
    const char* interrupted = nullptr;
};

constexpr std::int64_t kMiB = 1 << 20;

std::string mib(std::int64_t n) {
    return std::to_string(n * kMiB);
}

// A mountinfo line: the hierarchy's directory root mounted on at.
std::string mountLine(int id, const std::string& root, const std::string& at, const std::string& type,
                      const std::string& superOptions) {
    const std::string n = std::to_string(id);
    return n + " 24 0:" + n + " " + root + " " + at + " rw,nosuid,nodev,noexec,relatime shared:" + n + " - " + type +
           " " + type + " " + superOptions + "\n";
}

const std::string kRootMounts =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:5 - proc proc rw\n"
    "24 22 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n";
const std::string kCgroupTmpfs =
    "32 24 0:29 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:9 - tmpfs tmpfs rw,mode=755\n";
const std::string kV1Dir = "sys/fs/cgroup/memory";

std::string v1Mount(const std::string& root, const std::string& at = "/sys/fs/cgroup/memory", int id = 36) {
    return mountLine(id, root, at, "cgroup", "rw,memory");
}

std::string v2Mount(const std::string& root, const std::string& at = "/sys/fs/cgroup") {
    return mountLine(42, root, at, "cgroup2", "rw,nsdelegate,memory_recursiveprot");
}

// A v1 cgroup's files in dir: its limit, its usage and its memory.stat,
// whose own inactive file pages are a quarter of the subtree's.
std::vector<TreeFile> v1(const std::string& dir, const std::string& limit, std::int64_t usage, std::int64_t inactive) {
    return {{dir + "/memory.limit_in_bytes", limit + "\n"},
            {dir + "/memory.usage_in_bytes", std::to_string(usage) + "\n"},
            {dir + "/memory.stat", "cache 0\nrss 0\ninactive_anon 0\ninactive_file " + std::to_string(inactive / 4) +
                                       "\nactive_file 0\nhierarchical_memory_limit " + limit +
                                       "\ntotal_cache 0\ntotal_inactive_file " + std::to_string(inactive) +
                                       "\ntotal_active_file 0\n"}};
}

// A v2 cgroup's files in dir.
std::vector<TreeFile> v2(const std::string& dir, const std::string& max, std::int64_t current, std::int64_t inactive) {
    return {{dir + "/memory.max", max + "\n"},
            {dir + "/memory.current", std::to_string(current) + "\n"},
            {dir + "/memory.stat", "anon 0\nfile 0\nactive_anon 0\ninactive_file " + std::to_string(inactive) +
                                       "\nactive_file 0\nworkingset_refault_file 0\n"}};
}

std::vector<TreeFile> files(std::initializer_list<std::vector<TreeFile>> groups) {
    std::vector<TreeFile> all;
    for (const std::vector<TreeFile>& group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
}

// Many mounts around the cgroup's, more than one read of the file takes,
// and after it an overlay whose options are longer than a line's room and
// end in what would read as another mount of the hierarchy.
std::string crowdedMounts(const std::string& cgroupMount) {
    std::string text = kRootMounts;
    for (int i = 0; i < 300; ++i) {
        text += mountLine(100 + i, "/", "/run/user/" + std::to_string(i), "tmpfs", "rw,size=1024k,mode=700");
    }
    return text + cgroupMount +
           "25 22 0:40 / /var/lib/overlay rw,relatime - overlay overlay rw,lowerdir=" + std::string(20'000, 'l') +
           " 24 0:99 / /decoy rw - cgroup cgroup rw,memory\n";
}

// 16 MiB with a working set of 3 MiB: 13 MiB left, room for 1664.
constexpr std::int64_t k13MiB = 13 * kMiB;

const TreeCase kTrees[] = {
    {"V1LimitLessItsWorkingSet", "4:memory:/box\n0::/\n", kRootMounts + v1Mount("/"),
     v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"V1LeastIsTheParents", "4:memory:/box/server\n", kRootMounts + v1Mount("/"),
     files({v1(kV1Dir + "/box", mib(16), 10 * kMiB, 0), v1(kV1Dir + "/box/server", mib(64), 2 * kMiB, 0)}), 6 * kMiB,
     768},
    {"V1LeastIsTheChilds", "4:memory:/box/server\n", kRootMounts + v1Mount("/"),
     files({v1(kV1Dir + "/box", mib(64), 10 * kMiB, 0), v1(kV1Dir + "/box/server", mib(8), 3 * kMiB, 0)}), 5 * kMiB,
     640},
    {"V1InactiveFilePagesOfTheSubtree", "4:memory:/box\n", kRootMounts + v1Mount("/"),
     v1(kV1Dir + "/box", mib(64), 62 * kMiB, 60 * kMiB), 62 * kMiB, 7936},
    {"InactiveAboveUsage", "4:memory:/box\n", kRootMounts + v1Mount("/"), v1(kV1Dir + "/box", mib(16), kMiB, 2 * kMiB),
     16 * kMiB, 2048},
    {"UsageAtTheLimit", "4:memory:/box\n", kRootMounts + v1Mount("/"), v1(kV1Dir + "/box", mib(16), 16 * kMiB, 0), 0,
     0},
    {"UsageAboveTheLimit", "4:memory:/box\n", kRootMounts + v1Mount("/"), v1(kV1Dir + "/box", mib(16), 17 * kMiB, 0), 0,
     0},
    {"LimitEndingInNine", "4:memory:/box\n", kRootMounts + v1Mount("/"), v1(kV1Dir + "/box", "16777219", 0, 0),
     16777219, 2048},
    {"V1RootReadsAsNoLimit", "4:memory:/box\n", kRootMounts + v1Mount("/"),
     files({v1(kV1Dir, "9223372036854771712", 500 * kMiB, 0), v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB)}), k13MiB,
     1664},
    {"TwentyDigitLimitIsNoLimit", "4:memory:/box/server\n", kRootMounts + v1Mount("/"),
     files({v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), v1(kV1Dir + "/box/server", "11000000000000000000", 0, 0)}),
     k13MiB, 1664},
    {"V2OwnAndParent", "0::/box/server\n", kRootMounts + v2Mount("/"),
     files({v2("sys/fs/cgroup/box", "max", 50 * kMiB, 0), v2("sys/fs/cgroup/box/server", mib(32), 8 * kMiB, 2 * kMiB)}),
     26 * kMiB, 3328},
    {"V2NamespaceRoot", "0::/\n", kRootMounts + v2Mount("/"), v2("sys/fs/cgroup", mib(16), 4 * kMiB, kMiB), k13MiB,
     1664},
    {"V1NamespaceRoot", "4:memory:/\n",
     kRootMounts + kCgroupTmpfs + v1Mount("/../../..") + mountLine(60, "/", "/sys/fs/cgroup", "tmpfs", "rw") +
         v1Mount("/", "/sys/fs/cgroup/memory", 61),
     v1(kV1Dir, mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"V1BindMounted", "4:memory:/docker/abc\n", kRootMounts + kCgroupTmpfs + v1Mount("/docker/abc"),
     v1(kV1Dir, mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"V1BindMountedWithAChild", "4:memory:/docker/abc/server\n", kRootMounts + kCgroupTmpfs + v1Mount("/docker/abc"),
     files({v1(kV1Dir, mib(16), 4 * kMiB, kMiB), v1(kV1Dir + "/server", mib(12), 2 * kMiB, 0)}), 10 * kMiB, 1280},
    // What the host's mount, hidden by the later ones, would show is not read.
    {"V1BindOverTheHostsMount", "4:memory:/process_api/t\n",
     kRootMounts + kCgroupTmpfs + v1Mount("/") + mountLine(60, "/", "/sys/fs/cgroup", "tmpfs", "rw") +
         v1Mount("/process_api/t", "/sys/fs/cgroup/memory", 61),
     files({v1(kV1Dir, mib(16), 4 * kMiB, kMiB), v1(kV1Dir + "/process_api/t", mib(8), 0, 0)}), k13MiB, 1664},
    // Both show the cgroup; the one that shows its parent, with the least
    // left, is read.
    {"TwoMountsOneShowingMoreAncestors", "4:memory:/box/server\n",
     kRootMounts + v1Mount("/") + v1Mount("/box", "/mnt/box", 50),
     files({v1(kV1Dir + "/box", mib(16), 10 * kMiB, 0), v1(kV1Dir + "/box/server", mib(64), 2 * kMiB, 0),
            v1("mnt/box/server", mib(64), 2 * kMiB, 0)}),
     6 * kMiB, 768},
    {"V1MountedWithOtherControllers", "3:cpu,memory:/box\n",
     kRootMounts + mountLine(36, "/", "/sys/fs/cgroup/cpu,memory", "cgroup", "rw,cpu,memory"),
     v1("sys/fs/cgroup/cpu,memory/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"EscapedMountPoint", "4:memory:/box\n", kRootMounts + v1Mount("/", "/run/cgroup\\040memory"),
     v1("run/cgroup memory/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"HybridHostPrefersV1", "4:memory:/box\n0::/box\n",
     kRootMounts + v1Mount("/") + v2Mount("/", "/sys/fs/cgroup/unified"),
     files({v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), v2("sys/fs/cgroup/unified/box", mib(8), 0, 0)}), k13MiB,
     1664},
    {"ManyMountsAndAnOverlongLine", "4:memory:/box\n", crowdedMounts(v1Mount("/")),
     v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"NoCgroupFilesystemVisible", "4:memory:/box\n0::/\n", kRootMounts, v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB),
     -1, -1},
    // A runtime's empty tmpfs on /sys/fs/cgroup hides the host's mount.
    {"HiddenUnderATmpfs", "4:memory:/box\n", kRootMounts + v1Mount("/") + kCgroupTmpfs,
     v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), -1, -1},
    {"HiddenUnderALaterRootMount", "4:memory:/box\n",
     kRootMounts + v1Mount("/") + "99 1 0:99 / / rw,relatime - overlay overlay rw,lowerdir=/l\n",
     v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), -1, -1},
    {"V1NoLimitAnywhere", "4:memory:/box\n", kRootMounts + v1Mount("/"),
     files({v1(kV1Dir, "9223372036854771712", 500 * kMiB, 0), v1(kV1Dir + "/box", "9223372036854771712", kMiB, 0)}), -1,
     -1},
    {"NoFinalLineFeeds",
     "4:memory:/box",
     kRootMounts + "36 24 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory",
     {{kV1Dir + "/box/memory.limit_in_bytes", mib(16)},
      {kV1Dir + "/box/memory.usage_in_bytes", mib(4)},
      {kV1Dir + "/box/memory.stat", "cache 0\ntotal_inactive_file " + mib(1)}},
     k13MiB,
     1664},
    {"V1AmongOtherHierarchies", "6:pids:/box\n5:devices:/box\n4:memory:/box\n",
     kRootMounts + mountLine(33, "/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") + v1Mount("/") +
         mountLine(37, "/", "/sys/fs/cgroup/devices", "cgroup", "rw,devices") +
         mountLine(40, "/", "/sys/fs/cgroup/pids", "cgroup", "rw,pids"),
     v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"V2AmongV1Hierarchies", "1:cpu:/\n0::/box\n",
     kRootMounts + v2Mount("/") + mountLine(33, "/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu"),
     v2("sys/fs/cgroup/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664},
    {"PathOutsideTheMountsRoot", "4:memory:/other\n", kRootMounts + v1Mount("/box"),
     v1(kV1Dir, mib(16), 4 * kMiB, kMiB), -1, -1},
    // Where the name's tail would lead, a limit that is not the cgroup's.
    {"MountsRootAPrefixOfTheName", "4:memory:/boxer\n", kRootMounts + v1Mount("/box"),
     files({v1(kV1Dir, mib(16), 4 * kMiB, kMiB), v1(kV1Dir + "er", mib(16), 4 * kMiB, kMiB)}), -1, -1},
    {"PathAboveTheNamespacesRoot", "4:memory:/../other\n", kRootMounts + v1Mount("/"),
     v1(kV1Dir, mib(16), 4 * kMiB, kMiB), -1, -1},
    // The cgroup's own directory is never there: only the root's limit can
    // be read, once the path fits.
    {"PathFillsTheBuffer", "4:memory:/PAD\n", kRootMounts + v1Mount("/"), v1(kV1Dir, mib(16), 4 * kMiB, kMiB), -1, -1,
     PATH_MAX},
    {"PathOneShortOfTheBuffer", "4:memory:/PAD\n", kRootMounts + v1Mount("/"), v1(kV1Dir, mib(16), 4 * kMiB, kMiB),
     k13MiB, 1664, PATH_MAX - 1},
    {"InterruptedLimitRead", "4:memory:/box\n", kRootMounts + v1Mount("/"),
     v1(kV1Dir + "/box", mib(16), 4 * kMiB, kMiB), k13MiB, 1664, 0, "sys/fs/cgroup/memory/box/memory.limit_in_bytes"},
};

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// The interrupted read's FIFO, held open for writing, and what its signal
// handler writes into it.
int gFifo = -1;
std::string_view gFifoText;

extern "C" void writeFifo(int /*sig*/) {
    write(gFifo, gFifoText.data(), gFifoText.size());
}

class CgroupTree : public ::testing::TestWithParam<TreeCase> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tcp-echo-cgroup-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr) << std::strerror(errno);
        root_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // memoryLeft on the tree, in a thread of its own whose read of the
    // FIFO is interrupted once, the FIFO's text written by the signal's
    // handler.
    std::int64_t interruptedLeft(const std::string& fifo, const std::string& text) {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // Open for reading and writing: the reader's open does not wait.
        tcp::UniqueFd writer(open(fifo.c_str(), O_RDWR | O_CLOEXEC));
        gFifo = writer.get();
        gFifoText = text;
        struct sigaction action {};
        action.sa_handler = writeFifo;
        sigemptyset(&action.sa_mask);
        struct sigaction old {};
        sigaction(SIGUSR1, &action, &old);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::int64_t left = 0;
        std::thread reader([&] {
            tid = gettid();
            left = tcp::memoryLeft(root_.c_str());
            done = true;
        });
        const harness::Syscall kRead{{"read("}, {SYS_read}};
        EXPECT_TRUE(harness::awaitCondition([&] { return done || (tid != 0 && harness::blockedIn(tid, kRead)); }));
        if (!done) syscall(SYS_tgkill, getpid(), tid.load(), SIGUSR1);
        reader.join();
        sigaction(SIGUSR1, &old, nullptr);
        return left;
    }

    std::string root_;
};

TEST_P(CgroupTree, GivesTheMemoryLeftAndTheRoomForPeers) {
    const TreeCase& row = GetParam();
    std::string cgroup = row.cgroup;
    if (row.dirLength > 0) {
        const std::size_t pad = cgroup.find("PAD");
        const std::size_t length = row.dirLength - (root_.size() + std::string("/sys/fs/cgroup/memory/").size());
        cgroup.replace(pad, 3, std::string(length, 'a'));
    }
    writeFile(root_ + "/proc/self/cgroup", cgroup);
    writeFile(root_ + "/proc/self/mountinfo", row.mountinfo);
    std::string fifoText;
    for (const TreeFile& file : row.files) {
        if (row.interrupted != nullptr && file.path == row.interrupted) {
            fifoText = file.text;
            continue;
        }
        writeFile(root_ + "/" + file.path, file.text);
    }
    const std::int64_t left = row.interrupted != nullptr ? interruptedLeft(root_ + "/" + row.interrupted, fifoText)
                                                         : tcp::memoryLeft(root_.c_str());
    EXPECT_EQ(left, row.left);
    constexpr long kDescriptors = 1 << 20;
    const long byDescriptors = tcp::peerRoom(kDescriptors, -1).peers;
    EXPECT_EQ(tcp::peerRoom(kDescriptors, left).peers, row.room < 0 ? byDescriptors : row.room);
}

INSTANTIATE_TEST_SUITE_P(Trees, CgroupTree, ::testing::ValuesIn(kTrees), harness::CaseName());

TEST(CgroupRoot, MayEndInASlash) {
    char dir[] = "/tmp/tcp-echo-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    writeFile(root + "/proc/self/cgroup", "0::/\n");
    writeFile(root + "/proc/self/mountinfo", kRootMounts + v2Mount("/"));
    for (const TreeFile& file : v2("sys/fs/cgroup", mib(16), 4 * kMiB, kMiB))
        writeFile(root + "/" + file.path, file.text);
    EXPECT_EQ(tcp::memoryLeft((root + "/").c_str()), k13MiB);
    std::filesystem::remove_all(root);
}

}  // namespace
