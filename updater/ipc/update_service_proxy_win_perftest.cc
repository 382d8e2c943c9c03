// What a GetVersion costs a caller of the update service: through the
// retrying facade over the COM client to an out-of-process server (the
// test COM server, which COM starts), the first call with the server cold
// and later calls with it running, against the service inside the calling
// process. Registers the test server's user-scope classes in the prefix
// while it runs.
//
// Then the same facade against the real server, the test-only updater.exe
// in "server" mode for the user scope, over COM and over its message-pipe
// endpoint: one server process answers both, and each benchmark reports the
// processor time it cost this process and the server per call; then a new
// COM client for each call. Last, how long the internal server of the
// active version takes to start when the class is created alone and while
// the active server runs.
#include <windows.h>

#include <tlhelp32.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/process/process.h"
#include "base/string_util.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/version.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "base/win/scoped_handle.h"
#include "benchmark/benchmark.h"
#include "conduit/core/test/child_pipe.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/external_constants.h"
#include "updater/ipc/test/com_test_registration.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/ipc/update_service_proxy_conduit.h"
#include "updater/ipc/update_service_proxy_win.h"
#include "updater/updater_version.h"
#include "updater/util/test/scoped_security_queries.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

const base::win::ComInitializer g_com(base::win::ComInitializer::kMTA);

void EnsureThreadPool() {
  if (base::GetGlobalThreadPool()) return;
  base::CreateGlobalThreadPool("GetVersionPerfTest");
  base::ThreadPoolInitParams params(3);
  params.common_environment =
      base::ThreadPoolInitParams::CommonEnvironment::kComMta;
  base::GetGlobalThreadPool()->Start(params, nullptr);
}

// Set once a call went unanswered: its server is stuck.
std::atomic<bool> g_call_unanswered{false};

// The answer of one call, or an invalid version when none came within a
// minute (the answer may still arrive later, hence the shared slot).
base::Version GetVersion(UpdateService& service) {
  auto answer = std::make_shared<std::optional<base::Version>>();
  base::RunLoop loop;
  service.GetVersion(base::BindOnce(
      [](std::shared_ptr<std::optional<base::Version>> out,
         base::OnceClosure quit, const base::Version& version) {
        *out = version;
        std::move(quit).Run();
      },
      answer, loop.MakeQuitClosure()));
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, loop.MakeQuitClosure(), base::TimeDelta::FromSeconds(60));
  loop.Run();
  if (!answer->has_value()) {
    g_call_unanswered = true;
    return base::Version();
  }
  return **answer;
}

// The timed loop of GetVersion calls; fails when a call is not answered.
void TimeGetVersion(benchmark::State& state, UpdateService& service) {
  for (auto _ : state) {
    if (!GetVersion(service).IsValid()) {
      state.SkipWithError("a call was not answered");
      break;
    }
  }
}

base::RefPtr<UpdateService> MakeComFacade() {
  return base::MakeRefCounted<UpdateServiceProxy>(
      base::MakeRefCounted<UpdateServiceProxyWinImpl>(UpdaterScope::kUser));
}

// Waits until the server that answered `version` has ended.
void WaitForServerExit(const base::Version& version) {
  if (!version.IsValid()) return;
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, version.components()[2]);
  if (!process) return;
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);
}

void BM_GetVersionInProcess(benchmark::State& state) {
  EnsureThreadPool();
  // Answered as the test-only program does; else the user scope refuses
  // Wine's user, and the service only ever answers "unreachable".
  SetSecurityQueriesForTesting(&AdminWithUacOffForTesting());
  {
    base::SingleThreadExecutor executor;
    base::RefPtr<UpdateService> service = MakeInProcessUpdateService(
        UpdaterScope::kUser, CreateExternalConstants());
    TimeGetVersion(state, *service);
  }
  SetSecurityQueriesForTesting(nullptr);
}
BENCHMARK(BM_GetVersionInProcess)->Unit(benchmark::kMicrosecond);

void BM_GetVersionOverComWarm(benchmark::State& state) {
  EnsureThreadPool();
  base::SingleThreadExecutor executor;
  if (!test::RegisterUserTypeLibraries() ||
      !test::RegisterUserClasses(test::ComTestServer())) {
    state.SkipWithError("cannot register the test server");
    return;
  }
  base::RefPtr<UpdateService> service = MakeComFacade();
  if (!GetVersion(*service).IsValid()) {
    state.SkipWithError("the test server does not answer");
    return;
  }
  TimeGetVersion(state, *service);
  service = nullptr;
  test::RegisterUserClasses(std::nullopt);
}
BENCHMARK(BM_GetVersionOverComWarm)->Unit(benchmark::kMicrosecond);

// Each iteration: a new client, and no server running before its first
// call, which COM starts.
void BM_GetVersionOverComCold(benchmark::State& state) {
  EnsureThreadPool();
  base::SingleThreadExecutor executor;
  if (!test::RegisterUserTypeLibraries() ||
      !test::RegisterUserClasses(test::ComTestServer())) {
    state.SkipWithError("cannot register the test server");
    return;
  }
  for (auto _ : state) {
    base::RefPtr<UpdateService> service = MakeComFacade();
    const base::Version version = GetVersion(*service);
    state.PauseTiming();
    if (!version.IsValid()) {
      state.SkipWithError("the test server does not answer");
      break;
    }
    service = nullptr;
    WaitForServerExit(version);
    state.ResumeTiming();
  }
  test::RegisterUserClasses(std::nullopt);
}
BENCHMARK(BM_GetVersionOverComCold)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The real server: the test-only updater.exe, which answers as a user that
// fits the user scope, registered as the local server of that scope's
// classes (in HKLM: Wine's COM reads no per-user classes).
constexpr UpdaterScope kRealScope = UpdaterScope::kUser;

std::wstring TestProgram() { return test::WindowsPath(UPDATER_TEST_PROGRAM); }

// The running copies of the test program that another copy did not start
// (each server starts its crash handler from its own program), opened to
// wait for them and to read their processor time.
std::vector<base::Process> FindTestPrograms() {
  const std::wstring wanted = base::ToLowerAsciiWide(TestProgram());
  base::win::ScopedWinHandle snapshot(
      ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  std::vector<PROCESSENTRY32W> copies;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    base::Process process = base::Process::OpenById(
        entry.th32ProcessID, PROCESS_QUERY_LIMITED_INFORMATION);
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (process.HasValidHandle() &&
        ::QueryFullProcessImageNameW(process.GetHandle(), 0, path, &size) &&
        base::ToLowerAsciiWide(std::wstring(path, size)) == wanted) {
      copies.push_back(entry);
    }
  }
  std::vector<base::Process> found;
  for (const PROCESSENTRY32W& copy : copies) {
    const bool started_by_a_copy =
        std::any_of(copies.begin(), copies.end(), [&](const auto& parent) {
          return parent.th32ProcessID == copy.th32ParentProcessID;
        });
    if (started_by_a_copy) continue;
    base::Process process = base::Process::OpenById(
        copy.th32ProcessID, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    if (process.HasValidHandle()) found.push_back(std::move(process));
  }
  return found;
}

// User and kernel time of `process` so far; zero when it cannot be read.
base::TimeDelta ProcessorTime(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return base::TimeDelta();
  }
  auto in_100ns = [](FILETIME time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) |
           time.dwLowDateTime;
  };
  return base::TimeDelta::FromMicroseconds(
      static_cast<int64_t>((in_100ns(kernel) + in_100ns(user)) / 10));
}

bool SetLocalServer(const CLSID& clsid, const std::wstring& command_line) {
  base::win::RegistryKey key;
  return key.Create(HKEY_LOCAL_MACHINE,
                    (L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid) +
                     L"\\LocalServer32")
                        .c_str(),
                    KEY_WRITE) == ERROR_SUCCESS &&
         key.WriteValue(L"", command_line.c_str()) == ERROR_SUCCESS;
}

bool WriteJson(const base::FilePath& file, const base::ValueDict& dict) {
  const std::optional<std::string> json = base::ValueToJson(dict);
  return json && base::WriteFile(file, *json);
}

// What the real server needs, written before it starts (the test-server
// benchmarks above rewrite the same classes): its constants
// (no update server is reached, but the program requires one and a key),
// the scope's preferences naming this version active, the program in its
// versioned folder (the active server repairs its interface registrations
// from there), the type libraries and proxy/stubs, and both classes. The
// internal server logs its steps verbosely.
bool PrepareRealServer(std::string* error) {
  base::ValueDict constants;
  constants.SetStringView("url", "http://127.0.0.1:9/");
  constants.SetInt("cup_key_version", NORV_CUP_KEY_VERSION);
  constants.SetStringView("cup_public_key", NORV_CUP_PUBLIC_KEY);
  constants.SetStringView("publisher_key_sha256", std::string(64, '0'));
  constants.SetInt("server_keep_alive_ms", 1000);
  constants.SetInt("server_idle_ms", 30 * 60 * 1000);
  const base::FilePath program = base::FilePath::FromWideString(TestProgram());
  if (!WriteJson(program.DirName().AppendComponent(L"test_constants.json"),
                 constants)) {
    *error = "cannot write the program's constants";
    return false;
  }
  const std::optional<base::FilePath> folder = GetInstallDirectory(kRealScope);
  const std::optional<base::FilePath> versioned =
      GetVersionedInstallDirectory(kRealScope);
  if (!folder || !versioned || !base::CreateDirectoryWithParents(*versioned)) {
    *error = "cannot make the scope's folders";
    return false;
  }
  ::CopyFileW(TestProgram().c_str(),
              versioned->Append(GetUpdaterExecutableName()).value().c_str(),
              /*bFailIfExists=*/TRUE);
  base::ValueDict prefs;
  prefs.SetStringView("active_version", kUpdaterVersion);
  if (!WriteJson(folder->AppendComponent(L"prefs.json"), prefs)) {
    *error = "cannot write the scope's preferences";
    return false;
  }
  const std::wstring command =
      base::QuoteProgramForCommandLine(TestProgram()) + L" --server";
  if (!test::RegisterUserTypeLibraries() ||
      !SetLocalServer(__uuidof(UpdaterUserClass), command) ||
      !SetLocalServer(
          __uuidof(UpdaterInternalUserClass),
          command + L" --service=update-internal --vmodule=*/updater/*=2")) {
    *error = "cannot register the program";
    return false;
  }
  return true;
}

// The real server every benchmark below shares: started by the first
// activation and kept alive by a reference until this process ends, when
// it is released, its end awaited and the registrations removed.
struct RealServer {
  Microsoft::WRL::ComPtr<IUnknown> object;
  base::Process process;
};
RealServer* g_real_server = nullptr;

void EndRealServer() {
  if (g_call_unanswered) {
    // A release would wait on the stuck server as the call did.
    g_real_server->object.Detach();
    g_real_server->process.Terminate(1, /*wait=*/false);
  } else {
    g_real_server->object.Reset();
  }
  uint32_t exit_code = 0;
  g_real_server->process.WaitForExitWithTimeout(
      base::TimeDelta::FromSeconds(60), &exit_code);
  test::RegisterUserClasses(std::nullopt);
  test::ResetScope(kRealScope);
}

RealServer* GetRealServer(std::string* error) {
  if (g_real_server) return g_real_server;
  if (!PrepareRealServer(error)) return nullptr;
  auto server = std::make_unique<RealServer>();
  const HRESULT hr = ::CoCreateInstance(
      __uuidof(UpdaterUserClass), nullptr, CLSCTX_LOCAL_SERVER,
      IID_PPV_ARGS(server->object.GetAddressOf()));
  std::vector<base::Process> running = FindTestPrograms();
  if (FAILED(hr) || running.size() != 1) {
    *error = "the server did not start alone: hr " + std::to_string(hr) +
             ", programs running " + std::to_string(running.size());
    return nullptr;
  }
  server->process = std::move(running[0]);
  g_real_server = server.release();
  std::atexit(&EndRealServer);
  return g_real_server;
}

// The client process's message-pipe node, kept for the process's life.
void EnsureIpcSupport() {
  static const bool done = [] {
    conduit::core::test::EnsureProcessNode();
    auto* io_thread = new base::Thread("ipc!");
    CHECK(conduit::core::test::StartIoThread(*io_thread));
    new conduit::core::IpcSupportScope(io_thread->GetTaskRunner(), 0);
    return true;
  }();
  (void)done;
}

base::RefPtr<UpdateService> MakeRealComFacade() {
  return base::MakeRefCounted<UpdateServiceProxy>(
      base::MakeRefCounted<UpdateServiceProxyWinImpl>(kRealScope));
}

base::RefPtr<UpdateService> MakeRealPipeFacade() {
  EnsureIpcSupport();
  return base::MakeRefCounted<UpdateServiceProxy>(
      base::MakeRefCounted<UpdateServiceProxyConduitImpl>(
          kRealScope, base::TimeDelta::FromSeconds(60)));
}

// Creates the internal service's class of this version, which COM starts
// a server for, with the active server not yet running (`beside_active`
// false: registered first, so that it runs before that server starts) or
// running: how long the creation took, its HRESULT (the label), and how
// each copy of the program that started meanwhile ended (the internal
// server, and its crash handler when the snapshot shows it without its
// parent): its exit code and when, in seconds from the creation's start;
// -1 when it did not end within 3 minutes.
void BM_InternalServerStart(benchmark::State& state, bool beside_active) {
  std::string error;
  std::optional<DWORD> active_pid;
  if (beside_active) {
    RealServer* server = GetRealServer(&error);
    if (!server) {
      state.SkipWithError(error.c_str());
      return;
    }
    active_pid = server->process.GetPid();
  } else if (g_real_server || !PrepareRealServer(&error)) {
    state.SkipWithError(g_real_server ? "the active server runs already"
                                      : error.c_str());
    return;
  }
  for (auto _ : state) {
    // The internal server's process, caught while the creation waits.
    std::atomic<bool> created{false};
    std::vector<base::Process> internal;
    std::thread watcher([&] {
      while (!created.load()) {
        for (base::Process& process : FindTestPrograms()) {
          const DWORD pid = process.GetPid();
          bool known = pid == active_pid;
          for (const base::Process& seen : internal) {
            known = known || seen.GetPid() == pid;
          }
          if (!known) internal.push_back(std::move(process));
        }
        ::Sleep(50);
      }
    });
    const base::TimeTicks start = base::TimeTicksNow();
    Microsoft::WRL::ComPtr<IUnknown> object;
    const HRESULT hr = ::CoCreateInstance(__uuidof(UpdaterInternalUserClass),
                                          nullptr, CLSCTX_LOCAL_SERVER,
                                          IID_PPV_ARGS(object.GetAddressOf()));
    state.counters["create_s"] = (base::TimeTicksNow() - start).InSecondsF();
    char hr_text[16];
    std::snprintf(hr_text, sizeof(hr_text), "hr 0x%08lX",
                  static_cast<unsigned long>(hr));
    state.SetLabel(hr_text);
    if (FAILED(hr)) state.SkipWithError("the internal class was not created");
    object.Reset();
    ::Sleep(200);
    created.store(true);
    watcher.join();
    state.counters["programs"] = static_cast<double>(internal.size());
    for (size_t i = 0; i < internal.size(); ++i) {
      uint32_t exit_code = 0;
      const bool ended = internal[i].WaitForExitWithTimeout(
          base::TimeDelta::FromMinutes(3), &exit_code);
      const std::string suffix = i ? std::to_string(i) : std::string();
      state.counters["exit_code" + suffix] =
          ended ? static_cast<double>(exit_code) : -1.0;
      state.counters["exit_s" + suffix] =
          ended ? (base::TimeTicksNow() - start).InSecondsF() : -1;
    }
  }
}
BENCHMARK_CAPTURE(BM_InternalServerStart, alone, false)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// GetVersion round trips through a facade that `make` builds, after a
// first call that connects, in wall time; the processor time each call cost
// this process, in microseconds, and the server's process id, which shows
// that both transports reached the same process. (Wine answers another
// process's processor time with the caller's: the server's and the Wine
// server's are read from outside, in /proc.)
void BM_GetVersionRealServer(benchmark::State& state,
                             base::RefPtr<UpdateService> (*make)()) {
  EnsureThreadPool();
  base::SingleThreadExecutor executor;
  std::string error;
  RealServer* server = GetRealServer(&error);
  if (!server) {
    state.SkipWithError(error.c_str());
    return;
  }
  base::RefPtr<UpdateService> service = make();
  if (!GetVersion(*service).IsValid()) {
    state.SkipWithError("the server does not answer");
    return;
  }
  const base::TimeDelta client_start = ProcessorTime(::GetCurrentProcess());
  TimeGetVersion(state, *service);
  const double calls = static_cast<double>(state.iterations());
  state.counters["client_cpu_us"] =
      static_cast<double>((ProcessorTime(::GetCurrentProcess()) - client_start)
                              .InMicroseconds()) /
      calls;
  state.counters["server_pid"] = server->process.GetPid();
  state.SetItemsProcessed(state.iterations());
  service = nullptr;
}
// Each call from a new client while the real server runs: one activation,
// one call and the release of both objects per iteration. Under Wine the
// server's last release of an interface's objects could wait forever for
// the call just answered; this many activations met it within a few
// thousand.
void BM_GetVersionRealServerNewClients(benchmark::State& state) {
  EnsureThreadPool();
  base::SingleThreadExecutor executor;
  std::string error;
  if (!GetRealServer(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    base::RefPtr<UpdateService> service = MakeRealComFacade();
    if (!GetVersion(*service).IsValid()) {
      state.SkipWithError("a call was not answered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVersionRealServerNewClients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5000);

BENCHMARK_CAPTURE(BM_GetVersionRealServer, com, &MakeRealComFacade)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000);
BENCHMARK_CAPTURE(BM_GetVersionRealServer, pipes, &MakeRealPipeFacade)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000);

BENCHMARK_CAPTURE(BM_InternalServerStart, beside_active, true)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace updater
