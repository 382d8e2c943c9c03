#include <windows.h>

#include "base/check.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace {

// Not in the toolchain's headers.
struct ThreadPowerThrottlingState {
  ULONG version;
  ULONG control_mask;
  ULONG state_mask;
};
constexpr ULONG kThreadPowerThrottlingCurrentVersion = 1;
constexpr ULONG kThreadPowerThrottlingExecutionSpeed = 0x1;

// The calling thread's type; -1 until the first SetCurrentThreadType.
constinit thread_local int32_t g_thread_type = -1;

}  // namespace

uint32_t GetCallingThreadId() { return ::GetCurrentThreadId(); }

PlatformThreadHandle GetCallingThreadHandle() { return ::GetCurrentThread(); }

bool ApplyThreadType(PlatformThreadHandle thread, ThreadType type) {
  if (type == ThreadType::kBackground) {
    ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_BEGIN);
    // Background mode lowers CPU and I/O priority; memory priority stays.
    MEMORY_PRIORITY_INFORMATION memory_priority = {};
    memory_priority.MemoryPriority = MEMORY_PRIORITY_NORMAL;
    ::SetThreadInformation(thread, ThreadMemoryPriority, &memory_priority,
                           sizeof(memory_priority));
    if (::GetThreadPriority(thread) >= THREAD_PRIORITY_BELOW_NORMAL) {
      ::SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
    }
  } else {
    ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
    int priority = THREAD_PRIORITY_NORMAL;
    switch (type) {
      case ThreadType::kUtility:
        priority = THREAD_PRIORITY_BELOW_NORMAL;
        break;
      case ThreadType::kPresentation:
        priority = THREAD_PRIORITY_ABOVE_NORMAL;
        break;
      case ThreadType::kAudioProcessing:
        priority = THREAD_PRIORITY_HIGHEST;
        break;
      case ThreadType::kRealtimeAudio:
        priority = THREAD_PRIORITY_TIME_CRITICAL;
        break;
      default:
        break;
    }
    ::SetThreadPriority(thread, priority);
  }

  const bool throttled =
      type == ThreadType::kBackground || type == ThreadType::kUtility;
  ThreadPowerThrottlingState throttling = {};
  throttling.version = kThreadPowerThrottlingCurrentVersion;
  throttling.control_mask =
      throttled ? kThreadPowerThrottlingExecutionSpeed : 0;
  throttling.state_mask = throttling.control_mask;
  ::SetThreadInformation(thread, ThreadPowerThrottling, &throttling,
                         sizeof(throttling));
  return true;
}

ThreadType GetCurrentThreadType() {
  return g_thread_type == -1 ? ThreadType::kDefault
                             : static_cast<ThreadType>(g_thread_type);
}

void SetCurrentThreadType(ThreadType type) {
  CHECK(static_cast<uint32_t>(type) <=
        static_cast<uint32_t>(ThreadType::kMaxValue));
  if (g_thread_type == static_cast<int32_t>(type)) {
    return;
  }
  g_thread_type = static_cast<int32_t>(type);
  ApplyThreadType(::GetCurrentThread(), type);
}

}  // namespace base
