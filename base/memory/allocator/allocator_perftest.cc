// Allocation speed and committed memory of the main partition (thread
// caches off, as the program runs it), of a root with thread caches on, of
// the run-time library's malloc and of the process heap. Workloads: churn of
// small objects (8 to 512 bytes) with mixed lifetimes, on 1 and 8 threads,
// and a block grown by realloc from 16 bytes to 1 MiB.
//
// Peak committed memory is measured in a fresh child process per contender
// and workload (the *Peak benchmarks): in one process the heaps that keep
// freed pages committed start every later run warm, while the allocator
// that decommits empty spans starts cold, so a growth measured in-process
// compares different things.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/allocator/allocator_dispatch.h"
#include "base/memory/allocator/allocator_lock.h"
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
class Churn {
 public:
  static constexpr size_t kLive = 4096;

  Churn(Contender contender, int thread)
      : contender_(contender),
        live_(kLive, nullptr),
        sequence_{0x9E3779B97F4A7C15ull + static_cast<uint64_t>(thread)} {}
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;
  ~Churn() {
    for (void* memory : live_) {
      Free(contender_, memory);
    }
  }

  void Step() {
    const uint32_t r = sequence_.Next();
    const size_t index = (r & 7) == 0 ? (r >> 3) % kLive : (r >> 3) % 256;
    Free(contender_, live_[index]);
    const size_t size = 8 + (r >> 12) % 505;
    live_[index] = Allocate(contender_, size);
    static_cast<char*>(live_[index])[0] = 1;
  }

 private:
  const Contender contender_;
  std::vector<void*> live_;
  Sequence sequence_;
};

// One growth of a block from 16 bytes to 1 MiB; returns the grown block.
void* Grow(Contender contender) {
  void* block = nullptr;
  for (size_t size = 16; size <= (1 << 20); size += size / 2) {
    block = Reallocate(contender, block, size);
    static_cast<char*>(block)[size - 1] = 1;
  }
  return block;
}

void BM_SmallObjectChurn(benchmark::State& state) {
  Churn churn(static_cast<Contender>(state.range(0)), state.thread_index());
  for (auto _ : state) {
    churn.Step();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReallocGrowth(benchmark::State& state) {
  const auto contender = static_cast<Contender>(state.range(0));
  base::allocator::AllocatorRoot* root =
      base::allocator::GetMainAllocatorRoot();
  const uint64_t syscalls_before = root->syscall_count;
  for (auto _ : state) {
    Free(contender, Grow(contender));
  }
  if (contender == kMainPartition) {
    // Commits, decommits and discards per growth: their first touches are
    // what costs under Wine.
    state.counters["syscalls"] = benchmark::Counter(
        static_cast<double>(root->syscall_count - syscalls_before),
        benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Peak committed memory, each workload in a fresh child process.

enum Workload { kChurn1Thread, kChurn8Threads, kGrowth };

constexpr wchar_t kChildVariable[] = L"NORV_ALLOCATOR_PEAK_CHILD";
constexpr int kChurnStepsPerThread = 100000;
constexpr int kGrowths = 20;
constexpr DWORD kChildTimeoutMs = 10 * 60 * 1000;

// The largest committed size seen above a baseline, sampled while the
// workload runs and at the points where it holds the most.
class PeakSampler {
 public:
  void SetBaseline() { baseline_ = CommittedBytes(); }
  void Sample() {
    const uint64_t now = CommittedBytes();
    uint64_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  uint64_t PeakAboveBaseline() const {
    return peak_ > baseline_ ? peak_ - baseline_ : 0;
  }

 private:
  uint64_t baseline_ = 0;
  std::atomic<uint64_t> peak_{0};
};

uint64_t RunChurnForPeak(Contender contender, int threads) {
  PeakSampler sampler;
  std::atomic<bool> done{false};
  // The baseline is taken once every thread exists: Wine commits thread
  // stacks whole, and they are no contender's memory.
  std::barrier start(threads + 1, [&]() noexcept { sampler.SetBaseline(); });
  // Every thread holds its full live set when the last one is sampled.
  std::barrier finished(threads, [&]() noexcept { sampler.Sample(); });
  std::thread background([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      sampler.Sample();
      Sleep(1);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      Churn churn(contender, t);
      for (int i = 0; i < kChurnStepsPerThread; ++i) {
        churn.Step();
      }
      finished.arrive_and_wait();
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  done = true;
  background.join();
  return sampler.PeakAboveBaseline();
}

uint64_t RunGrowthForPeak(Contender contender) {
  PeakSampler sampler;
  sampler.SetBaseline();
  for (int i = 0; i < kGrowths; ++i) {
    void* block = Grow(contender);
    sampler.Sample();
    Free(contender, block);
  }
  return sampler.PeakAboveBaseline();
}

// In a child started by BM_PeakCommitted: runs the workload named by the
// environment, prints the peak in bytes and ends the process before the
// benchmark runner starts.
bool RunPeakChildIfAsked() {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(kChildVariable, value, 32);
  if (length == 0 || length >= 32) {
    return false;
  }
  const int code = _wtoi(value);
  const auto contender = static_cast<Contender>(code % 10);
  const auto workload = static_cast<Workload>(code / 10);
  uint64_t peak = 0;
  switch (workload) {
    case kChurn1Thread:
      peak = RunChurnForPeak(contender, 1);
      break;
    case kChurn8Threads:
      peak = RunChurnForPeak(contender, 8);
      break;
    case kGrowth:
      peak = RunGrowthForPeak(contender);
      break;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(peak));
  std::fflush(stdout);
  ExitProcess(0);
}

const bool g_peak_child = RunPeakChildIfAsked();

// Runs this program as a peak child for (workload, contender); returns the
// peak in bytes, or -1.
double RunPeakChild(Workload workload, Contender contender) {
  wchar_t path[MAX_PATH];
  if (!GetModuleFileNameW(nullptr, path, MAX_PATH)) {
    return -1;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end;
  HANDLE write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
    return -1;
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const std::wstring code = std::to_wstring(workload * 10 + contender);
  SetEnvironmentVariableW(kChildVariable, code.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring command_line = L"\"" + std::wstring(path) + L"\"";
  const BOOL started =
      CreateProcessW(path, command_line.data(), nullptr, nullptr, TRUE, 0,
                     nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return -1;
  }
  // The output is one short line, which the pipe holds until the child
  // ends; a child that never ends is stopped rather than waited for.
  const bool finished =
      WaitForSingleObject(process.hProcess, kChildTimeoutMs) == WAIT_OBJECT_0;
  if (!finished) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  std::string output;
  char buffer[64];
  DWORD read;
  while (ReadFile(read_end, buffer, sizeof(buffer), &read, nullptr) &&
         read > 0) {
    output.append(buffer, read);
  }
  CloseHandle(read_end);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!finished || output.empty()) {
    return -1;
  }
  return std::strtod(output.c_str(), nullptr);
}

void BM_PeakCommitted(benchmark::State& state) {
  const auto workload = static_cast<Workload>(state.range(0));
  const auto contender = static_cast<Contender>(state.range(1));
  double peak = -1;
  for (auto _ : state) {
    peak = RunPeakChild(workload, contender);
  }
  if (peak < 0) {
    state.SkipWithError("child failed");
    return;
  }
  state.counters["peak_committed_kib"] = peak / 1024;
}

void Contenders(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("contender");
  for (int contender :
       {kMainPartition, kCachedRoot, kRunTimeMalloc, kProcessHeap}) {
    benchmark->Arg(contender);
  }
}

void PeakCases(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"workload", "contender"});
  for (int workload : {kChurn1Thread, kChurn8Threads, kGrowth}) {
    for (int contender :
         {kMainPartition, kCachedRoot, kRunTimeMalloc, kProcessHeap}) {
      benchmark->Args({workload, contender});
    }
  }
}

BENCHMARK(BM_SmallObjectChurn)->Apply(Contenders)->Threads(1)->Threads(8);
BENCHMARK(BM_ReallocGrowth)->Apply(Contenders);
BENCHMARK(BM_PeakCommitted)->Apply(PeakCases)->Iterations(1);

// The lock every allocation and free takes, uncontended: under Wine most of
// the main partition's fast path.
void BM_AllocatorLockPair(benchmark::State& state) {
  base::allocator::AllocatorLock lock;
  for (auto _ : state) {
    lock.Acquire();
    lock.Release();
  }
}
BENCHMARK(BM_AllocatorLockPair);

}  // namespace
