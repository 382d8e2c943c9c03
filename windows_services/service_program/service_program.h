#ifndef WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_H_
#define WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_H_

// The host of a Windows service that runs in its own process: it connects
// the process to the Service Control Manager, reports the service's states,
// secures COM for the process, runs a `ServiceDelegate` on the service
// thread and forwards the stop control to it.
//
// Threads: the main thread blocks in the dispatcher (`Run`) and runs the
// control handler; the dispatcher's service thread runs the delegate; the
// stop-pending callback may run on any thread. The lock guards the status
// handle and record; it is released around `ServiceDelegate::Run`.

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "base/command_line.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"

namespace windows_services {

// What the service does. Lives at least as long as the `ServiceProgram`
// that runs it.
class ServiceDelegate {
 public:
  virtual ~ServiceDelegate() = default;

  // Runs the service on the service thread until it is done. `command_line`
  // is made of the service's start arguments (the service name first).
  // `stop_pending`, when run (on any thread), reports SERVICE_STOP_PENDING.
  // A negative result is a failure HRESULT; anything else a success.
  virtual int32_t Run(const base::CommandLine& command_line,
                      base::OnceClosure stop_pending) = 0;

  // The Service Control Manager asked the service to stop; runs on the
  // dispatcher's thread and must make `Run` return.
  virtual void OnServiceControlStop() = 0;
};

// One per process; a second one stops the process. Reference-counted: the
// stop-pending callback holds a reference of its own.
class ServiceProgram {
 public:
  explicit ServiceProgram(ServiceDelegate& delegate);
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // The process's instance, or null.
  static ServiceProgram* GetInstance();

  // Blocks in the dispatcher until the service has stopped and returns the
  // process exit code: the service's Win32 exit code, or the dispatcher's
  // error when the process could not connect (not started by the Service
  // Control Manager: 1063).
  uint32_t Run();

  // Reports `state` while the status handle is held; SERVICE_STOPPED drops
  // the handle, after which reports do nothing.
  void SetServiceState(DWORD state);

  // COM's process-wide security: calls from Local System, Administrators
  // and interactive users only, with packet privacy.
  static HRESULT InitializeComSecurity();

  void AddRef() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

 private:
  ~ServiceProgram();

  uint32_t StartDispatcher();
  void RunServiceMain(const base::CommandLine& command_line);
  void OnStopControl();

  static void WINAPI ServiceMain(DWORD argc, wchar_t** argv);
  static void WINAPI ServiceControlHandler(DWORD control);
  static void HandleSpuriousStart(DWORD argc, wchar_t** argv);

  std::atomic<int32_t> ref_count_{0};
  ServiceDelegate& delegate_;
  base::Lock lock_;
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
  SERVICE_STATUS status_ = {};
};

}  // namespace windows_services

#endif  // WINDOWS_SERVICES_SERVICE_PROGRAM_SERVICE_PROGRAM_H_
