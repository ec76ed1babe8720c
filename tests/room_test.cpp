// The room for silent peers without a server: the set-aside peers' list (its
// order, the deadline clamp, the edges of its table and of its capacity),
// and the memory cgroup read from a /proc/self/cgroup text. The list's
// descriptors are real (pipes), since the set closes what it holds.

#include "harness.hpp"
#include "limits.hpp"
#include "set_aside.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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
    const char* text;   // as /proc/self/cgroup gives it
    const char* dir;    // nullptr: no memory cgroup
    const char* limit;  // its limit file's name
};

class MemoryCgroupOf : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(MemoryCgroupOf, NamesTheDirectoryOfItsLimit) {
    const CgroupCase& row = GetParam();
    tcp::MemoryCgroup group{};
    const bool found = tcp::memoryCgroupOf(row.text, group);
    ASSERT_EQ(found, row.dir != nullptr);
    if (!found) return;
    EXPECT_STREQ(group.dir, row.dir);
    EXPECT_STREQ(group.limitFile, row.limit);
    const std::string root = std::string(row.limit) == "memory.max" ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    EXPECT_EQ(std::string(group.dir, group.rootLength), root);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryCgroupOf,
    ::testing::Values(CgroupCase{"V2", "0::/system.slice/tcp-echo-server.service\n",
                                 "/sys/fs/cgroup/system.slice/tcp-echo-server.service", "memory.max"},
                      CgroupCase{"V2Root", "0::/\n", "/sys/fs/cgroup", "memory.max"},
                      CgroupCase{"V1", "5:devices:/a\n4:memory:/process_api/c47\n0::/\n",
                                 "/sys/fs/cgroup/memory/process_api/c47", "memory.limit_in_bytes"},
                      CgroupCase{"V1SharedHierarchy", "3:cpu,memory,pids:/box\n", "/sys/fs/cgroup/memory/box",
                                 "memory.limit_in_bytes"},
                      CgroupCase{"V1WithoutMemory", "5:devices:/a\n3:cpu,cpuacct:/b\n", nullptr, nullptr},
                      CgroupCase{"NamedHierarchyIsNotMemory", "1:name=memory:/x\n", nullptr, nullptr},
                      CgroupCase{"NoFinalLineFeed", "0::/user.slice", "/sys/fs/cgroup/user.slice", "memory.max"},
                      CgroupCase{"Empty", "", nullptr, nullptr}),
    harness::CaseName());

}  // namespace
