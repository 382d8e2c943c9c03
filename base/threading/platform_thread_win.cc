/*
 * Creates, joins, names, sleeps and sets the priority of Windows threads. A new thread starts in
 * ThreadStart, which takes ownership of the heap StartParams that CreatePlatformThread filled in.
 * ThreadStart applies the requested type, registers the thread's stack top and a real handle, runs
 * the delegate, then unregisters before it returns. A thread's type is kept in the thread-local
 * g_thread_type and turned into Windows priority, background mode and power throttling by
 * ApplyThreadType. ScopedRaiseThreadType objects link into a per-thread chain through
 * g_innermost_boost, so that each one can restore the type that was in force before it.
 */
#include <windows.h>

#include <memory>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/process/memory.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/stack_top_registry.h"
#include "base/threading/thread_registry.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"
#include "base/utf_string_conversions.h"

namespace base {

namespace {

// Not in the toolchain's headers.
struct ThreadPowerThrottlingState {
  ULONG version;
  // Which throttling features this call sets; state_mask then turns each selected feature on or
  // off.
  ULONG control_mask;
  ULONG state_mask;
};
constexpr ULONG kThreadPowerThrottlingCurrentVersion = 1;
constexpr ULONG kThreadPowerThrottlingExecutionSpeed = 0x1;

// The calling thread's type; -1 until the first SetCurrentThreadType.
constinit thread_local int32_t g_thread_type = -1;

// The calling thread's innermost boost scope.
constinit thread_local ScopedRaiseThreadType* g_innermost_boost = nullptr;

// Allocated by CreatePlatformThread and owned by the new thread once CreateThread succeeds;
// joinable is true only when the caller asked for a handle.
struct StartParams {
  ThreadEntryDelegate* delegate;
  bool joinable;
  ThreadType type;
};

DWORD WINAPI ThreadStart(void* raw_params) {
  // The frame address of the start routine stands for the stack top.
  void* const stack_top = __builtin_frame_address(0);
  std::unique_ptr<StartParams> params(static_cast<StartParams*>(raw_params));
  // Threads started without an out handle have singletons disallowed for their whole life.
  if (!params->joinable) {
    DisallowSingletonsForThread();
  }
  // kDefault is skipped, so g_thread_type stays -1 and GetCurrentThreadType still reports
  // kDefault.
  if (params->type != ThreadType::kDefault) {
    SetCurrentThreadType(params->type);
  }

  HANDLE real_handle = nullptr;
  // GetCurrentThread gives a pseudo-handle that means "the caller" in whatever thread uses it, so
  // a real handle is duplicated for the registry. If duplication fails, the body still runs, but
  // the thread is never registered.
  const bool registered = ::DuplicateHandle(
      ::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
      &real_handle, 0, FALSE, DUPLICATE_SAME_ACCESS);
  const uint32_t thread_id = ::GetCurrentThreadId();
  StackTopRegistry::Get().NotifyThreadCreated(stack_top);
  if (registered) {
    ThreadRegistry::Get().RegisterThread(real_handle, thread_id);
  }

  // The delegate is copied out first so that the parameters can be freed before the body, which
  // may run for the thread's whole life.
  ThreadEntryDelegate* const delegate = params->delegate;
  params.reset();
  delegate->RunThreadBody();

  // The name is removed while real_handle is still open; the handle is closed only further down.
  if (registered) {
    ThreadRegistry::Get().RemoveName(real_handle, thread_id);
  }
  StackTopRegistry::Get().NotifyThreadDestroyed();
  // A thread must not end at background priority: it would then hold the
  // loader lock, during its detach notifications, at that priority.
  if (::GetThreadPriority(::GetCurrentThread()) < THREAD_PRIORITY_NORMAL) {
    // THREAD_PRIORITY_BELOW_NORMAL is also below normal, so kUtility threads are reset here as
    // well as background ones.
    SetCurrentThreadType(ThreadType::kDefault);
  }
  if (registered) {
    ::CloseHandle(real_handle);
  }
  return 0;
}

// Never returns; stack_size is reported as the size of the allocation that failed.
[[noreturn]] void TerminateForThreadStackMemory(size_t stack_size) {
  TerminateForOutOfMemory(stack_size);
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Looked up once, through a function-local static; returns null when kernel32 does not export the
// function, so callers must check the result.
SetThreadDescriptionFunction GetSetThreadDescription() {
  static SetThreadDescriptionFunction const function = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"Kernel32.dll");
    // Through void(*)() to keep the function-type cast explicit.
    return kernel32 ? reinterpret_cast<SetThreadDescriptionFunction>(
                          reinterpret_cast<void (*)()>(::GetProcAddress(
                              kernel32, "SetThreadDescription")))
                    : nullptr;
  }();
  return function;
}

constexpr DWORD kThreadNameException = 0x406D1388;

// Continuing execution makes RaiseException return to its caller for this one code; any other
// exception goes on to the next handler.
LONG CALLBACK IgnoreThreadNameException(EXCEPTION_POINTERS* info) {
  return info->ExceptionRecord->ExceptionCode == kThreadNameException
             ? EXCEPTION_CONTINUE_EXECUTION
             : EXCEPTION_CONTINUE_SEARCH;
}

// The debugger convention for naming a thread: an exception that an
// attached debugger reads and that the program then ignores.
void TellDebuggerThreadName(const char* name) {
  // The record carries the name's address and the calling thread's id, so name must stay valid and
  // NUL-terminated until RaiseException returns.
  ULONG_PTR info[3] = {0x1000, reinterpret_cast<ULONG_PTR>(name),
                       static_cast<ULONG_PTR>(::GetCurrentThreadId())};
  // A first argument of 1 puts the handler ahead of the others; it is removed straight after the
  // raise.
  PVOID handler = ::AddVectoredExceptionHandler(1, IgnoreThreadNameException);
  ::RaiseException(kThreadNameException, 0, 3, info);
  ::RemoveVectoredExceptionHandler(handler);
}

}  // namespace

uint32_t GetCallingThreadId() { return ::GetCurrentThreadId(); }

// A pseudo-handle: it needs no close and means the calling thread only where that thread uses it.
PlatformThreadHandle GetCallingThreadHandle() { return ::GetCurrentThread(); }

// Results of the Win32 calls are ignored, so this returns true every time. It does not touch
// g_thread_type.
bool ApplyThreadType(PlatformThreadHandle thread, ThreadType type) {
  if (type == ThreadType::kBackground) {
    ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_BEGIN);
    // Background mode lowers CPU and I/O priority; memory priority stays.
    MEMORY_PRIORITY_INFORMATION memory_priority = {};
    memory_priority.MemoryPriority = MEMORY_PRIORITY_NORMAL;
    ::SetThreadInformation(thread, ThreadMemoryPriority, &memory_priority,
                           sizeof(memory_priority));
    // If the level is still at THREAD_PRIORITY_BELOW_NORMAL (-1) or higher, it is forced to
    // THREAD_PRIORITY_LOWEST (-2).
    if (::GetThreadPriority(thread) >= THREAD_PRIORITY_BELOW_NORMAL) {
      ::SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
    }
  } else {
    ::SetThreadPriority(thread, THREAD_MODE_BACKGROUND_END);
    // Background mode is ended first, so a thread leaving kBackground gets its CPU and I/O
    // priority back before the new level is set.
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
      // kDefault and any type not listed keep THREAD_PRIORITY_NORMAL.
      default:
        break;
    }
    ::SetThreadPriority(thread, priority);
  }

  // Only kBackground and kUtility ask for execution-speed throttling; for every other type both
  // masks are zero.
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
  // -1 means SetCurrentThreadType never ran on this thread.
  return g_thread_type == -1 ? ThreadType::kDefault
                             : static_cast<ThreadType>(g_thread_type);
}

// A stack_size of 0 takes the default stack; any other value reserves that much. With a null
// out_handle the thread is non-joinable and its handle is closed at once.
bool CreatePlatformThread(size_t stack_size, ThreadEntryDelegate* delegate,
                          PlatformThreadHandle* out_handle, ThreadType type) {
  auto params = std::make_unique<StartParams>(
      StartParams{delegate, out_handle != nullptr, type});
  HANDLE thread = ::CreateThread(
      nullptr, stack_size, &ThreadStart, params.get(),
      stack_size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
  if (!thread) {
    const DWORD error = ::GetLastError();
    switch (error) {
      // Memory-exhaustion codes terminate the process and never fall through to the default case.
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
      case ERROR_COMMITMENT_MINIMUM:
      case ERROR_COMMITMENT_LIMIT:
        TerminateForThreadStackMemory(stack_size);
      default: {
        // The key is allocated once and then overwritten with the latest error code.
        static debug::CrashKey* const key = debug::AllocateCrashKey(
            "create_thread_last_error", debug::CrashKeySize::Size32);
        debug::SetCrashKey(key, std::to_string(error));
        return false;
      }
    }
  }
  // The thread owns its parameters now.
  params.release();
  if (out_handle) {
    *out_handle = thread;
  } else {
    ::CloseHandle(thread);
  }
  return true;
}

bool CreateNonJoinableThread(size_t stack_size, ThreadEntryDelegate* delegate) {
  return CreatePlatformThread(stack_size, delegate, nullptr,
                              ThreadType::kDefault);
}

bool CreateNonJoinableThreadWithType(size_t stack_size,
                                     ThreadEntryDelegate* delegate,
                                     ThreadType type) {
  return CreatePlatformThread(stack_size, delegate, nullptr, type);
}

void Join(PlatformThreadHandle handle) {
  // Waits without a time limit and crashes if the wait or the close fails.
  CHECK(JoinWithin(handle, TimeDelta::Max()));
}

bool JoinWithin(PlatformThreadHandle handle, TimeDelta timeout) {
  // The id is read before the wait, because the handle is closed afterwards and the id is needed
  // for the failure message.
  const DWORD thread_id = ::GetThreadId(handle);
  ScopedBlockingCallWithBaseSyncPrimitives blocking(FROM_HERE,
                                                    BlockingKind::kMayBlock);
  const DWORD result =
      ::WaitForSingleObject(handle, internal::ToWaitMilliseconds(timeout));
  // A timeout returns false and leaves the handle open, so the caller may join again. On success
  // the handle is closed, so each handle can be joined only once.
  if (result == WAIT_TIMEOUT && !timeout.is_max()) return false;
  CHECK(result == WAIT_OBJECT_0)
      << "joining thread " << thread_id << " failed: " << result << " "
      << ::GetLastError();
  ::CloseHandle(handle);
  return true;
}

// Sleep(0) gives up the rest of the time slice without a minimum delay.
void YieldCallingThread() { ::Sleep(0); }

void SleepForDuration(TimeDelta duration) {
  const TimeTicks end = PlatformTicksNow() + duration;
  // The clock is read again after each Sleep and the loop sleeps the remainder until end. Rounding
  // up avoids zero-length sleeps: for example, 2.3 ms left gives Sleep(3).
  for (TimeTicks now = PlatformTicksNow(); now < end;
       now = PlatformTicksNow()) {
    // Beyond the 32-bit range each step sleeps the longest finite time.
    const int64_t ms = (end - now).InMillisecondsRoundedUp();
    ::Sleep(ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1
                                                 : static_cast<DWORD>(ms));
  }
}

// The name goes to the registry, to the OS thread description where that exists, and to an
// attached debugger.
void SetCallingThreadName(std::string_view name) {
  ThreadRegistry::Get().SetName(name);
  if (SetThreadDescriptionFunction set_description =
          GetSetThreadDescription()) {
    set_description(::GetCurrentThread(), Utf8ToWide(name).c_str());
  }
  if (::IsDebuggerPresent()) {
    // The debugger record needs a NUL-terminated string, and string_view does not guarantee one.
    const std::string terminated(name);
    TellDebuggerThreadName(terminated.c_str());
  }
}

const std::string& GetCallingThreadName() {
  // The reference belongs to the registry entry for the calling thread's id.
  return ThreadRegistry::Get().GetName(::GetCurrentThreadId());
}

ScopedRaiseThreadType::ScopedRaiseThreadType(ThreadType target)
    : ScopedRaiseThreadType(RaisableTag()) {
  // Types are compared through their numeric order; anything ordered after kAudioProcessing, such
  // as kRealtimeAudio if it is ordered after, fails the CHECK.
  CHECK(static_cast<uint32_t>(target) <=
        static_cast<uint32_t>(ThreadType::kAudioProcessing));
  Engage(target);
}

// Boosts do not update g_thread_type, so the type in force is read from the enclosing boost when
// that boost actually raised the priority.
ScopedRaiseThreadType::ScopedRaiseThreadType(RaisableTag)
    : previous_type_(g_innermost_boost && g_innermost_boost->boosted_type_
                         ? *g_innermost_boost->boosted_type_
                         : GetCurrentThreadType()),
      enclosing_(g_innermost_boost) {
  g_innermost_boost = this;
}

void ScopedRaiseThreadType::Engage(ThreadType target) {
  // This only ever raises. A target ordered at or below previous_type_ applies nothing and leaves
  // boosted_type_ empty, so the destructor restores nothing.
  if (static_cast<int32_t>(previous_type_) >= static_cast<int32_t>(target)) {
    return;
  }
  boosted_type_ = target;
  // thread_ is set only by ScopedRaisableThreadType; otherwise the pseudo-handle means whichever
  // thread runs this call.
  ApplyThreadType(thread_ ? thread_ : ::GetCurrentThread(), target);
}

// Scopes must be destroyed in reverse order on their own thread, because the chain is popped by
// restoring enclosing_ into g_innermost_boost.
ScopedRaiseThreadType::~ScopedRaiseThreadType() {
  if (boosted_type_) {
    ApplyThreadType(thread_ ? thread_ : ::GetCurrentThread(), previous_type_);
  }
  g_innermost_boost = enclosing_;
  if (thread_) {
    ::CloseHandle(thread_);
  }
}

ScopedRaisableThreadType::ScopedRaisableThreadType()
    : scope_(ScopedRaiseThreadType::RaisableTag()) {
  HANDLE real = nullptr;
  // A real handle stays valid for whichever thread uses it. On failure thread_ stays null and
  // Engage falls back to the calling thread's pseudo-handle.
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                        ::GetCurrentProcess(), &real, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
    scope_.thread_ = real;
  }
}

ScopedRaisableThreadType::~ScopedRaisableThreadType() = default;

void ScopedRaisableThreadType::RaiseThreadType(ThreadType target) {
  CHECK(static_cast<uint32_t>(target) <=
        static_cast<uint32_t>(ThreadType::kAudioProcessing));
  // Only the first effective raise applies; if Engage did nothing, boosted_type_ stays empty and a
  // later call may try again.
  if (!scope_.boosted_type_) {
    scope_.Engage(target);
  }
}

ScopedMayLoadLibraryAtBackgroundPriority::
    ScopedMayLoadLibraryAtBackgroundPriority(const Location& location,
                                             bool* already_loaded)
    : already_loaded_(already_loaded) {
  TRACE_EVENT_BEGIN("base", "ScopedMayLoadLibraryAtBackgroundPriority",
                    location);
  // Once the flag is true, later scopes skip the boost.
  if (already_loaded_ && *already_loaded_) {
    return;
  }
  // Raises to kDefault for the duration of the scope; Engage does nothing if the thread is already
  // at kDefault or above.
  boost_.emplace(ThreadType::kDefault);
}

ScopedMayLoadLibraryAtBackgroundPriority::
    ~ScopedMayLoadLibraryAtBackgroundPriority() {
  // The boost is undone before the flag is set and before the trace event ends.
  boost_.reset();
  if (already_loaded_) {
    *already_loaded_ = true;
  }
  TRACE_EVENT_END("base");
}

void SetCurrentThreadType(ThreadType type) {
  // Unlike the boost scopes, this accepts every type up to kMaxValue.
  CHECK(static_cast<uint32_t>(type) <=
        static_cast<uint32_t>(ThreadType::kMaxValue));
  if (g_thread_type == static_cast<int32_t>(type)) {
    return;
  }
  g_thread_type = static_cast<int32_t>(type);
  ApplyThreadType(::GetCurrentThread(), type);
}

}  // namespace base
