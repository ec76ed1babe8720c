// The set-aside peers' list on its own: its order, the deadline clamp, the
// edges of its table and of its capacity. Descriptors are real (pipes), since
// the set closes what it holds.

#include "set_aside.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
