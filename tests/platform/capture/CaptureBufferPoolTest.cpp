#include "platform/capture/CaptureBufferPool.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace korventa {
namespace {

bool woken(const CaptureWaker& waker) {
  pollfd fd{waker.fd(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1;
}

TEST(CaptureBufferPool, LendsFreeBuffersUpToTheLimitAndTakesThemBackWhenTheLastHolderGoes) {
  auto waker = std::make_shared<CaptureWaker>();
  ASSERT_TRUE(waker->open(nullptr));
  auto pool = std::make_shared<CaptureBufferPool>(3, waker);
  auto memory = std::make_shared<int>(7);

  EXPECT_EQ(pool->firstFree(2), 0u);
  EXPECT_EQ(pool->firstFree(2, 0), 1u);  // the buffer the capture keeps back is never offered
  std::shared_ptr<const void> first = pool->lend(0, memory.get(), memory);
  EXPECT_EQ(first.get(), memory.get());
  EXPECT_EQ(pool->firstFree(2), 1u);
  std::shared_ptr<const void> second = pool->lend(1, memory.get(), memory);
  EXPECT_EQ(pool->firstFree(2), std::nullopt);  // two out: the limit
  EXPECT_EQ(pool->firstFree(3, 2), std::nullopt);  // the third is kept back

  EXPECT_FALSE(woken(*waker));
  std::shared_ptr<const void> copy = first;
  first.reset();
  EXPECT_FALSE(woken(*waker));  // a copy still holds it
  EXPECT_EQ(pool->firstFree(2), std::nullopt);
  copy.reset();
  EXPECT_TRUE(woken(*waker));
  waker->drain();
  EXPECT_FALSE(woken(*waker));
  EXPECT_EQ(pool->firstFree(2), 0u);

  // An image held past the capture keeps the pool and the memory alive.
  std::weak_ptr<int> weakMemory = memory;
  memory.reset();
  pool.reset();
  EXPECT_FALSE(weakMemory.expired());
  second.reset();
  EXPECT_TRUE(weakMemory.expired());
  EXPECT_TRUE(woken(*waker));
}

}  // namespace
}  // namespace korventa
