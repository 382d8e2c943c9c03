// Round-trip latency and throughput of 64-byte and 64 KiB messages between
// two processes: over a channel on an I/O thread, against a raw overlapped
// named pipe that carries the same sizes with a 4-byte length before each
// message. The program starts its own echo children (itself, with
// --echo-child=NAME and --raw for the raw kind).

#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/memory/allocator/main_partition.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/benchmark_runner.h"
#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"
#include "benchmark/benchmark.h"
#include "conduit/core/channel.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/transport.h"

namespace conduit::core {
namespace {

using base::win::ScopedWinHandle;

// Messages in flight in a throughput iteration.
constexpr int kWindow = 64;

// The process id makes the pipe name unique to each benchmark run, and `kind` keeps the two pipes
// apart; the children receive this name on their command line.
std::wstring PipeName(const wchar_t* kind) {
  return L"\\\\.\\pipe\\norv_channel_perf_" + std::wstring(kind) + L"_" +
         std::to_wstring(::GetCurrentProcessId());
}

// Blocking I/O on an overlapped handle; false at the end of the stream.
bool Transfer(HANDLE pipe, void* data, size_t size, bool write) {
  OVERLAPPED overlapped = {};
  // A manual-reset event, created once and reused for every chunk of this call.
  ScopedWinHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    // The structure is cleared for each chunk, so its event has to be set again right after.
    overlapped = {};
    overlapped.hEvent = event.Get();
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(size);
    const BOOL ok = write ? ::WriteFile(pipe, bytes, chunk, &done, &overlapped)
                          : ::ReadFile(pipe, bytes, chunk, &done, &overlapped);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    // With its wait flag set, GetOverlappedResult blocks until the operation is done, whether it
    // finished at once or was pending. Zero bytes is taken as the end of the stream; a shorter
    // count loops for the rest.
    if (!::GetOverlappedResult(pipe, &overlapped, &done, TRUE) || done == 0)
      return false;
    bytes += done;
    size -= done;
  }
  return true;
}

// The frame is the 4-byte size in host byte order, then the payload, sent as one write: a 64-byte
// payload becomes 68 bytes.
bool WriteFramed(HANDLE pipe, const std::vector<uint8_t>& payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame(sizeof(size) + payload.size());
  std::memcpy(frame.data(), &size, sizeof(size));
  std::memcpy(frame.data() + sizeof(size), payload.data(), payload.size());
  return Transfer(pipe, frame.data(), frame.size(), true);
}

bool ReadFramed(HANDLE pipe, std::vector<uint8_t>& payload) {
  uint32_t size = 0;
  if (!Transfer(pipe, &size, sizeof(size), false)) return false;
  // A size of 0 leaves the payload empty, and Transfer with size 0 returns true without any I/O.
  payload.resize(size);
  return Transfer(pipe, payload.data(), size, false);
}

// Counts received messages and wakes the benchmark thread at a target.
class CountingDelegate : public ChannelDelegate {
 public:
  bool IsTransportDelegate() const override { return true; }
  void OnChannelMessage(std::span<const uint8_t>, PlatformHandles) override {
    // fetch_add returns the old count, so the event fires exactly when the count reaches the
    // target. The target starts at -1, so nothing signals before Expect. The event resets itself
    // after each Wait.
    if (received_.fetch_add(1) + 1 == target_.load()) arrived_.Signal();
  }
  void OnChannelError(ChannelError) override {}
  void OnChannelDestroyed() override {}

  // Must be called before the messages are sent, or an echo could arrive before the target is set.
  void Expect(int count) {
    received_.store(0);
    target_.store(count);
  }
  void Wait() { arrived_.Wait(); }

 private:
  std::atomic<int> received_{0};
  std::atomic<int> target_{-1};
  base::WaitableEvent arrived_{base::WaitableEvent::ResetPolicy::kAutomatic};
};

class EchoDelegate : public ChannelDelegate {
 public:
  bool IsTransportDelegate() const override { return true; }
  void OnChannelMessage(std::span<const uint8_t> payload,
                        PlatformHandles) override {
    // Runs on the child's I/O thread and sends each payload straight back on the same channel.
    channel->Write(Channel::CreateTransportMessage(payload, {}));
  }
  // Any error, normally the parent closing its end, lets RunEchoChild finish.
  void OnChannelError(ChannelError) override { done.Signal(); }
  void OnChannelDestroyed() override {}

  Channel* channel = nullptr;
  base::WaitableEvent done;
};

// State shared by every benchmark: it is set up once before the benchmarks run and torn down after
// them.
struct Peers {
  PROCESS_INFORMATION channel_child = {};
  PROCESS_INFORMATION raw_child = {};
  base::Thread io_thread{"ipc!"};
  CountingDelegate delegate;
  base::RefPtr<Channel> channel;
  ScopedWinHandle raw;
};
Peers* g_peers = nullptr;

PROCESS_INFORMATION StartChild(const std::wstring& name, bool raw) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --echo-child=" +
                         name + (raw ? L" --raw" : L"");
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW needs a writable command buffer, hence `command.data()`. Without a child no
  // benchmark can run, so the program aborts.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
    std::abort();
  }
  return info;
}

ScopedWinHandle Connect(const wchar_t* kind, bool raw,
                        PROCESS_INFORMATION* child) {
  const std::wstring name = PipeName(kind);
  // The server pipe exists before the child starts, so the child's OpenClientPipe can find it; the
  // call then blocks until the child connects.
  ScopedWinHandle server = CreateServerPipe(name);
  *child = StartChild(name, raw);
  test::WaitForClient(server.Get());
  return server;
}

void SetUpPeers() {
  g_peers = new Peers;
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  // The I/O thread runs before the channel is created, because Start posts its work to this
  // thread's task runner.
  g_peers->io_thread.StartWithOptions(std::move(options));
  g_peers->io_thread.WaitUntilThreadStarted();
  g_peers->channel = Channel::Create(
      &g_peers->delegate, Connect(L"channel", false, &g_peers->channel_child),
      g_peers->io_thread.GetTaskRunner());
  g_peers->channel->Start();
  // The raw pipe is used directly from the benchmark thread through Transfer.
  g_peers->raw = Connect(L"raw", true, &g_peers->raw_child);
}

void TearDownPeers() {
  // Closing the channel makes the child's channel report an error and exit. Closing the raw handle
  // ends the raw child's read loop. Each child gets ten seconds to exit.
  g_peers->channel->ShutDown();
  g_peers->channel.reset();
  g_peers->raw.Close();
  for (PROCESS_INFORMATION* child :
       {&g_peers->channel_child, &g_peers->raw_child}) {
    ::WaitForSingleObject(child->hProcess, 10'000);
    ::CloseHandle(child->hProcess);
    ::CloseHandle(child->hThread);
  }
  // Stopped last, so the shutdown work that ShutDown posted still runs.
  g_peers->io_thread.Stop();
}

void SendOnChannel(const std::vector<uint8_t>& payload) {
  // Each call builds a new message from the payload, so building the message counts in the
  // measured time.
  g_peers->channel->Write(Channel::CreateTransportMessage(payload, {}));
}

// The allocator's commits, decommits and discards in this process (one
// side of the trip), per iteration: large messages are where they show.
void CountAllocatorSyscalls(benchmark::State& state, uint64_t before) {
  const uint64_t after =
      base::allocator::GetMainAllocatorRoot()->syscall_count.load();
  // The difference is averaged per iteration: 640 calls over 10 iterations shows as 64.
  state.counters["alloc_syscalls"] = benchmark::Counter(
      static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  const std::vector<uint8_t> payload(state.range(0), 'c');
  const uint64_t syscalls =
      base::allocator::GetMainAllocatorRoot()->syscall_count.load();
  for (auto _ : state) {
    // The count is reset and the target set before sending, because the echo can arrive before
    // Wait is called.
    g_peers->delegate.Expect(1);
    SendOnChannel(payload);
    g_peers->delegate.Wait();
  }
  CountAllocatorSyscalls(state, syscalls);
  // Both directions count: 1000 iterations of 64 bytes report 128000 bytes.
  state.SetBytesProcessed(state.iterations() * payload.size() * 2);
}
// Real time is used because the work happens on the I/O thread and in the child, not on the
// benchmark thread's CPU.
BENCHMARK(BM_ChannelRoundTrip)->Arg(64)->Arg(64 * 1024)->UseRealTime();

void BM_RawPipeRoundTrip(benchmark::State& state) {
  std::vector<uint8_t> payload(state.range(0), 'r');
  // Reused across iterations, so after the first resize no further allocation is needed.
  std::vector<uint8_t> echoed;
  const uint64_t syscalls =
      base::allocator::GetMainAllocatorRoot()->syscall_count.load();
  for (auto _ : state) {
    if (!WriteFramed(g_peers->raw.Get(), payload) ||
        !ReadFramed(g_peers->raw.Get(), echoed)) {
      state.SkipWithError("raw pipe broke");
      return;
    }
  }
  CountAllocatorSyscalls(state, syscalls);
  state.SetBytesProcessed(state.iterations() * payload.size() * 2);
}
BENCHMARK(BM_RawPipeRoundTrip)->Arg(64)->Arg(64 * 1024)->UseRealTime();

// kWindow messages out and their echoes back per iteration.
void BM_ChannelThroughput(benchmark::State& state) {
  const std::vector<uint8_t> payload(state.range(0), 'c');
  for (auto _ : state) {
    g_peers->delegate.Expect(kWindow);
    // All 64 writes are queued before waiting; the wait ends with the 64th echo.
    for (int i = 0; i < kWindow; ++i) SendOnChannel(payload);
    g_peers->delegate.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  // A 64 KiB argument gives 64 × 65536 × 2 = 8 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * kWindow * payload.size() * 2);
}
BENCHMARK(BM_ChannelThroughput)->Arg(64)->Arg(64 * 1024)->UseRealTime();

void BM_RawPipeThroughput(benchmark::State& state) {
  const std::vector<uint8_t> payload(state.range(0), 'r');
  std::vector<uint8_t> echoed;
  for (auto _ : state) {
    // A writer of its own, so that neither side blocks the other.
    std::thread writer([&] {
      for (int i = 0; i < kWindow; ++i)
        WriteFramed(g_peers->raw.Get(), payload);
    });
    bool echoed_all = true;
    for (int i = 0; i < kWindow && echoed_all; ++i) {
      echoed_all = ReadFramed(g_peers->raw.Get(), echoed);
    }
    writer.join();
    if (!echoed_all) {
      state.SkipWithError("raw pipe broke");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kWindow);
  state.SetBytesProcessed(state.iterations() * kWindow * payload.size() * 2);
}
BENCHMARK(BM_RawPipeThroughput)->Arg(64)->Arg(64 * 1024)->UseRealTime();

int RunEchoChild(const std::wstring& name, bool raw) {
  ScopedWinHandle pipe = OpenClientPipe(name);
  if (!pipe.IsValid()) return 1;
  if (raw) {
    std::vector<uint8_t> payload;
    // Echoes until a read fails, which happens once the parent closes its end.
    while (ReadFramed(pipe.Get(), payload)) {
      if (!WriteFramed(pipe.Get(), payload)) break;
    }
    return 0;
  }
  base::Thread io_thread("ipc!");
  base::Thread::Options options;
  options.message_pump_type = base::MessagePumpType::kIo;
  io_thread.StartWithOptions(std::move(options));
  EchoDelegate delegate;
  base::RefPtr<Channel> channel =
      Channel::Create(&delegate, std::move(pipe), io_thread.GetTaskRunner());
  // Set before Start, so the first message already finds the channel to reply on.
  delegate.channel = channel.get();
  channel->Start();
  // Returns after OnChannelError, normally when the parent shuts its end down.
  delegate.done.Wait();
  channel->ShutDown();
  channel.reset();
  io_thread.Stop();
  return 0;
}

}  // namespace
}  // namespace conduit::core

int main(int argc, char** argv) {
  // The echo children share this program.
  const std::wstring command = ::GetCommandLineW();
  const size_t at = command.find(L"--echo-child=");
  if (at != std::wstring::npos) {
    // 13 is the length of "--echo-child="; the name runs to the next space or the end, and "--raw"
    // counts wherever it appears.
    std::wstring name = command.substr(at + 13);
    name = name.substr(0, name.find(L' '));
    return conduit::core::RunEchoChild(
        name, command.find(L"--raw") != std::wstring::npos);
  }
  // Only the parent gets here. Benchmark flags are parsed first; the peers live until all
  // benchmarks have run.
  benchmark::Initialize(&argc, argv);
  conduit::core::SetUpPeers();
  const int exit_code = base::test::RunBenchmarksFailingOnErrors();
  conduit::core::TearDownPeers();
  benchmark::Shutdown();
  return exit_code;
}
