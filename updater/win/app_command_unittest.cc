/*
 * Tests how app commands are formatted, parsed, loaded and run. FormatAppCommandLine and
 * GetAppCommandFormatComponents are checked through case tables. AppCommandRegistryTest gives each
 * test a fresh random app id and deletes its keys under both registry roots afterwards.
 * AppCommandRunTest adds a temporary history file, a global thread pool and the path of the child
 * test program, then runs real processes. It checks their output, their exit code and the START
 * and END history records each run writes. Its TearDown undoes the time limit, the environment
 * variable, the pool and the history file before the registry cleanup runs.
 */
#include "updater/win/app_command.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_service.h"
#include "base/string_split.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"
#include "updater/event_history.h"
#include "updater/util/registry_util.h"
#include "updater/win/test/scoped_app_command_time_limit.h"

namespace updater {
namespace {

// An upper bound on every wait for a runner or a process. Each run is expected to finish long
// before it, so it only turns a hang into a failure.
constexpr base::TimeDelta kWait = base::TimeDelta::FromSeconds(60);

// Each case gives format parameters, substitutions and either the expected command line or nullopt
// for a refusal. For example, {"--a=%1", "b"} with {"x"} gives "--a=x b". An index past the
// substitutions (%2 with one substitution) is refused, and so is %0. "%%" gives a literal percent
// sign, while a lone "%" or "%q" is refused. Quoting is added only where it is needed.
TEST(AppCommandFormatTest, SubstitutesAndQuotesEachParameter) {
  const std::vector<std::wstring> one = {L"x"};
  const struct {
    std::vector<std::wstring> parameters;
    std::vector<std::wstring> substitutions;
    std::optional<std::wstring> expected;
  } cases[] = {
      {{L"--a=%1", L"b"}, one, L"--a=x b"},
      {{L"%2"}, one, std::nullopt},
      {{L"%0"}, one, std::nullopt},
      {{L"100%%"}, one, L"100%"},
      {{L"100%"}, one, std::nullopt},
      {{L"%q"}, one, std::nullopt},
      // One digit only: %10 is the first substitution and a "0".
      {{L"%10"}, one, L"x0"},
      {{L"%1"}, {L"a b"}, L"\"a b\""},
      {{L"%1"}, {L"say \"hi\""}, L"\"say \\\"hi\\\"\""},
      {{L"%1"}, {L"C:\\a b\\"}, L"\"C:\\a b\\\\\""},
      {{L"%1"}, {L"C:\\dir"}, L"\"C:\\dir\""},
      // A substitution is not scanned for placeholders again.
      {{L"%1", L"%2"}, {L"%2", L"y"}, L"%2 y"},
      // An empty argument stays an argument.
      {{L"%1", L"z"}, {L""}, L"\"\" z"},
      {{L"%1"}, {std::wstring(L"a\0b", 3)}, std::nullopt},
      {{}, {}, L""},
  };
  // Streams the first parameter so that a failing case can be told apart; the case with no
  // parameters prints an empty string.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAppCommandLine(c.parameters, c.substitutions), c.expected)
        << (c.parameters.empty() ? "" : base::WideToUtf8(c.parameters[0]));
  }
}

// User scope accepts any absolute path, such as one under C:\Temp. System scope accepts only a
// program below the Program Files folder, and the folder itself is refused. A bare name, blanks or
// an empty format are refused in both scopes.
TEST(AppCommandFormatTest, OnlyAllowedProgramsLoad) {
  base::FilePath program_files;
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::ProgramFilesDir, &program_files));
  // A program two levels below Program Files, which is the shape that the system scope accepts.
  const std::wstring inside =
      program_files.AppendComponent(L"App\\app.exe").value();
  const struct {
    UpdaterScope scope;
    std::wstring format;
    HRESULT expected;
  } cases[] = {
      {UpdaterScope::kUser, L"app.exe --x", E_INVALIDARG},
      {UpdaterScope::kUser, L"  ", E_INVALIDARG},
      {UpdaterScope::kUser, L"", E_INVALIDARG},
      {UpdaterScope::kUser, L"C:\\Temp\\app.exe --x", S_OK},
      {UpdaterScope::kSystem, L"C:\\Temp\\app.exe --x", E_INVALIDARG},
      {UpdaterScope::kSystem, L"\"" + program_files.value() + L"\" x",
       E_INVALIDARG},
      {UpdaterScope::kSystem, L"\"" + inside + L"\" --x \"a b\"", S_OK},
  };
  for (const auto& c : cases) {
    base::FilePath executable;
    std::vector<std::wstring> parameters;
    EXPECT_EQ(GetAppCommandFormatComponents(c.scope, c.format, executable,
                                            parameters),
              c.expected)
        << base::WideToUtf8(c.format);
  }
  // Runs the accepted system case again to check the split. The quotes around the executable are
  // removed, and the quoted "a b" comes back as one parameter without its quotes.
  base::FilePath executable;
  std::vector<std::wstring> parameters;
  ASSERT_EQ(GetAppCommandFormatComponents(UpdaterScope::kSystem,
                                          L"\"" + inside + L"\" --x \"a b\"",
                                          executable, parameters),
            S_OK);
  EXPECT_EQ(executable.value(), inside);
  EXPECT_EQ(parameters, (std::vector<std::wstring>{L"--x", L"a b"}));
}

// Registry keys of a fresh app id, removed at the end.
class AppCommandRegistryTest : public testing::Test {
 protected:
  // A random braced GUID keeps each test's keys apart from real apps and from anything an earlier
  // run left behind.
  void SetUp() override {
    app_id_ = L"{" + base::Utf8ToWide(base::GenerateRandomUuid()) + L"}";
  }
  // Both roots are cleaned because tests write into either scope. The result of DeleteKey is
  // ignored, so a key that was never created does no harm.
  void TearDown() override {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      base::win::RegistryKey key(root, kClientsKey,
                                 AddWow6432Flag(KEY_ALL_ACCESS));
      key.DeleteKey(app_id_.c_str(), /*recursive=*/true);
    }
  }

  // Writes CommandLine, and AutoRunOnOSUpgrade when it is given, under the command's key in the
  // scope's root. A failed ASSERT here only leaves this helper; the test itself goes on.
  void SetCommand(UpdaterScope scope, const std::wstring& command_id,
                  const std::wstring& format,
                  std::optional<DWORD> auto_run = std::nullopt) {
    base::win::RegistryKey key(ScopeToRegistryRoot(scope),
                               GetAppCommandKey(app_id_, command_id).c_str(),
                               AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(key.Valid());
    ASSERT_EQ(key.WriteValue(L"CommandLine", format.c_str()), ERROR_SUCCESS);
    if (auto_run) {
      ASSERT_EQ(key.WriteValueDW(L"AutoRunOnOSUpgrade", *auto_run),
                ERROR_SUCCESS);
    }
  }

  // Writes pv, name and cmd straight into the app's clients key under HKEY_LOCAL_MACHINE. The
  // write results are not checked.
  void SetLegacy(const std::wstring& pv, const std::wstring& name,
                 const std::wstring& format) {
    base::win::RegistryKey key(HKEY_LOCAL_MACHINE,
                               GetAppClientsKey(app_id_).c_str(),
                               AddWow6432Flag(KEY_ALL_ACCESS));
    ASSERT_TRUE(key.Valid());
    key.WriteValue(L"pv", pv.c_str());
    key.WriteValue(L"name", name.c_str());
    key.WriteValue(L"cmd", format.c_str());
  }

  // Reduces the load result to an HRESULT, with S_OK whenever the variant holds a runner.
  HRESULT Load(UpdaterScope scope, const std::wstring& command_id) {
    HResultOr<base::RefPtr<AppCommandRunner>> result =
        AppCommandRunner::LoadFromRegistry(scope, app_id_, command_id);
    if (const HRESULT* hr = std::get_if<HRESULT>(&result)) return *hr;
    return S_OK;
  }

  std::wstring app_id_;
};

// Before any key exists, the user scope returns a Win32 error result and the system scope returns
// E_INVALIDARG. The same C:\Temp format then loads in user scope but is refused in system scope,
// which matches the format rule tested above.
TEST_F(AppCommandRegistryTest, LoadsRegisteredAndOldLegacyCommands) {
  base::FilePath program_files;
  ASSERT_TRUE(
      base::PathService::Get(base::PathKey::ProgramFilesDir, &program_files));
  const std::wstring program =
      L"\"" + program_files.AppendComponent(L"App\\app.exe").value() + L"\"";

  EXPECT_EQ(Load(UpdaterScope::kUser, L"c"), HRESULT_FROM_WIN32(2));
  EXPECT_EQ(Load(UpdaterScope::kSystem, L"c"), E_INVALIDARG);
  SetCommand(UpdaterScope::kUser, L"c", L"C:\\Temp\\a.exe %1");
  EXPECT_EQ(Load(UpdaterScope::kUser, L"c"), S_OK);
  SetCommand(UpdaterScope::kSystem, L"c", L"C:\\Temp\\a.exe %1");
  EXPECT_EQ(Load(UpdaterScope::kSystem, L"c"), E_INVALIDARG);

  // The legacy value serves only "cmd", only up to 110.0.5435.0, only for
  // the maker's apps, and only in the system scope.
  SetLegacy(L"110.0.5435.0", L"Tarvelune Browser", program + L" --legacy");
  // At the cut-off version the legacy value loads, but only under the id "cmd" and only in system
  // scope.
  EXPECT_EQ(Load(UpdaterScope::kSystem, L"cmd"), S_OK);
  EXPECT_EQ(Load(UpdaterScope::kSystem, L"other"), E_INVALIDARG);
  EXPECT_EQ(Load(UpdaterScope::kUser, L"cmd"), HRESULT_FROM_WIN32(2));
  // A version one patch above the cut-off is refused.
  SetLegacy(L"110.0.5435.1", L"Tarvelune Browser", program + L" --legacy");
  EXPECT_EQ(Load(UpdaterScope::kSystem, L"cmd"), E_INVALIDARG);
  // A lower version with a lowercase first letter in the name is refused, so the name comparison
  // is case-sensitive.
  SetLegacy(L"100.0", L"tarvelune Browser", program + L" --legacy");
  EXPECT_EQ(Load(UpdaterScope::kSystem, L"cmd"), E_INVALIDARG);
}

// Only "marked" is returned. "marked-relative" is marked but does not load because its path is
// relative, and a value of 0 or a missing value means the command does not auto-run.
TEST_F(AppCommandRegistryTest, AutoRunCommandsAreTheMarkedOnesThatLoad) {
  SetCommand(UpdaterScope::kUser, L"marked", L"C:\\Temp\\a.exe", 1);
  SetCommand(UpdaterScope::kUser, L"marked-relative", L"a.exe", 1);
  SetCommand(UpdaterScope::kUser, L"zero", L"C:\\Temp\\b.exe", 0);
  SetCommand(UpdaterScope::kUser, L"unmarked", L"C:\\Temp\\c.exe");
  const std::vector<base::RefPtr<AppCommandRunner>> runners =
      LoadAutoRunOnOsUpgradeAppCommands(UpdaterScope::kUser, app_id_);
  ASSERT_EQ(runners.size(), 1u);
  EXPECT_EQ(runners[0]->executable().value(), L"C:\\Temp\\a.exe");
}

// Runs commands for real, with a thread pool and the history open.
class AppCommandRunTest : public AppCommandRegistryTest {
 protected:
  // The base SetUp runs first because the registry helpers need app_id_. The child program must
  // sit beside the test executable, or every run test stops here.
  void SetUp() override {
    AppCommandRegistryTest::SetUp();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    history_ = temp_.GetPath().AppendComponent(L"history.jsonl");
    OpenHistoryLogFile(history_, kHistoryFileSizeLimit, UpdaterScope::kUser);
    base::CreateGlobalThreadPool("AppCommand");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    base::FilePath folder;
    ASSERT_TRUE(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
    child_ = folder.AppendComponent(L"app_command_test_child.exe");
    ASSERT_TRUE(base::PathExists(child_));
  }
  // The environment variable is cleared so a sleeping child does not carry into later tests. The
  // pool is flushed and joined before it is released, so no queued run or history write outlives
  // the fixture. The history is then pointed at a path under a folder that does not exist, which
  // moves it off the temporary file before temp_ deletes the folder.
  void TearDown() override {
    ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_SLEEP_MS", nullptr);
    SetAppCommandTimeLimitForTesting(AppCommandRunner::kTimeLimit);
    base::GetGlobalThreadPool()->FlushForTesting();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
    OpenHistoryLogFile(temp_.GetPath().AppendComponent(L"gone\\x"), 0,
                       UpdaterScope::kUser);
    AppCommandRegistryTest::TearDown();
  }

  // Always registers the command as "c" in user scope. Returns null when loading fails, so callers
  // can assert on it.
  base::RefPtr<AppCommandRunner> LoadRunner(const std::wstring& format) {
    SetCommand(UpdaterScope::kUser, L"c", format);
    HResultOr<base::RefPtr<AppCommandRunner>> result =
        AppCommandRunner::LoadFromRegistry(UpdaterScope::kUser, app_id_, L"c");
    auto* runner = std::get_if<base::RefPtr<AppCommandRunner>>(&result);
    return runner ? *runner : nullptr;
  }

  // The APP_COMMAND records of the history, once the pool has written them.
  std::vector<base::ValueDict> HistoryRecords() {
    // Queued history writes happen on the pool; flushing first makes sure the file holds them
    // before it is read.
    base::GetGlobalThreadPool()->FlushForTesting();
    std::string text;
    base::ReadFileToString(history_, &text);
    std::vector<base::ValueDict> records;
    for (const std::string& line :
         base::SplitStringByChars(text, "\n", base::WhitespaceMode::Keep,
                                  base::SplitResultMode::WantNonEmpty)) {
      // Lines that are not JSON objects are skipped rather than failing the read.
      std::optional<base::ValueDict> record = base::ReadJsonDict(line);
      if (record) records.push_back(std::move(*record));
    }
    return records;
  }

  // Returns the first record whose "bound" matches, or null when there is none.
  const base::ValueDict* FindRecord(const std::vector<base::ValueDict>& records,
                                    std::string_view bound) {
    for (const base::ValueDict& record : records) {
      if (*record.FindString("bound") == bound) return &record;
    }
    return nullptr;
  }

  base::ScopedTempDir temp_;
  base::FilePath history_;
  base::FilePath child_;
};

// The child prints each argument it receives in brackets, so each substitution must come back
// unchanged as one argument. Its exit code is its argument count: nine substitutions plus
// "--fixed" and "last" give 11, which is substitutions.size() + 2.
TEST_F(AppCommandRunTest, HostileSubstitutionsArriveAsOneArgumentEach) {
  const std::vector<std::wstring> substitutions = {
      L"two words", L"\"quoted\"", L"trailing\\", L"--switch", L"\" & calc",
      L"%1",        L"a\\\"b",     L"",           L"tab\there"};
  base::RefPtr<AppCommandRunner> runner =
      LoadRunner(base::QuoteArgumentForCommandLine(child_.value()) +
                 L" --fixed %1 %2 %3 %4 %5 %6 %7 %8 %9 last");
  ASSERT_TRUE(runner);
  base::Process process;
  ASSERT_EQ(runner->Run(substitutions, process), S_OK);
  ASSERT_TRUE(process.HasValidHandle());
  // The runner's wait covers the whole run, including collecting the output. The process wait that
  // follows only fetches the exit code.
  ASSERT_TRUE(runner->TimedWait(kWait));
  uint32_t exit_code = 0;
  ASSERT_TRUE(process.WaitForExitWithTimeout(kWait, &exit_code));

  std::string expected = "program=";
  expected.append(child_.AsUtf8()).append("\n[--fixed]\n");
  for (const std::wstring& substitution : substitutions)
    expected.append("[").append(base::WideToUtf8(substitution)).append("]\n");
  expected.append("[last]\n");
  const std::string output = runner->GetOutput();
  // Standard error shares the pipe; where its line lands is up to the
  // child's buffers.
  const size_t stderr_line = output.find("to stderr\n");
  ASSERT_NE(stderr_line, std::string::npos) << output;
  // Removes the 10 characters of "to stderr\n" wherever they landed before comparing the rest of
  // the output.
  EXPECT_EQ(std::string(output).erase(stderr_line, 10), expected);
  EXPECT_EQ(exit_code, substitutions.size() + 2);

  const std::vector<base::ValueDict> records = HistoryRecords();
  const base::ValueDict* start = FindRecord(records, "START");
  const base::ValueDict* end = FindRecord(records, "END");
  ASSERT_TRUE(start && end);
  EXPECT_EQ(*start->FindString("eventType"), "APP_COMMAND");
  EXPECT_EQ(*start->FindString("appId"), base::WideToUtf8(app_id_));
  // The START command line must hold the substitution with its quote escaped by a backslash and
  // the whole thing wrapped in quotes.
  EXPECT_NE(start->FindString("commandLine")->find("\"\\\" & calc\""),
            std::string::npos);
  // START and END of one run share an eventId. END repeats the exit code and the exact output, and
  // has no errors.
  EXPECT_EQ(*start->FindString("eventId"), *end->FindString("eventId"));
  EXPECT_EQ(end->FindInt("exitCode"), static_cast<int>(exit_code));
  EXPECT_EQ(*end->FindString("output"), output);
  EXPECT_FALSE(end->Contains("errors"));
}

// A format that uses %1 refuses to run with no substitutions, and also with a substitution holding
// an embedded NUL. Neither refusal starts a process, and since nothing ran, a zero-length wait
// returns false.
TEST_F(AppCommandRunTest, RefusedRunsAreRecordedInTheStart) {
  base::RefPtr<AppCommandRunner> runner =
      LoadRunner(base::QuoteArgumentForCommandLine(child_.value()) + L" %1");
  ASSERT_TRUE(runner);
  base::Process process;
  EXPECT_EQ(runner->Run({}, process), E_INVALIDARG);
  EXPECT_EQ(runner->Run({std::wstring(L"a\0 --evil", 9)}, process),
            E_INVALIDARG);
  EXPECT_FALSE(process.HasValidHandle());
  EXPECT_FALSE(runner->TimedWait(base::TimeDelta()));

  const std::vector<base::ValueDict> records = HistoryRecords();
  // Two refused runs write four records, a START and an END for each. Only the STARTs carry the
  // error, and neither has a commandLine.
  ASSERT_EQ(records.size(), 4u);
  for (const base::ValueDict& record : records) {
    if (*record.FindString("bound") == "END") {
      EXPECT_FALSE(record.Contains("errors"));
      continue;
    }
    EXPECT_EQ(base::ValueToJson(*record.Find("errors"), 10),
              R"([{"category":0,"code":-2147024809,"extracode1":0}])");
    EXPECT_FALSE(record.Contains("commandLine"));
  }
}

// When the program is cmd.exe, any substitution containing &, |, %, ^, a quote or a line break is
// refused. A plain word is echoed back with cmd's CRLF line ending.
TEST_F(AppCommandRunTest, CommandInterpretersGetNoCharactersTheyActOn) {
  base::FilePath system;
  ASSERT_TRUE(base::PathService::Get(base::PathKey::SystemDir, &system));
  const std::wstring cmd = system.AppendComponent(L"cmd.exe").value();
  base::RefPtr<AppCommandRunner> runner = LoadRunner(cmd + L" /c echo %1");
  ASSERT_TRUE(runner);
  base::Process process;
  for (const wchar_t* hostile : {L"x & exit 7", L"\" & exit 7", L"x|more",
                                 L"%PATH%", L"a^b", L"x\r\nexit 7"}) {
    EXPECT_EQ(runner->Run({hostile}, process), E_INVALIDARG)
        << base::WideToUtf8(hostile);
  }
  ASSERT_EQ(runner->Run({L"hello"}, process), S_OK);
  ASSERT_TRUE(runner->TimedWait(kWait));
  EXPECT_EQ(runner->GetOutput(), "hello\r\n");
}

// The exit code passed to "exit" comes back in END. Since the run wrote nothing, END has no
// "output" field.
TEST_F(AppCommandRunTest, ExitCodeWithoutOutput) {
  base::FilePath system;
  ASSERT_TRUE(base::PathService::Get(base::PathKey::SystemDir, &system));
  base::RefPtr<AppCommandRunner> runner =
      LoadRunner(system.AppendComponent(L"cmd.exe").value() + L" /c exit %1");
  ASSERT_TRUE(runner);
  base::Process process;
  ASSERT_EQ(runner->Run({L"3"}, process), S_OK);
  ASSERT_TRUE(runner->TimedWait(kWait));
  EXPECT_EQ(runner->GetOutput(), "");
  const std::vector<base::ValueDict> records = HistoryRecords();
  const base::ValueDict* end = FindRecord(records, "END");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->FindInt("exitCode"), 3);
  EXPECT_FALSE(end->Contains("output"));
}

// User scope accepts any absolute path, so the missing program still loads, and Run fails only
// when it tries to launch. The run counts as finished, so the wait returns true. START holds the
// quoted program followed by one space, since there are no parameters. END holds the error record
// and no exit code.
TEST_F(AppCommandRunTest, AProgramThatCannotStart) {
  base::RefPtr<AppCommandRunner> runner =
      LoadRunner(temp_.GetPath().AppendComponent(L"missing.exe").value());
  ASSERT_TRUE(runner);
  base::Process process;
  EXPECT_EQ(runner->Run({}, process), kErrorAppCommandLaunchFailed);
  EXPECT_FALSE(process.HasValidHandle());
  EXPECT_TRUE(runner->TimedWait(kWait));
  const std::vector<base::ValueDict> records = HistoryRecords();
  const base::ValueDict* start = FindRecord(records, "START");
  const base::ValueDict* end = FindRecord(records, "END");
  ASSERT_TRUE(start && end);
  // The program alone, followed by one space.
  EXPECT_EQ(*start->FindString("commandLine"),
            base::WideToUtf8(base::QuoteArgumentForCommandLine(
                temp_.GetPath().AppendComponent(L"missing.exe").value())) +
                " ");
  EXPECT_EQ(base::ValueToJson(*end->Find("errors"), 10),
            R"([{"category":0,"code":-2147219199,"extracode1":0}])");
  EXPECT_FALSE(end->Contains("exitCode"));
}

// With a one-second limit and a child that sleeps for 30 seconds, the runner's wait returns once
// the limit passes while the child keeps running. The test then ends the child itself. END carries
// the error record and no exit code; TearDown restores the limit and clears the variable.
TEST_F(AppCommandRunTest, ARunPastTheTimeLimitIsLeftRunning) {
  SetAppCommandTimeLimitForTesting(base::TimeDelta::FromSeconds(1));
  ::SetEnvironmentVariableW(L"NORV_TEST_CHILD_SLEEP_MS", L"30000");
  base::RefPtr<AppCommandRunner> runner =
      LoadRunner(base::QuoteArgumentForCommandLine(child_.value()));
  ASSERT_TRUE(runner);
  base::Process process;
  ASSERT_EQ(runner->Run({}, process), S_OK);
  ASSERT_TRUE(runner->TimedWait(kWait));
  uint32_t exit_code = 0;
  EXPECT_FALSE(process.WaitForExitWithTimeout(base::TimeDelta(), &exit_code));
  process.Terminate(1, /*wait=*/true);
  const std::vector<base::ValueDict> records = HistoryRecords();
  const base::ValueDict* end = FindRecord(records, "END");
  ASSERT_TRUE(end);
  EXPECT_EQ(base::ValueToJson(*end->Find("errors"), 10),
            R"([{"category":0,"code":-2147219196,"extracode1":0}])");
  EXPECT_FALSE(end->Contains("exitCode"));
}

}  // namespace
}  // namespace updater
