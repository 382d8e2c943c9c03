/*
 * Makes a connected, anonymous pipe pair for a child process. `CreateChannel` builds a random
 * "\LOCAL" pipe path, creates a single-instance server end, and opens an inheritable client end on
 * it; the server stays local and the client goes remote. The parent puts the remote end on the
 * child's command line with `PassRemoteEndpointOnCommandLine` and then drops its own copy with
 * `OnRemoteProcessLaunched`. The child rebuilds it with `RecoverEndpointFromCommandLine`.
 */
#include "conduit/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <string>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/string_number_conversions.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"

namespace conduit {
namespace {

constexpr DWORD kPipeBufferBytes = 4096;
constexpr DWORD kPipeTimeoutMs = 5000;

base::win::ScopedWinHandle CreateServerEnd(const std::wstring& path) {
  // A single instance plus `FILE_FLAG_FIRST_PIPE_INSTANCE` means no other process can already own
  // or later share this name. The null security attributes leave the handle non-inheritable.
  base::win::ScopedWinHandle server(::CreateNamedPipeW(
      path.c_str(),
      FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_BYTE | PIPE_WAIT, 1, kPipeBufferBytes, kPipeBufferBytes,
      kPipeTimeoutMs, nullptr));
  PCHECK(server.IsValid());
  return server;
}

// The client end is the one a child inherits.
base::win::ScopedWinHandle OpenClientEnd(const std::wstring& path) {
  SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return base::win::ScopedWinHandle(::CreateFileW(
      path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
      nullptr));
}

void CreateChannel(PlatformHandle* local, PlatformHandle* remote) {
  std::wstring path = BuildPipePath(MakeRandomPipeServerName(), true);
  base::win::ScopedWinHandle server = CreateServerEnd(path);
  base::win::ScopedWinHandle client = OpenClientEnd(path);
  // `ERROR_PIPE_BUSY` means some other pipe instance took the client open. A second random name is
  // tried once; any other failure goes straight to the PCHECK below.
  if (!client.IsValid() && ::GetLastError() == ERROR_PIPE_BUSY) {
    // Someone else holds a pipe of that name; a fresh name will do.
    path = BuildPipePath(MakeRandomPipeServerName(), true);
    // Assigning replaces, and so closes, the first server handle before the second pipe is opened.
    server = CreateServerEnd(path);
    client = OpenClientEnd(path);
    if (client.IsValid()) {
      // Records that the retry was needed without stopping the process.
      base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta::FromDays(1));
    }
  }
  PCHECK(client.IsValid());
  // The client is connected already, so this must report exactly that.
  const BOOL connected = ::ConnectNamedPipe(server.Get(), nullptr);
  CHECK(!connected);
  // On a pipe whose client connected before the call, `ConnectNamedPipe` returns FALSE with
  // `ERROR_PIPE_CONNECTED`; anything else stops the process.
  PCHECK(::GetLastError() == ERROR_PIPE_CONNECTED);
  *local = PlatformHandle(std::move(server));
  *remote = PlatformHandle(std::move(client));
}

}  // namespace

PlatformChannel::PlatformChannel() {
  PlatformHandle local;
  PlatformHandle remote;
  CreateChannel(&local, &remote);
  local_endpoint_ = PlatformChannelEndpoint(std::move(local));
  remote_endpoint_ = PlatformChannelEndpoint(std::move(remote));
}

PlatformChannel::~PlatformChannel() {
  remote_endpoint_.Reset();
  local_endpoint_.Reset();
}

void PlatformChannel::PassRemoteEndpointOnCommandLine(
    base::ProcessLaunchOptions* options, base::CommandLine* command_line) {
  const HANDLE handle = remote_endpoint_.platform_handle().GetHandle();
  // Added to the launch options so the child inherits this exact handle value.
  options->inherited_handles.push_back(handle);
  // The handle value is written as a signed 32-bit decimal; for example, handle 0x1A4 becomes
  // "420".
  const std::string value = base::SignedIntToDecimalString(
      static_cast<int32_t>(reinterpret_cast<uintptr_t>(handle)));
  if (value.empty()) return;
  // Removing any earlier value first leaves the switch on the command line exactly once.
  command_line->RemoveSwitch(kHandleSwitch);
  command_line->AppendSwitchWithUtf8Value(kHandleSwitch, value);
}

// The child's inherited copy stays open; only this process's copy closes.
void PlatformChannel::OnRemoteProcessLaunched() { remote_endpoint_.Reset(); }

// static
PlatformChannelEndpoint PlatformChannel::RecoverEndpointFromCommandLine(
    const base::CommandLine& command_line) {
  const std::string text = command_line.GetSwitchValueAscii(kHandleSwitch);
  if (text.empty()) return PlatformChannelEndpoint();
  int32_t value = 0;
  if (!base::ParseDecimalInt(text, &value)) return PlatformChannelEndpoint();
  // Sign-extends the parsed value, so "-1" becomes all ones in 64 bits, the same value a 32-bit
  // handle cast to HANDLE would have.
  const uint64_t handle = static_cast<uint64_t>(static_cast<int64_t>(value));
  if (!PlatformHandle::IsRealHandleValue(handle))
    return PlatformChannelEndpoint();
  // The endpoint takes ownership of the recovered handle and closes it when reset.
  return PlatformChannelEndpoint(PlatformHandle(base::win::ScopedWinHandle(
      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)))));
}

}  // namespace conduit
