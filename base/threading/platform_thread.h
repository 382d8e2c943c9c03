#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

// The thin layer over Windows threads: thread types and their priorities,
// creating, naming, joining and sleeping.
//
// Every operation acts on the calling thread or on a handle the caller owns.
// A type above `ThreadType::kMaxValue` is a fatal check where a type is set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/location.h"
#include "base/time/time.h"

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

// What a new thread runs.
class ThreadEntryDelegate {
 public:
  virtual void RunThreadBody() = 0;

 protected:
  virtual ~ThreadEntryDelegate() = default;
};

// Creates a thread that runs `delegate->RunThreadBody()` with the given
// stack size (0: the default) and type. With `out_handle` the thread is
// joinable and its handle is handed out, to be passed to `Join` exactly once;
// without it the handle is closed at once and the thread also disallows
// singletons. Lack of memory ends the process; other failures return false.
bool CreatePlatformThread(size_t stack_size, ThreadEntryDelegate* delegate,
                          PlatformThreadHandle* out_handle,
                          ThreadType type = ThreadType::kDefault);
bool CreateNonJoinableThread(size_t stack_size, ThreadEntryDelegate* delegate);
bool CreateNonJoinableThreadWithType(size_t stack_size,
                                     ThreadEntryDelegate* delegate,
                                     ThreadType type);

// Waits for the thread to end and closes its handle.
void Join(PlatformThreadHandle handle);
// Like Join when the thread ends within `timeout` (then true); otherwise
// false, and the handle stays open for a later join.
bool JoinWithin(PlatformThreadHandle handle, TimeDelta timeout);

void YieldCallingThread();
// Sleeps at least `duration` (nothing for zero or less; the infinite delta
// never returns), making up for early wake-ups of the system's sleep.
void SleepForDuration(TimeDelta duration);

// Names the calling thread for the thread registry, debuggers and crash
// reports.
void SetCallingThreadName(std::string_view name);
const std::string& GetCallingThreadName();

// Raises the calling thread to `target` (at most kAudioProcessing) for the
// life of the scope when it runs at a lower type, and restores it at the
// end. Scopes nest per thread and must end in reverse order.
class ScopedRaiseThreadType {
 public:
  explicit ScopedRaiseThreadType(ThreadType target);
  ScopedRaiseThreadType(const ScopedRaiseThreadType&) = delete;
  ScopedRaiseThreadType& operator=(const ScopedRaiseThreadType&) = delete;
  ~ScopedRaiseThreadType();

 private:
  friend class ScopedRaisableThreadType;
  struct RaisableTag {};

  // Pushed, not engaged; keeps a real handle of the thread.
  explicit ScopedRaiseThreadType(RaisableTag);
  void Engage(ThreadType target);

  ThreadType previous_type_;
  std::optional<ThreadType> boosted_type_;
  ScopedRaiseThreadType* const enclosing_;
  PlatformThreadHandle thread_ = nullptr;  // Owned real handle, when raisable.
};

// A boost scope that starts unengaged; `RaiseThreadType` engages it from
// any thread through the real handle it keeps.
class ScopedRaisableThreadType {
 public:
  ScopedRaisableThreadType();
  ScopedRaisableThreadType(const ScopedRaisableThreadType&) = delete;
  ScopedRaisableThreadType& operator=(const ScopedRaisableThreadType&) = delete;
  ~ScopedRaisableThreadType();

  void RaiseThreadType(ThreadType target);

 private:
  ScopedRaiseThreadType scope_;
};

// Surrounds code that may load a DLL: a background or utility thread runs at
// the default type meanwhile, so that it does not hold the loader lock at
// low priority. With `already_loaded` set nothing changes; at the end the
// byte is set.
class ScopedMayLoadLibraryAtBackgroundPriority {
 public:
  ScopedMayLoadLibraryAtBackgroundPriority(const Location& location,
                                           bool* already_loaded);
  ScopedMayLoadLibraryAtBackgroundPriority(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ScopedMayLoadLibraryAtBackgroundPriority& operator=(
      const ScopedMayLoadLibraryAtBackgroundPriority&) = delete;
  ~ScopedMayLoadLibraryAtBackgroundPriority();

 private:
  std::optional<ScopedRaiseThreadType> boost_;
  bool* const already_loaded_;
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
