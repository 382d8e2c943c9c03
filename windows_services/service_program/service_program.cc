/*
 * Hosts a single own-process Windows service. Run blocks the calling thread in
 * StartServiceCtrlDispatcherW, and the dispatcher calls the static ServiceMain on its service
 * thread. ServiceMain finds the live instance through g_instance and runs RunServiceMain, which
 * registers the control handler, enters the COM multithreaded apartment, reports running, secures
 * COM, runs the delegate and then reports stopped. The stop control goes straight to the delegate,
 * and the delegate's stop-pending callback reports back through SetServiceState. lock_ guards
 * status_ and status_handle_ across these threads, and the exit code left in status_ is what Run
 * returns.
 */
#include "windows_services/service_program/service_program.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/immediate_crash.h"
#include "base/logging.h"
#include "base/memory/ref_ptr.h"
#include "base/utf_string_conversions.h"

namespace windows_services {
namespace {

// The static SCM callbacks get no context pointer, so they find the instance here; the constructor
// and destructor claim and release this slot with compare-exchange.
std::atomic<ServiceProgram*> g_instance{nullptr};

// The single entry of the dispatch table and the handler registration both use this empty name.
constexpr wchar_t kNoServiceName[] = L"";

// The access COM grants the SIDs of the process's security descriptor.
constexpr DWORD kComRightsExecuteAndLocal = 3;
// EOAC_NO_CUSTOM_MARSHAL | EOAC_DISABLE_AAA | EOAC_DYNAMIC_CLOAKING |
// EOAC_SECURE_REFS.
constexpr DWORD kComSecurityCapabilities = 0x3042;

// The control handler for a spurious start, registered only to get a status handle for reporting
// SERVICE_STOPPED.
void WINAPI IgnoreControl(DWORD /*control*/) {}

// Sized for the largest SID, so any well-known SID fits in place; get() points into this object,
// which must outlive every use of that pointer.
struct WellKnownSid {
  BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
  bool Make(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof(bytes);
    return ::CreateWellKnownSid(type, nullptr, bytes, &size) != 0;
  }
  PSID get() { return bytes; }
};

}  // namespace

// The status record starts stopped and accepts only the stop control; a second live instance
// crashes the process at once.
ServiceProgram::ServiceProgram(ServiceDelegate& delegate)
    : delegate_(delegate) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_STOPPED;
  status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  ServiceProgram* expected = nullptr;
  if (!g_instance.compare_exchange_strong(expected, this)) IMMEDIATE_CRASH();
}

// Crashes when the global slot does not hold this instance.
ServiceProgram::~ServiceProgram() {
  ServiceProgram* expected = this;
  if (!g_instance.compare_exchange_strong(expected, nullptr)) IMMEDIATE_CRASH();
}

// static
ServiceProgram* ServiceProgram::GetInstance() { return g_instance.load(); }

// acq_rel makes every earlier write by other holders visible to the thread that deletes on the
// last release.
void ServiceProgram::Release() {
  if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

uint32_t ServiceProgram::Run() { return StartDispatcher(); }

// On success the dispatcher has returned after the service stopped, and the exit code that
// RunServiceMain left in status_ is read under the lock; a failed delegate, for example, yields
// ERROR_SERVICE_SPECIFIC_ERROR.
uint32_t ServiceProgram::StartDispatcher() {
  const SERVICE_TABLE_ENTRYW dispatch_table[] = {
      {const_cast<wchar_t*>(kNoServiceName), &ServiceProgram::ServiceMain},
      {nullptr, nullptr},
  };
  if (::StartServiceCtrlDispatcherW(dispatch_table)) {
    base::AutoLock lock(lock_);
    return status_.dwWin32ExitCode;
  }
  // Saved before the crash-key calls and set again afterwards, because PLOG reports the thread's
  // last error; outside the SCM this is 1063.
  const DWORD error = ::GetLastError();
  base::debug::SetCrashKey(
      base::debug::AllocateCrashKey("Service-DispatcherError",
                                    base::debug::CrashKeySize::Size32),
      std::to_string(error));
  ::SetLastError(error);
  PLOG(ERROR) << "Failed to connect to the service control manager";
  return error;
}

// static
void WINAPI ServiceProgram::ServiceMain(DWORD argc, wchar_t** argv) {
  // Without an instance there is no delegate to run, so the start is logged and answered with
  // SERVICE_STOPPED.
  ServiceProgram* instance = GetInstance();
  if (!instance) {
    HandleSpuriousStart(argc, argv);
    return;
  }
  // argv[0] is the service name, followed by the start arguments.
  const base::CommandLine command_line =
      base::CommandLine::FromArgv(static_cast<int>(argc), argv);
  instance->RunServiceMain(command_line);
}

// static
void ServiceProgram::HandleSpuriousStart(DWORD argc, wchar_t** argv) {
  // The SCM queries only feed the log line; each failure is logged, and the stop report below
  // still happens.
  const std::wstring name = argc > 0 && argv[0] ? argv[0] : L"";
  const std::string name_utf8 = base::WideToUtf8(name);
  SC_HANDLE manager =
      ::OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT);
  if (!manager) {
    PLOG(ERROR) << "Failed to connect to SCM";
  } else {
    SC_HANDLE service =
        ::OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) {
      PLOG(ERROR) << "Failed to open " << name_utf8;
    } else {
      SERVICE_STATUS_PROCESS status = {};
      DWORD needed = 0;
      if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                  reinterpret_cast<BYTE*>(&status),
                                  sizeof(status), &needed)) {
        PLOG(ERROR) << "Failed to query " << name_utf8;
      } else {
        LOG(ERROR) << "Spurious start for " << name_utf8
                   << ". Current state: " << status.dwCurrentState
                   << "; pid: " << status.dwProcessId;
      }
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
  }
  // A status handle is needed to report SERVICE_STOPPED; if none can be had, the process crashes.
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerW(name.c_str(), &IgnoreControl);
  if (!handle) IMMEDIATE_CRASH();
  SERVICE_STATUS stopped = {};
  stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  ::SetServiceStatus(handle, &stopped);
}

void ServiceProgram::RunServiceMain(const base::CommandLine& command_line) {
  // The lock is held for the whole run, except around the delegate's Run.
  base::AutoLock lock(lock_);
  status_handle_ = ::RegisterServiceCtrlHandlerW(
      kNoServiceName, &ServiceProgram::ServiceControlHandler);
  if (!status_handle_) {
    PLOG(ERROR) << "RegisterServiceCtrlHandler failed";
    return;
  }

  const HRESULT com_result = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // On failure the HRESULT becomes the service-specific exit code, SERVICE_RUNNING is never
  // reported and the delegate does not run.
  if (FAILED(com_result)) {
    LOG(ERROR) << "Failed to initialize COM; hr = 0x" << std::hex
               << static_cast<uint32_t>(com_result);
    status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(com_result);
  } else {
    status_.dwCurrentState = SERVICE_RUNNING;
    ::SetServiceStatus(status_handle_, &status_);

    // A failing HRESULT here skips the delegate and becomes the exit code below, just as a failing
    // delegate's result does.
    int32_t result = InitializeComSecurity();
    if (result >= 0) {
      // Fast rundown is best effort: if the option cannot be created or set, the failure is
      // ignored.
      IGlobalOptions* options = nullptr;
      if (SUCCEEDED(::CoCreateInstance(CLSID_GlobalOptions, nullptr,
                                       CLSCTX_INPROC_SERVER,
                                       IID_PPV_ARGS(&options)))) {
        options->Set(COMGLB_RO_SETTINGS, COMGLB_FAST_RUNDOWN);
        options->Release();
      }
      // The callback keeps its own reference, so the program outlives a delegate that runs it
      // later; it takes lock_ through SetServiceState.
      base::OnceClosure stop_pending = base::BindOnce(
          [](base::RefPtr<ServiceProgram> self) {
            self->SetServiceState(SERVICE_STOP_PENDING);
          },
          base::RefPtr<ServiceProgram>(this));
      // Released so that the stop-pending callback, and anything else that takes lock_, can run
      // while the delegate works; base::Lock is not reentrant.
      base::AutoUnlock unlock(lock_);
      result = delegate_.Run(command_line, std::move(stop_pending));
    }
    // For example, E_FAIL is stored as 0x80004005 beside ERROR_SERVICE_SPECIFIC_ERROR.
    if (result < 0) {
      status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status_.dwServiceSpecificExitCode = static_cast<DWORD>(result);
    }
  }

  // Skipped once SetServiceState(SERVICE_STOPPED) has already reported and dropped the handle.
  if (status_handle_) {
    status_.dwCurrentState = SERVICE_STOPPED;
    ::SetServiceStatus(status_handle_, &status_);
    status_handle_ = nullptr;
  }
  // Balances only a successful CoInitializeEx, which includes S_FALSE.
  if (SUCCEEDED(com_result)) ::CoUninitialize();
}

// static
void WINAPI ServiceProgram::ServiceControlHandler(DWORD control) {
  // Other controls return without a status report, so the service stays in its current state.
  if (control != SERVICE_CONTROL_STOP) return;
  ServiceProgram* instance = GetInstance();
  // A control that arrives while no instance exists crashes the process.
  if (!instance) IMMEDIATE_CRASH();
  instance->delegate_.OnServiceControlStop();
}

// Once SERVICE_STOPPED has dropped the handle, later calls do nothing.
void ServiceProgram::SetServiceState(DWORD state) {
  base::AutoLock lock(lock_);
  if (!status_handle_) return;
  status_.dwCurrentState = state;
  ::SetServiceStatus(status_handle_, &status_);
  if (state == SERVICE_STOPPED) status_handle_ = nullptr;
}

// static
HRESULT ServiceProgram::InitializeComSecurity() {
  // Builds a DACL that grants the three SIDs, inside an absolute descriptor whose owner and group
  // are Administrators, and hands it to COM; any failure before CoInitializeSecurity returns an
  // error HRESULT.
  WellKnownSid system, administrators, interactive;
  if (!system.Make(WinLocalSystemSid) ||
      !administrators.Make(WinBuiltinAdministratorsSid) ||
      !interactive.Make(WinInteractiveSid)) {
    return E_ACCESSDENIED;
  }
  PSID sids[] = {system.get(), administrators.get(), interactive.get()};
  // Each ACE's SidStart DWORD overlaps the SID's first bytes, so it is subtracted and the full SID
  // length is added. For example, the header is 8, Local System is 12-4+12 = 20, Administrators is
  // 12-4+16 = 24 and Interactive is 20, giving 72 bytes.
  DWORD acl_size = sizeof(ACL);
  for (PSID sid : sids) {
    acl_size +=
        sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  }
  std::vector<BYTE> acl_bytes(acl_size);
  ACL* acl = reinterpret_cast<ACL*>(acl_bytes.data());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return E_ACCESSDENIED;
  for (PSID sid : sids) {
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, 0,
                                 kComRightsExecuteAndLocal, sid)) {
      return E_ACCESSDENIED;
    }
  }

  SECURITY_DESCRIPTOR descriptor = {};
  if (!::InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorOwner(&descriptor, administrators.get(), FALSE) ||
      !::SetSecurityDescriptorGroup(&descriptor, administrators.get(), FALSE)) {
    const DWORD error = ::GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a zero last error becomes E_FAIL and the failure
    // stays a failure.
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }

  // The -1 for the authentication-service count lets COM choose the services itself.
  return ::CoInitializeSecurity(
      &descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
      RPC_C_IMP_LEVEL_IDENTIFY, nullptr, kComSecurityCapabilities, nullptr);
}

}  // namespace windows_services
