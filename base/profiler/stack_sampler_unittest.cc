/*
 * Tests the sampler in two parts: the order in which unwinders are asked, driven with a hand-made
 * register context and scripted unwinders, and the sampler's threading, driven on a real sampling
 * thread against a spinning target thread, with a two-worker global thread pool for the walks. The
 * sinks record frames and times under a lock, since samples may arrive from a pool worker while
 * the test reads them from the main thread. Each threaded test builds, uses and destroys its
 * sampler through tasks on the sampling thread, where those calls belong, and waits for each task
 * before checking results.
 */
#include "base/profiler/stack_sampler.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/profiler/module_cache.h"
#include "base/profiler/native_unwinder_win.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/thread.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Thirty seconds, the limit on every wait for another thread, so a hang fails the test instead of
// blocking it.
constexpr TimeDelta kTimeout = TimeDelta::FromMicroseconds(30000000);

class RecordingSink : public ProfileSink {
 public:
  ProfilerModuleCache* ModuleCacheForProfile() override { return &cache_; }
  void AddSample(std::vector<SampledFrame> frames,
                 TimeTicks sample_time) override {
    AutoLock hold(lock_);
    samples_.push_back(std::move(frames));
    times_.push_back(sample_time);
  }
  void FinishProfile(TimeDelta, TimeDelta) override {}

  // Returns copies, so callers can iterate them after the lock is released while more samples may
  // still arrive.
  std::vector<std::vector<SampledFrame>> samples() {
    AutoLock hold(lock_);
    return samples_;
  }
  std::vector<TimeTicks> times() {
    AutoLock hold(lock_);
    return times_;
  }

 private:
  ProfilerModuleCache cache_;
  Lock lock_;
  std::vector<std::vector<SampledFrame>> samples_;
  std::vector<TimeTicks> times_;
};

// Unwinds from frames at `from`, adding one frame at `adds` (0: none).
class ScriptedUnwinder : public FrameUnwinder {
 public:
  // `log` is borrowed and must outlive the unwinder; each TryUnwind appends `name` to it, which
  // records the order in which unwinders were asked.
  ScriptedUnwinder(std::string name, std::vector<std::string>* log,
                   uintptr_t from, uintptr_t adds)
      : name_(std::move(name)), log_(log), from_(from), adds_(adds) {}
  // Matches one exact address, so a test picks which unwinder is eligible for each frame by
  // address alone.
  bool CanUnwindFrom(const SampledFrame& frame) const override {
    return frame.instruction_address == from_;
  }
  UnwindResult TryUnwind(UnwinderSnapshot*, CONTEXT*, uintptr_t,
                         std::vector<SampledFrame>* frames) override {
    log_->push_back(name_);
    if (adds_) frames->emplace_back(adds_, nullptr);
    // Returning kUnrecognizedFrame after adding a frame lets the walk choose an unwinder for that
    // new frame, as the test below expects B to be asked for 0xC.
    return UnwindResult::kUnrecognizedFrame;
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  uintptr_t from_;
  uintptr_t adds_;
};

// AddUnwinders turns A, B, C into the order C, B, A; the first frame is Rip, 0x100, with no module
// in the cache, where C and A both match and C wins, adding 0xC, which only B matches.
TEST(StackSamplerTest, LastUnwinderOfFactoryIsAskedFirst) {
  std::vector<std::string> log;
  RefPtr<SamplerSharedState> state =
      new SamplerSharedState(std::make_unique<RecordingSink>());
  UnwinderList list;
  list.push_back(std::make_unique<ScriptedUnwinder>("A", &log, 0x100, 0xA));
  list.push_back(std::make_unique<ScriptedUnwinder>("B", &log, 0xC, 0));
  list.push_back(std::make_unique<ScriptedUnwinder>("C", &log, 0x100, 0xC));
  state->AddUnwinders(std::move(list));
  CONTEXT context = {};
  context.Rip = 0x100;
  std::vector<SampledFrame> frames =
      WalkStack(state->module_cache(), &context, 0, state->SnapshotUnwinders());
  // C before A; B then adds nothing, which ends the walk.
  EXPECT_EQ(log, (std::vector<std::string>{"C", "B"}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].instruction_address, 0x100u);
  EXPECT_EQ(frames[0].module, nullptr);
  EXPECT_EQ(frames[1].instruction_address, 0xCu);
}

// Reports a failed copy but still fills `sample_time`, so a test can see which time the sampler
// stamps on the empty sample.
class FailingCopier : public ThreadStackCopier {
 public:
  explicit FailingCopier(TimeTicks time) : time_(time) {}
  bool CopyStack(StackCopyBuffer*, uintptr_t*, TimeTicks* sample_time, CONTEXT*,
                 StackCopyObserver*) override {
    *sample_time = time_;
    return false;
  }
  std::vector<uintptr_t> GetRegistersToRewrite(CONTEXT*) override { return {}; }
  void SetRewrittenRegisters(CONTEXT*, const std::vector<uintptr_t>&) override {
  }

 private:
  TimeTicks time_;
};

// Each call makes a fresh factory, since a OnceCallback runs only once and each sampler consumes
// its own.
UnwindersFactory NativeUnwinders() {
  return BindOnce([] {
    UnwinderList list;
    list.push_back(std::make_unique<NativeUnwinderWin>());
    return list;
  });
}

// Cleared by TearDown to end the target's loop; SetUp sets it again so every test's target spins.
std::atomic<bool> g_spin{true};

// Sets `started` before spinning so SetUp knows the thread is live; Sleep(0) yields the rest of
// the time slice so the busy loop does not starve the sampling thread, while the stack still
// passes through Spin in this executable.
DWORD WINAPI Spin(void* started) {
  static_cast<std::atomic<bool>*>(started)->store(true);
  while (g_spin.load()) ::Sleep(0);
  return 0;
}

class StackSamplerThreadTest : public testing::Test {
 protected:
  // Order matters: the pool must exist before a sampler posts a walk to it, and the target must be
  // inside Spin before the first sample.
  void SetUp() override {
    CreateGlobalThreadPool("StackSamplerTest");
    GetGlobalThreadPool()->Start(ThreadPoolInitParams(2), nullptr);
    ASSERT_TRUE(sampling_thread_.Start());
    g_spin = true;
    std::atomic<bool> started{false};
    target_ = ::CreateThread(nullptr, 0, Spin, &started, 0, &target_id_);
    ASSERT_TRUE(target_);
    while (!started.load()) ::Sleep(1);
  }
  // The target is joined before the sampling thread stops, and the pool is joined last, so walks
  // still queued there end before the global pool is cleared.
  void TearDown() override {
    g_spin = false;
    ::WaitForSingleObject(target_, INFINITE);
    ::CloseHandle(target_);
    sampling_thread_.Stop();
    GetGlobalThreadPool()->JoinForTesting();
    SetGlobalThreadPool(nullptr);
  }

  // Runs `task` on the sampling thread and waits for it.
  void OnSamplingThread(OnceClosure task) {
    WaitableEvent done;
    sampling_thread_.GetTaskRunner()->PostTask(
        FROM_HERE, BindOnce(
                       [](OnceClosure task, WaitableEvent* done) {
                         std::move(task).Run();
                         done->Signal();
                       },
                       std::move(task), &done));
    ASSERT_TRUE(done.TimedWait(kTimeout));
  }

  // True once the sampler's walks have moved to its walking sequence.
  bool WaitUntilWalkingReady(StackSampler* sampler) {
    // Each poll is a full round trip to the sampling thread, giving the sampler's start-up reply a
    // chance to run between polls; 1000 tries bound the wait.
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
      OnSamplingThread(BindOnce(
          [](StackSampler* s, bool* r) { *r = s->walking_ready_for_testing(); },
          sampler, &ready));
    }
    return ready;
  }

  Thread sampling_thread_{"SamplerTest"};
  HANDLE target_ = nullptr;
  DWORD target_id_ = 0;
};

// The copier fails, so the sample is an empty frame list with the copier's time; it is handled on
// the sampling thread at once since the walking sequence has not answered yet, so `done` is set
// before the same task destroys the sampler.
TEST_F(StackSamplerThreadTest, FailedCopyGivesEmptySampleAtSuspensionTime) {
  auto sink = std::make_unique<RecordingSink>();
  RecordingSink* recorded = sink.get();
  // Held here too: the sink must outlive the sampler for the checks below.
  RefPtr<SamplerSharedState> state = new SamplerSharedState(std::move(sink));
  const TimeTicks when = TimeTicks() + TimeDelta::FromMicroseconds(777);
  std::unique_ptr<StackSampler> sampler;
  bool done = false;
  OnSamplingThread(BindOnce(
      [](std::unique_ptr<StackSampler>* sampler,
         RefPtr<SamplerSharedState> state, TimeTicks when, bool* done) {
        *sampler = std::make_unique<StackSampler>(
            std::make_unique<FailingCopier>(when), state, NativeUnwinders(),
            RepeatingClosure(), nullptr);
        (*sampler)->Initialize();
        StackCopyBuffer buffer(64);
        (*sampler)->RecordStackFrames(
            &buffer, 1, BindOnce([](bool* d) { *d = true; }, done));
        sampler->reset();
      },
      &sampler, state, when, &done));
  EXPECT_TRUE(done);
  ASSERT_EQ(recorded->samples().size(), 1u);
  EXPECT_TRUE(recorded->samples()[0].empty());
  EXPECT_EQ(recorded->times()[0], when);
}

// The first sample precedes the round trip, so its `done` has run when the task returns; later,
// Stop's `done` must see both pool replies, making the count 3.
TEST_F(StackSamplerThreadTest, WalksMoveToWalkingSequenceAndStopWaitsForThem) {
  auto sink = std::make_unique<RecordingSink>();
  RecordingSink* recorded = sink.get();
  auto buffer = StackCopyBuffer::Create();
  std::unique_ptr<StackSampler> sampler;
  std::atomic<int> done_count{0};
  auto count_done = [&done_count] {
    return BindOnce([](std::atomic<int>* c) { ++*c; }, &done_count);
  };
  OnSamplingThread(BindOnce(
      [](std::unique_ptr<StackSampler>* sampler,
         std::unique_ptr<RecordingSink> sink, DWORD id, StackCopyBuffer* buffer,
         OnceClosure done) {
        *sampler = StackSampler::Create(
            id, new SamplerSharedState(std::move(sink)), NativeUnwinders(),
            RepeatingClosure(), nullptr);
        (*sampler)->Initialize();
        // Before the round trip: walked here, at once.
        EXPECT_FALSE((*sampler)->walking_ready_for_testing());
        (*sampler)->RecordStackFrames(buffer, id, std::move(done));
      },
      &sampler, std::move(sink), target_id_, buffer.get(), count_done()));
  EXPECT_EQ(done_count.load(), 1);
  ASSERT_EQ(recorded->samples().size(), 1u);

  ASSERT_TRUE(WaitUntilWalkingReady(sampler.get()));
  WaitableEvent stopped;
  // -1 marks that Stop's `done` has not run yet.
  std::atomic<int> done_at_stop{-1};
  OnSamplingThread(BindOnce(
      [](StackSampler* s, DWORD id, StackCopyBuffer* buffer, OnceClosure d1,
         OnceClosure d2, std::atomic<int>* count,
         std::atomic<int>* done_at_stop, WaitableEvent* stopped) {
        s->RecordStackFrames(buffer, id, std::move(d1));
        s->RecordStackFrames(buffer, id, std::move(d2));
        s->Stop(BindOnce(
            [](std::atomic<int>* count, std::atomic<int>* at_stop,
               WaitableEvent* stopped) {
              *at_stop = count->load();
              stopped->Signal();
            },
            count, done_at_stop, stopped));
      },
      sampler.get(), target_id_, buffer.get(), count_done(), count_done(),
      &done_count, &done_at_stop, &stopped));
  ASSERT_TRUE(stopped.TimedWait(kTimeout));
  EXPECT_EQ(done_at_stop.load(), 3);
  const auto samples = recorded->samples();
  ASSERT_EQ(samples.size(), 3u);
  for (const auto& frames : samples) {
    // The spinning thread's frames reach into this executable.
    ASSERT_GE(frames.size(), 2u);
    bool in_test_image = false;
    for (const SampledFrame& frame : frames) {
      // GetModuleHandleW(nullptr) gives the base address of the running executable, so a match
      // means some frame lies in this executable's code.
      in_test_image = in_test_image ||
                      (frame.module && frame.module->BaseAddress() ==
                                           reinterpret_cast<uintptr_t>(
                                               ::GetModuleHandleW(nullptr)));
    }
    EXPECT_TRUE(in_test_image);
  }
  // Destroyed on the sampling thread, where destruction belongs.
  OnSamplingThread(
      BindOnce([](std::unique_ptr<StackSampler>* s) { s->reset(); }, &sampler));
}

// Blocks the walk until released.
class BlockingUnwinder : public FrameUnwinder {
 public:
  // Signals `entered` once the walk reaches it on a pool worker and holds that worker until
  // `release`, so the test can destroy the sampler while a walk is in flight.
  BlockingUnwinder(WaitableEvent* entered, WaitableEvent* release)
      : entered_(entered), release_(release) {}
  bool CanUnwindFrom(const SampledFrame&) const override { return true; }
  UnwindResult TryUnwind(UnwinderSnapshot*, CONTEXT*, uintptr_t,
                         std::vector<SampledFrame>*) override {
    entered_->Signal();
    release_->Wait();
    return UnwindResult::kCompleted;
  }

 private:
  WaitableEvent* entered_;
  WaitableEvent* release_;
};

TEST_F(StackSamplerThreadTest, DestroyedSamplerDropsReplyOfWalkInFlight) {
  auto sink = std::make_unique<RecordingSink>();
  RecordingSink* recorded = sink.get();
  // Held by the test so the sink outlives both the sampler and the blocked walk.
  RefPtr<SamplerSharedState> state = new SamplerSharedState(std::move(sink));
  WaitableEvent entered;
  WaitableEvent release;
  auto buffer = StackCopyBuffer::Create();
  std::unique_ptr<StackSampler> sampler;
  OnSamplingThread(BindOnce(
      [](std::unique_ptr<StackSampler>* sampler,
         RefPtr<SamplerSharedState> state, DWORD id, WaitableEvent* entered,
         WaitableEvent* release) {
        *sampler = StackSampler::Create(
            id, state,
            BindOnce(
                [](WaitableEvent* e, WaitableEvent* r) {
                  UnwinderList list;
                  list.push_back(std::make_unique<BlockingUnwinder>(e, r));
                  return list;
                },
                entered, release),
            RepeatingClosure(), nullptr);
        (*sampler)->Initialize();
      },
      &sampler, state, target_id_, &entered, &release));
  // Only after the round trip does a walk go to the pool; before it, the blocking unwinder would
  // stall the sampling thread itself.
  ASSERT_TRUE(WaitUntilWalkingReady(sampler.get()));
  std::atomic<bool> done{false};
  OnSamplingThread(BindOnce(
      [](StackSampler* s, DWORD id, StackCopyBuffer* buffer,
         std::atomic<bool>* done) {
        s->RecordStackFrames(
            buffer, id,
            BindOnce([](std::atomic<bool>* d) { *d = true; }, done));
      },
      sampler.get(), target_id_, buffer.get(), &done));
  // Waits until the walk is blocked in the unwinder, so the reset below surely happens while it is
  // in flight.
  ASSERT_TRUE(entered.TimedWait(kTimeout));
  OnSamplingThread(
      BindOnce([](std::unique_ptr<StackSampler>* s) { s->reset(); }, &sampler));
  release.Signal();
  // Waits for the released walk to end on the pool, so its reply has been posted to the sampling
  // thread.
  GetGlobalThreadPool()->FlushForTesting();
  OnSamplingThread(BindOnce([] {}));  // Lets the dropped reply run.
  // The test expects neither `done` nor the sink's sample to arrive, since both depend on the
  // reply the destroyed sampler dropped.
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(recorded->samples().empty());
}

}  // namespace
}  // namespace base
