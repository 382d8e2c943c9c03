#include "base/memory/allocator/thread_cache.h"

#include <thread>
#include <vector>

#include "base/memory/allocator/allocator_root.h"
#include "gtest/gtest.h"

namespace base::allocator {
namespace {

// A thread-cache root claims its slot for the life of the process.
AllocatorRoot* CachedRoot() {
  static AllocatorRoot* const root = [] {
    AllocatorRootOptions options;
    options.thread_cache_enabled = 1;
    options.thread_cache_slot = 1;
    return new AllocatorRoot(options);
  }();
  return root;
}

TEST(ThreadCacheTest, CountsHitsMissesAndBatchFills) {
  std::thread([] {
    AllocatorRoot* root = CachedRoot();
    void* first = root->Allocate(64);
    ThreadCache* cache = GetThreadCache(root);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->alloc_count, 1u);
    EXPECT_EQ(cache->alloc_miss_empty, 1u);
    EXPECT_EQ(cache->batch_fill_count, 1u);
    // A fill uses only committed slots: the bucket had none yet, so the
    // first slot came from the root, which carved a span.
    EXPECT_EQ(cache->buckets[3].count, 0);
    void* second = root->Allocate(64);
    EXPECT_EQ(cache->batch_fill_count, 2u);
    // Limit 128 for 64-byte slots: a batch of 16, one handed out.
    EXPECT_EQ(cache->buckets[3].count, 15);
    EXPECT_EQ(cache->cached_bytes, 15u * 64);
    void* third = root->Allocate(64);
    EXPECT_EQ(cache->alloc_hits, 1u);
    // Above the largest cached bucket: straight to the root.
    void* large = root->Allocate(600);
    EXPECT_EQ(cache->alloc_miss_too_large, 1u);
    AllocatorRoot::Free(large);
    EXPECT_EQ(cache->cache_fill_misses, 1u);
    AllocatorRoot::Free(first);
    AllocatorRoot::Free(second);
    AllocatorRoot::Free(third);
    EXPECT_EQ(cache->cache_fill_hits, 3u);
    EXPECT_EQ(cache->buckets[3].count, 17);

    const ThreadCacheStats mine = GetThreadCacheStats(true, 1);
    EXPECT_EQ(mine.metadata_overhead, 1488u);
    EXPECT_EQ(mine.size, 17u * 64);
  }).join();
  // The thread's exit gave its cache back.
  EXPECT_EQ(GetThreadCacheStats(false, 1).metadata_overhead, 0u);
  EXPECT_EQ(CachedRoot()->allocated_bytes, 0u);
}

TEST(ThreadCacheTest, OverflowingBucketIsTrimmedToHalfItsLimit) {
  std::thread([] {
    AllocatorRoot* root = CachedRoot();
    std::vector<void*> slots;
    for (int i = 0; i < 33; ++i) {
      slots.push_back(root->Allocate(500));
    }
    ThreadCache* cache = GetThreadCache(root);
    ThreadCacheBucket& bucket = cache->buckets[kLargestCachedIndex];
    EXPECT_EQ(bucket.limit, 32);
    // One slot from the root, then eight batches of 4.
    EXPECT_EQ(bucket.count, 0);
    for (void* slot : slots) {
      AllocatorRoot::Free(slot);
      EXPECT_LE(bucket.count, 32);
    }
    // The 33rd cached slot trimmed the bucket to 16.
    EXPECT_EQ(bucket.count, 16);
    PurgeCurrentThreadCaches();
    EXPECT_EQ(bucket.count, 0);
    EXPECT_EQ(cache->cached_bytes, 0u);
    EXPECT_EQ(root->allocated_bytes, 0u);
  }).join();
}

TEST(ThreadCacheTest, StatsOfAllCachesAddUp) {
  // A live slot keeps a span of committed 32-byte slots active in the
  // root for the batches below.
  void* keep = nullptr;
  std::thread([&keep] { keep = CachedRoot()->Allocate(32); }).join();
  bool stop = false;
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      AllocatorRoot::Free(CachedRoot()->Allocate(32));
      ++ready;
      while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
        std::this_thread::yield();
      }
    });
    // One creation at a time: a thread that finds another creating its
    // cache goes without one, by design.
    while (ready < i + 1) {
      std::this_thread::yield();
    }
  }
  const ThreadCacheStats all = GetThreadCacheStats(false, 1);
  EXPECT_EQ(all.metadata_overhead, 3u * 1488);
  EXPECT_EQ(all.alloc_count, 3u);
  EXPECT_EQ(all.size, 3u * 16 * 32);
  __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(GetThreadCacheStats(false, 1).metadata_overhead, 0u);
  // This thread has no cache: the slot goes straight back to the root.
  AllocatorRoot::Free(keep);
  EXPECT_EQ(CachedRoot()->allocated_bytes, 0u);
}

TEST(ThreadCacheTest, EndedThreadGetsNoNewCache) {
  std::thread([] {
    AllocatorRoot* root = CachedRoot();
    AllocatorRoot::Free(root->Allocate(16));
    ThreadCache* cache = GetThreadCache(root);
    ASSERT_NE(cache, nullptr);
    // What the exit routine is handed: the block that holds the cache.
    OnThreadCacheThreadExit(cache - 1);
    EXPECT_EQ(GetThreadCache(root), nullptr);
    void* slot = root->Allocate(16);
    EXPECT_EQ(GetThreadCache(root), nullptr);
    AllocatorRoot::Free(slot);
  }).join();
  EXPECT_EQ(CachedRoot()->allocated_bytes, 0u);
}

}  // namespace
}  // namespace base::allocator
