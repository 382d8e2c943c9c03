// Allocation speed and committed memory of the main partition (thread
// caches off, as the program runs it), of a root with thread caches on, of
// the run-time library's malloc and of the process heap. Workloads: churn of
// small objects (8 to 512 bytes) with mixed lifetimes, on 1 and 8 threads,
// and a block grown by realloc from 16 bytes to 1 MiB.

#include <windows.h>

#include <cstdlib>
#include <vector>

#include "base/memory/allocator/allocator_dispatch.h"
#include "base/memory/allocator/allocator_root.h"
#include "base/memory/allocator/main_partition.h"
#include "benchmark/benchmark.h"

namespace {

using base::allocator::AllocatorRoot;

enum Contender { kMainPartition, kCachedRoot, kRunTimeMalloc, kProcessHeap };

AllocatorRoot* CachedRoot() {
  static AllocatorRoot* const root = [] {
    base::allocator::AllocatorRootOptions options;
    options.thread_cache_enabled = 1;
    options.thread_cache_slot = 3;
    return new AllocatorRoot(options);
  }();
  return root;
}

void* Allocate(Contender contender, size_t size) {
  switch (contender) {
    case kMainPartition:
      return base::allocator::AllocateMemory(size);
    case kCachedRoot:
      return CachedRoot()->Allocate(size);
    case kRunTimeMalloc:
      return std::malloc(size);
    case kProcessHeap:
      return HeapAlloc(GetProcessHeap(), 0, size);
  }
  return nullptr;
}

void Free(Contender contender, void* memory) {
  switch (contender) {
    case kMainPartition:
      base::allocator::FreeMemory(memory);
      return;
    case kCachedRoot:
      AllocatorRoot::Free(memory);
      return;
    case kRunTimeMalloc:
      std::free(memory);
      return;
    case kProcessHeap:
      HeapFree(GetProcessHeap(), 0, memory);
      return;
  }
}

void* Reallocate(Contender contender, void* memory, size_t size) {
  switch (contender) {
    case kMainPartition:
      return base::allocator::ReallocateMemory(memory, size);
    case kCachedRoot: {
      // The general paths have no realloc of their own: copy as a resize
      // that misses would.
      void* moved = CachedRoot()->Allocate(size);
      if (memory) {
        memcpy(moved, memory, size / 2);
        AllocatorRoot::Free(memory);
      }
      return moved;
    }
    case kRunTimeMalloc:
      return std::realloc(memory, size);
    case kProcessHeap:
      return memory ? HeapReAlloc(GetProcessHeap(), 0, memory, size)
                    : HeapAlloc(GetProcessHeap(), 0, size);
  }
  return nullptr;
}

// Private committed bytes of the process, from a walk of its address
// space: Wine leaves the process memory counters' private usage at 0.
uint64_t CommittedBytes() {
  uint64_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (char* address = nullptr;
       VirtualQuery(address, &info, sizeof(info)) == sizeof(info);
       address = static_cast<char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
      total += info.RegionSize;
    }
  }
  return total;
}

// xorshift: the same sequence for every contender.
struct Sequence {
  uint64_t state;
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  }
};

// A ring of live objects: most are replaced soon, one in eight lives for
// a full turn of the ring.
void BM_SmallObjectChurn(benchmark::State& state) {
  const auto contender = static_cast<Contender>(state.range(0));
  constexpr size_t kLive = 4096;
  std::vector<void*> live(kLive, nullptr);
  Sequence sequence{0x9E3779B97F4A7C15ull + state.thread_index()};
  const uint64_t before = CommittedBytes();
  for (auto _ : state) {
    const uint32_t r = sequence.Next();
    const size_t index = (r & 7) == 0 ? (r >> 3) % kLive : (r >> 3) % 256;
    Free(contender, live[index]);
    const size_t size = 8 + (r >> 12) % 505;
    live[index] = Allocate(contender, size);
    static_cast<char*>(live[index])[0] = 1;
  }
  if (state.thread_index() == 0) {
    const uint64_t after = CommittedBytes();
    state.counters["committed_kib"] =
        static_cast<double>(after > before ? after - before : 0) / 1024;
  }
  for (void*& memory : live) {
    Free(contender, memory);
    memory = nullptr;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReallocGrowth(benchmark::State& state) {
  const auto contender = static_cast<Contender>(state.range(0));
  uint64_t peak = 0;
  const uint64_t before = CommittedBytes();
  for (auto _ : state) {
    void* block = nullptr;
    for (size_t size = 16; size <= (1 << 20); size += size / 2) {
      block = Reallocate(contender, block, size);
      static_cast<char*>(block)[size - 1] = 1;
    }
    if (peak == 0) {
      state.PauseTiming();
      const uint64_t now = CommittedBytes();
      peak = now > before ? now - before : 1;
      state.ResumeTiming();
    }
    Free(contender, block);
  }
  state.counters["committed_kib"] = static_cast<double>(peak) / 1024;
  if (contender == kMainPartition) {
    // Commits, decommits and discards per growth: the cost under Wine.
    state.counters["syscalls"] = benchmark::Counter(
        static_cast<double>(
            base::allocator::GetMainAllocatorRoot()->syscall_count),
        benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());
}

void Contenders(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("contender");
  for (int contender :
       {kMainPartition, kCachedRoot, kRunTimeMalloc, kProcessHeap}) {
    benchmark->Arg(contender);
  }
}

BENCHMARK(BM_SmallObjectChurn)->Apply(Contenders)->Threads(1)->Threads(8);
BENCHMARK(BM_ReallocGrowth)->Apply(Contenders);

}  // namespace
