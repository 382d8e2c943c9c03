#ifndef BASE_WIN_HANDLE_VERIFIER_H_
#define BASE_WIN_HANDLE_VERIFIER_H_

// The process's handle verifier: one object per process through which every
// handle holder closes its handles, reached through the exported function
// `GetHandleVerifier`, so that the executable and every library carrying
// this code share the executable's instance.
//
// When enabled (only the executable's own instance starts so) it can also
// record which owner holds a handle and stop the process, with the evidence
// kept in the crash dump, when a handle is tracked twice, untracked by the
// wrong owner or unknown, or closed behind its owner's back. Closing a
// handle that is not open always stops the process.
//
// The six virtual operations, in this order and with these arguments, are a
// binary interface shared between modules: change nothing about them.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/debug/stack_trace.h"

namespace base::win {

// What the verifier knows of one tracked handle.
struct HandleVerifierInfo {
  const void* owner;
  const void* pc1;
  const void* pc2;
  std::unique_ptr<debug::StackTrace> stack;
  DWORD thread_id;
};

class HandleVerifier final {
 public:
  explicit HandleVerifier(bool enabled);
  HandleVerifier(const HandleVerifier&) = delete;
  HandleVerifier& operator=(const HandleVerifier&) = delete;
  // Instances handed out by GetHandleVerifier are never destroyed.
  ~HandleVerifier();

  // Closes `handle`; stops the process when it is not an open handle.
  virtual bool Close(HANDLE handle);
  virtual void Track(HANDLE handle, const void* owner, const void* pc1,
                     const void* pc2);
  virtual void Untrack(HANDLE handle, const void* owner, const void* pc1,
                       const void* pc2);
  // From now on only closes; tracking and untracking do nothing.
  virtual void TurnOff();
  // For a hook on the system's close functions: stops the process with
  // `operation` as fault code when a tracked handle is closed other than
  // through `Close`.
  virtual void CheckForeignClose(HANDLE handle, int operation);
  // The module whose code made this verifier.
  virtual HMODULE OwnerModule();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  class AutoLock;

  debug::StackTrace creation_stack_;
  std::atomic<bool> enabled_;
  SRWLOCK* lock_;
  std::unordered_map<HANDLE, HandleVerifierInfo> map_;
};

using GetHandleVerifierFunction = HandleVerifier* (*)();

namespace internal {

// How a module finds its verifier: `main_export` is the main executable's
// export of GetHandleVerifier (or null), `self` this module's own function.
// Answers the instance to share, or null with `*enabled` telling how to make
// one of the module's own.
HandleVerifier* ResolveSharedHandleVerifier(
    GetHandleVerifierFunction main_export, GetHandleVerifierFunction self,
    bool* enabled);

}  // namespace internal
}  // namespace base::win

// The module's verifier, made on first use and never destroyed. Exported by
// name from every executable that carries it.
extern "C" base::win::HandleVerifier* GetHandleVerifier();

#endif  // BASE_WIN_HANDLE_VERIFIER_H_
