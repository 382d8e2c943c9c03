/*
 * Tests the updater's preference files: how a damaged prefs.json is handled, first-start defaults,
 * the server-start cap, cleanup of a killed writer's temporary file, local prefs, and what happens
 * when several processes share the file. The multi-process tests rerun this same binary as a
 * child, chosen with --gtest_filter, and pass it one argument through an environment variable.
 * Child bodies are ordinary TESTs that skip themselves unless run as a child. In the kill test,
 * the parent terminates a writer child at a random moment and checks that the file on disk is
 * still a complete, self-consistent round.
 */
#include "updater/prefs.h"

#include <windows.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/test/child_process_test.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

// StartChild sets this variable only around the process start, so each child inherits the argument
// meant for it and the parent's environment is left clean afterwards.
constexpr wchar_t kChildArgumentVariable[] = L"NORV_CHILD_TEST_ARGUMENT";
// Each writer round writes a blob of this many letters plus the number that names it.
constexpr size_t kBlobSize = 256 * 1024;
// Each kill costs a process start (about 2 s under Wine).
constexpr int kKills = 50;

// Starts `test_name` of this binary as a child with `argument`, without
// waiting for it.
HANDLE StartChild(const char* test_name, const std::wstring& argument) {
  wchar_t program[MAX_PATH];
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  // Quoting the program path keeps a path with spaces as one token, and the filter makes the child
  // run only the named test.
  std::wstring command = L"\"" + std::wstring(program) + L"\" --gtest_filter=" +
                         base::Utf8ToWide(test_name);
  ::SetEnvironmentVariableW(kChildArgumentVariable, argument.c_str());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // Under a loaded Wine a start now and then fails for want of resources;
  // a later one succeeds.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(200);
    // CreateProcessW may modify its command-line buffer, so it gets the string's writable data and
    // not a constant.
    started = ::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE,
                               0, nullptr, nullptr, &startup, &process);
    if (!started) {
      std::fprintf(stderr, "CreateProcess failed: %lu\n", ::GetLastError());
    }
  }
  ::SetEnvironmentVariableW(kChildArgumentVariable, nullptr);
  // Null after 5 failed attempts, which are separated by 4 pauses of 200 ms; callers assert on it.
  if (!started) return nullptr;
  ::CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits up to 60 s. It returns the child's exit code, or 0xFFFFFFFF after killing a child that did
// not end in time, so a hung child fails the caller's check for 0. The handle is closed in both
// cases.
DWORD WaitForChild(HANDLE process) {
  DWORD code = 0xFFFFFFFF;
  if (::WaitForSingleObject(process, 60000) == WAIT_OBJECT_0) {
    ::GetExitCodeProcess(process, &code);
  } else {
    ::TerminateProcess(process, code);
  }
  ::CloseHandle(process);
  return code;
}

// If the attributes cannot be read, for example because the file is missing, the time stays zero,
// so a file that appears later compares as changed.
FILETIME LastWriteTime(const base::FilePath& file) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ::GetFileAttributesExW(file.value().c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

// The callback answers "is the user incompatible?"; answering false lets the tests open user-scope
// global preferences.
bool AlwaysCompatible(UpdaterScope) { return false; }

base::RefPtr<GlobalPrefs> OpenGlobalPrefs() {
  return CreateGlobalPrefsInternal(UpdaterScope::kUser,
                                   base::BindRepeating(&AlwaysCompatible));
}

// The default of -1 for "n" tells a service built from defaults apart from one read from a written
// file.
base::RefPtr<prefs::PrefRegistry> BlobRegistry() {
  auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
  registry->RegisterString("blob", "");
  registry->RegisterInt("n", -1);
  return registry;
}

class UpdaterPrefsTest : public test::PersistedStateTest {
 protected:
  // The real user-scope global file is deleted before and after each test, so every test starts
  // without one.
  void SetUp() override {
    PersistedStateTest::SetUp();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    std::optional<base::FilePath> folder =
        GetInstallDirectory(UpdaterScope::kUser);
    ASSERT_TRUE(folder);
    global_file_ = folder->AppendComponent(L"prefs.json");
    base::DeleteFileOrEmptyDir(global_file_);
  }
  void TearDown() override {
    base::DeleteFileOrEmptyDir(global_file_);
    PersistedStateTest::TearDown();
  }

  // Paths inside the temporary folder, for tests that call CreatePrefService directly.
  base::FilePath At(const wchar_t* name) const {
    return temp_.GetPath().AppendComponent(name);
  }

  base::ScopedTempDir temp_;
  base::FilePath global_file_;
};

// What becomes of a damaged prefs.json: each row says whether a service is
// made (with defaults) before the deadline and where the file ends.
TEST_F(UpdaterPrefsTest, DamagedFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool service;
    bool moved_aside;
  };
  // 100 << 20 is 104,857,600 'x' characters inside a valid dictionary.
  std::string huge = "{\"blob\": \"" + std::string(100 << 20, 'x') + "\"}";
  const Case cases[] = {
      {"truncated", R"({"blob": "abc", "n)", true, true},
      {"not JSON", "\x01\x02 garbage \xff", true, true},
      {"wrong shape", R"(["blob", 1])", false, false},
      {"100 MiB", std::move(huge), true, false},
      {"nested 100000 deep",
       std::string(100000, '[') + std::string(100000, ']'), true, true},
  };
  // For each case, the file is written fresh and prefs.bad is removed first, so a leftover from an
  // earlier row cannot satisfy the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::FilePath file = At(L"prefs.json");
    const base::FilePath bad = At(L"prefs.bad");
    base::DeleteFileOrEmptyDir(bad);
    ASSERT_TRUE(base::WriteFile(file, c.text));
    const base::TimeTicks start = base::TimeTicksNow();
    std::unique_ptr<prefs::PrefService> service =
        CreatePrefService(temp_.GetPath(), BlobRegistry(),
                          base::TimeDelta::FromMilliseconds(300));
    // The 300 ms wait bounds the retrying. The 30 s limit checks that even the huge and the deeply
    // nested files do not stall creation.
    EXPECT_LT(base::TimeTicksNow() - start, base::TimeDelta::FromSeconds(30));
    EXPECT_EQ(service != nullptr, c.service);
    EXPECT_EQ(base::PathExists(bad), c.moved_aside);
    EXPECT_EQ(base::PathExists(file), !c.moved_aside);
    // A moved-aside file leaves a service holding only the registry defaults.
    if (service && c.moved_aside) {
      EXPECT_EQ(service->GetString("blob"), "");
      EXPECT_EQ(service->GetInt("n"), -1);
    }
    // When no service is made, the file must still hold exactly the bytes that were written.
    if (!c.service) {
      std::string text;
      ASSERT_TRUE(base::ReadFileToString(file, &text));
      EXPECT_EQ(text, c.text);
    }
    // The 100 MiB file is valid and is read in full, so its blob keeps all 104,857,600 characters.
    if (service && !c.moved_aside) {
      EXPECT_EQ(service->GetString("blob").size(), size_t{100} << 20);
    }
  }
}

// A missing file gives a new store with defaults, and committing with nothing changed writes no
// file.
TEST_F(UpdaterPrefsTest, FirstStartHasDefaultsAndNoFile) {
  base::RefPtr<GlobalPrefs> global = OpenGlobalPrefs();
  ASSERT_TRUE(global);
  EXPECT_EQ(global->GetPrefService()->GetInitializationStatus(),
            prefs::PrefService::INITIALIZATION_STATUS_CREATED_NEW_PREF_STORE);
  EXPECT_EQ(global->GetActiveVersion(), "0");
  EXPECT_FALSE(global->GetSwapping());
  PrefsCommitPendingWrites(global->GetPrefService());
  EXPECT_FALSE(base::PathExists(global_file_));

  global->SetActiveVersion("1.2.3");
  global->SetMigratedLegacyUpdaters();
  PrefsCommitPendingWrites(global->GetPrefService());
  // Dropping the holder releases the lock before the file is read directly.
  global.reset();
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(global_file_, &text));
  std::optional<base::ValueDict> file = base::ReadJsonDict(text);
  ASSERT_TRUE(file);
  // On disk the keys are "active_version" and "converted_legacy_updaters".
  EXPECT_EQ(*file->FindString("active_version"), "1.2.3");
  ASSERT_TRUE(file->Find("converted_legacy_updaters"));
  EXPECT_TRUE(file->Find("converted_legacy_updaters")->GetBool());
}

TEST_F(UpdaterPrefsTest, ServerStartsStopAt25AndTheRetiredKeyGoes) {
  ASSERT_TRUE(base::WriteFile(global_file_,
                              R"({"server_starts": 24, "usage_stats_enabled":
                              true})"));
  base::RefPtr<GlobalPrefs> global = OpenGlobalPrefs();
  ASSERT_TRUE(global);
  // 24 becomes 25, and a second call stays at 25. After the commit only server_starts remains: the
  // "usage_stats_enabled" key that was in the file is gone.
  EXPECT_EQ(global->CountServerStarts(), 25);
  EXPECT_EQ(global->CountServerStarts(), 25);
  PrefsCommitPendingWrites(global->GetPrefService());
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(global_file_, &text));
  EXPECT_EQ(text, R"({"server_starts":25})");

  // A count already above 25 is returned as it is. The cap stops counting; it does not lower the
  // value.
  global->GetPrefService()->SetInt("server_starts", 30);
  EXPECT_EQ(global->CountServerStarts(), 30);
}

// A holder killed in the middle of a write leaves a temporary file beside
// the global file; the next holder removes it and no one else's.
TEST_F(UpdaterPrefsTest, TheNextHolderRemovesAKilledWritersLeftover) {
  const base::FilePath folder = global_file_.DirName();
  // Only a temporary file with the prefs.json base name counts as a leftover. The other file has
  // the same suffix under another base name and must survive.
  const base::FilePath leftover = folder.AppendComponent(
      L"prefs.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp");
  const base::FilePath other = folder.AppendComponent(
      L"other.json.0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.tmp");
  ASSERT_TRUE(base::WriteFile(leftover, R"({"active_version":"9"})"));
  ASSERT_TRUE(base::WriteFile(other, "x"));

  base::RefPtr<GlobalPrefs> global = OpenGlobalPrefs();
  ASSERT_TRUE(global);
  EXPECT_FALSE(base::PathExists(leftover));
  EXPECT_TRUE(base::PathExists(other));
  // The leftover's contents were never the file's.
  EXPECT_EQ(global->GetActiveVersion(), "0");
  base::DeleteFileOrEmptyDir(other);
}

TEST_F(UpdaterPrefsTest, IncompatibleUserGetsNothing) {
  // With the incompatibility check answering true, no holder is made for the system scope.
  EXPECT_FALSE(CreateGlobalPrefsInternal(
      UpdaterScope::kSystem,
      base::BindRepeating([](UpdaterScope) { return true; })));
}

TEST_F(UpdaterPrefsTest, LocalPrefsLiveInTheVersionedFolder) {
  base::RefPtr<LocalPrefs> local = CreateLocalPrefs(UpdaterScope::kUser);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->GetQualified());
  local->SetQualified(true);
  PrefsCommitPendingWrites(local->GetPrefService());
  local.reset();
  const base::FilePath file = GetVersionedInstallDirectory(UpdaterScope::kUser)
                                  ->AppendComponent(L"prefs.json");
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(file, &text));
  // The local file holds only the one key that was set.
  EXPECT_EQ(text, R"({"qualified":true})");
  base::DeleteFileOrEmptyDir(file);
}

// A child that registers the app named by its argument and counts a server
// start, through the global preferences.
TEST(GlobalPrefsProcessTest, RegisterChild) {
  // In a normal run this body is skipped; it runs only when started through StartChild.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  test::StartThreadPool();
  {
    // The inner block drops the holder, which commits and releases the lock, before ExitProcess,
    // because ExitProcess ends the process without running the block's destructors.
    base::SingleThreadExecutor executor;
    base::RefPtr<GlobalPrefs> global = OpenGlobalPrefs();
    ASSERT_TRUE(global);
    auto data = base::MakeRefCounted<PersistedData>(
        UpdaterScope::kUser, global->GetPrefService(), nullptr);
    RegistrationRequest request;
    request.app_id = base::WideToUtf8(base::test::ChildArgument());
    request.version = "1.0";
    data->RegisterApp(request);
    global->CountServerStarts();
    PrefsCommitPendingWrites(global->GetPrefService());
  }
  ::ExitProcess(0);
}

// Four children start at once and queue on the global lock. Any child that read the file before
// the previous holder's write would lose that holder's registration or start, so the result must
// be 4 starts and all four apps.
TEST_F(UpdaterPrefsTest, ProcessesTakingTurnsLoseNoChange) {
  std::vector<HANDLE> children;
  for (int i = 0; i < 4; ++i) {
    HANDLE child = StartChild("GlobalPrefsProcessTest.RegisterChild",
                              L"{app" + std::to_wstring(i) + L"}");
    ASSERT_TRUE(child);
    children.push_back(child);
  }
  for (HANDLE child : children) EXPECT_EQ(WaitForChild(child), 0u);

  base::RefPtr<GlobalPrefs> global = OpenGlobalPrefs();
  ASSERT_TRUE(global);
  EXPECT_EQ(global->GetPrefService()->GetInt("server_starts"), 4);
  auto data = base::MakeRefCounted<PersistedData>(
      UpdaterScope::kUser, global->GetPrefService(), nullptr);
  EXPECT_EQ(data->GetAppIds(),
            (std::vector<std::string>{"{app0}", "{app1}", "{app2}", "{app3}"}));
}

// A child that rewrites the file of its argument's folder over and over,
// each time with a blob of one letter and the number that names it.
TEST(PrefsKillTest, WriterChild) {
  if (!base::test::IsChildRun()) GTEST_SKIP();
  test::StartThreadPool();
  base::SingleThreadExecutor executor;
  std::unique_ptr<prefs::PrefService> service =
      CreatePrefService(base::FilePath(base::test::ChildArgument()),
                        BlobRegistry(), base::TimeDelta::FromSeconds(10));
  // Exit code 2 means no service could be made within 10 s.
  if (!service) ::ExitProcess(2);
  // Numbering continues from the file's n. Round n writes letter 'a' + n % 26, so n = 26 gives 'a'
  // and n = 27 gives 'b'.
  int n = service->GetInt("n");
  // The loop is long enough that the parent kills the child before it ends.
  for (int round = 0; round < 100000; ++round) {
    ++n;
    service->SetString("blob", std::string(kBlobSize, 'a' + n % 26));
    service->SetInt("n", n);
    PrefsCommitPendingWrites(service.get());
  }
  ::ExitProcess(0);
}

TEST_F(UpdaterPrefsTest, AKilledWriterLeavesACompleteFile) {
  const base::FilePath file = At(L"prefs.json");
  ASSERT_TRUE(base::WriteFile(
      file, R"({"blob":")" + std::string(kBlobSize, 'z') + R"(","n":25})"));
  // The fixed seed makes the sequence of kill delays the same on every run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  int last_n = 25;
  int changes = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    // Polls every 2 ms for up to 5 s until the write time changes, which is when the child's first
    // write lands.
    const FILETIME before = LastWriteTime(file);
    HANDLE child =
        StartChild("PrefsKillTest.WriterChild", temp_.GetPath().value());
    ASSERT_TRUE(child);
    // Once the child writes, it writes without pause: a kill a random
    // moment later lands anywhere in a write.
    for (int waited = 0; waited < 5000; waited += 2) {
      const FILETIME now = LastWriteTime(file);
      if (::CompareFileTime(&now, &before) != 0) break;
      ::Sleep(2);
    }
    ::Sleep(delay_ms(random));
    ::TerminateProcess(child, 9);
    const DWORD ended = ::WaitForSingleObject(child, 30000);
    ::CloseHandle(child);
    ASSERT_EQ(ended, WAIT_OBJECT_0)
        << "the killed writer did not end within 30 s";

    std::string text;
    ASSERT_TRUE(base::ReadFileToString(file, &text))
        << "exists: " << base::PathExists(file);
    // The file must parse, and its blob letter must match its n, so a file that mixes two rounds
    // fails.
    std::optional<base::ValueDict> dict = base::ReadJsonDict(text);
    ASSERT_TRUE(dict) << text.substr(0, 100);
    const std::optional<int> n = dict->FindInt("n");
    const std::string* blob = dict->FindString("blob");
    ASSERT_TRUE(n && blob);
    EXPECT_EQ(*blob, std::string(kBlobSize, 'a' + *n % 26));
    // A kill may leave the previous round's file, but n never goes back.
    EXPECT_GE(*n, last_n);
    if (*n != last_n) ++changes;
    last_n = *n;
  }
  // Every kill found the writer at work.
  EXPECT_EQ(changes, kKills);
}

}  // namespace
}  // namespace updater
