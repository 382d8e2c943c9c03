#include "base/threading/thread_registry.h"

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// Registry entries are keyed by handle values; these fake ones are never
// real handles, and each test uses its own ids.
ThreadRegistry::ThreadHandle FakeHandle(uintptr_t n) {
  return reinterpret_cast<ThreadRegistry::ThreadHandle>(0x7f000000 + n * 4);
}

TEST(ThreadRegistryTest, UnknownIdsHaveTheEmptyName) {
  EXPECT_EQ(ThreadRegistry::Get().GetName(0xFFFFFFF0u), "");
}

TEST(ThreadRegistryTest, RegisteredThreadNamesItself) {
  ThreadRegistry& registry = ThreadRegistry::Get();
  std::thread([&] {
    const DWORD id = ::GetCurrentThreadId();
    HANDLE real = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                                  ::GetCurrentProcess(), &real, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    registry.RegisterThread(real, id);
    EXPECT_EQ(registry.GetName(id), "");
    registry.SetName("worker one");
    EXPECT_EQ(registry.GetName(id), "worker one");
    // Interned: the same text object for the same name.
    const std::string* first = &registry.GetName(id);
    registry.SetName("worker one");
    EXPECT_EQ(&registry.GetName(id), first);
    registry.RemoveName(real, id);
    EXPECT_EQ(registry.GetName(id), "");
    ::CloseHandle(real);
  }).join();
}

TEST(ThreadRegistryTest, ReusedIdKeepsTheNewerThreadsEntry) {
  ThreadRegistry& registry = ThreadRegistry::Get();
  const uint32_t id = 0xFFFFFF00u;
  registry.RegisterThread(FakeHandle(1), id);
  // Windows gave the id to a newer thread before the old one was removed.
  registry.RegisterThread(FakeHandle(2), id);
  registry.RemoveName(FakeHandle(1), id);
  EXPECT_EQ(registry.GetName(id), "");
  // The newer thread's entry is still there and can be removed.
  registry.RemoveName(FakeHandle(2), id);
}

TEST(ThreadRegistryTest, ObserversHearNamesAndAnUnregisteredThreadIsMain) {
  struct Recorder : ThreadNameObserver {
    void OnThreadNameChanged(const std::string& name) override {
      names.push_back(name);
    }
    std::vector<std::string> names;
  } recorder;
  ThreadRegistry& registry = ThreadRegistry::Get();
  registry.AddObserver(&recorder);
  uint32_t id = 0;
  std::thread([&] {
    id = ::GetCurrentThreadId();
    registry.SetName("unregistered");
  }).join();
  registry.RemoveObserver(&recorder);
  EXPECT_EQ(recorder.names, std::vector<std::string>{"unregistered"});
  EXPECT_EQ(registry.GetName(id), "unregistered");
}

// An unregistered thread that named itself ended, and Windows gave its id
// to a registered thread: the id names the registered thread, then nothing.
TEST(ThreadRegistryTest, AnEndedMainThreadsIdGoesToARegisteredThread) {
  ThreadRegistry& registry = ThreadRegistry::Get();
  uint32_t id = 0;
  std::thread([&] {
    id = ::GetCurrentThreadId();
    registry.SetName("ended main");
  }).join();
  registry.RegisterThread(FakeHandle(3), id);
  EXPECT_EQ(registry.GetName(id), "");
  registry.RemoveName(FakeHandle(3), id);
  EXPECT_EQ(registry.GetName(id), "");
}

}  // namespace
}  // namespace base
