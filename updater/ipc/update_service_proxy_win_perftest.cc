// What a GetVersion costs a caller of the update service: through the
// retrying facade over the COM client to an out-of-process server (the
// test COM server, which COM starts), the first call with the server cold
// and later calls with it running, against the service inside the calling
// process. Registers the test server's user-scope classes in the prefix
// while it runs.

#include <windows.h>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/version.h"
#include "base/win/scoped_com_initializer.h"
#include "benchmark/benchmark.h"
#include "updater/external_constants.h"
#include "updater/ipc/test/com_test_registration.h"
#include "updater/ipc/update_service_proxy.h"
#include "updater/ipc/update_service_proxy_win.h"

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

base::Version GetVersion(UpdateService& service) {
  base::Version version;
  base::RunLoop loop;
  service.GetVersion(base::BindOnce(
      [](base::Version* out, base::OnceClosure quit,
         const base::Version& version) {
        *out = version;
        std::move(quit).Run();
      },
      &version, loop.MakeQuitClosure()));
  loop.Run();
  return version;
}

base::RefPtr<UpdateService> MakeComFacade() {
  return base::MakeRefCounted<UpdateServiceProxy>(
      base::MakeRefCounted<UpdateServiceProxyWinImpl>(UpdaterScope::kUser));
}

// Waits until the server that answered `version` has ended.
void WaitForServerExit(const base::Version& version) {
  if (!version.IsValid()) return;
  HANDLE process =
      ::OpenProcess(SYNCHRONIZE, FALSE, version.components()[2]);
  if (!process) return;
  ::WaitForSingleObject(process, 10000);
  ::CloseHandle(process);
}

void BM_GetVersionInProcess(benchmark::State& state) {
  EnsureThreadPool();
  base::SingleThreadExecutor executor;
  base::RefPtr<UpdateService> service =
      MakeInProcessUpdateService(UpdaterScope::kUser, CreateExternalConstants());
  for (auto _ : state) benchmark::DoNotOptimize(GetVersion(*service));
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
  for (auto _ : state) benchmark::DoNotOptimize(GetVersion(*service));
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

}  // namespace
}  // namespace updater
