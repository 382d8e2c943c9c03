/*
 * Tests `PrefService` over a `JsonPrefStore` file in a fresh temp dir, with the five preferences
 * registered in `SetUp` as defaults. Two manual task runners drive it. `owner_` is installed as
 * the thread's current default runner, and `writes_` receives the store's file writes. A write
 * reaches disk only when a test runs `writes_` by hand, usually through `Flush`. Log lines are
 * captured through a global handler so tests can look for warnings and errors. The death tests run
 * each misuse in a child process and check that the child stopped.
 */
#include "components/prefs/pref_service.h"

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "base/test/child_process_test.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_service_factory.h"
#include "components/prefs/scoped_user_pref_update.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

// A global because the log handler is a plain function with no context. It is set in `SetUp` and
// cleared in `TearDown`, and while it is null, lines are not kept.
std::vector<std::string>* g_log_lines = nullptr;

bool CaptureLine(logging::LogSeverity, const char*, int, size_t start,
                 const std::string& line) {
  // `start` is where the message text begins, so the substring drops the log prefix and `Logged`
  // matches on the message alone.
  if (g_log_lines) g_log_lines->push_back(line.substr(start));
  // False leaves the message to the usual log output as well.
  return false;
}

// Records the order in which observers hear of changes.
class RecordingObserver : public PrefObserver {
 public:
  RecordingObserver(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}
  // Writes "name:path" into a log that several observers share, so one vector shows the order in
  // which they heard.
  void OnPreferenceChanged(PrefService*, std::string_view path) override {
    log_->push_back(name_ + ":" + std::string(path));
  }
  void OnServiceShutdown(PrefService*) override {
    log_->push_back(name_ + ":shutdown");
  }

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
};

class PrefServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    path_ = temp_.GetPath().AppendComponent(L"prefs.json");
    // Tests rely on these defaults, for example count 7 after a `Clear` and flag true when the
    // stored kind is wrong.
    registry_->RegisterBool("flag", true);
    registry_->RegisterInt("count", 7);
    registry_->RegisterString("name", "default");
    registry_->RegisterDict("apps");
    registry_->RegisterTime("when", base::Time());
    // The global is pointed at this fixture's vector before the handler is installed, so no
    // captured line is lost.
    g_log_lines = &log_lines_;
    logging::InstallLogMessageHandler(&CaptureLine);
  }
  void TearDown() override {
    // The service goes first, then the queued write tasks run, so any write still pending reaches
    // the file while the temp dir member still exists.
    service_.reset();
    writes_->RunPendingTasks();
    logging::InstallLogMessageHandler(nullptr);
    g_log_lines = nullptr;
  }

  // Each call builds a new factory and store on `path_`, without a read-error callback and with
  // synchronous reading. It replaces `service_`, so a test must reset the previous service before
  // creating another.
  PrefService& Create() {
    PrefServiceFactory factory;
    factory.SetUserPrefs(base::MakeRefCounted<JsonPrefStore>(path_, writes_));
    service_ = factory.Create(registry_);
    return *service_;
  }

  // Commits and returns the file as it then stands.
  std::optional<base::ValueDict> Flush() {
    // The commit only queues the write on `writes_`, and running that runner performs it.
    service_->CommitPendingWrite();
    writes_->RunPendingTasks();
    std::string text;
    // With no file ever written, as when no registered value changed, the result is `nullopt`.
    if (!base::ReadFileToString(path_, &text)) return std::nullopt;
    return base::ReadJsonDict(text);
  }

  bool Logged(const std::string& text) const {
    for (const std::string& line : log_lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  base::ScopedTempDir temp_;
  base::FilePath path_;
  base::RefPtr<base::ManualTaskRunner> owner_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  // Declared after `owner_` and before `service_`, so the service is destroyed while this
  // default-runner handle is still in place.
  base::SingleThreadTaskRunner::CurrentDefaultHandle handle_{owner_};
  base::RefPtr<base::ManualTaskRunner> writes_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  base::RefPtr<PrefRegistry> registry_ = base::MakeRefCounted<PrefRegistry>();
  std::unique_ptr<PrefService> service_;
  std::vector<std::string> log_lines_;
};

// "flag" holds a string where a bool is registered, so the user layer (store 4) is skipped with a
// warning and the default true answers. "count" has the right kind and reads 3, and "name" is
// absent, so it falls to "default".
TEST_F(PrefServiceTest, ValuesOfTheWrongKindReadAsTheDefault) {
  ASSERT_TRUE(base::WriteFile(path_, R"({"flag": "yes", "count": 3})"));
  PrefService& service = Create();
  EXPECT_EQ(service.GetInitializationStatus(),
            PrefService::INITIALIZATION_STATUS_SUCCESS);
  EXPECT_TRUE(service.GetBool("flag"));
  EXPECT_TRUE(
      Logged("Expected type for flag is boolean but got string in store 4"));
  EXPECT_EQ(service.GetInt("count"), 3);
  EXPECT_EQ(service.GetString("name"), "default");
}

// Without a file, the store starts empty and the status reports a new store. Clearing "count"
// drops the user value, so the default 7 answers and the key leaves the file.
TEST_F(PrefServiceTest, WritesReachTheFileAndClearFallsBackToTheDefault) {
  PrefService& service = Create();
  EXPECT_EQ(service.GetInitializationStatus(),
            PrefService::INITIALIZATION_STATUS_CREATED_NEW_PREF_STORE);
  // Nothing is written before a value changes.
  service.CommitPendingWrite();
  writes_->RunPendingTasks();
  EXPECT_FALSE(base::PathExists(path_));

  service.SetInt("count", 9);
  service.SetString("name", "x");
  std::optional<base::ValueDict> file = Flush();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->FindInt("count"), 9);

  service.Clear("count");
  EXPECT_EQ(service.GetInt("count"), 7);
  file = Flush();
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Contains("count"));
  EXPECT_EQ(*file->FindString("name"), "x");
}

// Neither the write nor the mutable lookup on an unregistered path changes anything. Nothing is
// posted to `owner_`, and no file appears.
TEST_F(PrefServiceTest, UnregisteredWritesAreReportedAndDropped) {
  PrefService& service = Create();
  service.SetInt("never.registered", 1);
  EXPECT_TRUE(Logged("Trying to write an unregistered pref: never.registered"));
  EXPECT_EQ(service.GetMutableUserPref("nor.this", base::ValueKind::Dict),
            nullptr);
  EXPECT_TRUE(Logged("Trying to get an unregistered pref: nor.this"));
  EXPECT_EQ(owner_->pending(), 0u);
  EXPECT_FALSE(Flush());
}

// The time is written as its microsecond count since the Windows epoch in decimal, here
// "13245678901234567", and it reads back equal.
TEST_F(PrefServiceTest, TimesAreStoredAsDecimalMicroseconds) {
  PrefService& service = Create();
  const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(13245678901234567));
  service.SetTime("when", time);
  EXPECT_EQ(service.GetTime("when"), time);
  std::optional<base::ValueDict> file = Flush();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->FindString("when"), "13245678901234567");

  service_.reset();
  ASSERT_TRUE(base::WriteFile(path_, R"({"when": "soon"})"));
  // The recreated service reads "soon", which is not a decimal count, so `GetTime` gives a null
  // time.
  EXPECT_TRUE(Create().GetTime("when").is_null());
}

// The empty default dictionary becomes the user's value. Both `SetInt` calls happen inside one
// scope, and the observer hears exactly once, when the scope ends.
TEST_F(PrefServiceTest, ScopedDictUpdateCopiesTheDefaultAndNotifiesOnce) {
  PrefService& service = Create();
  std::vector<std::string> heard;
  RecordingObserver observer("apps", &heard);
  service.AddPrefObserver("apps", &observer);
  {
    ScopedDictPrefUpdate update(&service, "apps");
    update->SetInt("a", 1);
    update->SetInt("b", 2);
    EXPECT_TRUE(heard.empty());
  }
  EXPECT_EQ(heard, std::vector<std::string>{"apps:apps"});
  EXPECT_EQ(service.GetDict("apps").FindInt("b"), 2);
  {
    // A scope that hands out nothing reports nothing.
    ScopedDictPrefUpdate unused(&service, "apps");
  }
  EXPECT_EQ(heard.size(), 1u);
  service.RemovePrefObserver("apps", &observer);
}

// "all" registers after "one" yet hears first, both for changes and at shutdown. The second add of
// "one" is refused with an error, so "one" still hears each change only once.
TEST_F(PrefServiceTest, ObserversOfAllPathsHearFirst) {
  PrefService& service = Create();
  std::vector<std::string> heard;
  RecordingObserver all("all", &heard);
  RecordingObserver one("one", &heard);
  service.AddPrefObserver("count", &one);
  service.AddPrefObserverAllPrefs(&all);
  service.AddPrefObserver("count", &one);
  EXPECT_TRUE(Logged("Observers can only be added once!"));

  service.SetInt("count", 1);
  service.SetInt("count", 1);  // Unchanged: nobody hears.
  service.SetString("name", "n");
  EXPECT_EQ(heard,
            (std::vector<std::string>{"all:count", "one:count", "all:name"}));
  heard.clear();
  service_.reset();
  EXPECT_EQ(heard, (std::vector<std::string>{"all:shutdown", "one:shutdown"}));
}

// Misuse by the program's own code stops the process. The child takes the
// case from its argument.
TEST(PrefServiceDeathTest, MisuseChild) {
  // Runs only as the child that `MisuseStopsTheProcess` launches. In a normal run the test is
  // skipped.
  if (!base::test::IsChildRun()) GTEST_SKIP();
  auto registry = base::MakeRefCounted<PrefRegistry>();
  registry->RegisterInt("count", 0);
  registry->RegisterTime("when", base::Time());
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  auto owner = base::MakeRefCounted<base::ManualTaskRunner>();
  base::SingleThreadTaskRunner::CurrentDefaultHandle handle(owner);
  PrefServiceFactory factory;
  factory.SetUserPrefs(base::MakeRefCounted<JsonPrefStore>(
      temp.GetPath().AppendComponent(L"prefs.json"), owner));
  std::unique_ptr<PrefService> service = factory.Create(registry);
  const std::wstring what = base::test::ChildArgument();
  // Each case misuses a path or a kind in a way that must stop the process before `ExitProcess(0)`
  // is reached.
  if (what == L"read-unregistered") service->GetInt("missing");
  if (what == L"wrong-kind-read") service->GetBool("count");
  if (what == L"wrong-kind-write") service->SetString("count", "1");
  if (what == L"time-of-int") service->GetTime("count");
  if (what == L"clear-unregistered") service->Clear("missing");
  if (what == L"mutable-of-int") {
    service->GetMutableUserPref("count", base::ValueKind::Dict);
  }
  ::ExitProcess(0);
}

TEST(PrefServiceDeathTest, MisuseStopsTheProcess) {
  for (const wchar_t* what :
       {L"read-unregistered", L"wrong-kind-read", L"wrong-kind-write",
        L"time-of-int", L"clear-unregistered", L"mutable-of-int"}) {
    const DWORD code =
        base::test::RunChildTest("PrefServiceDeathTest.MisuseChild", what);
    // Exit code 0 would mean the child reached `ExitProcess` without stopping. The value
    // 0xFFFFFFFF is rejected as well.
    EXPECT_NE(code, 0u) << what;
    EXPECT_NE(code, 0xFFFFFFFFu) << what;
  }
}

}  // namespace
}  // namespace prefs
