/*
 * Checks the single-thread queue: dequeuing from an empty queue gives nothing, and values leave in
 * the order they entered. Init and the later calls reset the length and empty a list of a million
 * elements.
 */
#include "shared/queueTunsafe/queue.h"

#include <gtest/gtest.h>

namespace queueTunsafe {
namespace {

TEST(QueueTest, FirstInFirstOutAndInitEmpties) {
  Queue<int> q;
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  for (int i = 1; i <= 3; ++i) q.EnqueueTUnsafe(i);
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.DequeueTUnsafe(), 1);
  // 4 enters after 1 has left and before 2 has, yet it still comes out last.
  q.EnqueueTUnsafe(4);
  EXPECT_EQ(q.DequeueTUnsafe(), 2);
  EXPECT_EQ(q.DequeueTUnsafe(), 3);
  EXPECT_EQ(q.DequeueTUnsafe(), 4);
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
  for (int i = 0; i < 1'000'000; ++i) q.EnqueueTUnsafe(i);  // a long list is freed without recursion
  q.Init();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(q.DequeueTUnsafe(), std::nullopt);
}

}  // namespace
}  // namespace queueTunsafe
