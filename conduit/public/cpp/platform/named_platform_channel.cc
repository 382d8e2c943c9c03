/*
 * Creates and connects to named pipes on Windows. `CreateServerEndpoint` resolves the name and
 * security descriptor from the options and creates an overlapped duplex byte pipe that rejects
 * remote clients. `ConnectToServer` waits for an instance of that name, opens it, and can check
 * the server's integrity level. The constructor stores both the server endpoint and the name it
 * actually used. `BuildPipePath` and `MakeRandomPipeServerName` are shared with `PlatformChannel`.
 */
#include "conduit/public/cpp/platform/named_platform_channel.h"

#include <windows.h>

#include <sddl.h>

#include <optional>

#include "base/check.h"
#include "base/rand_util.h"
#include "base/string_number_conversions.h"
#include "base/win/access_token.h"
#include "base/win/scoped_handle.h"

namespace conduit {
namespace {

constexpr DWORD kPipeBufferBytes = 4096;
// Passed as the pipe's default timeout, which `WaitNamedPipeW` with `NMPWAIT_USE_DEFAULT_WAIT` on
// the client side then uses.
constexpr DWORD kPipeTimeoutMs = 5000;

// False unless the server's integrity level is at least this process's.
bool ServerIntegrityIsSufficient(HANDLE pipe) {
  // Looks up the process on the other end of the client handle, opens it with only limited query
  // rights, and compares the integrity levels of its token and of this process's token. Any failed
  // lookup counts as insufficient.
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) return false;
  base::win::ScopedWinHandle server(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
  if (!server.IsValid()) return false;
  const std::optional<base::win::SecurityToken> server_token =
      base::win::SecurityToken::FromProcess(server.Get(), false);
  const std::optional<base::win::SecurityToken> own_token =
      base::win::SecurityToken::FromCurrentProcess();
  if (!server_token || !own_token) return false;
  return server_token->IntegrityLevel() >= own_token->IntegrityLevel();
}

}  // namespace

std::wstring MakeRandomPipeServerName() {
  return base::UintToWideString(::GetCurrentProcessId()) + L"." +
         base::UintToWideString(::GetCurrentThreadId()) + L"." +
         base::Uint64ToWideString(base::RandomUInt64());
}

std::wstring BuildPipePath(const std::wstring& server_name, bool local) {
  std::wstring path = L"\\\\.\\pipe";
  if (local) path += L"\\LOCAL";
  return path + L"\\conduit." + server_name;
}

// `server_name_` is filled by the call in the initializer; this relies on `server_name_` being
// declared, and so constructed, before `server_endpoint_`.
NamedPlatformChannel::NamedPlatformChannel(
    const NamedPlatformChannelOptions& options)
    : server_endpoint_(CreateServerEndpoint(options, &server_name_)) {}

NamedPlatformChannel::~NamedPlatformChannel() = default;

// static
PlatformChannelEndpoint NamedPlatformChannel::CreateServerEndpoint(
    const NamedPlatformChannelOptions& options, std::wstring* server_name) {
  const std::wstring name = options.server_name.empty()
                                ? MakeRandomPipeServerName()
                                : options.server_name;
  const std::wstring sddl = options.security_descriptor.empty()
                                ? std::wstring(kDefaultSecurityDescriptor)
                                : options.security_descriptor;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // A malformed SDDL text makes the conversion fail, and PCHECK stops the process; the descriptor
  // it allocates is released with `LocalFree` once the pipe exists.
  PCHECK(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr));
  // 0 and 256 both stop the process here; the pipe API accepts instance counts only in this range.
  CHECK(options.max_instances >= 1 && options.max_instances <= 255);

  // The FALSE inherit flag keeps the server handle out of child processes.
  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), descriptor,
                                    FALSE};
  DWORD open_mode = FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX;
  // With this flag, creation fails if a pipe of the name already exists. The handle is then
  // invalid, and the caller gets an empty endpoint.
  if (options.enforce_uniqueness) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  base::win::ScopedWinHandle pipe(::CreateNamedPipeW(
      BuildPipePath(name, false).c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      static_cast<DWORD>(options.max_instances), kPipeBufferBytes,
      kPipeBufferBytes, kPipeTimeoutMs, &attributes));
  ::LocalFree(descriptor);
  *server_name = name;
  return PlatformChannelEndpoint(PlatformHandle(std::move(pipe)));
}

// static
PlatformChannelEndpoint NamedPlatformChannel::ConnectToServer(
    const NamedPlatformChannelOptions& options) {
  const std::wstring path = BuildPipePath(options.server_name, false);
  // Fails at once when no pipe of this name exists, or after the server's default timeout when
  // every instance is busy; both cases return an empty endpoint.
  if (!::WaitNamedPipeW(path.c_str(), NMPWAIT_USE_DEFAULT_WAIT))
    return PlatformChannelEndpoint();
  // The server may impersonate the client only at the anonymous level unless `allow_impersonation`
  // raises it to full impersonation.
  DWORD flags =
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
  if (options.allow_impersonation) flags |= SECURITY_IMPERSONATION;
  base::win::ScopedWinHandle client(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, flags, nullptr));
  // The integrity check runs only on a handle that actually opened; a failed open falls through
  // and returns an empty endpoint.
  if (client.IsValid() && options.check_server_integrity &&
      !ServerIntegrityIsSufficient(client.Get())) {
    return PlatformChannelEndpoint();
  }
  return PlatformChannelEndpoint(PlatformHandle(std::move(client)));
}

}  // namespace conduit
