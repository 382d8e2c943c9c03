#ifndef UPDATER_UTIL_SYSTEM_UTIL_H_
#define UPDATER_UTIL_SYSTEM_UTIL_H_

// The updater's Windows services, the processes of an older version, the
// shutdown event, the machine's OEM set-up phase and the safeguards every
// process sets at start. Each turns its failures into a bool or an
// HRESULT.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/scoped_handle.h"
#include "updater/util/updater_scope.h"

namespace updater {

// "TarveluneUpdaterInternalService1.2.3" or "TarveluneUpdaterService1.2.3".
std::wstring GetServiceName(bool is_internal, const base::Version& version);

// Each service whose name begins with `service_prefix` and, unless
// `display_prefix` is empty, whose display name begins with it.
void ForEachServiceWithPrefix(
    const std::wstring& service_prefix, const std::wstring& display_prefix,
    base::RepeatingCallback<void(const std::wstring&)> callback);

// True when the service is gone or marked for deletion and its value under
// the update key is gone too.
bool DeleteService(const std::wstring& service_name);

// Holds the shutdown event signalled; resets it when it ends, on any
// thread.
class ScopedShutdownSignal {
 public:
  ScopedShutdownSignal() = default;
  explicit ScopedShutdownSignal(base::win::ScopedWinHandle event);
  ScopedShutdownSignal(ScopedShutdownSignal&&) = default;
  ScopedShutdownSignal& operator=(ScopedShutdownSignal&&) = default;
  ~ScopedShutdownSignal();

  bool is_signalled() const { return event_.IsValid(); }

 private:
  base::win::ScopedWinHandle event_;
};

// Signals the scope's shutdown event, for other programs that open the
// same name. Empty when the event cannot be made.
ScopedShutdownSignal SignalShutdownEvent(UpdaterScope scope);

// Stops every process whose program lies below `folder`: waits up to
// `wait` in all, then terminates those still running with exit code -1.
void CleanUpProcessesUnderPath(const base::FilePath& folder,
                               base::TimeDelta wait);

bool IsOemAuditImageState();
bool SetOemInstallState();
bool ResetOemInstallState();
// True within 72 hours of the OEM install; afterwards the mark is removed.
bool IsOemInstalling();

bool RestrictDllSearchToSystem32();
bool EnableProcessHeapMetadataProtection();
HRESULT SetComFatalExceptionPolicy();
// Logs the commit headroom and, when under 10 MB, tries to make room.
void CheckCommitHeadroom();
// Sets the crash keys "aesni", "avx512f" and "invm" to "true" or "false"
// from the processor's identification (AES-NI present, AVX-512 Foundation
// usable, running under a hypervisor). Called once at start-up, after the
// crash-key implementation is installed: the keys are made on the first
// call.
void SetProcessorCrashKeys();

std::optional<OSVERSIONINFOEXW> GetOSVersion();
// `oper` is one of VER_EQUAL .. VER_LESS_EQUAL.
bool OSVersionSatisfies(const OSVERSIONINFOEXW& version, BYTE oper);

// The system's text for `error` (an HRESULT of a Win32 error is reduced to
// the error), else the code as "0x..." text.
std::wstring DescribeSystemError(uint32_t error);

}  // namespace updater

#endif  // UPDATER_UTIL_SYSTEM_UTIL_H_
