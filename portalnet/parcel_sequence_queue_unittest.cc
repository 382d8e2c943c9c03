/*
 * Checks ParcelSequenceQueue through a table of pushes, focused tests of final length, skipping
 * and truncation, and a randomized model of shuffled, duplicated arrivals with pops at random
 * moments. Each parcel's data size is n % 7 + 1, so the byte total at the head shows which numbers
 * the available run holds.
 */
#include "portalnet/parcel_sequence_queue.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "gtest/gtest.h"

namespace portalnet {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A parcel whose size depends on its number, so that byte sums show which
// parcels a run holds.
std::unique_ptr<Parcel> MakeParcel(uint64_t n) {
  auto parcel = std::make_unique<Parcel>(n);
  // Between 1 and 7 bytes; no link memory is passed.
  parcel->AllocateData(n % 7 + 1, false, nullptr);
  return parcel;
}

// On refusal the parcel stays in the local pointer and is destroyed on return.
bool Push(ParcelSequenceQueue& queue, uint64_t n) {
  auto parcel = MakeParcel(n);
  return queue.Push(n, parcel);
}

// Stops at the first gap, so only the run at the head comes out.
std::vector<uint64_t> PopAll(ParcelSequenceQueue& queue) {
  std::vector<uint64_t> popped;
  std::unique_ptr<Parcel> parcel;
  while (queue.Pop(parcel)) popped.push_back(parcel->sequence_number());
  return popped;
}

struct PushCase {
  const char* name;
  uint64_t base;
  std::vector<std::pair<uint64_t, bool>> pushes;  // number, accepted
  uint64_t available;                             // after the pushes
  // Equal to the run available at the head, so the expected byte total is derived from it.
  std::vector<uint64_t> popped;
};

TEST(ParcelSequenceQueueTest, PushTable) {
  // In "gap limit" a distance of exactly kMaxSequenceGap is accepted and one more is not, and
  // nothing is available because 0 never arrives. Near the 64-bit end kMax itself is refused while
  // kMax - 1 is held.
  const PushCase cases[] = {
      {"out of order", 0, {{2, true}, {0, true}, {1, true}}, 3, {0, 1, 2}},
      {"gap holds back", 0, {{0, true}, {2, true}, {3, true}}, 1, {0}},
      {"duplicates",
       0,
       {{1, true}, {1, false}, {0, true}, {0, false}, {2, true}},
       3,
       {0, 1, 2}},
      {"below base", 5, {{4, false}, {0, false}, {5, true}}, 1, {5}},
      {"gap limit", 0, {{1000000, true}, {1000001, false}}, 0, {}},
      {"gap limit from a high base",
       kMax - 1000001,
       {{kMax - 1, true}, {kMax - 2, true}},
       0,
       {}},
      {"near the 64-bit end",
       kMax - 3,
       {{kMax - 1, true},
        {kMax, false},
        {kMax - 3, true},
        {kMax - 2, true},
        {kMax - 2, false}},
       3,
       {kMax - 3, kMax - 2, kMax - 1}},
      {"merges runs on both sides",
       10,
       {{10, true}, {11, true}, {13, true}, {14, true}, {12, true}},
       5,
       {10, 11, 12, 13, 14}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParcelSequenceQueue queue;
    queue.Reset(c.base);
    uint64_t bytes = 0;
    std::set<uint64_t> run;
    for (auto [n, accepted] : c.pushes) {
      EXPECT_EQ(Push(queue, n), accepted) << n;
    }
    for (uint64_t n : c.popped) bytes += n % 7 + 1;
    EXPECT_EQ(queue.available_parcels(), c.available);
    EXPECT_EQ(queue.available_bytes(), bytes);
    EXPECT_EQ(queue.current_sequence_length(), c.base + c.available);
    EXPECT_EQ(PopAll(queue), c.popped);
  }
}

TEST(ParcelSequenceQueueTest, FinalLength) {
  ParcelSequenceQueue queue;
  queue.Reset(5);
  // A final length equal to base leaves nothing due, so the queue is at once exhausted and
  // complete.
  ASSERT_TRUE(queue.SetFinalLength(5));
  EXPECT_TRUE(queue.IsExhausted());
  EXPECT_TRUE(queue.IsSequenceComplete());
  EXPECT_FALSE(Push(queue, 5));
  EXPECT_FALSE(queue.SetFinalLength(6));  // already known

  ParcelSequenceQueue refused;
  // The default base is 0, so pushing 3 makes the live span four slots.
  ASSERT_TRUE(Push(refused, 3));
  EXPECT_FALSE(refused.SetFinalLength(3));  // shorter than what is queued
  EXPECT_FALSE(refused.SetFinalLength(1000001));
  // Slot 3 is already the last, so the vector keeps its size and 4 is then refused as at the final
  // length.
  ASSERT_TRUE(refused.SetFinalLength(4));
  EXPECT_FALSE(refused.IsSequenceComplete());
  EXPECT_FALSE(Push(refused, 4));
  ASSERT_TRUE(Push(refused, 1));
  ASSERT_TRUE(Push(refused, 0));
  ASSERT_TRUE(Push(refused, 2));
  EXPECT_TRUE(refused.IsSequenceComplete());
  // Complete but not exhausted, because four parcels still wait.
  EXPECT_FALSE(refused.IsExhausted());
  EXPECT_EQ(PopAll(refused), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(refused.IsExhausted());
  // Derived from base and slots, it stays 4 after everything is popped.
  EXPECT_EQ(refused.final_length(), 4u);

  // A length below base wraps to a huge distance and is refused.
  ParcelSequenceQueue high;
  high.Reset(10);
  EXPECT_FALSE(high.SetFinalLength(9));
}

TEST(ParcelSequenceQueueTest, SkipNext) {
  ParcelSequenceQueue queue;
  // The default base is 0, so 1 is not the next number.
  EXPECT_FALSE(queue.SkipNext(1));
  EXPECT_TRUE(queue.SkipNext(0));
  ASSERT_TRUE(Push(queue, 1));
  EXPECT_FALSE(queue.SkipNext(1));  // a parcel waits there
  EXPECT_FALSE(Push(queue, 0));     // skipped numbers stay consumed
  EXPECT_EQ(PopAll(queue), (std::vector<uint64_t>{1}));
  ASSERT_TRUE(queue.SetFinalLength(3));
  // After popping 1 the base is 2, and a final length of 3 leaves one number, which skipping
  // consumes.
  EXPECT_TRUE(queue.SkipNext(2));
  EXPECT_FALSE(queue.SkipNext(3));
  EXPECT_TRUE(queue.IsExhausted());
}

TEST(ParcelSequenceQueueTest, TruncateAfterAvailable) {
  ParcelSequenceQueue queue;
  // Run 0-1 is available and 3 lies past a gap.
  for (uint64_t n : {0, 1, 3}) ASSERT_TRUE(Push(queue, n));
  std::vector<std::unique_ptr<Parcel>> removed;
  queue.TruncateAfterAvailable(removed);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]->sequence_number(), 3u);
  EXPECT_EQ(queue.final_length(), 2u);
  EXPECT_TRUE(queue.IsSequenceComplete());
  EXPECT_EQ(PopAll(queue), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(queue.IsExhausted());

  ParcelSequenceQueue gap;
  // No parcel at base 0, so the available run is empty and both parcels are handed back.
  for (uint64_t n : {2, 4}) ASSERT_TRUE(Push(gap, n));
  removed.clear();
  gap.TruncateAfterAvailable(removed);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(gap.final_length(), 0u);
  EXPECT_TRUE(gap.IsExhausted());
}

// Numbers arrive shuffled within a window, some of them two or three
// times, while the reader pops at random moments; every parcel must come
// out once and in order, and the counts at the head must match a model.
TEST(ParcelSequenceQueueTest, RandomInterleavingDeliversEachParcelOnce) {
  constexpr uint64_t kCount = 3000;
  for (uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    // The high base puts the final length at kMax - 1 and the last parcel at kMax - 2, just below
    // the refused last number.
    for (uint64_t base : {uint64_t{0}, kMax - kCount - 1}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " base " << base);
      std::mt19937_64 random(seed);
      std::vector<uint64_t> arrivals;
      for (uint64_t i = 0; i < kCount; ++i) {
        // One copy, plus an extra with chance 1/5 and another with chance 1/11.
        const int copies = 1 + static_cast<int>(random() % 5 == 0) +
                           static_cast<int>(random() % 11 == 0);
        for (int c = 0; c < copies; ++c) arrivals.push_back(base + i);
      }
      // Shuffle inside windows of up to 200 arrivals.
      for (size_t start = 0; start < arrivals.size(); start += 200) {
        const size_t end = std::min(arrivals.size(), start + 200);
        std::shuffle(arrivals.begin() + start, arrivals.begin() + end, random);
      }

      ParcelSequenceQueue queue;
      queue.Reset(base);
      std::set<uint64_t> seen;
      std::set<uint64_t> queued;
      uint64_t next = base;
      // The final length is set at a random arrival; every number is below it, so it must be
      // accepted.
      const size_t final_at = random() % arrivals.size();
      // Model of the head run: consecutive queued numbers from next, with their summed sizes.
      auto check_head = [&] {
        uint64_t parcels = 0, bytes = 0;
        for (uint64_t n = next; queued.count(n); ++n) {
          ++parcels;
          bytes += n % 7 + 1;
        }
        ASSERT_EQ(queue.available_parcels(), parcels);
        ASSERT_EQ(queue.available_bytes(), bytes);
      };
      for (size_t i = 0; i < arrivals.size(); ++i) {
        if (i == final_at) {
          ASSERT_TRUE(queue.SetFinalLength(base + kCount));
        }
        const uint64_t n = arrivals[i];
        // Only the first arrival of a number may be accepted; later copies are refused as
        // duplicates while queued, or as below base once popped.
        const bool fresh = seen.insert(n).second;
        ASSERT_EQ(Push(queue, n), fresh) << n;
        if (fresh) queued.insert(n);
        if (random() % 4 == 0) {
          std::unique_ptr<Parcel> parcel;
          // Up to three pops, stopping early when the head slot is empty.
          const int pops = static_cast<int>(random() % 4);
          for (int p = 0; p < pops && queue.Pop(parcel); ++p) {
            ASSERT_EQ(parcel->sequence_number(), next);
            queued.erase(next++);
          }
        }
        check_head();
      }
      for (uint64_t n : PopAll(queue)) {
        ASSERT_EQ(n, next);
        queued.erase(next++);
      }
      EXPECT_EQ(next, base + kCount);
      EXPECT_TRUE(queued.empty());
      // All kCount numbers have come out and the final length was reached, so nothing more can
      // arrive.
      EXPECT_TRUE(queue.IsExhausted());
    }
  }
}

}  // namespace
}  // namespace portalnet
