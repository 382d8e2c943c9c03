// One full update of a 100 MiB app package from the local test update
// server, through the update service, split into its stages (check,
// download, verify, unpack, install) by the service's states and the
// engine's unzip-time histogram; and
// the floor for the same bytes: a plain WinHTTP download, a SHA-256 of the
// file and an unzip with the project's zip code. Also reports the process's
// peak committed memory above what it had before the update.
//
// The floor counts only when the server answered 200 and the file has the
// package's SHA-256.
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
#include "base/string_util.h"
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
// WinHTTP calls; answers the bytes written, or -1 when the transfer failed
// or the server's status, put in `status` (0 when none came), was not 200.
int64_t PlainDownload(const std::string& url, const base::FilePath& file,
                      DWORD* status) {
  *status = 0;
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
  DWORD status_size = sizeof(*status);
  if (request && WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr) &&
      WinHttpQueryHeaders(request,
                          WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, status, &status_size,
                          WINHTTP_NO_HEADER_INDEX) &&
      *status == HTTP_STATUS_OK) {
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

// The file's SHA-256 in lower-case hex.
std::string Sha256File(const base::FilePath& path) {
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
  return base::BytesToLowerHex(out);
}

// What went wrong with the floor's work, or an empty text when the package
// `full` (of the server's info) came with status 200 and its SHA-256, and
// unzipped.
std::string FloorError(const base::ValueDict& full, int64_t size, DWORD status,
                       const std::string& sha256, bool unzipped) {
  if (status != HTTP_STATUS_OK) {
    return "the floor's download got HTTP status " + std::to_string(status);
  }
  if (size <= 0) return "the floor's download failed";
  const std::string* expected = full.FindString("sha256");
  if (!expected || base::ToLowerAscii(*expected) != sha256) {
    return "the floor's download has SHA-256 " + sha256 + ", the package " +
           (expected ? *expected : std::string("none"));
  }
  if (!unzipped) return "the floor's unzip failed";
  return std::string();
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
  // When each state was first and last reported. The engine reports the
  // download's progress as its bytes come (the last report: all are in),
  // then nothing until the installer starts, the first report of the
  // installing state: the download's hash check, the package's
  // verification, its unzip and its move into the cache lie between the
  // two.
  std::map<State, base::TimeTicks> first_seen;
  std::map<State, base::TimeTicks> last_seen;
  State last = State::kUnknown;
  const size_t idle = CommittedBytes(false);
  for (auto _ : state) {
    const base::TimeTicks start = base::TimeTicksNow();
    base::RunLoop loop;
    service->Update(
        kBenchApp, "", UpdateService::Priority::kForeground,
        UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
        base::BindRepeating(
            [](std::map<State, base::TimeTicks>* first_seen,
               std::map<State, base::TimeTicks>* last_seen, State* last,
               const UpdateService::UpdateState& update) {
              const base::TimeTicks now = base::TimeTicksNow();
              first_seen->emplace(update.state, now);
              (*last_seen)[update.state] = now;
              *last = update.state;
            },
            &first_seen, &last_seen, &last),
        base::BindOnce([](base::OnceClosure quit,
                          UpdateService::Result) { std::move(quit).Run(); },
                       loop.MakeQuitClosure()));
    loop.Run();
    const base::TimeTicks end = base::TimeTicksNow();
    if (last != State::kUpdated) {
      state.SkipWithError("the update did not end with the app updated");
      break;
    }
    const auto available = first_seen.find(State::kUpdateAvailable);
    const auto downloaded = last_seen.find(State::kDownloading);
    const auto installer = first_seen.find(State::kInstalling);
    if (available == first_seen.end() || downloaded == last_seen.end() ||
        installer == first_seen.end()) {
      state.SkipWithError(
          "the update reported no available update, download or install: "
          "its stages cannot be told apart");
      break;
    }
    // Each stage ends where the next begins, so that they add up to the
    // total; the unzip's time is taken out of the span it lies in.
    const double unzip_s = HistogramSumMs("UpdateClient.UnzipTime") / 1000.0;
    const double stages[] = {
        (available->second - start).InSecondsF(),
        (downloaded->second - available->second).InSecondsF(),
        (installer->second - downloaded->second).InSecondsF() - unzip_s,
        unzip_s,
        (end - installer->second).InSecondsF(),
    };
    if (*std::min_element(std::begin(stages), std::end(stages)) < 0) {
      state.SkipWithError(
          "a stage of the update came out negative: the split does not fit "
          "its reports");
      break;
    }
    state.counters["check_s"] = stages[0];
    state.counters["download_s"] = stages[1];
    state.counters["verify_s"] = stages[2];
    state.counters["unpack_s"] = stages[3];
    state.counters["install_s"] = stages[4];
    state.counters["total_s"] = (end - start).InSecondsF();
  }
  state.counters["peak_commit_above_idle_MiB"] =
      (static_cast<double>(CommittedBytes(true)) - idle) / (1 << 20);

  // The floor: the same package by plain WinHTTP, hashed, then unzipped.
  const base::FilePath crx = temp.GetPath().AppendComponent(L"floor.crx");
  DWORD status = 0;
  base::TimeTicks t0 = base::TimeTicksNow();
  const int64_t size = PlainDownload(*package_url, crx, &status);
  base::TimeTicks t1 = base::TimeTicksNow();
  const std::string sha256 = Sha256File(crx);
  base::TimeTicks t2 = base::TimeTicksNow();
  const bool unzipped = zip::UnzipToDirectory(
      crx, temp.GetPath().AppendComponent(L"floor_unzipped"));
  base::TimeTicks t3 = base::TimeTicksNow();
  state.counters["floor_download_s"] = (t1 - t0).InSecondsF();
  state.counters["floor_sha256_s"] = (t2 - t1).InSecondsF();
  state.counters["floor_unzip_s"] = (t3 - t2).InSecondsF();
  if (const std::string error =
          FloorError(*full, size, status, sha256, unzipped);
      !error.empty()) {
    state.SkipWithError(error.c_str());
  }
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

// Whether the history's last update of the app ended, without errors, on
// the server's answer that it has no update.
bool AnsweredNoUpdate(const test::HistoryRecord& record) {
  if (record.updates.empty()) return false;
  const test::HistoryRecord::Update& update = record.updates.back();
  return update.errors == 0 && !update.states.empty() &&
         update.states.back() == "NO_UPDATE";
}

// The same update as the machine's periodic run makes it: the test-only
// updater.exe "--update-apps --system" in a process of its own, installed
// in the system scope's folder and registered as the scope's COM server,
// against the floor of a plain download, hash and unzip of the same
// package; the ratio of the two, and the peak memory of the program and of
// the server it reaches, beside those of a run with nothing to update. Fails
// unless each run ends with 0 and leaves the app installed and registered
// at version 2, and the run with nothing to update had its check answered:
// the server's request log shows the check, and the history shows that it
// ended with no update (a run whose check never reached the server, or got
// no answer, ends with 0 all the same).
void BM_UpdateAppsProcessOf100MiB(benchmark::State& state) {
  const char* info_path = std::getenv("NORV_BENCH_SERVER_INFO");
  std::optional<base::ValueDict> info =
      info_path ? test::ReadServerInfo(FromBuildTree(info_path)) : std::nullopt;
  const base::ValueDict* apps = info ? info->FindDict("apps") : nullptr;
  const base::ValueDict* app = apps ? apps->FindDict(kBenchApp) : nullptr;
  const base::ValueDict* release = app ? app->FindDict("2") : nullptr;
  const base::ValueDict* full = release ? release->FindDict("full") : nullptr;
  const std::string* package_url = full ? full->FindString("url") : nullptr;
  const std::optional<base::FilePath> requests_log =
      info ? test::RequestLogOf(*info) : std::nullopt;
  if (!package_url || !requests_log) {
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
  const std::optional<base::FilePath> history = GetHistoryLogFilePath(kScope);
  CHECK(history);
  const size_t requests_offset = test::FileSize(*requests_log);
  const size_t history_offset = test::FileSize(*history);
  std::string error = run_from("2", &idle);
  if (error.empty() && test::InstallerRuns(kScope, kBenchApp) != 1)
    error = "the idle run installed the app again";
  if (error.empty()) {
    const test::ServerRecord server = test::ReadServerRecord(
        test::TextSince(*requests_log, requests_offset), kBenchApp);
    if (server.checks_for_app == 0) {
      error = "the server's request log shows no update check of the idle run";
    } else if (server.signed_checks != server.checks) {
      error = "an update check of the idle run carried no valid request proof";
    } else if (!AnsweredNoUpdate(test::ReadHistory(
                   test::TextSince(*history, history_offset), kBenchApp))) {
      error = "the idle run's update check got no answer of no update";
    }
  }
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
  DWORD status = 0;
  const base::TimeTicks t0 = base::TimeTicksNow();
  const int64_t size = PlainDownload(*package_url, crx, &status);
  const std::string sha256 = Sha256File(crx);
  const bool unzipped = zip::UnzipToDirectory(
      crx, temp.GetPath().AppendComponent(L"floor_unzipped"));
  const double floor_s = (base::TimeTicksNow() - t0).InSecondsF();
  if (const std::string floor_error =
          FloorError(*full, size, status, sha256, unzipped);
      !floor_error.empty()) {
    state.SkipWithError(floor_error.c_str());
  }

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
