// 256 MiB streamed through a data pipe against the same bytes through a raw
// overlapped named pipe. The raw pipe runs between two processes; the data
// pipe runs between two processes joined by an invitation (its consumer sent
// in a message), and also between two threads of one process. The program
// starts its own children (itself, with --raw-child=NAME or --pipe-child=NAME)
// and prints seconds and MiB/s for each.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"
#include "conduit/core/data_pipe.h"
#include "conduit/core/message_pipe_api.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/transport.h"
#include "conduit/core/transport_init.h"

namespace conduit::core {
namespace {

using base::win::ScopedWinHandle;
using portalnet::ApiHandle;

// 256 shifted left by 20 is 268,435,456 bytes. That is exactly 4096 chunks of kChunk, so the raw
// loops that subtract kChunk reach 0 exactly rather than wrapping below it.
constexpr uint64_t kTotal = uint64_t{256} << 20;
// Size of each raw-pipe write and read, and also of the consumer's sink, which caps how much of
// each span it copies.
constexpr uint32_t kChunk = 64 * 1024;
// The data pipe's ring is 1 << 20 bytes; main prints it as 1024 KiB.
constexpr uint32_t kPipeCapacity = 1 << 20;
// Invitation names select slots by their first four bytes.
constexpr uint32_t kControlSlot = 0;

const MessagePipeSystemApi& Api() { return GetMessagePipeSystemApi(); }

// Blocking I/O on an overlapped handle; false when the pipe breaks.
bool Transfer(HANDLE pipe, void* data, size_t size, bool write) {
  // The event is manual-reset and unsignaled. Windows resets an overlapped event as each operation
  // starts, so this one event serves every pass of the loop.
  ScopedWinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto* bytes = static_cast<uint8_t*>(data);
  // The loop handles partial completion: each pass moves `bytes` on by what was done and retries
  // the rest.
  while (size > 0) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.Get();
    DWORD done = 0;
    // Callers pass at most kChunk, so the cast to DWORD keeps the whole size.
    const DWORD chunk = static_cast<DWORD>(size);
    const BOOL ok = write ? ::WriteFile(pipe, bytes, chunk, &done, &overlapped)
                          : ::ReadFile(pipe, bytes, chunk, &done, &overlapped);
    // ERROR_IO_PENDING is the normal start of an overlapped operation. Any other error means the
    // pipe is unusable.
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    // With TRUE this blocks until the operation ends. A count of 0 is treated as a break, so the
    // loop can never spin without progress.
    if (!::GetOverlappedResult(pipe, &overlapped, &done, TRUE) || done == 0)
      return false;
    bytes += done;
    size -= done;
  }
  return true;
}

// Relaunches this same executable with `flag=name`. The path is quoted so that a path with spaces
// stays one argument.
PROCESS_INFORMATION StartChild(const wchar_t* flag, const std::wstring& name) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" " + flag + L"=" + name;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command buffer, hence the writable `command.data()`. Without
  // a child there is nothing to measure, so failure aborts.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    std::abort();
  }
  return info;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

// The rate is 256 MiB divided by the time; for example, 2 seconds prints 128.0 MiB/s.
void Report(const char* what, double seconds) {
  std::printf("%-40s %8.2f s %9.1f MiB/s\n", what, seconds,
              (kTotal >> 20) / seconds);
  std::fflush(stdout);
}

// --- Raw pipe ----------------------------------------------------------------

int RunRawChild(const std::wstring& name) {
  // Exit codes: 1 when the pipe cannot be opened, 2 when a read fails, 3 when the acknowledgement
  // cannot be written. The bytes are read into one buffer and dropped.
  ScopedWinHandle pipe = OpenClientPipe(name);
  if (!pipe.IsValid()) return 1;
  std::vector<uint8_t> buffer(kChunk);
  for (uint64_t left = kTotal; left > 0; left -= kChunk) {
    if (!Transfer(pipe.Get(), buffer.data(), kChunk, false)) return 2;
  }
  // The one-byte reply lets the server stop its clock only after the last byte was read, not
  // merely queued in the pipe.
  uint8_t ack = 1;
  return Transfer(pipe.Get(), &ack, 1, true) ? 0 : 3;
}

// False, with the reason printed, when the bytes did not all get across.
bool MeasureRawPipe() {
  const std::wstring name = test::UniquePipeName(L"raw_stream");
  // The server end exists before the child starts, and WaitForClient blocks until the child has
  // connected.
  ScopedWinHandle server = CreateServerPipe(name);
  PROCESS_INFORMATION child = StartChild(L"--raw-child", name);
  test::WaitForClient(server.Get());
  std::vector<uint8_t> chunk(kChunk, 'r');
  // The clock starts after the connection, so process start-up is not counted.
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (uint64_t left = kTotal; ok && left > 0; left -= kChunk)
    ok = Transfer(server.Get(), chunk.data(), kChunk, true);
  uint8_t ack = 0;
  // The `ok &&` guard skips waiting for the reply when a write already failed.
  ok = ok && Transfer(server.Get(), &ack, 1, false);
  // The time is taken before waiting for the child to exit.
  const double seconds = Seconds(start);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  // Starts at 1, so a child whose exit code cannot be read counts as failed.
  DWORD child_exit = 1;
  ::GetExitCodeProcess(child.hProcess, &child_exit);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  if (!ok || child_exit != 0) {
    std::printf("raw named pipe: the transfer failed (child exit %lu)\n",
                static_cast<unsigned long>(child_exit));
    return false;
  }
  Report("raw named pipe, two processes", seconds);
  return true;
}

// --- Data pipe ---------------------------------------------------------------

std::atomic<uint64_t> g_missed_signals{0};

// Runs as the trap's callback. `trigger_context` carries the address of the WaitableEvent passed
// to AddTrigger.
void SignalWaiter(const ConduitTrapEvent* event) {
  reinterpret_cast<base::WaitableEvent*>(event->trigger_context)->Signal();
}

// Blocks until `handle` shows `signal` (or can no longer), through a trap.
class SignalWaiterTrap {
 public:
  SignalWaiterTrap(ApiHandle handle, uint32_t signal) {
    Api().CreateTrap(&SignalWaiter, nullptr, &trap_);
    // The trigger fires when `signal` becomes satisfied, and its context is the address of this
    // object's `event_`.
    Api().AddTrigger(trap_, handle, signal, kTriggerWhenSatisfied,
                     reinterpret_cast<uintptr_t>(&event_), nullptr);
  }
  ~SignalWaiterTrap() { Api().Close(trap_); }

  void Wait() {
    uint32_t count = 0;
    if (Api().ArmTrap(trap_, nullptr, &count, nullptr) != portalnet::kResultOk)
      return;  // Holds already.
    // A signal that does not come within 10 ms is polled for instead; the
    // count of such waits is reported.
    if (!event_.TimedWait(base::TimeDelta::FromMilliseconds(10)))
      g_missed_signals.fetch_add(1);
  }

 private:
  // Auto-reset: each Signal releases one wait and then clears. A signal that arrives after a wait
  // timed out stays set and ends the next wait at once.
  base::WaitableEvent event_{base::WaitableEvent::ResetPolicy::kAutomatic};
  ApiHandle trap_ = 0;
};

// False when the consumer went away early.
bool Produce(ApiHandle producer) {
  // One trap is built before the loop and re-armed on each wait.
  SignalWaiterTrap writable(producer, kSignalWritable);
  for (uint64_t left = kTotal; left > 0;) {
    void* buffer = nullptr;
    uint32_t size = 0;
    const ResultCode result =
        Api().BeginWriteData(producer, nullptr, &buffer, &size);
    // The ring has no free space; wait for writable, then ask again.
    if (result == kResultShouldWait) {
      writable.Wait();
      continue;
    }
    if (result != portalnet::kResultOk) {
      std::printf("producer stopped (%u) with %llu bytes left\n", result,
                  static_cast<unsigned long long>(left));
      return false;
    }
    // Clamps the offer to what is left. For example, left = 100 with a 1 MiB offer gives n = 100,
    // so exactly kTotal bytes are committed.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, left));
    std::memset(buffer, 'd', n);
    // Commits only the n bytes filled, which may be less than the span offered.
    Api().EndWriteData(producer, n, nullptr);
    left -= n;
  }
  return true;
}

// Reads until the producer is gone; the number of bytes read.
uint64_t Consume(ApiHandle consumer) {
  SignalWaiterTrap readable(consumer, kSignalReadable);
  uint64_t total = 0;
  std::vector<uint8_t> sink(kChunk);
  for (;;) {
    const void* buffer = nullptr;
    uint32_t size = 0;
    const ResultCode result =
        Api().BeginReadData(consumer, nullptr, &buffer, &size);
    if (result == kResultShouldWait) {
      readable.Wait();
      continue;
    }
    // Any other result ends the stream. This is expected once the producer has closed and the ring
    // is drained.
    if (result != portalnet::kResultOk) break;
    // Copies at most kChunk bytes so the data is touched, while the whole span counts as read.
    std::memcpy(sink.data(), buffer, std::min(size, kChunk));
    // Releases the whole span back to the producer, including any part not copied.
    Api().EndReadData(consumer, size, nullptr);
    total += size;
  }
  return total;
}

// False, with the reason printed, when the bytes did not all get across.
bool MeasureDataPipeInProcess() {
  ApiHandle producer = 0, consumer = 0;
  const DataPipeOptions options = {sizeof(options), 0, 1, kPipeCapacity};
  Api().CreateDataPipe(&options, &producer, &consumer);
  // Resets the count so the report covers this run only.
  g_missed_signals = 0;
  const auto start = std::chrono::steady_clock::now();
  uint64_t read = 0;
  // `read` is written by the reader thread; the join below makes its value visible here.
  std::thread reader([&] { read = Consume(consumer); });
  const bool produced = Produce(producer);
  // Closing the producer before the join is required. Consume ends only when BeginReadData fails,
  // which happens after the producer is gone; otherwise the join would wait forever.
  Api().Close(producer);
  reader.join();
  const double seconds = Seconds(start);
  if (!produced || read != kTotal) {
    std::printf("in-process data pipe: %s, %llu bytes read\n",
                produced ? "written" : "the writes failed",
                static_cast<unsigned long long>(read));
    Api().Close(consumer);
    return false;
  }
  Report("data pipe, two threads of one process", seconds);
  // exchange(0) reads the count and clears it in one step.
  std::printf("waits that ended without a signal: %llu\n",
              static_cast<unsigned long long>(g_missed_signals.exchange(0)));
  Api().Close(consumer);
  return true;
}

struct NodeSetUp {
  // Starts an I/O thread and initializes the transport as a broker, then opens the IPC scope on
  // that thread's task runner. Main builds one only after the raw measurement; a pipe child builds
  // one first.
  NodeSetUp() {
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    io_thread.StartWithOptions(std::move(options));
    io_thread.WaitUntilThreadStarted();
    TransportConfiguration configuration;
    configuration.acts_as_broker = true;
    InitMessageTransport(configuration);
    scope = std::make_unique<IpcSupportScope>(io_thread.GetTaskRunner(), 0);
  }
  base::Thread io_thread{"ipc!"};
  std::unique_ptr<IpcSupportScope> scope;
};

// Keeps the handle record and the endpoint record together, because the endpoint record refers to
// `handle`.
struct EndpointRecords {
  PlatformHandleRecord handle;
  TransportEndpointRecord record;
};
EndpointRecords MakeEndpoint(HANDLE pipe) {
  EndpointRecords e;
  e.handle = {sizeof(PlatformHandleRecord), kPlatformHandleTypeWindows,
              reinterpret_cast<uintptr_t>(pipe)};
  e.record = {sizeof(TransportEndpointRecord), 0, 1, 0, &e.handle};
  return e;
}

// Reads one message from `pipe`, waiting for it: its bytes and first handle.
bool ReadOneMessage(ApiHandle pipe, std::vector<uint8_t>* bytes,
                    ApiHandle* first_handle) {
  SignalWaiterTrap readable(pipe, kSignalReadable);
  MessageHandle message = 0;
  for (;;) {
    const ResultCode result = Api().ReadMessage(pipe, nullptr, &message);
    if (result == portalnet::kResultOk) break;
    if (result != kResultShouldWait) return false;
    readable.Wait();
  }
  void* data = nullptr;
  uint32_t size = 0;
  // Room for one handle; `count` goes in as 1 and comes back as the number actually returned.
  ApiHandle handles[1] = {};
  uint32_t count = 1;
  const ResultCode result =
      Api().GetMessageData(message, nullptr, &data, &size, handles, &count);
  // The bytes are copied before DestroyMessage, because `data` points into the message.
  if (bytes && result == portalnet::kResultOk)
    bytes->assign(static_cast<uint8_t*>(data),
                  static_cast<uint8_t*>(data) + size);
  Api().DestroyMessage(message);
  // A handle is reported only when the read succeeded and the message carried one; otherwise the
  // result is 0.
  if (first_handle)
    *first_handle = result == portalnet::kResultOk && count ? handles[0] : 0;
  return result == portalnet::kResultOk;
}

bool WriteOneMessage(ApiHandle pipe, std::span<const uint8_t> bytes,
                     ApiHandle handle) {
  MessageHandle message = 0;
  Api().CreateMessage(nullptr, &message);
  const ApiOptions commit = {sizeof(ApiOptions), kOptionsFlag0};
  void* buffer = nullptr;
  Api().AppendMessageData(message, static_cast<uint32_t>(bytes.size()),
                          handle ? &handle : nullptr, handle ? 1 : 0, &commit,
                          &buffer, nullptr);
  // An empty payload skips the copy, so `buffer` is not touched.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return Api().WriteMessage(pipe, message, nullptr) == portalnet::kResultOk;
}

// The child: takes the consumer that comes on the invitation's pipe, reads
// the stream to its end and answers with an empty message.
int RunPipeChild(const std::wstring& name) {
  NodeSetUp node;
  ScopedWinHandle client = OpenClientPipe(name);
  if (!client.IsValid()) return 1;
  // TakePointer gives up ownership, so `client` will not close the handle now held by the
  // endpoint.
  EndpointRecords endpoint = MakeEndpoint(client.TakePointer());
  const InvitationOptions options = {8, kAcceptIsolated};
  ApiHandle invitation = 0;
  // The distinct exit codes (2, 3, 4, 7) show which step of the child failed.
  if (Api().AcceptInvitation(&endpoint.record, &options, &invitation) !=
      portalnet::kResultOk) {
    return 2;
  }
  ApiHandle control = 0;
  if (Api().ExtractPipeFromInvitation(invitation, &kControlSlot, 4, nullptr,
                                      &control) != portalnet::kResultOk) {
    return 3;
  }
  Api().Close(invitation);
  ApiHandle consumer = 0;
  // The consumer arrives as the handle of the first message on the control pipe.
  if (!ReadOneMessage(control, nullptr, &consumer) || !consumer) return 4;
  const uint64_t read = Consume(consumer);
  std::printf("waits of the consumer that ended without a signal: %llu\n",
              static_cast<unsigned long long>(g_missed_signals.load()));
  std::fflush(stdout);
  // The empty reply is what the parent waits for, so its timing includes the child's last read.
  WriteOneMessage(control, {}, 0);
  Api().Close(consumer);
  Api().Close(control);
  return read == kTotal ? 0 : 7;
}

// False, with the reason printed, when the two processes cannot be joined,
// the bytes did not all get across or the child did not end with 0 (its
// read came short). The figure is printed only once the child's result is
// known.
bool MeasureDataPipeAcrossProcesses() {
  const std::wstring name = test::UniquePipeName(L"data_pipe_stream");
  ScopedWinHandle server = CreateServerPipe(name);
  PROCESS_INFORMATION child = StartChild(L"--pipe-child", name);
  test::WaitForClient(server.Get());

  ApiHandle invitation = 0, control = 0;
  Api().CreateInvitation(nullptr, &invitation);
  // Both sides name the control slot with the same 4 bytes of kControlSlot.
  Api().AttachPipeToInvitation(invitation, &kControlSlot, 4, nullptr, &control);
  // The server pipe handle moves into the endpoint record; `server` no longer owns it.
  EndpointRecords endpoint = MakeEndpoint(server.TakePointer());
  ProcessHandleRecord process = {sizeof(ProcessHandleRecord), 0,
                                 reinterpret_cast<uintptr_t>(child.hProcess)};
  const InvitationOptions options = {24, kSendIsolated};
  const ResultCode sent = Api().SendInvitation(
      invitation, &process, &endpoint.record, nullptr, 0, &options);
  // Tracks overall success through every later step.
  bool joined = sent == portalnet::kResultOk;
  double seconds = 0;
  if (!joined) {
    std::printf("invitation not sent (%u)\n", sent);
    ::TerminateProcess(child.hProcess, 9);
  } else {
    ApiHandle producer = 0, consumer = 0;
    const DataPipeOptions pipe_options = {sizeof(pipe_options), 0, 1,
                                          kPipeCapacity};
    Api().CreateDataPipe(&pipe_options, &producer, &consumer);
    g_missed_signals = 0;
    // The clock starts before the consumer is sent, so sending it is part of the measured time.
    const auto start = std::chrono::steady_clock::now();
    if (!WriteOneMessage(control, {}, consumer)) {
      // Nobody would read what the producer writes.
      std::printf("consumer not sent\n");
      // When the send fails, the parent still holds the consumer and closes it.
      Api().Close(consumer);
      joined = false;
    } else {
      joined = Produce(producer);
    }
    // Closing the producer lets the child's Consume see the end of the stream.
    Api().Close(producer);
    // Waits for the child's empty reply, which marks that all bytes were read.
    joined = joined && ReadOneMessage(control, nullptr, nullptr);
    seconds = Seconds(start);
  }
  Api().Close(control);
  // 60,000 ms is the one minute named in the message below.
  if (::WaitForSingleObject(child.hProcess, 60'000) != WAIT_OBJECT_0) {
    std::printf("pipe child still ran a minute after the transfer\n");
    ::TerminateProcess(child.hProcess, 9);
    ::WaitForSingleObject(child.hProcess, INFINITE);
  }
  // Starts at 1, so an exit code that cannot be read counts as a failure.
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  if (code != 0) {
    std::printf("pipe child exited with %lu\n", code);
    joined = false;
  }
  if (joined) Report("data pipe, two processes", seconds);
  // The count is printed whenever the invitation was sent, even when the transfer failed.
  if (sent == portalnet::kResultOk) {
    std::printf("waits of the producer that ended without a signal: %llu\n",
                static_cast<unsigned long long>(g_missed_signals.load()));
  }
  return joined;
}

// Finds `flag` anywhere in the command line and returns the text after it, up to the next space.
// For example, `"prog.exe" --raw-child=abc` gives `abc`. When the flag is absent, the result is
// empty.
std::wstring FlagValue(const std::wstring& command, const wchar_t* flag) {
  const size_t at = command.find(flag);
  if (at == std::wstring::npos) return {};
  std::wstring value = command.substr(at + std::wcslen(flag));
  return value.substr(0, value.find(L' '));
}

}  // namespace
}  // namespace conduit::core

int main() {
  using namespace conduit::core;
  const std::wstring command = ::GetCommandLineW();
  // Children are dispatched first, so a child process never runs the measurements itself.
  if (std::wstring name = FlagValue(command, L"--raw-child="); !name.empty())
    return RunRawChild(name);
  if (std::wstring name = FlagValue(command, L"--pipe-child="); !name.empty())
    return RunPipeChild(name);

  std::printf("%llu MiB, data pipe capacity %u KiB, raw writes of %u KiB\n",
              static_cast<unsigned long long>(kTotal >> 20),
              kPipeCapacity >> 10, kChunk >> 10);
  // A figure of a transfer that failed would be no figure at all.
  bool ok = MeasureRawPipe();
  // The node lives until main returns and serves both data pipe measurements.
  NodeSetUp node;
  // The measurement comes before `&& ok`, so it runs even when the raw measurement failed.
  ok = MeasureDataPipeInProcess() && ok;
  if (!MeasureDataPipeAcrossProcesses()) {
    std::printf("data pipe between two processes: not measured\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
