/*
 * Tests the crash reporter through the base library's entry points. They cover size classes and
 * value cutting in a local CrashKeyStorage, the fallback from log line to minidump file, the
 * window-procedure filter and a second install, and switch keys across successive command lines.
 * The middle test captures log output through a message handler that appends to g_reporter_lines.
 * Each test that installs hooks into the base library removes them at the end.
 */
#include "updater/app/crash_reporter.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/win/window_proc_exception_filter.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using base::debug::CrashKey;

TEST(CrashKeyStorageTest, SizeClassesCutAndClear) {
  CrashKeyStorage storage;
  // 100 is not one of the four size classes.
  EXPECT_EQ(storage.AllocateCrashKeyImpl("odd", 100), nullptr);
  CrashKey* small = storage.AllocateCrashKeyImpl("small", 32);
  CrashKey* large = storage.AllocateCrashKeyImpl("large", 1024);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(large, nullptr);
  // The two remaining classes are accepted too, so all four work.
  for (size_t size : {64u, 256u}) {
    EXPECT_NE(storage.AllocateCrashKeyImpl("other", size), nullptr);
  }
  // 40 bytes into a 32-byte key keep only 32.
  storage.SetCrashKeyValueImpl(small, std::string(40, 'x'));
  storage.SetCrashKeyValueImpl(large, "value");
  // Allocation order; the "other" keys were never set, so they are absent.
  EXPECT_EQ(storage.SetValues(),
            (std::vector<std::string>{"small=" + std::string(32, 'x'),
                                      "large=value"}));
  storage.ClearCrashKeyValueImpl(small);
  EXPECT_EQ(storage.SetValues(), (std::vector<std::string>{"large=value"}));
}

// GetTempFileNameW creates an empty file with a unique name; replacing it with a directory of that
// name gives a fresh folder.
std::wstring MakeTempDir() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  wchar_t name[MAX_PATH];
  GetTempFileNameW(temp, L"dmp", 0, name);
  DeleteFileW(name);
  CreateDirectoryW(name, nullptr);
  return name;
}

int CountDumps(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*.dmp").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  do {
    // Only non-empty files count, so an empty .dmp is not taken for a dump.
    if (data.nFileSizeLow > 0 || data.nFileSizeHigh > 0) ++count;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return count;
}

std::vector<std::string>* g_reporter_lines = nullptr;
// Returning true marks the message as handled, so captured lines are not also written to the
// normal log.
bool CaptureReporterLine(logging::LogSeverity, const char*, int, size_t,
                         const std::string& line) {
  g_reporter_lines->push_back(line);
  return true;
}

TEST(CrashReporterTest, InstallsKeysDumpsAndTheFilter) {
  std::vector<std::string> lines;
  g_reporter_lines = &lines;
  logging::InstallLogMessageHandler(&CaptureReporterLine);

  // A first install logs nothing.
  InstallCrashReporting();
  EXPECT_TRUE(lines.empty());
  CrashKey* key = base::debug::AllocateCrashKey(
      "test-key", base::debug::CrashKeySize::Size32);
  ASSERT_NE(key, nullptr);
  base::debug::SetCrashKey(key, "set");

  // Without a folder the dump goes to the log, with the keys that are set.
  EXPECT_TRUE(base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta()));
  // No folder and no out-of-process hook, so exactly one log line is expected.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Dump without crashing"), std::string::npos);
  EXPECT_NE(lines[0].find("test-key=set"), std::string::npos);
  // Frames are module offsets, left for symbolizing outside the process.
  EXPECT_NE(lines[0].find("updater_app_unittests.exe+0x"), std::string::npos)
      << lines[0];

  const std::wstring folder = MakeTempDir();
  SetCrashDumpFolder(folder);
  EXPECT_TRUE(base::debug::DumpWithoutCrashing(FROM_HERE, base::TimeDelta()));
  // With a folder, the same call writes one non-empty minidump instead of a log line.
  EXPECT_EQ(CountDumps(folder), 1);
  // Back to no folder, so the filter's report below goes to the log.
  SetCrashDumpFolder(L"");

  // The window-procedure filter is ours: it reports and lets the search go
  // on. Installing again reports the one already there.
  EXPECT_EQ(base::win::RunWindowProcExceptionFilter(nullptr), 0);
  // Two lines, not three: the folder dump in between logged nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Exception in a window procedure"),
            std::string::npos);
  InstallCrashReporting();
  ASSERT_EQ(lines.size(), 3u);
  // The second install found the filter from the first and logged it at ERROR.
  EXPECT_NE(lines[2].find(":ERROR:"), std::string::npos);
  EXPECT_NE(lines[2].find("] Exception filter already present\n"),
            std::string::npos);

  // Removes every hook this test installed so later tests start clean.
  base::win::InstallWindowProcExceptionFilter(nullptr);
  base::debug::InstallDumpFunction(nullptr);
  base::debug::SetCrashKeyImplementation(nullptr);
  logging::InstallLogMessageHandler(nullptr);
  g_reporter_lines = nullptr;
}

TEST(CrashReporterTest, SwitchKeysFollowTheLatestCommandLine) {
  InitializeCrashKeys();
  CrashKeyStorage* storage = GetCrashKeyStorage();
  ASSERT_NE(storage, nullptr);
  // Summarizes as "first / count / last" set values.
  const auto keys = [&] {
    std::vector<std::string> values = storage->SetValues();
    return std::string(values.empty() ? "" : values.front()) + " / " +
           std::to_string(values.size()) + " / " + values.back();
  };

  std::vector<std::wstring> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(L"--a" + std::to_wstring(i));
  SetSwitchCrashKeys(twelve);
  // Twelve switch keys plus num-switches make 13 set values.
  EXPECT_EQ(keys(), "num-switches=12 / 13 / switch-12=--a12");

  // A shorter command line clears the keys it does not set; an argument
  // is cut to the key's 64 bytes, the count to 4.
  SetSwitchCrashKeys({L"--x", std::wstring(100, L'b'), L"--z"});
  // The 100-character argument is cut to 64 bytes, and switch-4 to switch-12 are cleared.
  EXPECT_EQ(storage->SetValues(),
            (std::vector<std::string>{"num-switches=3", "switch-1=--x",
                                      "switch-2=" + std::string(64, 'b'),
                                      "switch-3=--z"}));
  // Every argument is skipped, so no switch key is set, while the count 12345 is cut to "1234" by
  // the 4-byte key.
  SetSwitchCrashKeys(std::vector<std::wstring>(12345, L"y"),
                     [](const std::string&) { return true; });
  EXPECT_EQ(storage->SetValues(),
            (std::vector<std::string>{"num-switches=1234"}));

  // What an exception filter copies out, without allocating.
  SetSwitchCrashKeys({L"--one"});
  char buffer[64];
  const size_t written = storage->WriteSetValues(buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, written), "num-switches=1\nswitch-1=--one\n");
  // 20 bytes hold the 15-byte first line but not the 15-byte "switch-1=--one\n" after it.
  EXPECT_EQ(storage->WriteSetValues(buffer, 20), 15u);  // the first line only
  base::debug::SetCrashKeyImplementation(nullptr);
  // Resetting the implementation destroys the storage, and its destructor resets the global.
  EXPECT_EQ(GetCrashKeyStorage(), nullptr);
}

}  // namespace
}  // namespace updater
