/*
 * Tests the suspending stack copier and its helpers. FakeStackDelegate presents a local array as a
 * suspended thread's stack, so sizes, pointer rewriting and register translation can be checked
 * exactly. Real threads check a live copy, delegates made before their threads run, and threads
 * that end while being sampled. CopyStackAndRewritePointers, CloneStack and CanCopyStackRange are
 * also tested directly. The real-thread tests share g_stop_spinning and each resets it before
 * starting its threads.
 */
#include "base/profiler/suspending_stack_copier.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Built through the protected default constructor, so it holds no thread and its destructor
// resumes nothing, yet it reports success.
class FakeSuspension : public ScopedThreadSuspension {
 public:
  bool WasSuccessful() const override { return true; }
};

// Presents a block of memory as the stack of a suspended thread.
class FakeStackDelegate : public SuspendableThreadDelegate {
 public:
  // Passing the current thread's id makes the base constructor only duplicate the calling thread's
  // handle. Every call the copier makes on the thread is overridden, while register rewriting uses
  // the real Rbx, Rbp and Rsp.
  FakeStackDelegate(uintptr_t stack_pointer, uintptr_t stack_base)
      : SuspendableThreadDelegate(::GetCurrentThreadId()),
        stack_pointer_(stack_pointer),
        stack_base_(stack_base) {}

  uintptr_t GetStackBase() const override { return stack_base_; }
  std::unique_ptr<ScopedThreadSuspension> SuspendThread() override {
    return std::make_unique<FakeSuspension>();
  }
  // Rbp points 16 bytes above the stack pointer, inside the fake stack, so it must be moved. Rbx
  // holds 0x1234, outside any fake stack, so it must come back unchanged.
  bool GetThreadContext(CONTEXT* context) override {
    std::memset(context, 0, sizeof(*context));
    context->Rsp = stack_pointer_;
    context->Rbp = stack_pointer_ + 16;
    context->Rbx = 0x1234;
    return true;
  }
  bool CanCopyStack(uintptr_t) override { return true; }

 private:
  const uintptr_t stack_pointer_;
  const uintptr_t stack_base_;
};

// Counts CaptureWhileSuspended, which the copier calls only once a copy will go ahead.
class CountingObserver : public StackCopyObserver {
 public:
  void CaptureWhileSuspended() override { ++calls; }
  int calls = 0;
};

// The copy has the stack's alignment, so start equals copy. Values inside [bottom, top) move by
// start - bottom, so bottom + 40 becomes start + 40, while top itself and 77 stay as they are.
TEST(StackCopyTest, CopyRewritesPointersIntoTheRangeOnly) {
  alignas(16) uintptr_t stack[8] = {};
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(&stack[0]);
  const uintptr_t top = reinterpret_cast<uintptr_t>(&stack[8]);
  stack[0] = bottom;  // The stack pointer itself.
  stack[1] = top;     // One past the range: left alone.
  stack[2] = bottom + 40;
  stack[3] = 77;
  alignas(16) uintptr_t copy[8] = {};
  const uintptr_t start = CopyStackAndRewritePointers(bottom, top, 16, copy);
  EXPECT_EQ(start, reinterpret_cast<uintptr_t>(copy));
  EXPECT_EQ(copy[0], start);
  EXPECT_EQ(copy[1], top);
  EXPECT_EQ(copy[2], start + 40);
  EXPECT_EQ(copy[3], 77u);
}

// bottom is stack[1], 8 mod 16, so the copy starts at copy + 8; the value 5 lands in copy[1], and
// the pointer to bottom becomes start.
TEST(StackCopyTest, CopyKeepsOffsetModulo16) {
  alignas(16) uintptr_t stack[6] = {};
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(&stack[1]);  // 8 mod 16
  stack[1] = 5;
  stack[2] = bottom;
  alignas(16) uintptr_t copy[6] = {};
  const uintptr_t start = CopyStackAndRewritePointers(
      bottom, reinterpret_cast<uintptr_t>(&stack[6]), 16, copy);
  EXPECT_EQ(start, reinterpret_cast<uintptr_t>(copy) + 8);
  EXPECT_EQ(copy[1], 5u);
  EXPECT_EQ(copy[2], start);
}

// Traced cases: 256 used bytes fit exactly and 257 do not; with offset 8, 8 + 256 = 264 is too
// many but 8 + 248 = 256 fits; a pointer above the base gives a huge unsigned size.
TEST(StackCopyTest, StackFitsBufferExactlyButNotOneByteMore) {
  StackCopyBuffer buffer(256);
  alignas(16) uint8_t fake_stack[512];
  std::memset(fake_stack, 0xAB, sizeof(fake_stack));
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(fake_stack);
  struct Case {
    uintptr_t stack_pointer;
    uintptr_t base;
    bool copied;
  } cases[] = {
      {bottom, bottom + 256, true},
      {bottom, bottom + 257, false},
      // 8 mod 16: the copy starts 8 bytes in, so 256 bytes no longer fit.
      {bottom + 8, bottom + 8 + 256, false},
      {bottom + 8, bottom + 8 + 248, true},
      // A stack pointer above the base is nonsense, not a tiny stack.
      {bottom + 16, bottom, false},
  };
  for (const Case& c : cases) {
    // Zeroed each time, so a refused copy can be shown to leave the buffer untouched, since the
    // fake stack holds 0xAB bytes.
    std::memset(buffer.data(), 0, buffer.size());
    SuspendingStackCopier copier(
        std::make_unique<FakeStackDelegate>(c.stack_pointer, c.base));
    uintptr_t stack_top = 0;
    TimeTicks sample_time;
    CONTEXT context;
    CountingObserver observer;
    EXPECT_EQ(copier.CopyStack(&buffer, &stack_top, &sample_time, &context,
                               &observer),
              c.copied)
        << c.base - c.stack_pointer;
    // A refused copy still reports its sample time.
    EXPECT_FALSE(sample_time.is_null());
    EXPECT_EQ(observer.calls, c.copied ? 1 : 0);
    if (!c.copied) {
      EXPECT_EQ(reinterpret_cast<uint8_t*>(buffer.data())[16], 0);
      continue;
    }
    // Mirrors the copier: the copy starts at the buffer plus the stack pointer's offset modulo 16.
    const uintptr_t start =
        reinterpret_cast<uintptr_t>(buffer.data()) + (c.stack_pointer & 15);
    EXPECT_EQ(stack_top, start + (c.base - c.stack_pointer));
    EXPECT_EQ(context.Rsp, start);
    EXPECT_EQ(context.Rbp, start + 16);
    EXPECT_EQ(context.Rbx, 0x1234u);
  }
}

// The clone is sized from buffer start to stack_top, here 100 bytes. Values in [data, data + 100)
// and the three registers move into the clone, while data + 100, the top itself, is left
// unchanged.
TEST(StackCopyTest, CloneMovesPointersAndRegistersToNewBuffer) {
  StackCopyBuffer buffer(256);
  const uintptr_t data = reinterpret_cast<uintptr_t>(buffer.data());
  buffer.data()[0] = data + 24;
  buffer.data()[1] = data + 100;  // The stack top: outside.
  SuspendingStackCopier copier(std::make_unique<FakeStackDelegate>(0, 0));
  CONTEXT context = {};
  context.Rbx = data + 8;
  context.Rbp = data + 96;
  context.Rsp = data;
  uintptr_t stack_top = data + 100;
  std::unique_ptr<StackCopyBuffer> clone =
      copier.CloneStack(buffer, &stack_top, &context);
  const uintptr_t clone_data = reinterpret_cast<uintptr_t>(clone->data());
  EXPECT_EQ(clone->size(), 100u);
  EXPECT_EQ(stack_top, clone_data + 100);
  EXPECT_EQ(clone->data()[0], clone_data + 24);
  EXPECT_EQ(clone->data()[1], data + 100);
  EXPECT_EQ(context.Rbx, clone_data + 8);
  EXPECT_EQ(context.Rbp, clone_data + 96);
  EXPECT_EQ(context.Rsp, clone_data);
}

// Four pages are reserved and the first two committed read-write. Two pages pass, and three reach
// the uncommitted page. A guard on page one refuses ranges that include it, while a range starting
// on page two passes. After the release every range is refused.
TEST(StackCopyTest, RangeCheckRefusesGuardFreeAndUncommittedPages) {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
  uint8_t* region = static_cast<uint8_t*>(
      ::VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_TRUE(region);
  ASSERT_TRUE(::VirtualAlloc(region, 2 * page, MEM_COMMIT, PAGE_READWRITE));
  const uintptr_t r = reinterpret_cast<uintptr_t>(region);
  EXPECT_TRUE(CanCopyStackRange(r + 8, r + 2 * page));
  // Reserved but not committed above the stack pointer.
  EXPECT_FALSE(CanCopyStackRange(r + 8, r + 3 * page));
  DWORD old = 0;
  ASSERT_TRUE(
      ::VirtualProtect(region, page, PAGE_READWRITE | PAGE_GUARD, &old));
  EXPECT_FALSE(CanCopyStackRange(r + 8, r + 2 * page));
  EXPECT_TRUE(CanCopyStackRange(r + page, r + 2 * page));
  // Size 0 with MEM_RELEASE frees the whole reservation, so the range now lies in free memory.
  ASSERT_TRUE(::VirtualFree(region, 0, MEM_RELEASE));
  // An ended thread's released stack.
  EXPECT_FALSE(CanCopyStackRange(r + 8, r + 2 * page));
}

// The marker sits in the spinning thread's frame; the copy must hold it.
constexpr uintptr_t kMarker = 0x5EED5EED12345678;
std::atomic<bool> g_stop_spinning{false};

// marker is volatile so it is kept in the frame, and returning its low bit keeps it in use;
// Sleep(0) yields without leaving the loop.
DWORD WINAPI SpinWithMarker(void* started) {
  volatile uintptr_t marker = kMarker;
  static_cast<std::atomic<bool>*>(started)->store(true);
  while (!g_stop_spinning.load()) ::Sleep(0);
  return static_cast<DWORD>(marker & 1);
}

TEST(StackCopyTest, CopiesLiveThreadStack) {
  g_stop_spinning = false;
  std::atomic<bool> started{false};
  DWORD thread_id = 0;
  HANDLE thread =
      ::CreateThread(nullptr, 0, SpinWithMarker, &started, 0, &thread_id);
  ASSERT_TRUE(thread);
  while (!started.load()) ::Sleep(1);
  auto buffer = StackCopyBuffer::Create();
  SuspendingStackCopier copier(
      std::make_unique<SuspendableThreadDelegate>(thread_id));
  uintptr_t stack_top = 0;
  TimeTicks sample_time;
  CONTEXT context;
  CountingObserver observer;
  ASSERT_TRUE(copier.CopyStack(buffer.get(), &stack_top, &sample_time, &context,
                               &observer));
  const uintptr_t data = reinterpret_cast<uintptr_t>(buffer->data());
  EXPECT_GE(context.Rsp, data);
  EXPECT_LT(context.Rsp, stack_top);
  bool found = false;
  // Rsp now points into the buffer. The scan starts there, rounded down to 8 bytes, and reads each
  // word up to stack_top.
  for (uintptr_t p = context.Rsp & ~uintptr_t{7}; p < stack_top; p += 8)
    found = found || *reinterpret_cast<uintptr_t*>(p) == kMarker;
  EXPECT_TRUE(found);
  // After the join the delegate's own handle is still valid, but GetThreadContext sees an exit
  // code other than STILL_ACTIVE and refuses the copy.
  g_stop_spinning = true;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  // Ended: refused, not faulted.
  EXPECT_FALSE(copier.CopyStack(buffer.get(), &stack_top, &sample_time,
                                &context, &observer));
}

// Delegates made the moment their threads are created, before most of them
// have run (the thread's environment block then names no stack yet), still
// copy once the threads are running.
TEST(StackCopyTest, DelegatesMadeBeforeTheirThreadsRunCopyLater) {
  // Sixteen threads make it likely that some delegates are created before their thread has a stack
  // in its TEB.
  constexpr int kThreads = 16;
  g_stop_spinning = false;
  std::atomic<bool> started[kThreads] = {};
  HANDLE threads[kThreads];
  std::vector<std::unique_ptr<SuspendingStackCopier>> copiers;
  for (int i = 0; i < kThreads; ++i) {
    DWORD thread_id = 0;
    threads[i] =
        ::CreateThread(nullptr, 0, SpinWithMarker, &started[i], 0, &thread_id);
    ASSERT_TRUE(threads[i]);
    copiers.push_back(std::make_unique<SuspendingStackCopier>(
        std::make_unique<SuspendableThreadDelegate>(thread_id)));
  }
  // Every thread must be running before copying, so each delegate has to find its stack base on a
  // later query.
  for (auto& flag : started)
    while (!flag.load()) ::Sleep(1);
  auto buffer = StackCopyBuffer::Create();
  for (int i = 0; i < kThreads; ++i) {
    uintptr_t stack_top = 0;
    TimeTicks sample_time;
    CONTEXT context;
    CountingObserver observer;
    EXPECT_TRUE(copiers[i]->CopyStack(buffer.get(), &stack_top, &sample_time,
                                      &context, &observer))
        << i;
  }
  g_stop_spinning = true;
  for (HANDLE thread : threads) {
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }
}

// A short busy loop, kept from being optimized away by volatile, so the thread ends while sampling
// goes on.
DWORD WINAPI BriefWork(void*) {
  volatile uint64_t sum = 0;
  for (int i = 0; i < 20000; ++i) sum = sum + i;
  return 0;
}

// Threads that end while they are being sampled: every copy either succeeds
// or is refused, and the process survives.
TEST(StackCopyTest, SamplingThreadsThatEndIsSafe) {
  auto buffer = StackCopyBuffer::Create();
  int copies = 0;
  int refusals = 0;
  // 20 threads with 200 attempts each, 4000 in all.
  for (int round = 0; round < 20; ++round) {
    DWORD thread_id = 0;
    HANDLE thread =
        ::CreateThread(nullptr, 0, BriefWork, nullptr, 0, &thread_id);
    ASSERT_TRUE(thread);
    // The delegate holds a handle of its own: the id stays this thread's.
    SuspendingStackCopier copier(
        std::make_unique<SuspendableThreadDelegate>(thread_id));
    for (int sample = 0; sample < 200; ++sample) {
      uintptr_t stack_top = 0;
      TimeTicks sample_time;
      CONTEXT context;
      CountingObserver observer;
      if (copier.CopyStack(buffer.get(), &stack_top, &sample_time, &context,
                           &observer)) {
        ++copies;
      } else {
        ++refusals;
      }
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }
  // At least one attempt must have been refused, such as one made after a thread had ended.
  EXPECT_GT(refusals, 0);
  EXPECT_GT(copies + refusals, 0);
}

}  // namespace
}  // namespace base
