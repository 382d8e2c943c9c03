/*
 * Exercises the system utilities against the running machine, not fakes. The tests enumerate real
 * services, open the real shutdown event, launch and stop a copy of this test program, write the
 * OEM install time under HKEY_LOCAL_MACHINE and read the real processor. The child test below is
 * reached only by the process-cleanup test, which launches this program again with a filter naming
 * it. The crash-key test swaps in a recording implementation and removes it before the map it
 * writes to goes out of scope.
 */
#include "updater/util/system_util.h"

#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/system/cpu.h"
#include "base/test/child_process_test.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/util/named_lock.h"
#include "updater/util/registry_util.h"

namespace updater {
namespace {

// Runs only as the launched child: it sleeps a minute and exits with code 0, so an exit code of
// 0xFFFFFFFF seen by the parent can only come from termination.
TEST(SystemUtilChild, Sleep) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  ::Sleep(60000);
  ::ExitProcess(0);
}

TEST(SystemUtilTest, ServiceNames) {
  const base::Version version = base::Version::ConstructFromString("1.2.3");
  EXPECT_EQ(GetServiceName(true, version),
            L"TarveluneUpdaterInternalService1.2.3");
  EXPECT_EQ(GetServiceName(false, version), L"TarveluneUpdaterService1.2.3");
}

TEST(SystemUtilTest, ServicesAreFoundAndAMissingOneCountsAsDeleted) {
  // Wine registers its own services; match one by prefix.
  std::set<std::wstring> all;
  // Empty prefixes match every service, which yields a real name to use as a prefix below.
  ForEachServiceWithPrefix(
      L"", L"",
      base::BindRepeating([](std::set<std::wstring>* all,
                             const std::wstring& name) { all->insert(name); },
                          &all));
  ASSERT_FALSE(all.empty());
  const std::wstring some = *all.begin();
  std::set<std::wstring> found;
  ForEachServiceWithPrefix(
      some, L"",
      base::BindRepeating([](std::set<std::wstring>* found,
                             const std::wstring& name) { found->insert(name); },
                          &found));
  // The chosen name matches itself as a prefix; any other name found must share that prefix.
  EXPECT_TRUE(found.contains(some));
  for (const std::wstring& name : found) EXPECT_TRUE(name.starts_with(some));

  // A name no service has counts as deleted, because the service and its value are both absent.
  EXPECT_TRUE(DeleteService(L"TarveluneUpdaterNoSuchService0.0.0"));
}

TEST(SystemUtilTest, ShutdownEventIsSignalledWhileHeld) {
  NamedObjectAttributes attributes;
  // Computes the name the user-scope event is created under, so the test can open that event
  // separately.
  GetNamedObjectAttributes(L"{A0C1F415-D2CE-4ddc-9B48-14E56FD55162}",
                           UpdaterScope::kUser, attributes);
  base::win::ScopedWinHandle observer;
  {
    ScopedShutdownSignal signal = SignalShutdownEvent(UpdaterScope::kUser);
    ASSERT_TRUE(signal.is_signalled());
    // Opened while the signal is held, this handle keeps the event object alive after the signal's
    // scope ends, so its reset can still be observed.
    observer = base::win::ScopedWinHandle(
        ::OpenEventW(SYNCHRONIZE, FALSE, attributes.name.c_str()));
    ASSERT_TRUE(observer.IsValid());
    // A zero timeout only polls: WAIT_OBJECT_0 means signalled, and WAIT_TIMEOUT below means
    // reset.
    EXPECT_EQ(::WaitForSingleObject(observer.Get(), 0), WAIT_OBJECT_0);
  }
  EXPECT_EQ(::WaitForSingleObject(observer.Get(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(SystemUtilTest, ProcessesUnderAFolderAreStopped) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Copying the test program into the temporary folder puts the child's program path beneath that
  // folder, which is what cleanup matches on.
  const base::FilePath copy =
      temp.GetPath().AppendComponent(L"system_util_helper.exe");
  ASSERT_TRUE(base::CopyFile(base::FilePath(self), copy));
  ::SetEnvironmentVariableW(L"NORV_CHILD_TEST_ARGUMENT", L"-");
  // The variable is set only around the launch, so the child inherits it and this process's
  // environment is left as it was.
  base::Process inside = base::LaunchProcess(
      L"\"" + copy.value() + L"\" --gtest_filter=SystemUtilChild.Sleep",
      base::ProcessLaunchOptions());
  ::SetEnvironmentVariableW(L"NORV_CHILD_TEST_ARGUMENT", nullptr);
  ASSERT_TRUE(inside.HasValidHandle());
  ::Sleep(300);

  // Another folder holds nothing of it.
  CleanUpProcessesUnderPath(temp.GetPath().AppendComponent(L"other"),
                            base::TimeDelta());
  // The sibling folder holds no program, so cleaning it up leaves the child running.
  EXPECT_EQ(::WaitForSingleObject(inside.GetHandle(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));

  // With a zero wait there is no time for a process to exit on its own, so each matching process
  // is terminated at once.
  CleanUpProcessesUnderPath(temp.GetPath(), base::TimeDelta());
  // Ten seconds is far shorter than the child's minute of sleep, so success here comes from
  // termination.
  ASSERT_EQ(::WaitForSingleObject(inside.GetHandle(), 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(inside.GetHandle(), &code);
  // The exit code -1, read back as an unsigned DWORD.
  EXPECT_EQ(code, 0xFFFFFFFFu);
}

TEST(SystemUtilTest, OemInstallWindow) {
  // Stores whole minutes since the Windows epoch in a DWORD; the window is 72 hours, which is 4320
  // minutes.
  const auto write_minutes_ago = [](int64_t minutes) {
    const int64_t now_minutes =
        base::TimeNow().ToDeltaSinceWindowsEpoch().InMicroseconds() /
        (60LL * 1000 * 1000);
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kClientsKey,
                         KEY_SET_VALUE | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueDW(L"OemInstallTime",
                               static_cast<DWORD>(now_minutes - minutes)),
              ERROR_SUCCESS);
  };
  const auto has_value = [] {
    return base::win::RegistryKey(HKEY_LOCAL_MACHINE, kClientsKey,
                                  KEY_READ | KEY_WOW64_32KEY)
        .HasValue(L"OemInstallTime");
  };
  // Starting from a cleared state, nothing counts as installing.
  ASSERT_TRUE(ResetOemInstallState());
  EXPECT_FALSE(IsOemInstalling());

  // 4319 minutes ago lies one minute inside the window, so the mark stays.
  write_minutes_ago(71 * 60 + 59);
  EXPECT_TRUE(IsOemInstalling());
  EXPECT_TRUE(has_value());

  // Exactly 4320 minutes lies outside the window, and the check also deletes the value.
  write_minutes_ago(72 * 60);
  EXPECT_FALSE(IsOemInstalling());
  EXPECT_FALSE(has_value());

  // Wine's image state is not an audit state: nothing is written.
  if (!IsOemAuditImageState()) {
    // Outside an audit image state, the install mark is refused and never written.
    EXPECT_FALSE(SetOemInstallState());
    EXPECT_FALSE(has_value());
  }
}

// Keeps the values set, by key name.
class RecordingCrashKeys : public base::debug::CrashKeyImplementation {
 public:
  // Writes into a map the test owns, so that map must outlive any use of this object.
  explicit RecordingCrashKeys(std::map<std::string, std::string>* values)
      : values_(values) {}
  base::debug::CrashKey* AllocateCrashKeyImpl(const char* name,
                                              size_t size) override {
    // Owns each key, so the pointer it returns stays valid as long as this implementation lives.
    keys_.push_back(std::make_unique<base::debug::CrashKey>(
        base::debug::CrashKey{name, size}));
    return keys_.back().get();
  }
  // Values longer than the key's size are cut to that size.
  void SetCrashKeyValueImpl(base::debug::CrashKey* key,
                            std::string_view value) override {
    (*values_)[key->name] = std::string(value.substr(0, key->size));
  }
  void ClearCrashKeyValueImpl(base::debug::CrashKey* key) override {
    values_->erase(key->name);
  }
  void OutputCrashKeysImpl(std::ostream&) override {}

 private:
  std::map<std::string, std::string>* values_;
  std::vector<std::unique_ptr<base::debug::CrashKey>> keys_;
};

TEST(SystemUtilTest, ProcessorCrashKeysDescribeThisProcessor) {
  std::map<std::string, std::string> values;
  base::debug::SetCrashKeyImplementation(
      std::make_unique<RecordingCrashKeys>(&values));
  SetProcessorCrashKeys();
  // Removed right after the call, before `values` leaves scope, because the implementation keeps a
  // pointer to it.
  base::debug::SetCrashKeyImplementation(nullptr);

  // The expectation comes from base's own processor query, so the test holds on any processor.
  const base::CpuInfo cpu = base::CpuInfo::Construct();
  const auto text = [](bool value) -> std::string {
    return value ? "true" : "false";
  };
  // Exactly these three keys must be set, and no others.
  EXPECT_EQ(values, (std::map<std::string, std::string>{
                        {"aesni", text(cpu.has_aesni)},
                        {"avx512f", text(cpu.has_avx512_f)},
                        {"invm", text(cpu.is_running_in_vm)}}));
}

TEST(SystemUtilTest, SystemErrorsAndVersions) {
  // An HRESULT wrapping Win32 error 5 is reduced to 5, so both give the same text.
  EXPECT_EQ(DescribeSystemError(0x80070005), DescribeSystemError(5));
  EXPECT_NE(DescribeSystemError(5), L"0x5");
  // A code with no system text falls back to its hexadecimal form.
  EXPECT_EQ(DescribeSystemError(0x2ee2ffff), L"0x2ee2ffff");

  std::optional<OSVERSIONINFOEXW> version = GetOSVersion();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
  // The version the comparison sees depends on the program's manifest;
  // versions far off either way answer alike.
  OSVERSIONINFOEXW old_version = {};
  old_version.dwOSVersionInfoSize = sizeof(old_version);
  old_version.dwMajorVersion = 5;
  OSVERSIONINFOEXW future = old_version;
  future.dwMajorVersion = 99;
  EXPECT_TRUE(OSVersionSatisfies(old_version, VER_GREATER));
  EXPECT_FALSE(OSVersionSatisfies(old_version, VER_LESS_EQUAL));
  EXPECT_TRUE(OSVersionSatisfies(future, VER_LESS));
  EXPECT_FALSE(OSVersionSatisfies(future, VER_EQUAL));

  // Turning on heap protection must succeed in the test process.
  EXPECT_TRUE(EnableProcessHeapMetadataProtection());
}

}  // namespace
}  // namespace updater
