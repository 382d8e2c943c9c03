// One full update of a 100 MiB app package from the local test update
// server, through the update service, split into its stages (check,
// download with its hash check, verify, unpack, install) by the service's
// states and the engine's unzip-time histogram; and
// the floor for the same bytes: a plain WinHTTP download, a SHA-256 of the
// file and an unzip with the project's zip code. Also reports the process's
// peak committed memory above what it had before the update.
//
// BM_UpdateAppsProcessOf100MiB makes the same update through the test-only
// updater.exe as a process of its own (see its comment).
//
// Run on demand, with the server started by the fixture's "bench" mode:
//   e2e_server_fixture.py bench WORKDIR SERVER_SCRIPT TEST_INSTALLER
//   NORV_BENCH_SERVER_INFO=WORKDIR/server.json updater_download_perftest.exe
// (WORKDIR absolute, as the build machine names it)
//   e2e_server_fixture.py stop WORKDIR

#include <windows.h>

#include <psapi.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sample_set.h"
#include "base/metrics/statistics_recorder.h"
#include "base/path_service.h"
#include "base/process/process.h"
#include "base/string_number_conversions.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "benchmark/benchmark.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/scoped_publisher_key_hashes.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/cup_ecdsa.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/test/scoped_cup_key.h"
#include "crypto/hash.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/configurator.h"
#include "updater/e2e_test_constants.h"
#include "updater/external_constants.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "updater/service_test_fixture.h"
#include "updater/update_service_impl.h"
#include "updater/util/updater_paths.h"
#include "zip/zip.h"

namespace updater {
namespace {

constexpr char kBenchApp[] = "{5e2a0d47-e2e-bench}";

using test::E2eConstants;
using test::FromBuildTree;

size_t CommittedBytes(bool peak) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
    return 0;
  return peak ? counters.PeakPagefileUsage : counters.PagefileUsage;
}

// Downloads `url` (http://127.0.0.1:PORT/PATH) to `file` with blocking
// WinHTTP calls; answers the bytes written.
int64_t PlainDownload(const std::string& url, const base::FilePath& file) {
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  const std::wstring wide = base::Utf8ToWide(url);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return -1;
  HINTERNET session =
      WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = WinHttpConnect(session, host, parts.nPort, 0);
  HINTERNET request =
      WinHttpOpenRequest(connect, L"GET", path, nullptr, nullptr, nullptr, 0);
  int64_t total = -1;
  if (request && WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    base::File out(file,
                   base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_WRITE);
    std::vector<char> buffer(1 << 20);
    total = 0;
    for (;;) {
      DWORD read = 0;
      if (!WinHttpReadData(request, buffer.data(), buffer.size(), &read)) {
        total = -1;
        break;
      }
      if (read == 0) break;
      out.WriteAtCurrentPos(buffer.data(), static_cast<int>(read));
      total += read;
    }
  }
  if (request) WinHttpCloseHandle(request);
  if (connect) WinHttpCloseHandle(connect);
  if (session) WinHttpCloseHandle(session);
  return total;
}

void Sha256File(const base::FilePath& path) {
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  crypto::DigestContext digest(crypto::DigestKind::kSha256);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const std::optional<size_t> read = file.ReadAtCurrentPosToSpan(buffer);
    if (!read || *read == 0) break;
    digest.Update(std::span<const uint8_t>(buffer.data(), *read));
  }
  std::array<uint8_t, crypto::kSha256Length> out;
  digest.Finish(out);
}

// The sum of a times histogram's samples (milliseconds), 0 when it has none.
double HistogramSumMs(std::string_view name) {
  for (base::HistogramBase* histogram :
       base::StatisticsRecorder::ListHistograms(true, 0)) {
    if (histogram->name() == name) {
      return static_cast<double>(histogram->CopyAllSamples()->sum());
    }
  }
  return 0;
}

void BM_FullUpdateOf100MiB(benchmark::State& state) {
  const char* info_path = std::getenv("NORV_BENCH_SERVER_INFO");
  std::string text;
  if (!info_path || !base::ReadFileToString(FromBuildTree(info_path), &text)) {
    state.SkipWithError(
        "set NORV_BENCH_SERVER_INFO to the bench server's "
        "info file");
    return;
  }
  std::optional<base::ValueDict> info = base::ReadJsonDict(text);
  const std::string* url = info ? info->FindString("url") : nullptr;
  const std::string* cup = info ? info->FindString("cup_public_key") : nullptr;
  const std::string* pk =
      info ? info->FindString("publisher_key_sha256") : nullptr;
  const base::ValueDict* full = nullptr;
  if (info) {
    if (const base::ValueDict* apps = info->FindDict("apps")) {
      if (const base::ValueDict* app = apps->FindDict(kBenchApp)) {
        if (const base::ValueDict* release = app->FindDict("2")) {
          full = release->FindDict("full");
        }
      }
    }
  }
  const std::string* package_url = full ? full->FindString("url") : nullptr;
  if (!url || !cup || !pk || !package_url) {
    state.SkipWithError("unusable server info");
    return;
  }

  base::SingleThreadExecutor executor;
  base::CreateGlobalThreadPool("UpdateDownloadPerfTest");
  base::ThreadPoolInitParams params(4);
  params.common_environment =
      base::ThreadPoolInitParams::CommonEnvironment::kComMta;
  base::GetGlobalThreadPool()->Start(params, nullptr);
  test::DeleteNorvKey(HKEY_CURRENT_USER);
  if (std::optional<base::FilePath> cache =
          GetCrxCacheDirectory(UpdaterScope::kUser)) {
    base::DeletePathRecursively(*cache);
  }

  update_client::CupKey cup_key;
  cup_key.version = info->FindInt("cup_key_version").value_or(1);
  cup_key.public_key_info =
      base::DecodeBase64(*cup).value_or(std::vector<uint8_t>());
  update_client::ScopedCupKeyForTesting scoped_cup(cup_key);
  std::vector<uint8_t> pk_hash;
  base::HexToBytes(*pk, &pk_hash);
  crx_file::PublisherKeyHashes hashes = {};
  std::copy_n(pk_hash.begin(), std::min<size_t>(pk_hash.size(), 32),
              hashes.test_publisher.begin());
  crx_file::ScopedPublisherKeyHashesForTesting scoped_hashes(hashes);

  base::ScopedTempDir temp;
  CHECK(temp.CreateUniqueTempDir());
  auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
  update_client::RegisterPersistedDataPrefs(registry.get());
  RegisterUpdaterPersistedDataPrefs(registry.get());
  std::unique_ptr<prefs::PrefService> prefs = CreatePrefService(
      temp.GetPath(), registry, base::TimeDelta::FromSeconds(10));
  auto config = base::MakeRefCounted<Configurator>(
      base::MakeRefCounted<test::BorrowedPrefs>(prefs.get()),
      base::MakeRefCounted<E2eConstants>(*url), UpdaterScope::kUser);
  RegistrationRequest request;
  request.app_id = kBenchApp;
  request.version = std::string("1");
  config->GetPersistedData()->RegisterApp(request);
  base::RefPtr<UpdateService> service =
      base::MakeRefCounted<UpdateServiceImpl>(UpdaterScope::kUser, config);

  using State = UpdateService::UpdateState::State;
  std::map<State, base::TimeTicks> first_seen;
  // Every state reported while installing: the first is the package's
  // verification starting, the next the installer's start (its progress
  // of -1), after the unzip.
  std::vector<base::TimeTicks> installing;
  State last = State::kUnknown;
  const size_t idle = CommittedBytes(false);
  for (auto _ : state) {
    const base::TimeTicks start = base::TimeTicksNow();
    base::RunLoop loop;
    service->Update(
        kBenchApp, "", UpdateService::Priority::kForeground,
        UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
        base::BindRepeating(
            [](std::map<State, base::TimeTicks>* seen,
               std::vector<base::TimeTicks>* installing, State* last,
               const UpdateService::UpdateState& update) {
              seen->emplace(update.state, base::TimeTicksNow());
              if (update.state == State::kInstalling) {
                installing->push_back(base::TimeTicksNow());
              }
              *last = update.state;
            },
            &first_seen, &installing, &last),
        base::BindOnce([](base::OnceClosure quit,
                          UpdateService::Result) { std::move(quit).Run(); },
                       loop.MakeQuitClosure()));
    loop.Run();
    const base::TimeTicks end = base::TimeTicksNow();
    auto at = [&](State s, base::TimeTicks fallback) {
      auto it = first_seen.find(s);
      return it == first_seen.end() ? fallback : it->second;
    };
    const base::TimeTicks available = at(State::kUpdateAvailable, start);
    const base::TimeTicks downloading = at(State::kDownloading, available);
    const base::TimeTicks verifying = at(State::kInstalling, end);
    const base::TimeTicks installer =
        installing.size() >= 2 ? installing[1] : verifying;
    const double unzip_s = HistogramSumMs("UpdateClient.UnzipTime") / 1000.0;
    state.counters["check_s"] = (available - start).InSecondsF();
    state.counters["download_s"] = (verifying - downloading).InSecondsF();
    state.counters["verify_s"] =
        std::max(0.0, (installer - verifying).InSecondsF() - unzip_s);
    state.counters["unpack_s"] = unzip_s;
    state.counters["install_s"] = (end - installer).InSecondsF();
    state.counters["total_s"] = (end - start).InSecondsF();
    if (last != State::kUpdated) {
      state.SkipWithError("the update did not end with the app updated");
      break;
    }
  }
  state.counters["peak_commit_above_idle_MiB"] =
      (static_cast<double>(CommittedBytes(true)) - idle) / (1 << 20);

  // The floor: the same package by plain WinHTTP, hashed, then unzipped.
  const base::FilePath crx = temp.GetPath().AppendComponent(L"floor.crx");
  base::TimeTicks t0 = base::TimeTicksNow();
  const int64_t size = PlainDownload(*package_url, crx);
  base::TimeTicks t1 = base::TimeTicksNow();
  Sha256File(crx);
  base::TimeTicks t2 = base::TimeTicksNow();
  const bool unzipped = zip::UnzipToDirectory(
      crx, temp.GetPath().AppendComponent(L"floor_unzipped"));
  base::TimeTicks t3 = base::TimeTicksNow();
  state.counters["floor_download_s"] = (t1 - t0).InSecondsF();
  state.counters["floor_sha256_s"] = (t2 - t1).InSecondsF();
  state.counters["floor_unzip_s"] = (t3 - t2).InSecondsF();
  if (size <= 0 || !unzipped) state.SkipWithError("the floor's work failed");
  state.counters["package_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["download_MiBps"] =
      static_cast<double>(size) / (1 << 20) /
      std::max(1e-6, state.counters["download_s"].value);
  state.counters["floor_download_MiBps"] =
      static_cast<double>(size) / (1 << 20) /
      std::max(1e-6, (t1 - t0).InSecondsF());

  service = nullptr;
  config = nullptr;
  for (int i = 0; i < 3; ++i) {
    base::GetGlobalThreadPool()->FlushForTesting();
    base::RunLoop idle_loop;
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, idle_loop.MakeQuitWhenIdleClosure());
    idle_loop.Run();
  }
  prefs.reset();
  base::GetGlobalThreadPool()->Shutdown();
  base::GetGlobalThreadPool()->JoinForTesting();
  base::SetGlobalThreadPool(nullptr);
  if (std::optional<base::FilePath> cache =
          GetCrxCacheDirectory(UpdaterScope::kUser)) {
    base::DeletePathRecursively(*cache);
  }
  test::DeleteNorvKey(HKEY_CURRENT_USER);
}
BENCHMARK(BM_FullUpdateOf100MiB)->Iterations(1)->Unit(benchmark::kSecond);

// The peaks of one program run over its life, read while the processes run
// (an ended process no longer answers): the program started, and the
// scope's COM server it reaches (the same image in "server" mode), watched
// until it ends after its keep-alive time.
struct ProcessRun {
  double seconds = 0;
  size_t peak_commit = 0;
  size_t peak_working_set = 0;
  size_t server_peak_commit = 0;
  size_t server_peak_working_set = 0;
  std::optional<uint32_t> exit_code;
};

void Sample(const base::Process& process, size_t* peak_commit,
            size_t* peak_working_set) {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(process.GetHandle(), &counters, sizeof(counters))) {
    return;
  }
  *peak_commit =
      std::max(*peak_commit, static_cast<size_t>(counters.PeakPagefileUsage));
  *peak_working_set = std::max(
      *peak_working_set, static_cast<size_t>(counters.PeakWorkingSetSize));
}

ProcessRun RunAndWatch(const base::FilePath& program,
                       const std::wstring& arguments) {
  ProcessRun run;
  const base::TimeTicks start = base::TimeTicksNow();
  base::Process process = test::StartWithoutConsole(program, arguments);
  if (!process.HasValidHandle()) return run;
  std::vector<base::Process> servers;
  const auto watch_servers = [&] {
    for (base::Process& found : test::FindProcessesOf(program, {"server"})) {
      const bool known = std::any_of(servers.begin(), servers.end(),
                                     [&](const base::Process& seen) {
                                       return seen.GetPid() == found.GetPid();
                                     });
      if (!known) servers.push_back(std::move(found));
    }
    for (const base::Process& server : servers) {
      Sample(server, &run.server_peak_commit, &run.server_peak_working_set);
    }
  };
  uint32_t exit_code = 0;
  while (!process.WaitForExitWithTimeout(base::TimeDelta::FromMilliseconds(20),
                                         &exit_code)) {
    Sample(process, &run.peak_commit, &run.peak_working_set);
    watch_servers();
  }
  run.seconds = (base::TimeTicksNow() - start).InSecondsF();
  run.exit_code = exit_code;
  // The servers keep their peaks until they end.
  const base::TimeTicks bound =
      base::TimeTicksNow() + base::TimeDelta::FromSeconds(60);
  for (const base::Process& server : servers) {
    uint32_t ignored = 0;
    while (base::TimeTicksNow() < bound &&
           !server.WaitForExitWithTimeout(base::TimeDelta::FromMilliseconds(20),
                                          &ignored)) {
      Sample(server, &run.server_peak_commit, &run.server_peak_working_set);
    }
  }
  return run;
}

// The same update as the machine's periodic run makes it: the test-only
// updater.exe "--update-apps --system" in a process of its own, installed
// in the system scope's folder and registered as the scope's COM server,
// against the floor of a plain download, hash and unzip of the same
// package; the ratio of the two, and the peak memory of the program and of
// the server it reaches, beside those of a run with nothing to update. Fails
// unless each run ends with 0 and leaves the app installed and registered
// at version 2.
void BM_UpdateAppsProcessOf100MiB(benchmark::State& state) {
  const char* info_path = std::getenv("NORV_BENCH_SERVER_INFO");
  std::optional<base::ValueDict> info =
      info_path ? test::ReadServerInfo(FromBuildTree(info_path)) : std::nullopt;
  const base::ValueDict* apps = info ? info->FindDict("apps") : nullptr;
  const base::ValueDict* app = apps ? apps->FindDict(kBenchApp) : nullptr;
  const base::ValueDict* release = app ? app->FindDict("2") : nullptr;
  const base::ValueDict* full = release ? release->FindDict("full") : nullptr;
  const std::string* package_url = full ? full->FindString("url") : nullptr;
  if (!package_url) {
    state.SkipWithError(
        "set NORV_BENCH_SERVER_INFO to the bench server's "
        "info file");
    return;
  }
  constexpr UpdaterScope kScope = UpdaterScope::kSystem;
  base::SingleThreadExecutor executor;
  test::StartThreadPool();
  test::ResetScope(kScope);
  const std::optional<base::FilePath> program =
      GetUpdaterExecutablePath(kScope);
  // Its server ends a second after its last client, so that the next run
  // starts its own.
  base::ValueDict extra;
  extra.SetInt("server_keep_alive_ms", 1000);
  CHECK(program && base::CreateDirectoryWithParents(program->DirName()) &&
        base::CopyFile(FromBuildTree(UPDATER_TEST_PROGRAM), *program) &&
        test::WriteProgramConstants(*info, *program, nullptr, &extra));
  // The run reaches the scope's update service over COM: without its
  // class registered it updates nothing.
  CHECK(test::ServeUpdateServiceFrom(kScope, *program));
  const base::FilePath installer = FromBuildTree(NORV_TEST_INSTALLER);
  const std::wstring arguments = L"--update-apps --system";

  // One run with the app installed at `version`; what went wrong, if any.
  const auto run_from = [&](const char* version, ProcessRun* run) {
    test::ResetScope(kScope);
    std::string error =
        test::InstallAndRegister(kScope, installer, kBenchApp, version);
    if (!error.empty()) return error;
    if (!test::ActivateThisVersion(kScope)) return std::string("no prefs");
    *run = RunAndWatch(*program, arguments);
    if (!test::WaitForProgramToEnd(*program, base::TimeDelta::FromSeconds(60)))
      return std::string("the server still runs a minute after the run");
    if (run->exit_code != 0u) {
      return "the run ended with " +
             (run->exit_code ? std::to_string(*run->exit_code) : "nothing");
    }
    const std::wstring installed = test::InstalledVersion(kScope, kBenchApp);
    const std::string registered = test::RegisteredVersion(kScope, kBenchApp);
    if (installed != L"2" || registered != "2") {
      return "the app is installed at " + base::WideToUtf8(installed) +
             ", registered at " + registered + " after the run";
    }
    return std::string();
  };

  // Idle: the app is current, the run only checks.
  ProcessRun idle;
  std::string error = run_from("2", &idle);
  if (error.empty() && test::InstallerRuns(kScope, kBenchApp) != 1)
    error = "the idle run installed the app again";
  ProcessRun update;
  for (auto _ : state) {
    if (!error.empty()) break;
    error = run_from("1", &update);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    test::ResetScope(kScope);
    test::StopThreadPool();
    return;
  }

  base::ScopedTempDir temp;
  CHECK(temp.CreateUniqueTempDir());
  const base::FilePath crx = temp.GetPath().AppendComponent(L"floor.crx");
  const base::TimeTicks t0 = base::TimeTicksNow();
  const int64_t size = PlainDownload(*package_url, crx);
  Sha256File(crx);
  const bool unzipped = zip::UnzipToDirectory(
      crx, temp.GetPath().AppendComponent(L"floor_unzipped"));
  const double floor_s = (base::TimeTicksNow() - t0).InSecondsF();
  if (size <= 0 || !unzipped) state.SkipWithError("the floor's work failed");

  const auto mib = [](size_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
  };
  state.counters["total_s"] = update.seconds;
  state.counters["idle_run_s"] = idle.seconds;
  state.counters["floor_s"] = floor_s;
  state.counters["package_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["ratio_to_floor"] = update.seconds / std::max(1e-6, floor_s);
  state.counters["idle_peak_commit_MiB"] = mib(idle.peak_commit);
  state.counters["peak_commit_above_idle_MiB"] =
      mib(update.peak_commit) - mib(idle.peak_commit);
  state.counters["idle_peak_working_set_MiB"] = mib(idle.peak_working_set);
  state.counters["peak_working_set_MiB"] = mib(update.peak_working_set);
  state.counters["server_idle_peak_working_set_MiB"] =
      mib(idle.server_peak_working_set);
  state.counters["server_peak_working_set_MiB"] =
      mib(update.server_peak_working_set);
  state.counters["server_peak_commit_MiB"] = mib(update.server_peak_commit);
  test::ResetScope(kScope);
  test::StopThreadPool();
}
BENCHMARK(BM_UpdateAppsProcessOf100MiB)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace updater
