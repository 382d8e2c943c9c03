#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

// The thin layer over Windows threads: thread types and their priorities,
// creating, naming, joining and sleeping.
//
// Every operation acts on the calling thread or on a handle the caller owns.
// A type above `ThreadType::kMaxValue` is a fatal check where a type is set.

#include <cstdint>

namespace base {

enum class ThreadType : int32_t {
  kBackground = 0,
  kUtility = 1,
  kDefault = 2,
  kPresentation = 3,
  kAudioProcessing = 4,
  // Time-critical.
  kRealtimeAudio = 5,
  kMaxValue = kRealtimeAudio,
};

using PlatformThreadHandle = void*;

uint32_t GetCallingThreadId();
// The pseudo handle of the calling thread.
PlatformThreadHandle GetCallingThreadHandle();

// Sets the Windows priority, background mode and power throttling of the
// thread for the type. Failures of the system calls are ignored.
bool ApplyThreadType(PlatformThreadHandle thread, ThreadType type);

// The calling thread's type, `kDefault` until one was set.
ThreadType GetCurrentThreadType();
// Stores and applies the type; setting the type in effect again touches
// nothing.
void SetCurrentThreadType(ThreadType type);

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
