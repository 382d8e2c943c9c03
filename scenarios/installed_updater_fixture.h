#ifndef SCENARIOS_INSTALLED_UPDATER_FIXTURE_H_
#define SCENARIOS_INSTALLED_UPDATER_FIXTURE_H_

// The start of the scenarios that meet the updater as setup leaves it: the
// test-only program installed for the machine by its own install mode, from
// a folder like the one the setup program unpacks, pointed at the local
// test update server. Its classes are reached over COM, which starts its
// services as Windows would.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_writer.h"
#include "base/string_util.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"

namespace updater::scenario {

// A short service name for each of the updater's, which Wine's COM can
// start (see ServeInstalledClassesUnderWine).
struct ServiceTwin {
  bool internal;
  const wchar_t* name;
};
inline constexpr ServiceTwin kTwins[] = {{true, L"NorvScenarioInternal"},
                                         {false, L"NorvScenarioUpdate"}};

inline std::wstring ReadText(const base::win::RegistryKey& key,
                             const wchar_t* name) {
  std::wstring value;
  key.ReadValue(name, &value);
  return value;
}

// Wine's COM reads at most 38 characters of an AppID's "LocalService"
// (the updater's service names are longer) and passes the AppID's
// "ServiceParams", not "ServiceParameters", as the service's arguments.
// So each service the updater routed classes to gets a twin with a short
// name and the same command, and the AppIDs that named it name the twin:
// COM then starts the updater as Windows would. Nothing else changes. The
// install registers the internal service; the first server's take-over
// registers the other, so this runs again after each wake. Answers how
// many classes now name each service.
inline std::vector<size_t> ServeInstalledClassesUnderWine() {
  std::vector<size_t> routed;
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  EXPECT_TRUE(manager) << ::GetLastError();
  if (!manager) return routed;
  for (const ServiceTwin& twin : kTwins) {
    const std::wstring installed =
        GetServiceName(twin.internal, GetUpdaterVersion());
    SC_HANDLE service =
        ::OpenServiceW(manager, installed.c_str(), SERVICE_QUERY_CONFIG);
    DWORD size = 0;
    if (service) ::QueryServiceConfigW(service, nullptr, 0, &size);
    std::vector<char> buffer(size);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (service && ::QueryServiceConfigW(service, config, size, &size)) {
      SC_HANDLE copy =
          ::CreateServiceW(manager, twin.name, twin.name, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, config->lpBinaryPathName,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
      EXPECT_TRUE(copy || ::GetLastError() == ERROR_SERVICE_EXISTS)
          << ::GetLastError();
      if (copy) ::CloseServiceHandle(copy);
    }
    if (service) ::CloseServiceHandle(service);

    size_t count = 0;
    for (base::win::RegistryKeyIterator it(HKEY_LOCAL_MACHINE,
                                           L"Software\\Classes\\AppID", 0);
         it.Valid(); it.Advance()) {
      base::win::RegistryKey appid(
          HKEY_LOCAL_MACHINE,
          (std::wstring(L"Software\\Classes\\AppID\\") + it.Name()).c_str(),
          KEY_QUERY_VALUE | KEY_SET_VALUE);
      const std::wstring local_service =
          base::ToLowerAsciiWide(ReadText(appid, L"LocalService"));
      if (local_service == base::ToLowerAsciiWide(twin.name)) {
        ++count;
        continue;
      }
      if (!service || local_service != base::ToLowerAsciiWide(installed)) {
        continue;
      }
      EXPECT_EQ(appid.WriteValue(L"LocalService", twin.name), ERROR_SUCCESS);
      EXPECT_EQ(appid.WriteValue(L"ServiceParams",
                                 ReadText(appid, L"ServiceParameters").c_str()),
                ERROR_SUCCESS);
      ++count;
    }
    routed.push_back(count);
  }
  ::CloseServiceHandle(manager);
  return routed;
}

// Waits for the updater's services to stop: the internal one ends with
// its last client; the other is stopped as the service manager would once
// it has had ten seconds to end on its own. A running server holds the
// preferences.
inline void WaitForServicesToStop() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(manager);
  for (const ServiceTwin& twin : kTwins) {
    SC_HANDLE service =
        ::OpenServiceW(manager, twin.name, SERVICE_QUERY_STATUS | SERVICE_STOP);
    if (!service) continue;
    SERVICE_STATUS status = {};
    auto wait = [&](int seconds) {
      const base::TimeTicks end =
          base::TimeTicksNow() + base::TimeDelta::FromSeconds(seconds);
      while (::QueryServiceStatus(service, &status) &&
             status.dwCurrentState != SERVICE_STOPPED &&
             base::TimeTicksNow() < end) {
        ::Sleep(100);
      }
    };
    wait(10);
    if (status.dwCurrentState != SERVICE_STOPPED) {
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      wait(60);
    }
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED))
        << base::WideToUtf8(twin.name) << " still runs";
    ::CloseServiceHandle(service);
  }
  ::CloseServiceHandle(manager);
}

// Under Wine the COM service keeps a killed server's class objects
// registered: every later activation gets the dead objects
// (RPC_S_SERVER_UNAVAILABLE) and no new server is started. Stopping it
// drops them; COM starts it again at the next activation.
inline void ForgetKilledServers() {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(manager);
  SC_HANDLE service =
      ::OpenServiceW(manager, L"RpcSs", SERVICE_QUERY_STATUS | SERVICE_STOP);
  ASSERT_TRUE(service);
  SERVICE_STATUS status = {};
  ::ControlService(service, SERVICE_CONTROL_STOP, &status);
  const base::TimeTicks end =
      base::TimeTicksNow() + base::TimeDelta::FromSeconds(60);
  while (::QueryServiceStatus(service, &status) &&
         status.dwCurrentState != SERVICE_STOPPED &&
         base::TimeTicksNow() < end) {
    ::Sleep(100);
  }
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
}

class InstalledUpdaterTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ReachServer();
    if (HasFatalFailure()) return;
    InstallTheUpdater();
  }

  // As the setup program does: the program, its uninstall script and the
  // test-only program's constants, with the members of `extra` added, in a
  // folder of their own, then "updater.exe --install --silent --system"
  // from there.
  void InstallTheUpdater(const base::ValueDict& extra = base::ValueDict()) {
    ASSERT_TRUE(stage_.CreateUniqueTempDir());
    const base::FilePath staged =
        stage_.GetPath().AppendComponent(L"updater.exe");
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(UPDATER_TEST_PROGRAM), staged));
    ASSERT_TRUE(
        base::CopyFile(test::FromBuildTree(UNINSTALL_SCRIPT),
                       stage_.GetPath().AppendComponent(L"uninstall.cmd")));
    std::optional<base::ValueDict> constants = test::ProgramConstants(server_);
    ASSERT_TRUE(constants);
    // The machine is managed, so that its group policy prevails, and the
    // server ends a second after its last client rather than ten.
    constants->SetBool("managed_device", true);
    constants->SetInt("server_keep_alive_ms", 1000);
    for (const auto [key, value] : extra) {
      constants->SetValue(key, value.Clone());
    }
    ASSERT_TRUE(base::WriteFile(
        stage_.GetPath().AppendComponent(L"test_constants.json"),
        base::ValueToJson(*constants).value_or("")));
    ASSERT_EQ(RunProgram(staged, L"--install --silent --system",
                         base::TimeDelta::FromSeconds(300)),
              std::optional<uint32_t>(0u));
    const std::optional<base::FilePath> versioned =
        GetVersionedInstallDirectory(kScope);
    ASSERT_TRUE(versioned);
    program_ = versioned->AppendComponent(L"updater.exe");
    ASSERT_TRUE(base::PathExists(program_));
    // The test-only program gives the internal service a name short enough
    // for Wine; the update service's classes are routed here.
    ServeInstalledClassesUnderWine();
  }

  // "updater.exe --wake --system", as the task or the service runs it; its
  // exit code once the servers it woke have ended.
  uint32_t WakeUp() {
    const uint32_t exit_code = RunProgram(program_, L"--wake --system",
                                          base::TimeDelta::FromSeconds(300))
                                   .value_or(~0u);
    LetServersEnd();
    return exit_code;
  }

  // Waits for the services a step woke to stop, then routes the classes a
  // server registered meanwhile to the twins again. The services end on
  // their own, or at the stop control as the service manager sends it: a
  // server that a killed client still holds under Wine (its references are
  // never released) ends there too. Under Wine an activation that comes
  // while a service is stopping waits for a class that is never registered
  // again (0x80004002 after 30 s), so no step may start while one stops.
  void LetServersEnd() override {
    WaitForServicesToStop();
    ServeInstalledClassesUnderWine();
  }

  // Runs the test-only app (com_client_app.cc) with `arguments`, as an
  // app would run, then lets the service it woke end; its exit code (~0
  // when it did not end) and the lines it wrote, which are also kept among
  // the artifacts.
  std::pair<uint32_t, std::string> RunComApp(const std::wstring& arguments) {
    const base::FilePath output =
        stage_.GetPath().AppendComponent(L"com_app.txt");
    base::DeleteFileOrEmptyDir(output);
    const uint32_t exit_code =
        RunProgram(test::FromBuildTree(SCENARIO_COM_APP),
                   base::QuoteArgumentForCommandLine(output.value()) + L" " +
                       arguments,
                   base::TimeDelta::FromSeconds(300))
            .value_or(~0u);
    LetServersEnd();
    // The servers' side of a failed call, before later steps add to the
    // log; the app's own lines say what COM held at the failure.
    if (exit_code != 0) PrintServerLogTail(60);
    std::string text;
    base::ReadFileToString(output, &text);
    std::string kept;
    const base::FilePath record =
        ArtifactsDir().AppendComponent(L"com_app.txt");
    base::ReadFileToString(record, &kept);
    base::WriteFile(record,
                    kept + base::WideToUtf8(arguments) + ":\n" + text + "\n");
    return {exit_code, text};
  }

  // The last `lines` lines of the scope's updater.log, on the driver's
  // error output.
  void PrintServerLogTail(size_t lines) {
    std::string text;
    const std::optional<base::FilePath> log = GetLogFilePath(kScope);
    if (!log || !base::ReadFileToString(*log, &text)) {
      std::fprintf(stderr, "--- no updater.log to show\n");
      return;
    }
    // The log ends with a line break: one more than `lines` are passed.
    size_t start = text.size();
    for (size_t i = 0; i <= lines && start > 0; ++i) {
      start = text.rfind('\n', start - 1);
      if (start == std::string::npos) start = 0;
    }
    if (start > 0) ++start;
    std::fprintf(stderr, "--- last lines of %s:\n%s\n", log->AsUtf8().c_str(),
                 text.substr(start).c_str());
  }

  base::ScopedTempDir stage_;
};

}  // namespace updater::scenario

#endif  // SCENARIOS_INSTALLED_UPDATER_FIXTURE_H_
