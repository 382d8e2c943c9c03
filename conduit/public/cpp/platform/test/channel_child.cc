/*
 * Lets a test rerun one test of its own binary in a child process that inherits a platform channel
 * end, then exchange bytes with that child over overlapped pipe ends. The launcher puts the remote
 * end on the child's command line and marks the child through an environment variable. The child
 * then reads the end back from its own command line.
 */
#include "conduit/public/cpp/platform/test/channel_child.h"

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/process/launch.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace conduit::test {
namespace {

// Read by base::test::IsChildRun in the child.
constexpr wchar_t kChildVariable[] = L"NORV_CHILD_TEST_ARGUMENT";

// Waits for one overlapped transfer on `pipe`.
bool Finish(HANDLE pipe, OVERLAPPED* overlapped, BOOL started,
            DWORD* transferred) {
  // A FALSE start with any error other than ERROR_IO_PENDING failed outright; otherwise
  // GetOverlappedResult waits, since bWait is TRUE, and reports the byte count.
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  return ::GetOverlappedResult(pipe, overlapped, transferred, TRUE);
}

}  // namespace

base::Process LaunchChildWithChannel(const char* test_name,
                                     PlatformChannel& channel) {
  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  base::CommandLine command_line =
      base::CommandLine::FromProgram(base::FilePath(program));
  command_line.AppendSwitchWithUtf8Value("gtest_filter", test_name);
  base::ProcessLaunchOptions options;
  options.environment_changes[kChildVariable] = L"-";
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  base::Process child =
      base::LaunchProcessFromCommandLine(command_line, options);
  // Called only after the launch, so the remote end stays open while the child is being created.
  channel.OnRemoteProcessLaunched();
  return child;
}

PlatformChannelEndpoint RecoverChildEndpoint() {
  return PlatformChannel::RecoverEndpointFromCommandLine(
      base::CommandLine::FromString(::GetCommandLineW()));
}

uint32_t WaitForChild(const base::Process& child) {
  uint32_t code = 0xFFFFFFFF;
  if (!child.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60), &code)) {
    child.Terminate(0xFFFFFFFF, true);
    return 0xFFFFFFFF;
  }
  return code;
}

bool IsInheritable(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) &&
         (flags & HANDLE_FLAG_INHERIT) != 0;
}

bool WriteAll(HANDLE pipe, const std::string& bytes) {
  base::win::ScopedWinHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event.Get();
  DWORD written = 0;
  // The byte count comes from the overlapped result, not from WriteFile, so nullptr is passed
  // here; a short write counts as failure.
  const BOOL started =
      ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                  &overlapped);
  return Finish(pipe, &overlapped, started, &written) &&
         written == bytes.size();
}

bool ReadExactly(HANDLE pipe, size_t count, std::string* bytes) {
  base::win::ScopedWinHandle event(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  bytes->clear();
  while (bytes->size() < count) {
    char buffer[256];
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.Get();
    const DWORD wanted =
        static_cast<DWORD>(std::min(sizeof(buffer), count - bytes->size()));
    DWORD read = 0;
    const BOOL started = ::ReadFile(pipe, buffer, wanted, nullptr, &overlapped);
    // A zero-byte read would never advance the loop, so it counts as failure; on failure, bytes
    // keeps whatever arrived so far.
    if (!Finish(pipe, &overlapped, started, &read) || read == 0) return false;
    bytes->append(buffer, read);
  }
  return true;
}

}  // namespace conduit::test
