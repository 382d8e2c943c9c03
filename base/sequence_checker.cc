/*
 * Binds a checker to a sequence token and a thread id under one lock. BindLocked fills both only
 * while the thread id is zero, so construction and the first check after Detach bind, and later
 * checks compare against them.
 */
#include "base/sequence_checker.h"

#include <windows.h>

#include "base/immediate_crash.h"
#include "base/threading/sequence_token.h"
#include "base/threading/thread_local_storage.h"

namespace base {

SequenceBindingChecker::SequenceBindingChecker() {
  AutoLock hold(lock_);
  BindLocked();
}

void SequenceBindingChecker::BindLocked() {
  if (bound_thread_id_ != 0) {
    return;
  }
  bound_token_ = SequenceToken::GetForCurrentThread().ToInternalValue();
  bound_thread_id_ = ::GetCurrentThreadId();
}

bool SequenceBindingChecker::CalledOnBoundSequence() {
  AutoLock hold(lock_);
  BindLocked();
  if (bound_thread_id_ == 0) {
    IMMEDIATE_CRASH();
  }
  const int32_t current =
      SequenceToken::GetForCurrentThread().ToInternalValue();
  // Once the binding is dropped at thread exit the token is -1, so this test no longer passes and
  // only the thread test below remains.
  if (bound_token_ != -1 && bound_token_ == current) {
    return true;
  }
  // Objects destroyed while their thread ends pass on that thread.
  if (!ThreadLocalStorage::HasBeenDestroyed() ||
      ::GetCurrentThreadId() != bound_thread_id_) {
    return false;
  }
  // From now on only the bound thread passes.
  bound_token_ = -1;
  return true;
}

void SequenceBindingChecker::Detach() {
  AutoLock hold(lock_);
  bound_token_ = -1;
  bound_thread_id_ = 0;
}

}  // namespace base
