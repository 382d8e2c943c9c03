#include "base/threading/platform_thread.h"

#include <windows.h>

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(ThreadTypeTest, TypesMapToWindowsPriorities) {
  struct Case {
    ThreadType type;
    int priority;
  };
  const Case kCases[] = {
      {ThreadType::kUtility, THREAD_PRIORITY_BELOW_NORMAL},
      {ThreadType::kDefault, THREAD_PRIORITY_NORMAL},
      {ThreadType::kPresentation, THREAD_PRIORITY_ABOVE_NORMAL},
      {ThreadType::kAudioProcessing, THREAD_PRIORITY_HIGHEST},
      {ThreadType::kRealtimeAudio, THREAD_PRIORITY_TIME_CRITICAL},
  };
  std::thread([&] {
    EXPECT_EQ(GetCurrentThreadType(), ThreadType::kDefault);
    for (const Case& c : kCases) {
      SetCurrentThreadType(c.type);
      EXPECT_EQ(GetCurrentThreadType(), c.type);
      EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()), c.priority)
          << static_cast<int>(c.type);
    }
    SetCurrentThreadType(ThreadType::kBackground);
    EXPECT_LT(::GetThreadPriority(::GetCurrentThread()),
              THREAD_PRIORITY_BELOW_NORMAL);
  }).join();
}

TEST(ThreadTypeTest, SettingTheTypeInEffectTouchesNothing) {
  std::thread([] {
    SetCurrentThreadType(ThreadType::kUtility);
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    SetCurrentThreadType(ThreadType::kUtility);
    EXPECT_EQ(::GetThreadPriority(::GetCurrentThread()),
              THREAD_PRIORITY_NORMAL);
  }).join();
}

}  // namespace
}  // namespace base
