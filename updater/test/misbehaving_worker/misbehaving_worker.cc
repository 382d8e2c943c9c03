// A stand-in for a worker process that misbehaves, for the tests of the
// code that starts workers (never installed or shipped). It takes a
// worker's command line: the channel switch "conduit-platform-channel-
// handle" and any mode switch (ignored, so it stands in for every worker
// interface), accepts the isolated invitation and then does what the
// environment variable NORV_MISBEHAVING_WORKER says:
//
//   exit-after-invitation  exits with 3 without reading anything
//   crash                  reads the first request, writes "partial" to the
//                          last handle it carries when that is a file, then
//                          dies of an access violation (exit 0xC0000005)
//   hang                   reads the first request and never answers; it
//                          ends (0) only when the pipe closes or it is
//                          killed
//   garbage                reads the first request and answers it with a
//                          reply of the request's name and request id whose
//                          payload is a 4-byte record that no interface
//                          accepts, then ends (0) when the pipe closes
//
// When NORV_MISBEHAVING_WORKER_PID_FILE names a file, the worker writes its
// process id there once it holds the request (or, for
// exit-after-invitation, just before it exits), so that a test can kill it.
// Any other value, or none, exits with 2 before touching the channel.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/threading/thread.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/c/system/thunks.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/message.h"
#include "conduit/public/cpp/platform/platform_channel.h"
#include "conduit/public/cpp/system/platform_handle.h"
#include "conduit/public/cpp/system/wait.h"

namespace {

enum class Behaviour { kExitAfterInvitation, kCrash, kHang, kGarbage };

std::optional<Behaviour> ChosenBehaviour() {
  char value[64] = {};
  const DWORD length = ::GetEnvironmentVariableA("NORV_MISBEHAVING_WORKER",
                                                 value, sizeof(value));
  if (length == 0 || length >= sizeof(value)) return std::nullopt;
  const std::string text(value, length);
  if (text == "exit-after-invitation") return Behaviour::kExitAfterInvitation;
  if (text == "crash") return Behaviour::kCrash;
  if (text == "hang") return Behaviour::kHang;
  if (text == "garbage") return Behaviour::kGarbage;
  return std::nullopt;
}

void WritePidFile() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(
      L"NORV_MISBEHAVING_WORKER_PID_FILE", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const HANDLE file = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string pid = std::to_string(::GetCurrentProcessId());
  DWORD written = 0;
  ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written,
              nullptr);
  ::CloseHandle(file);
}

// Blocks until a message arrives; an empty message when the pipe closed.
conduit::Message ReadFirstMessage(
    const conduit::ScopedMessagePipeHandle& pipe) {
  if (conduit::Wait(pipe.get().value(), conduit::kSystemSignalReadable) !=
      conduit::kSystemResultOk) {
    return conduit::Message();
  }
  conduit::SystemHandle object = conduit::kInvalidSystemHandle;
  if (conduit::ReadMessageFromPipe(pipe.get().value(), nullptr, &object) !=
      conduit::kSystemResultOk) {
    return conduit::Message();
  }
  return conduit::Message::FromMessageObject(object);
}

void WaitForPeerClosed(const conduit::ScopedMessagePipeHandle& pipe) {
  conduit::Wait(pipe.get().value(), conduit::kSystemSignalPeerClosed);
}

// The crash a hostile input could cause halfway through writing.
[[noreturn]] void CrashAfterPartialWrite(conduit::Message& request) {
  std::vector<conduit::SystemHandle>* handles = request.mutable_handles();
  if (!handles->empty()) {
    conduit::PlatformHandle file =
        conduit::UnwrapPlatformHandle(conduit::ScopedHandle(
            conduit::Handle(std::exchange(handles->back(), 0))));
    if (file.is_valid()) {
      DWORD written = 0;
      ::WriteFile(file.GetHandle(), "partial", 7, &written, nullptr);
    }
  }
  // Without a debugger or an error box: the process ends with the
  // exception's code, as an unattended crash would.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(
      [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  *static_cast<volatile int*>(nullptr) = 1;
  ::TerminateProcess(::GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
  __builtin_unreachable();
}

void AnswerWithGarbage(const conduit::ScopedMessagePipeHandle& pipe,
                       const conduit::Message& request) {
  conduit::Message reply(request.name(), conduit::kMessageIsResponse,
                         /*estimated_payload_size=*/8);
  reply.set_request_id(request.request_id());
  // A record header claiming 4 bytes: too short for any record.
  const size_t offset = reply.payload_buffer()->Allocate(8);
  auto* header = reinterpret_cast<conduit::internal::StructHeader*>(
      static_cast<uint8_t*>(reply.payload_buffer()->data()) + offset);
  header->num_bytes = 4;
  header->version = 0;
  conduit::WriteMessageToPipe(pipe.get().value(), reply.ReleaseMessageObject(),
                              nullptr);
}

}  // namespace

int main() {
  const std::optional<Behaviour> behaviour = ChosenBehaviour();
  if (!behaviour) return 2;

  conduit::core::TransportConfiguration configuration;
  configuration.acts_as_broker = true;
  conduit::core::InitMessageTransport(configuration);
  base::Thread io_thread("ipc!");
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  if (!io_thread.StartWithOptions(std::move(options))) return 4;
  std::optional<conduit::core::IpcSupportScope> support;
  support.emplace(io_thread.GetTaskRunner(), /*shutdown_policy=*/0);

  conduit::PlatformChannelEndpoint endpoint =
      conduit::PlatformChannel::RecoverEndpointFromCommandLine(
          base::CommandLine::FromString(::GetCommandLineW()));
  if (!endpoint.is_valid()) return 5;
  conduit::ScopedMessagePipeHandle pipe =
      conduit::AcceptIsolatedInvitation(std::move(endpoint));
  if (!pipe.is_valid()) return 5;

  if (*behaviour == Behaviour::kExitAfterInvitation) {
    WritePidFile();
    ::ExitProcess(3);
  }

  conduit::Message request = ReadFirstMessage(pipe);
  if (request.IsNull()) return 6;
  WritePidFile();
  switch (*behaviour) {
    case Behaviour::kCrash:
      CrashAfterPartialWrite(request);
    case Behaviour::kGarbage:
      AnswerWithGarbage(pipe, request);
      break;
    case Behaviour::kHang:
    case Behaviour::kExitAfterInvitation:
      break;
  }
  WaitForPeerClosed(pipe);
  // Leave at once: an orderly shut-down of the transport is no part of
  // what the tests look at.
  ::ExitProcess(0);
}
