/*
 * Gives the suspending stack copier access to one thread of this process. It opens a handle to the
 * thread, finds the thread's stack base, suspends and resumes the thread, reads its registers and
 * checks that its stack can be read. The constructor opens and keeps the handle. SuspendThread
 * returns a ScopedThreadSuspension that resumes on destruction, so callers read the context and
 * copy the stack while that object lives. The stack base of another thread comes from its TEB,
 * found through NtQueryInformationThread looked up in ntdll at run time; for the calling thread it
 * comes from GetCurrentThreadStackLimits.
 */
#include "base/profiler/suspendable_thread_delegate_win.h"

#include <winternl.h>

#include <cstring>

#include "base/check.h"
#include "base/immediate_crash.h"

namespace base {

namespace {

// THREAD_BASIC_INFORMATION of NtQueryInformationThread class 0.
struct ThreadBasicInformation {
  // On 64-bit: exit_status takes 4 bytes plus 4 of padding, then 8 + 16 + 8, then 4 + 4, totalling
  // the 48 the static_assert pins, which is the size passed to the query.
  LONG exit_status;
  void* teb_base_address;
  void* client_id[2];
  ULONG_PTR affinity_mask;
  LONG priority;
  LONG base_priority;
};
static_assert(sizeof(ThreadBasicInformation) == 48);

using NtQueryInformationThreadFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG,
                                                 ULONG*);

// A TEB begins with an NT_TIB, whose StackBase is the stack's highest address; a null TEB gives 0,
// which callers read as not known yet.
uintptr_t StackBaseFromTeb(const void* teb) {
  if (!teb) return 0;
  return reinterpret_cast<uintptr_t>(
      static_cast<const NT_TIB*>(teb)->StackBase);
}

// The lookup runs once, on first call. A missing export, or a negative NTSTATUS from the query,
// yields 0.
uintptr_t QueryStackBase(HANDLE thread) {
  static const auto query = reinterpret_cast<NtQueryInformationThreadFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"),
                                               "NtQueryInformationThread")));
  if (!query) return 0;
  ThreadBasicInformation info = {};
  if (query(thread, 0, &info, sizeof(info), nullptr) < 0) return 0;
  return StackBaseFromTeb(info.teb_base_address);
}

}  // namespace

ScopedThreadSuspension::ScopedThreadSuspension() = default;

ScopedThreadSuspension::ScopedThreadSuspension(HANDLE thread)
    : thread_(thread) {}

void ScopedThreadSuspension::Suspend() {
  // SuspendThread returns the previous suspend count, or (DWORD)-1 on failure; only success is
  // recorded, so the destructor resumes only what this object suspended.
  was_successful_ = ::SuspendThread(thread_) != static_cast<DWORD>(-1);
}

ScopedThreadSuspension::~ScopedThreadSuspension() {
  if (!was_successful_) return;
  // A boost would give the resumed thread a head start it never earned.
  BOOL boost_disabled = FALSE;
  // If the current boost setting cannot be read it is left alone; otherwise boost is disabled
  // across the resume and the earlier setting restored. A failed resume crashes with the OS error
  // instead of returning with the thread still suspended.
  const bool boost_known =
      ::GetThreadPriorityBoost(thread_, &boost_disabled) != 0;
  if (boost_known) ::SetThreadPriorityBoost(thread_, TRUE);
  PCHECK(::ResumeThread(thread_) != static_cast<DWORD>(-1))
      << "ResumeThread failed";
  if (boost_known) ::SetThreadPriorityBoost(thread_, boost_disabled);
}

bool ScopedThreadSuspension::WasSuccessful() const { return was_successful_; }

SuspendableThreadDelegate::SuspendableThreadDelegate(DWORD thread_id)
    : thread_id_(thread_id) {
  // GetCurrentThread yields a pseudo-handle, so DuplicateHandle makes a real one that can be
  // stored. The high bound of the calling thread's stack limits is its base.
  if (thread_id == ::GetCurrentThreadId()) {
    HANDLE handle = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(),
                           ::GetCurrentProcess(), &handle, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      IMMEDIATE_CRASH();
    }
    thread_.Set(handle);
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    stack_base_ = high;
    return;
  }
  // One right at a time, so a crash report tells which one was refused.
  win::ScopedWinHandle context_only(
      ::OpenThread(THREAD_GET_CONTEXT, FALSE, thread_id));
  if (!context_only.IsValid()) IMMEDIATE_CRASH();
  win::ScopedWinHandle with_query(::OpenThread(
      THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, thread_id));
  if (!with_query.IsValid()) IMMEDIATE_CRASH();
  thread_.Set(::OpenThread(
      THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | THREAD_SUSPEND_RESUME,
      FALSE, thread_id));
  if (!thread_.IsValid()) IMMEDIATE_CRASH();
  with_query.Close();
  context_only.Close();
  // May be 0 for a thread that has not run yet; GetStackBase asks again later.
  stack_base_ = QueryStackBase(thread_.Get());
}

SuspendableThreadDelegate::~SuspendableThreadDelegate() = default;

DWORD SuspendableThreadDelegate::GetThreadId() const { return thread_id_; }

uintptr_t SuspendableThreadDelegate::GetStackBase() const {
  // A thread that has not started running yet may have no stack in its TEB;
  // ask again until it has one.
  if (stack_base_ == 0 && thread_id_ != ::GetCurrentThreadId())
    stack_base_ = QueryStackBase(thread_.Get());
  return stack_base_;
}

std::vector<uintptr_t> SuspendableThreadDelegate::GetRegistersToRewrite(
    CONTEXT* context) {
  // The order Rbx, Rbp, Rsp must match the indices 0, 1 and 2 used by SetRewrittenRegisters.
  return {context->Rbx, context->Rbp, context->Rsp};
}

void SuspendableThreadDelegate::SetRewrittenRegisters(
    CONTEXT* context, const std::vector<uintptr_t>& values) {
  // Fewer than three values crashes the process instead of leaving registers unset.
  CHECK(values.size() >= 3);
  context->Rbx = values[0];
  context->Rbp = values[1];
  context->Rsp = values[2];
}

std::unique_ptr<ScopedThreadSuspension>
SuspendableThreadDelegate::SuspendThread() {
  // The suspension is returned even when it failed, so callers must test WasSuccessful before
  // using the thread.
  auto suspension = std::make_unique<ScopedThreadSuspension>(thread_.Get());
  suspension->Suspend();
  return suspension;
}

bool SuspendableThreadDelegate::GetThreadContext(CONTEXT* context) {
  // A thread that has ended can still be "suspended" through its handle,
  // but its stack may already be unmapped.
  DWORD exit_code = 0;
  // GetExitCodeThread reports STILL_ACTIVE only while the thread runs; a failed call is treated
  // like an ended thread.
  if (!::GetExitCodeThread(thread_.Get(), &exit_code) ||
      exit_code != STILL_ACTIVE) {
    return false;
  }
  // The context is zeroed first, and CONTEXT_FULL asks for the control, integer and floating-point
  // registers.
  std::memset(context, 0, sizeof(*context));
  context->ContextFlags = CONTEXT_FULL;
  return ::GetThreadContext(thread_.Get(), context) != 0;
}

bool SuspendableThreadDelegate::CanCopyStack(uintptr_t stack_pointer) {
  return CanCopyStackRange(stack_pointer, GetStackBase());
}

bool CanCopyStackRange(uintptr_t stack_pointer, uintptr_t stack_base) {
  // Walks the regions rather than looking at the first page only: a stack
  // being released by an ending thread must refuse the copy, not fault it.
  uintptr_t address = stack_pointer;
  // Each VirtualQuery describes the whole region around address, with one state and protection, so
  // the loop steps a region at a time. If stack_pointer is not below stack_base the loop never
  // runs and true is returned for the empty range.
  while (address < stack_base) {
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(reinterpret_cast<const void*>(address), &info,
                       sizeof(info)) != sizeof(info)) {
      return false;
    }
    // Refused when the region is reserved or free rather than committed, is a guard page (reading
    // one raises an exception and clears the guard), is no-access or execute-only, or reports no
    // protection at all.
    if (info.State != MEM_COMMIT || (info.Protect & PAGE_GUARD) ||
        (info.Protect & (PAGE_NOACCESS | PAGE_EXECUTE)) || info.Protect == 0) {
      return false;
    }
    address = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return true;
}

}  // namespace base
