/*
 * Checks PoolPriorityQueue against its heap rules. It covers pop order by key, positions that
 * match heap indexes after removals and key changes, the best-effort and foreground counters, and
 * destruction with flushing enabled. The sources are parallel PoolSequences registered for
 * testing. Each key is built from a priority, a worker count and a ready time given as an internal
 * tick value.
 */
#include "base/task/thread_pool/pool_priority_queue.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/task/thread_pool/pool_sequence.h"
#include "gtest/gtest.h"

namespace base {
namespace {

SchedulingKey Key(int32_t priority, uint8_t workers, int64_t ready_us) {
  return SchedulingKey{priority, workers,
                       TimeTicks::FromInternalValue(ready_us)};
}

RefPtr<PoolSequence> NewSequence() {
  return MakeRefCounted<PoolSequence>(TaskTraits(), nullptr,
                                      ExecutionMode::kParallel);
}

// Sequences at position -1 are outside the queue and are skipped; every other one must sit in the
// slot its position names.
void ExpectPositionsMatchIndexes(PoolPriorityQueue& queue,
                                 const std::vector<RefPtr<PoolSequence>>& all) {
  for (const RefPtr<PoolSequence>& sequence : all) {
    const int64_t position = sequence->heap_position();
    if (position == -1) continue;
    ASSERT_LT(static_cast<size_t>(position), queue.Size());
    EXPECT_EQ(queue.source_at_for_testing(static_cast<size_t>(position)),
              sequence.get());
  }
}

TEST(PoolPriorityQueueTest, PopsByPriorityThenWorkersThenReadyTime) {
  // Each case differs in the field that decides it. Higher priority wins over a later ready time,
  // fewer workers win over an earlier ready time, and with both equal the earlier ready time wins.
  struct Case {
    SchedulingKey first;
    SchedulingKey second;
  };
  // `first` must pop before `second`.
  const Case kCases[] = {
      {Key(2, 0, 500), Key(1, 0, 100)},
      {Key(1, 0, 500), Key(1, 1, 100)},
      {Key(1, 0, 100), Key(1, 0, 500)},
  };
  for (const Case& c : kCases) {
    PoolPriorityQueue queue;
    RefPtr<PoolSequence> a = NewSequence();
    RefPtr<PoolSequence> b = NewSequence();
    // The lower key is pushed first, so `a` has to sift up past it to reach the top.
    queue.Push(RegisteredSource::CreateForTesting(b), c.second);
    queue.Push(RegisteredSource::CreateForTesting(a), c.first);
    EXPECT_EQ(queue.PeekKey(), c.first);
    EXPECT_EQ(queue.PopSource().get(), a.get());
    EXPECT_EQ(a->heap_position(), -1);
    EXPECT_EQ(queue.PopSource().get(), b.get());
    EXPECT_TRUE(queue.IsEmpty());
  }
}

TEST(PoolPriorityQueueTest, RemoveFromTheMiddleKeepsPositionsAndOrder) {
  PoolPriorityQueue queue;
  std::vector<RefPtr<PoolSequence>> sequences;
  // With i % 3, the seven pushes get priorities 0,1,2,0,1,2,0: three best-effort sources (i = 0,
  // 3, 6) and four foreground ones. Ready times fall by one per push.
  for (int i = 0; i < 7; ++i) {
    sequences.push_back(NewSequence());
    queue.Push(RegisteredSource::CreateForTesting(sequences.back()),
               Key(i % 3, 0, 1000 - i));
  }
  EXPECT_EQ(queue.best_effort_count(), 3u);
  EXPECT_EQ(queue.foreground_count(), 4u);

  PoolTaskSource* middle = sequences[3].get();
  // sequences[3] has priority 0 while priority-2 sources exist, so it sits below the top and its
  // removal opens a hole inside the heap.
  EXPECT_NE(middle->heap_position(), 0);
  RegisteredSource removed = queue.RemoveSource(middle);
  EXPECT_EQ(removed.get(), middle);
  EXPECT_EQ(middle->heap_position(), -1);
  EXPECT_EQ(queue.best_effort_count(), 2u);
  ExpectPositionsMatchIndexes(queue, sequences);

  // Not queued: an empty handle, counters unchanged.
  EXPECT_FALSE(queue.RemoveSource(middle));
  EXPECT_EQ(queue.Size(), 6u);
  EXPECT_EQ(queue.best_effort_count() + queue.foreground_count(), 6u);

  SchedulingKey previous = queue.PeekKey();
  // Each pop must take slot 0 and yield a key that ranks no higher than the previous one.
  while (!queue.IsEmpty()) {
    EXPECT_EQ(queue.PeekSource()->heap_position(), 0);
    EXPECT_FALSE(SchedulingKey::Less(previous, queue.PeekKey()));
    previous = queue.PeekKey();
    queue.PopSource();
  }
  EXPECT_EQ(queue.best_effort_count(), 0u);
  EXPECT_EQ(queue.foreground_count(), 0u);
}

TEST(PoolPriorityQueueTest, UpdateKeyMovesCountersAndOrder) {
  PoolPriorityQueue queue;
  std::vector<RefPtr<PoolSequence>> sequences;
  // Sources 0 to 3 get priority 1 and source 4 gets priority 0, so it starts as the only
  // best-effort entry.
  for (int i = 0; i < 5; ++i) {
    sequences.push_back(NewSequence());
    queue.Push(RegisteredSource::CreateForTesting(sequences.back()),
               Key(i == 4 ? 0 : 1, 0, 100 + i));
  }
  PoolTaskSource* low = sequences[4].get();
  // Raising it to priority 2 sifts it to the top and moves it into the foreground count.
  queue.UpdateKey(low, Key(2, 0, 104));
  EXPECT_EQ(queue.PeekSource(), low);
  EXPECT_EQ(queue.best_effort_count(), 0u);
  EXPECT_EQ(queue.foreground_count(), 5u);

  // Dropping it back to 0 sifts it down below the priority-1 sources; no entry leaves the queue.
  queue.UpdateKey(low, Key(0, 0, 104));
  EXPECT_NE(queue.PeekSource(), low);
  EXPECT_EQ(queue.best_effort_count(), 1u);
  ExpectPositionsMatchIndexes(queue, sequences);
  for (const RefPtr<PoolSequence>& sequence : sequences) {
    EXPECT_NE(sequence->heap_position(), -1);
  }
}

TEST(PoolPriorityQueueTest, FlushOnDestroyReleasesPendingTasks) {
  int destroyed = 0;
  // The move constructor empties the source object, so only the last owner of each bound Counter
  // increments the count, once per destroyed task.
  struct Counter {
    explicit Counter(int* count) : count(count) {}
    Counter(Counter&& other) noexcept
        : count(std::exchange(other.count, nullptr)) {}
    ~Counter() {
      if (count) ++*count;
    }
    int* count;
  };
  std::vector<RefPtr<PoolSequence>> sequences;
  {
    PoolPriorityQueue queue;
    for (int i = 0; i < 3; ++i) {
      sequences.push_back(NewSequence());
      SourceTransaction transaction = sequences.back()->LockSource();
      for (int j = 0; j < 2; ++j) {
        sequences.back()->PushTask(
            transaction,
            PoolTask(FROM_HERE, BindOnce([](Counter) {}, Counter(&destroyed)),
                     TimeTicks(), TimeDelta()));
      }
      transaction.End();
      queue.Push(RegisteredSource::CreateForTesting(sequences.back()),
                 Key(1, 0, i));
    }
    // The flag is read only by the destructor, so enabling it after the pushes is enough.
    queue.EnableFlushOnDestroy();
  }
  // Three sequences of two tasks each give six destroyed tasks, and every sequence is left empty
  // and outside any queue.
  EXPECT_EQ(destroyed, 6);
  for (const RefPtr<PoolSequence>& sequence : sequences) {
    EXPECT_EQ(sequence->heap_position(), -1);
    EXPECT_EQ(sequence->queue_size_for_testing(), 0u);
  }
}

}  // namespace
}  // namespace base
