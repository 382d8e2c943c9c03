// Calls of a one-integer method between two processes: round-trip latency
// of an asynchronous call and of a synchronous one, and calls per second
// with 64 in flight. The program starts its own server child (itself, with
// --calc-server).

#include <windows.h>

#include <memory>
#include <optional>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/benchmark_runner.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "conduit/public/cpp/platform/platform_channel.h"

namespace conduit {
namespace {

using test::Calculator;
using test::CalculatorTraits;

// Number of Add calls BM_AsyncCallThroughput keeps outstanding in each iteration.
constexpr int kWindow = 64;

// Server implementation: every method replies at once with the value it was given, so the timings
// reflect the call path rather than any work in the method.
class EchoCalculator : public Calculator {
 public:
  void Add(int32_t value, base::OnceCallback<void(int32_t)> reply) override {
    std::move(reply).Run(value);
  }
  void AddSync(int32_t value,
               base::OnceCallback<void(int32_t)> reply) override {
    std::move(reply).Run(value);
  }
  void SetObserver(PendingInterfaceRemote) override {}
  void Hangup(uint32_t) override {}
};

// Per-process state. Members are destroyed in reverse order, so the remote goes before the child
// handle, the IPC scope, the IO thread and the executor.
struct Peer {
  base::SingleThreadExecutor executor;
  base::Thread io_thread{"ipc!"};
  std::optional<core::IpcSupportScope> scope;
  base::Process child;
  test::Remote<CalculatorTraits> remote;
};
// Created by SetUpPeer and deleted by TearDownPeer; every benchmark runs between the two.
Peer* g_peer = nullptr;

// The IPC scope takes the IO thread's task runner, so the thread is started first; a failed start
// aborts through CHECK.
void StartIpc(Peer* peer) {
  core::test::EnsureProcessNode();
  CHECK(core::test::StartIoThread(peer->io_thread));
  peer->scope.emplace(peer->io_thread.GetTaskRunner(), 0);
}

// Child role: recovers the channel endpoint from its own command line, accepts the isolated
// invitation and serves calls until the pipe disconnects.
int RunServer() {
  Peer peer;
  StartIpc(&peer);
  EchoCalculator impl;
  test::Receiver<CalculatorTraits> receiver(&impl);
  receiver.Bind(PendingInterfaceReceiver(
      AcceptIsolatedInvitation(PlatformChannel::RecoverEndpointFromCommandLine(
          base::CommandLine::FromString(::GetCommandLineW())))));
  base::RunLoop loop;
  // The parent's Reset in TearDownPeer disconnects the pipe, which quits this loop and lets the
  // child exit with 0.
  receiver.set_disconnect_handler(loop.MakeQuitClosure());
  loop.Run();
  return 0;
}

// Relaunches this same executable with --calc-server and passes the channel's remote endpoint on
// its command line.
void SetUpPeer() {
  g_peer = new Peer;
  StartIpc(g_peer);
  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  base::CommandLine command_line =
      base::CommandLine::FromProgram(base::FilePath(program));
  command_line.AppendSwitch("calc-server");
  PlatformChannel channel;
  base::ProcessLaunchOptions options;
  channel.PassRemoteEndpointOnCommandLine(&options, &command_line);
  g_peer->child = base::LaunchProcessFromCommandLine(command_line, options);
  channel.OnRemoteProcessLaunched();
  CHECK(g_peer->child.HasValidHandle());
  IsolatedPipeConnection connection;
  g_peer->remote.Bind(PendingInterfaceRemote(
      connection.ConnectToProcess(channel.TakeLocalEndpoint(),
                                  g_peer->child.DuplicateProcess()),
      Calculator::kVersion));
  // This first synchronous call returns only after the child has answered, so connection setup
  // falls outside every timed loop.
  int32_t total = 0;
  CHECK(g_peer->remote->AddSync(0, &total));
}

void TearDownPeer() {
  g_peer->remote.Reset();
  uint32_t code = 0;
  // Reset above makes the child quit; waiting up to 30 s lets it exit before Peer is destroyed.
  // The exit code is not checked.
  g_peer->child.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(30), &code);
  delete g_peer;
}

// One asynchronous call and its reply per iteration.
void BM_AsyncCallRoundTrip(benchmark::State& state) {
  // Each iteration runs a loop that only the reply callback quits, so one iteration spans exactly
  // one round trip.
  for (auto _ : state) {
    base::RunLoop loop;
    g_peer->remote->Add(
        1, base::BindOnce(
               [](base::OnceClosure done, int32_t) { std::move(done).Run(); },
               loop.MakeQuitClosure()));
    loop.Run();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncCallRoundTrip)->UseRealTime()->MinTime(3.0);

void BM_SyncCallRoundTrip(benchmark::State& state) {
  int32_t total = 0;
  // AddSync blocks until its reply; a false result aborts through CHECK.
  for (auto _ : state) CHECK(g_peer->remote->AddSync(1, &total));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncCallRoundTrip)->UseRealTime()->MinTime(3.0);

// kWindow calls in flight per iteration.
void BM_AsyncCallThroughput(benchmark::State& state) {
  // Shared by the kWindow callbacks of one iteration: each reply decrements pending, and the one
  // that brings it to 0 runs done, ending loop.Run.
  struct Batch {
    int pending = kWindow;
    base::OnceClosure done;
  };
  for (auto _ : state) {
    base::RunLoop loop;
    Batch batch;
    batch.done = loop.MakeQuitClosure();
    for (int i = 0; i < kWindow; ++i) {
      g_peer->remote->Add(i, base::BindOnce(
                                 [](Batch* batch, int32_t) {
                                   if (--batch->pending == 0) {
                                     std::move(batch->done).Run();
                                   }
                                 },
                                 &batch));
    }
    loop.Run();
  }
  // Counts every call, not every iteration: 1000 iterations report 64000 items.
  state.SetItemsProcessed(state.iterations() * kWindow);
}
BENCHMARK(BM_AsyncCallThroughput)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace conduit

int main(int argc, char** argv) {
  // Parent and child are the same binary; the switch found anywhere in the raw command line
  // selects the server role.
  if (std::wstring(::GetCommandLineW()).find(L"--calc-server") !=
      std::wstring::npos) {
    return conduit::RunServer();
  }
  benchmark::Initialize(&argc, argv);
  conduit::SetUpPeer();
  const int exit_code = base::test::RunBenchmarksFailingOnErrors();
  conduit::TearDownPeer();
  benchmark::Shutdown();
  return exit_code;
}
