#include "base/threading/thread_local_storage.h"

#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Runs `body` on a thread made with CreateThread and waits until the thread
// has fully ended (its TLS callbacks included).
template <typename Body>
void RunOnNativeThread(Body body) {
  struct Start {
    static DWORD WINAPI Run(void* body) {
      (*static_cast<Body*>(body))();
      return 0;
    }
  };
  HANDLE thread = ::CreateThread(nullptr, 0, &Start::Run, &body, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(::WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  ::CloseHandle(thread);
}

// Destructor calls of one test's slots: which value, on which thread, in
// which order. Tests run one at a time, so one recorder serves them all.
struct Call {
  void* value;
  DWORD thread_id;
  bool destroyed_flag;
};
std::vector<Call>* g_calls = nullptr;

void RecordCall(void* value) {
  g_calls->push_back(
      {value, ::GetCurrentThreadId(), ThreadLocalStorage::HasBeenDestroyed()});
}

class ThreadLocalStorageTest : public testing::Test {
 protected:
  void SetUp() override { g_calls = &calls_; }
  void TearDown() override { g_calls = nullptr; }

  std::vector<Call> calls_;
};

// Slots are never released, so the slots of this file are created once.
ThreadLocalStorage::Slot& RecordingSlot() {
  static ThreadLocalStorage::Slot* slot =
      new ThreadLocalStorage::Slot(&RecordCall);
  return *slot;
}

TEST_F(ThreadLocalStorageTest, DestructorRunsOnceOnTheEndingThread) {
  int value = 0;
  DWORD worker_id = 0;
  RunOnNativeThread([&] {
    worker_id = ::GetCurrentThreadId();
    EXPECT_EQ(RecordingSlot().Get(), nullptr);
    RecordingSlot().Set(&value);
    EXPECT_EQ(RecordingSlot().Get(), &value);
    EXPECT_FALSE(ThreadLocalStorage::HasBeenDestroyed());
  });
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].value, &value);
  EXPECT_EQ(calls_[0].thread_id, worker_id);
  EXPECT_TRUE(calls_[0].destroyed_flag);
}

TEST_F(ThreadLocalStorageTest, StandardThreadsRunDestructorsToo) {
  int value = 0;
  std::thread([&] { RecordingSlot().Set(&value); }).join();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].value, &value);
}

TEST_F(ThreadLocalStorageTest, UntouchedOrClearedSlotsRunNoDestructor) {
  RunOnNativeThread([] {
    EXPECT_EQ(RecordingSlot().Get(), nullptr);
    // Setting null on a thread without slots creates nothing.
    RecordingSlot().Set(nullptr);
    EXPECT_EQ(RecordingSlot().Get(), nullptr);
  });
  int value = 0;
  RunOnNativeThread([&] {
    RecordingSlot().Set(&value);
    RecordingSlot().Set(nullptr);
  });
  EXPECT_TRUE(calls_.empty());
}

// Two slots made in this order: the destructor of the older one hands a
// value to the newer one, which was already destroyed in that pass.
ThreadLocalStorage::Slot* g_newer_slot = nullptr;
int g_handed_value = 0;
void HandOverToNewer(void* value) {
  RecordCall(value);
  g_newer_slot->Set(&g_handed_value);
}

TEST_F(ThreadLocalStorageTest, NewestFirstAndValuesSetByDestructorsAreSeen) {
  static ThreadLocalStorage::Slot* older =
      new ThreadLocalStorage::Slot(&HandOverToNewer);
  static ThreadLocalStorage::Slot* newer =
      new ThreadLocalStorage::Slot(&RecordCall);
  g_newer_slot = newer;
  int first = 0;
  int second = 0;
  RunOnNativeThread([&] {
    older->Set(&first);
    newer->Set(&second);
  });
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].value, &second);
  EXPECT_EQ(calls_[1].value, &first);
  // A further pass destroys what the older slot's destructor set.
  EXPECT_EQ(calls_[2].value, &g_handed_value);
}

TEST_F(ThreadLocalStorageTest, ConcurrentInitialisationGivesDistinctSlots) {
  constexpr int kThreads = 8;
  std::vector<ThreadLocalStorage::Slot*> slots(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      slots[i] = new ThreadLocalStorage::Slot();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int values[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    slots[i]->Set(&values[i]);
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(slots[i]->Get(), &values[i]) << i;
    slots[i]->Set(nullptr);
  }
}

}  // namespace
}  // namespace base
