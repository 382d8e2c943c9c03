/*
 * Tests the event history, which appends one JSON object per line to a file chosen by
 * OpenHistoryLogFile. A history is opened with a size limit and scope, events are filled through
 * chained setters, and Write or WriteAsync appends their records. BuildDict yields nothing for an
 * event missing a required key; such events are written nowhere, and some of them request a dump.
 * The fixtures reopen the history elsewhere on teardown so the temporary folder can be deleted,
 * and the pool fixture flushes the thread pool before any file is read. A child test, launched as
 * separate processes, checks that concurrent appends keep whole lines.
 */
#include "updater/event_history.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/launch.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/test/child_process_test.h"
#include "base/test/dump_throttle.h"
#include "base/test/wine.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Reads every non-empty line of the file as a JSON dictionary. Lines that fail to parse are
// reported and dropped, so a failure shows up both here and as a short record count at the caller.
std::vector<base::ValueDict> ReadRecords(const base::FilePath& path) {
  std::string text;
  EXPECT_TRUE(base::ReadFileToString(path, &text));
  std::vector<base::ValueDict> records;
  for (const std::string& line :
       base::SplitStringByChars(text, "\n", base::WhitespaceMode::Keep,
                                base::SplitResultMode::WantNonEmpty)) {
    std::optional<base::ValueDict> record = base::ReadJsonDict(line);
    EXPECT_TRUE(record.has_value()) << line.substr(0, 200);
    if (record) records.push_back(std::move(*record));
  }
  // Each record ends with a newline, so a file that is neither empty nor newline-terminated holds
  // a cut last line.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return records;
}

class EventHistoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    path_ = temp_.GetPath().AppendComponent(L"h.jsonl");
  }
  // The "gone" folder is never created, so this reopen writes no file, as
  // NothingIsWrittenWhenTheFolderIsMissing shows.
  void TearDown() override {
    // Closes the history, so that the folder can go.
    OpenHistoryLogFile(temp_.GetPath().AppendComponent(L"gone\\x.jsonl"), 0,
                       UpdaterScope::kUser);
  }

  base::ScopedTempDir temp_;
  base::FilePath path_;
};

// Checks that a START and an END given the same id share it and carry the same common fields. It
// also checks that optional keys (errors, updaterVersion) are left out when they are never set.
TEST_F(EventHistoryTest, ProcessRecordsShareTheirIdAndCarryTheCommonFields) {
  OpenHistoryLogFile(path_, kHistoryFileSizeLimit, UpdaterScope::kUser);
  const std::string id = NextHistoryEventId();
  UpdaterProcessStartEvent start;
  start.set_event_id(id);
  start.SetCommandLine("u.exe --test")
      .SetScope(UpdaterScope::kSystem)
      .SetParentPid(7)
      .SetTimestamp(base::Time::FromDeltaSinceWindowsEpoch(
          base::TimeDelta::FromMicroseconds(5)));
  // Write is synchronous here: no pool exists, and the file is read right after.
  start.Write();
  UpdaterProcessEndEvent end;
  end.set_event_id(id);
  end.SetExitCode(75009);
  end.AddError({1, 2, 3});
  end.AddError({0, -5, 0});
  end.Write();

  const std::vector<base::ValueDict> records = ReadRecords(path_);
  ASSERT_EQ(records.size(), 2u);
  for (const base::ValueDict& record : records) {
    EXPECT_EQ(*record.FindString("eventId"), id);
    EXPECT_EQ(*record.FindString("eventType"), "UPDATER_PROCESS");
    EXPECT_EQ(*record.FindString("processToken"), GetProcessToken());
    EXPECT_EQ(record.FindInt("pid"), static_cast<int>(::GetCurrentProcessId()));
    int64_t uptime = 0;
    EXPECT_TRUE(
        base::ParseDecimalInt64(*record.FindString("deviceUptime"), &uptime));
    EXPECT_GT(uptime, 0);
  }
  EXPECT_EQ(*records[0].FindString("bound"), "START");
  EXPECT_EQ(*records[0].FindString("scope"), "SYSTEM");
  // The timestamp is written as microseconds since 1601 in a string; 5 µs gives "5".
  EXPECT_EQ(*records[0].FindString("timestamp"), "5");
  EXPECT_EQ(records[0].FindInt("parentPid"), 7);
  EXPECT_FALSE(records[0].Contains("errors"));
  EXPECT_FALSE(records[0].Contains("updaterVersion"));
  EXPECT_EQ(*records[1].FindString("bound"), "END");
  EXPECT_EQ(records[1].FindInt("exitCode"), 75009);
  // Errors keep the order they were added in, and each one becomes an object with category, code
  // and extracode1.
  EXPECT_EQ(base::ValueToJson(*records[1].Find("errors"), 10),
            R"([{"category":1,"code":2,"extracode1":3},)"
            R"({"category":0,"code":-5,"extracode1":0}])");
  EXPECT_EQ(GetProcessToken().size(), 24u);
}

// Rotation renames the file to "<name>.old" only when its size is strictly above the limit.
TEST_F(EventHistoryTest, RotatesOnlyAFileAboveTheLimit) {
  const base::FilePath old = temp_.GetPath().AppendComponent(L"h.jsonl.old");
  ASSERT_TRUE(base::WriteFile(path_, std::string(10, 'x')));
  // 10 bytes against a limit of 10 is not above it, so nothing is rotated.
  OpenHistoryLogFile(path_, 10, UpdaterScope::kUser);
  EXPECT_FALSE(base::PathExists(old));
  // An existing .old file is prepared here to show that rotation replaces it.
  ASSERT_TRUE(base::WriteFile(old, "earlier"));
  // 10 bytes against a limit of 9 is above it: the 10 x's move to .old, and an empty file takes
  // their place.
  OpenHistoryLogFile(path_, 9, UpdaterScope::kUser);
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(old, &text));
  EXPECT_EQ(text, std::string(10, 'x'));
  ASSERT_TRUE(base::ReadFileToString(path_, &text));
  EXPECT_TRUE(text.empty());
}

// A file that ends inside a line (a process ended in a write, a full disk)
// keeps what it holds; the next record starts a line of its own, and a
// file that ends whole gets no empty line.
TEST_F(EventHistoryTest, ARecordAfterACutLineStartsALineOfItsOwn) {
  const std::string whole = R"({"bound":"INSTANT","eventId":"9"})"
                            "\n";
  const std::string cut = whole + R"({"bound":"STA)";
  const struct {
    const wchar_t* name;
    std::string before;
    std::string kept;  // what the file starts with after two records
  } cases[] = {
      {L"empty", "", ""},
      {L"whole", whole, whole},
      {L"cut", cut, cut + "\n"},
  };
  // The empty case shows that no leading newline is added; the whole case shows that no blank line
  // is added; the cut case shows that a newline closes the fragment before the first new record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::FilePath path = temp_.GetPath().AppendComponent(c.name);
    ASSERT_TRUE(base::WriteFile(path, c.before));
    OpenHistoryLogFile(path, kHistoryFileSizeLimit, UpdaterScope::kUser);
    UpdaterProcessEndEvent end;
    end.SetExitCode(3);
    end.Write();
    // Two writes show that the second record also starts on its own line once the first has
    // repaired the cut.
    end.Write();

    std::string text;
    ASSERT_TRUE(base::ReadFileToString(path, &text));
    ASSERT_EQ(text.substr(0, c.kept.size()), c.kept);
    // Splitting with WantAll keeps the empty piece after the final newline, so two records give
    // three pieces and the last one must be empty.
    const std::vector<std::string> lines = base::SplitStringByChars(
        text.substr(c.kept.size()), "\n", base::WhitespaceMode::Keep,
        base::SplitResultMode::WantAll);
    ASSERT_EQ(lines.size(), 3u) << text.substr(c.kept.size());
    for (int i = 0; i < 2; ++i) {
      std::optional<base::ValueDict> record = base::ReadJsonDict(lines[i]);
      ASSERT_TRUE(record) << lines[i];
      EXPECT_EQ(record->FindInt("exitCode"), 3);
    }
    EXPECT_EQ(lines[2], "");
  }
}

// With the folder missing, the open fails quietly and later writes do nothing; the file is never
// created.
TEST_F(EventHistoryTest, NothingIsWrittenWhenTheFolderIsMissing) {
  const base::FilePath missing =
      temp_.GetPath().AppendComponent(L"no\\h.jsonl");
  OpenHistoryLogFile(missing, kHistoryFileSizeLimit, UpdaterScope::kUser);
  UpdaterProcessEndEvent().Write();
  EXPECT_FALSE(base::PathExists(missing));
}

// The record's own keys: the common ones are left out.
std::string OwnFields(const HistoryEvent& event) {
  // A missing required key makes BuildDict return nothing, which is reported here as "refused".
  std::optional<base::ValueDict> dict = event.BuildDict();
  if (!dict) return "refused";
  // eventType and bound stay in the result, while keys shared by every record are dropped so each
  // case shows only its own keys.
  for (const char* key :
       {"eventId", "deviceUptime", "pid", "processToken", "errors"}) {
    dict->Remove(key);
  }
  return *base::ValueToJson(*dict, 200);
}

// Builds a time from a count of microseconds since 1601; MicrosecondsSince1601(12) is written as
// lastChecked "12".
base::Time MicrosecondsSince1601(int64_t us) {
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(us));
}

// The refused cases are InstallStart and AppCommandStart without an app id, UninstallStart without
// an app id or without a reason, PostRequestStart without a request, and LoadPolicyEnd with an
// empty policy set. Some keys still appear when unset: qualified defaults to false and
// eulaRequired to false.
TEST(HistoryEventTypesTest, EachTypeWritesItsKeysOrRefuses) {
  base::ValueDict policies;
  policies.SetInt("a", 1);
  policies.EnsureDict("b").SetStringView("c", "d");
  base::ValueDict empty_policies;
  PersistedDataEvent persisted;
  // A registered app is given as app id, version, cohort and brand code. Unset cohort and brand
  // are omitted from the record, but an empty version is still written as "".
  persisted.SetEulaRequired(true)
      .SetLastChecked(MicrosecondsSince1601(12))
      .AddRegisteredApp({"app1", "1.2", std::nullopt, std::nullopt})
      .AddRegisteredApp({"app2", "", "c", "b"});

  LoadPolicyEndEvent copied_policies;
  // The second write to policies below proves that the event keeps "a" as 1.
  copied_policies.SetPolicySet(policies);
  // The set dictionary is a copy: changing the original changes nothing.
  policies.SetInt("a", 2);

  const struct {
    std::string actual;
    const char* expected;
  } cases[] = {
      {OwnFields(InstallStartEvent().SetAppId("app")),
       R"({"appId":"app","bound":"START","eventType":"INSTALL"})"},
      {OwnFields(InstallStartEvent()), "refused"},
      {OwnFields(InstallEndEvent()),
       R"({"bound":"END","eventType":"INSTALL"})"},
      {OwnFields(InstallEndEvent().SetVersion("2.0")),
       R"({"bound":"END","eventType":"INSTALL","version":"2.0"})"},
      {OwnFields(UninstallStartEvent().SetAppId("a").SetVersion("1").SetReason(
           UninstallReason::kNeverHadApps)),
       R"({"appId":"a","bound":"START","eventType":"UNINSTALL",)"
       R"("reason":"NEVER_HAD_APPS","version":"1"})"},
      {OwnFields(UninstallStartEvent().SetAppId("a").SetVersion("1")),
       "refused"},
      {OwnFields(UninstallStartEvent().SetVersion("1").SetReason(
           UninstallReason::kUninstalled)),
       "refused"},
      {OwnFields(UninstallEndEvent()),
       R"({"bound":"END","eventType":"UNINSTALL"})"},
      {OwnFields(QualifyStartEvent()),
       R"({"bound":"START","eventType":"QUALIFY"})"},
      {OwnFields(QualifyEndEvent()),
       R"({"bound":"END","eventType":"QUALIFY","qualified":false})"},
      {OwnFields(ActivateStartEvent()),
       R"({"bound":"START","eventType":"ACTIVATE"})"},
      {OwnFields(ActivateEndEvent().SetActivated(true)),
       R"({"activated":true,"bound":"END","eventType":"ACTIVATE"})"},
      {OwnFields(persisted),
       R"({"bound":"INSTANT","eulaRequired":true,)"
       R"("eventType":"PERSISTED_DATA","lastChecked":"12",)"
       R"("registeredApps":[{"appId":"app1","version":"1.2"},)"
       R"({"appId":"app2","brandCode":"b","cohort":"c","version":""}]})"},
      {OwnFields(PersistedDataEvent()),
       R"({"bound":"INSTANT","eulaRequired":false,)"
       R"("eventType":"PERSISTED_DATA"})"},
      {OwnFields(PostRequestStartEvent().SetRequest("cQ==")),
       R"({"bound":"START","eventType":"POST_REQUEST","request":"cQ=="})"},
      {OwnFields(PostRequestStartEvent()), "refused"},
      {OwnFields(PostRequestEndEvent().SetResponse("")),
       R"({"bound":"END","eventType":"POST_REQUEST","response":""})"},
      {OwnFields(LoadPolicyStartEvent()),
       R"({"bound":"START","eventType":"LOAD_POLICY"})"},
      {OwnFields(copied_policies),
       R"({"bound":"END","eventType":"LOAD_POLICY",)"
       R"("policySet":{"a":1,"b":{"c":"d"}}})"},
      {OwnFields(LoadPolicyEndEvent().SetPolicySet(empty_policies)), "refused"},
      {OwnFields(UpdateStartEvent()),
       R"({"bound":"START","eventType":"UPDATE"})"},
      {OwnFields(UpdateStartEvent().SetAppId("x").SetPriority(
           UpdateService::Priority::kUnknown)),
       R"({"appId":"x","bound":"START","eventType":"UPDATE",)"
       R"("priority":"UNKNOWN"})"},
      {OwnFields(UpdateEndEvent().SetNextVersion("3").SetResult(
           UpdateService::Result::kUnknown)),
       R"({"bound":"END","eventType":"UPDATE","nextVersion":"3",)"
       R"("result":"UNKNOWN"})"},
      {OwnFields(UpdaterProcessStartEvent().SetScope(UpdaterScope::kUser)),
       R"({"bound":"START","eventType":"UPDATER_PROCESS","scope":"USER"})"},
      {OwnFields(UpdaterProcessEndEvent()),
       R"({"bound":"END","eventType":"UPDATER_PROCESS"})"},
      {OwnFields(AppCommandStartEvent().SetAppId("a")),
       R"({"appId":"a","bound":"START","eventType":"APP_COMMAND"})"},
      {OwnFields(AppCommandStartEvent().SetCommandLine("x")), "refused"},
      {OwnFields(AppCommandEndEvent().SetExitCode(-1).SetOutput("o\n")),
       R"({"bound":"END","eventType":"APP_COMMAND","exitCode":-1,)"
       R"("output":"o\n"})"},
  };
  // Each case is built and serialized before this loop runs, so setter chains are evaluated in
  // table order.
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// Each added update state records its own device uptime when it is added, not when the dictionary
// is built.
TEST(HistoryEventTypesTest, UpdateStatesKeepTheirOrderAndTheirOwnUptime) {
  UpdateEndEvent end;
  end.AddUpdateState(UpdateService::UpdateState::State::kUnknown);
  ::Sleep(20);
  end.AddUpdateState(UpdateService::UpdateState::State::kPatching);
  const base::ValueDict dict = *end.BuildDict();
  const base::ValueList& states = *dict.FindList("updateStates");
  ASSERT_EQ(states.size(), 2u);
  const base::ValueDict& first = *states[0].GetIfDict();
  const base::ValueDict& second = *states[1].GetIfDict();
  EXPECT_EQ(*first.FindString("state"), "UNKOWN");
  EXPECT_EQ(*second.FindString("state"), "PATCHING");
  int64_t first_uptime = 0;
  int64_t second_uptime = 0;
  ASSERT_TRUE(base::ParseDecimalInt64(*first.FindString("deviceUptime"),
                                      &first_uptime));
  ASSERT_TRUE(base::ParseDecimalInt64(*second.FindString("deviceUptime"),
                                      &second_uptime));
  // A 20 ms sleep must show as at least 10,000 uptime units, which requires a unit finer than a
  // millisecond; the margin absorbs timer slack.
  EXPECT_GE(second_uptime - first_uptime, 10'000);
}

// Counts the dumps that refused records request.
std::atomic<int> g_dumps{0};
// Installed as the dump function so that tests can count the dumps that refused records request.
void CountDump() { ++g_dumps; }

class EventHistoryWithPoolTest : public EventHistoryTest {
 protected:
  // The dump throttle is cleared and the counter reset in every test, so each test starts with a
  // fresh allowance per event type.
  void SetUp() override {
    EventHistoryTest::SetUp();
    base::CreateGlobalThreadPool("EventHistory");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    base::debug::ClearDumpThrottleForTesting();
    base::debug::InstallDumpFunction(&CountDump);
    g_dumps = 0;
  }
  // Pool tasks are flushed and joined before the base TearDown closes the history, so no queued
  // write runs after the file is switched.
  void TearDown() override {
    base::debug::InstallDumpFunction(nullptr);
    base::GetGlobalThreadPool()->FlushForTesting();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
    EventHistoryTest::TearDown();
  }
};

TEST_F(EventHistoryWithPoolTest, PairsAreWrittenByThePoolWithOneId) {
  OpenHistoryLogFile(path_, kHistoryFileSizeLimit, UpdaterScope::kUser);
  AppCommandStartEvent start;
  start.SetAppId("app");
  // The returned END already carries the START's id.
  AppCommandEndEvent end = start.WriteAsyncAndReturnEnd();
  end.SetExitCode(3).WriteAsync();
  base::GetGlobalThreadPool()->FlushForTesting();
  EXPECT_EQ(end.event_id(), start.event_id());
  // The END took a number of its own before it took the START's.
  uint64_t start_id = 0;
  uint64_t next_id = 0;
  ASSERT_TRUE(base::ParseDecimalUint64(start.event_id(), &start_id));
  ASSERT_TRUE(
      base::ParseDecimalUint64(QualifyStartEvent().event_id(), &next_id));
  EXPECT_EQ(next_id, start_id + 2);

  std::vector<base::ValueDict> records = ReadRecords(path_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(*records[0].FindString("eventId"),
            *records[1].FindString("eventId"));
  EXPECT_EQ(*records[0].FindString("bound"), "START");
  EXPECT_EQ(*records[1].FindString("bound"), "END");
  // Both records are complete, so no dump is requested.
  EXPECT_EQ(g_dumps, 0);
}

// Whichever pool thread writes them, a process's lines keep the order of
// their events: a reader pairs each END with the START before it. Pool
// workers writing each line on its own once put ENDs before their STARTs.
TEST_F(EventHistoryWithPoolTest, LinesKeepTheOrderOfTheirEvents) {
  OpenHistoryLogFile(path_, kHistoryFileSizeLimit, UpdaterScope::kUser);
  // Many pairs queued at once on several pool threads make out-of-order writes likely to show if
  // ordering were lost.
  constexpr int kPairs = 200;
  for (int i = 0; i < kPairs; ++i) {
    AppCommandStartEvent start;
    start.SetAppId("app" + base::SignedIntToDecimalString(i));
    start.WriteAsyncAndReturnEnd().SetExitCode(i).WriteAsync();
  }
  base::GetGlobalThreadPool()->FlushForTesting();

  const std::vector<base::ValueDict> records = ReadRecords(path_);
  ASSERT_EQ(records.size(), 2u * kPairs);
  // Each END must appear after a START with the same id.
  std::set<std::string> started;
  for (const base::ValueDict& record : records) {
    const std::string id = *record.FindString("eventId");
    if (*record.FindString("bound") == "START") {
      started.insert(id);
    } else {
      EXPECT_TRUE(started.contains(id)) << "END before its START: " << id;
    }
  }
}

TEST_F(EventHistoryWithPoolTest, RefusedRecordsDumpOncePerTypeAndDay) {
  OpenHistoryLogFile(path_, kHistoryFileSizeLimit, UpdaterScope::kUser);
  InstallStartEvent().WriteAsync();
  InstallStartEvent().WriteAsync();
  // The count is checked before the pool is flushed, so the refusal and its dump happen on the
  // calling thread. The second refused record of the same type adds no dump.
  EXPECT_EQ(g_dumps, 1);
  // Another type has an allowance of its own.
  PostRequestStartEvent().WriteAsync();
  EXPECT_EQ(g_dumps, 2);
  base::GetGlobalThreadPool()->FlushForTesting();
  std::string text;
  ASSERT_TRUE(base::ReadFileToString(path_, &text));
  // Refused records write nothing, so the file stays empty.
  EXPECT_TRUE(text.empty());
}

// Four children with 400 lines each write 1,600 records into one file.
constexpr int kLinesPerChild = 400;
constexpr int kChildren = 4;

// Run as a child: appends numbered records of different lengths from two
// threads at once.
TEST(EventHistoryChild, AppendLines) {
  // This test does nothing unless it runs as a child launched by
  // ConcurrentProcessesNeitherMixNorLoseLines, which passes the file path as the child argument.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  // No rotation: the children together write more than the limit.
  OpenHistoryLogFile(base::FilePath(base::test::ChildArgument()), INT64_MAX,
                     UpdaterScope::kUser);
  // One thread writes the even numbers and the other the odd ones. The command-line length 100 +
  // (i*37) % 4000 varies from line to line: i = 3 gives 211 copies of 'd'.
  auto write = [](int first) {
    for (int i = first; i < kLinesPerChild; i += 2) {
      UpdaterProcessStartEvent event;
      event.SetParentPid(i).SetCommandLine(
          std::string(100 + (i * 37) % 4000, static_cast<char>('a' + i % 26)));
      event.Write();
    }
  };
  std::thread other(write, 1);
  write(0);
  other.join();
}

// Launches this test binary several times, each running only the child test against the same file.
// Every line must then parse, hold its expected padding, and each process must have all of its
// numbers exactly once.
TEST_F(EventHistoryTest, ConcurrentProcessesNeitherMixNorLoseLines) {
  // Under Wine an append-only handle writes at the end of file it last saw,
  // not atomically at the true end, so processes appending at once overwrite
  // parts of each other's lines (about one run in three). Windows appends
  // atomically.
  if (base::test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not append atomically across processes";
  }
  std::vector<base::Process> children;
  for (int i = 0; i < kChildren; ++i) {
    wchar_t program[MAX_PATH];
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    base::ProcessLaunchOptions options;
    // The file path reaches each child through this environment variable, which the child reads as
    // its child argument.
    options.environment_changes[L"NORV_CHILD_TEST_ARGUMENT"] = path_.value();
    children.push_back(base::LaunchProcess(
        base::QuoteArgumentForCommandLine(program) +
            L" --gtest_filter=EventHistoryChild.AppendLines",
        options));
    ASSERT_TRUE(children.back().HasValidHandle());
  }
  for (const base::Process& child : children) {
    uint32_t exit_code = 1;
    // A child that fails or hangs beyond 120 seconds fails the test before the file is checked.
    ASSERT_TRUE(child.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(120),
                                             &exit_code));
    EXPECT_EQ(exit_code, 0u);
  }

  // Every line parses on its own, and each child's numbers are all there.
  std::map<std::string, std::set<int>> lines_by_process;
  for (const base::ValueDict& record : ReadRecords(path_)) {
    // parentPid carries the line number set by the child, and the padding is rebuilt from it to
    // catch lines that were mixed or cut.
    const int number = *record.FindInt("parentPid");
    const std::string& padding = *record.FindString("commandLine");
    EXPECT_EQ(padding, std::string(100 + (number * 37) % 4000,
                                   static_cast<char>('a' + number % 26)));
    // A false from insert means the same number appeared twice for one process.
    EXPECT_TRUE(lines_by_process[*record.FindString("processToken")]
                    .insert(number)
                    .second);
  }
  // Each child has its own process token, so four distinct tokens means every child wrote.
  ASSERT_EQ(lines_by_process.size(), static_cast<size_t>(kChildren));
  for (const auto& [token, numbers] : lines_by_process) {
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kLinesPerChild)) << token;
  }
}

}  // namespace
}  // namespace updater
