/*
 * Checks OwnedFd against the kernel's view: pipes supply fresh descriptors, and fcntl tells
 * whether each is still open after a scope ends, a move, a reset or a release.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "util/owned_fd.h"

namespace {

using pelnar::util::OwnedFd;

// F_GETFD changes nothing and fails on a closed number. Numbers are reused, so ask before opening
// anything else.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (the ends of a pipe).
std::pair<int, int> two_fds() {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  return {p[0], p[1]};
}

TEST(OwnedFd, ClosesWhenItGoes) {
  auto [a, b] = two_fds();
  {
    OwnedFd held(a);
    EXPECT_EQ(held.get(), a);
  }
  EXPECT_FALSE(is_open(a));
  ::close(b);
}

TEST(OwnedFd, MovesOwnershipAndClosesOnce) {
  auto [a, b] = two_fds();
  OwnedFd first(a);
  OwnedFd second(std::move(first));
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), a);

  // Assigning over a holder closes what it held and takes the other's.
  OwnedFd third(b);
  third = std::move(second);
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(second.get(), -1);
  EXPECT_EQ(third.get(), a);
  EXPECT_TRUE(is_open(a));
  third.reset();
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(third.get(), -1);
}

TEST(OwnedFd, ReleaseHandsTheDescriptorBackOpen) {
  auto [a, b] = two_fds();
  int released = -1;
  {
    OwnedFd held(a);
    released = held.release();
    EXPECT_EQ(held.get(), -1);
  }
  EXPECT_EQ(released, a);
  // The emptied holder has been destroyed by now and must not have closed it.
  EXPECT_TRUE(is_open(a));
  EXPECT_EQ(::close(a), 0);

  OwnedFd swapped(b);
  // Opened while b is still held, so c cannot be given b's number.
  auto [c, d] = two_fds();
  swapped.reset(c);
  EXPECT_FALSE(is_open(b));
  EXPECT_EQ(swapped.get(), c);
  ::close(d);
}

}  // namespace
