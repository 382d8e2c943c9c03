/*
 * Exercises the engine's persisted per-app and global update data, stored in a JSON preference
 * file in a temporary directory. Each test builds the store with Make over the fixture's
 * PrefService. It can pass a FakeActivity that fixes which ids are active and records which ids
 * had their bits cleared. Tasks posted to the current sequence land on owner_ and run only when a
 * test calls RunPendingTasks, so callbacks can be checked before and after they run. File writes
 * queue on writes_ and are flushed whenever the service is rebuilt or torn down.
 */
#include "components/update_client/persisted_data.h"

#include <set>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/task/manual_task_runner_for_testing.h"
#include "base/task/single_thread_task_runner.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Active ids are fixed by the test; clearing is recorded.
class FakeActivity : public ActivityDataService {
 public:
  // `cleared` is not owned and must outlive the fake; each test passes a local vector.
  FakeActivity(std::set<std::string> active, std::vector<std::string>* cleared)
      : active_(std::move(active)), cleared_(cleared) {}
  void GetActiveBits(const std::vector<std::string>& ids,
                     ActiveBitsCallback callback) const override {
    std::set<std::string> result;
    for (const std::string& id : ids) {
      if (active_.contains(id)) result.insert(id);
    }
    // The answer is posted rather than run at once, so callers see it only after the current
    // sequence's pending tasks run.
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), result));
  }
  void GetAndClearActiveBits(const std::vector<std::string>& ids,
                             ActiveBitsCallback callback) override {
    // The ids are appended when the query is made, before its posted answer runs, and repeats are
    // kept, so a test can check the exact list asked for.
    GetActiveBits(ids, std::move(callback));
    cleared_->insert(cleared_->end(), ids.begin(), ids.end());
  }
  // Fixed answers for every id: 5 days since last active, and -2 days since the last check.
  int32_t GetDaysSinceLastActive(const std::string&) const override {
    return 5;
  }
  int32_t GetDaysSinceLastCheck(const std::string&) const override {
    return -2;
  }

 private:
  const std::set<std::string> active_;
  std::vector<std::string>* const cleared_;
};

class PersistedDataTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    MakeService();
  }
  // Reads the preference file anew.
  void MakeService() {
    // data_ goes first because its service getter holds the raw pointer taken from service_.
    data_.reset();
    service_.reset();
    // Runs the write tasks the destroyed store left on writes_, so the file holds the last values
    // before it is read again.
    writes_->RunPendingTasks();
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    RegisterPersistedDataPrefs(registry.get());
    prefs::PrefServiceFactory factory;
    // The JSON store's writes go to writes_, so they happen only when the fixture runs that
    // runner.
    factory.SetUserPrefs(base::MakeRefCounted<prefs::JsonPrefStore>(
        temp_.GetPath().AppendComponent(L"prefs.json"), writes_));
    service_ = factory.Create(registry);
  }
  void TearDown() override {
    // Same order as MakeService: first the data, then the service it points into, then the queued
    // file writes.
    data_.reset();
    service_.reset();
    writes_->RunPendingTasks();
  }

  // The getter is bound to the service_ of this moment, so Make must be called again after
  // MakeService; any earlier data_ is replaced.
  EnginePersistedData& Make(std::unique_ptr<ActivityDataService> activity) {
    data_ = CreateEnginePersistedData(
        base::BindRepeating([](prefs::PrefService* service) { return service; },
                            service_.get()),
        std::move(activity));
    return *data_;
  }

  // Reads the raw stored record for `id`, bypassing EnginePersistedData, so tests can see how ids
  // are keyed and what was written; null when the id or the "apps" dictionary is missing.
  const base::ValueDict* App(const std::string& id) {
    const base::ValueDict* apps =
        service_->GetDict("updateclientdata").FindDict("apps");
    return apps ? apps->FindDict(id) : nullptr;
  }

  base::ScopedTempDir temp_;
  // Declared before handle_, which is initialized from it; members initialize in declaration
  // order.
  base::RefPtr<base::ManualTaskRunner> owner_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  // Makes owner_ the current default task runner, so tasks posted by the fake and by the engine
  // wait on it.
  base::SingleThreadTaskRunner::CurrentDefaultHandle handle_{owner_};
  base::RefPtr<base::ManualTaskRunner> writes_ =
      base::MakeRefCounted<base::ManualTaskRunner>();
  std::unique_ptr<prefs::PrefService> service_;
  std::unique_ptr<EnginePersistedData> data_;
};

TEST_F(PersistedDataTest, AbsentValuesAndCaseFolding) {
  EnginePersistedData& data = Make(nullptr);
  // Missing values read as -2 for dates and day counts, as empty strings, as an invalid version
  // and as a null time.
  EXPECT_EQ(data.GetDateLastActive("{A}"), -2);
  EXPECT_EQ(data.GetInstallDate("{A}"), -2);
  EXPECT_EQ(data.GetPingFreshness("{A}"), "");
  EXPECT_EQ(data.GetCohort("{A}"), "");
  EXPECT_FALSE(data.GetProductVersion("{A}").IsValid());
  EXPECT_EQ(data.GetDaysSinceLastActive("{A}"), -2);
  EXPECT_TRUE(data.GetThrottleUpdatesUntil().is_null());

  data.SetCohort("{A}", "c1");
  data.SetProductVersion("{A}", base::Version::ConstructFromString("1.2"));
  // A dictionary made by the engine starts with an unknown install date.
  ASSERT_TRUE(App("{a}"));
  // -1 marks an unknown install date, unlike the -2 read for a missing value.
  EXPECT_EQ(App("{a}")->FindInt("installdate"), -1);
  EXPECT_EQ(data.GetCohort("{a}"), "c1");
  EXPECT_EQ(data.GetProductVersion("{a}").GetString(), "1.2");
}

TEST_F(PersistedDataTest, MaxVersionOnlyGrows) {
  EnginePersistedData& data = Make(nullptr);
  // The stored maximum only moves up: 2.0 is kept, 1.5 is ignored, 3.1 replaces 2.0, and 3.0.9 is
  // ignored because it is below 3.1.
  for (const char* version : {"2.0", "1.5", "3.1", "3.0.9"}) {
    data.SetMaxPreviousProductVersion(
        "a", base::Version::ConstructFromString(version));
  }
  EXPECT_EQ(data.GetMaxPreviousProductVersion("a").GetString(), "3.1");
}

TEST_F(PersistedDataTest, SetDateLastDataRecordsRollCallAndActivity) {
  std::vector<std::string> cleared;
  EnginePersistedData& data = Make(
      std::make_unique<FakeActivity>(std::set<std::string>{"b"}, &cleared));
  data.SetInstallDate("a", 4000);
  data.SetInstallId("a", "iid-a");
  data.SetInstallId("b", "iid-b");
  bool done = false;
  data.SetDateLastData({"a", "b"}, 5000,
                       base::BindOnce([](bool* done) { *done = true; }, &done));
  // The callback waits for the posted activity answer.
  EXPECT_FALSE(done);
  owner_->RunPendingTasks();
  ASSERT_TRUE(done);
  // Every id passed is cleared, active or not.
  EXPECT_EQ(cleared, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(data.GetDateLastCheck("a"), 5000);
  EXPECT_EQ(data.GetDateLastCheck("b"), 5000);
  EXPECT_EQ(data.GetInstallDate("a"), 4000);
  // "a" keeps its install date of 4000; "b" had none and gets the day of this check.
  EXPECT_EQ(data.GetInstallDate("b"), 5000);
  // Only "b" was active, so only it records 5000 as its last active day.
  EXPECT_EQ(data.GetDateLastActive("a"), -2);
  EXPECT_EQ(data.GetDateLastActive("b"), 5000);
  EXPECT_EQ(data.GetInstallId("a"), "iid-a");
  // The test expects the install id of "b" to be gone after this call, while that of "a" stays.
  EXPECT_EQ(data.GetInstallId("b"), "");
  const std::string freshness = data.GetPingFreshness("a");
  // Each app gets its own 38-character value in braces, so the values for the two apps differ.
  EXPECT_EQ(freshness.size(), 38u);
  EXPECT_EQ(freshness.front(), '{');
  EXPECT_NE(freshness, data.GetPingFreshness("b"));
  // The day count comes from the activity service, not from the stored dates.
  EXPECT_EQ(data.GetDaysSinceLastActive("a"), 5);

  // A negative day only runs the callback.
  done = false;
  data.SetDateLastData({"c"}, -1,
                       base::BindOnce([](bool* done) { *done = true; }, &done));
  owner_->RunPendingTasks();
  EXPECT_TRUE(done);
  EXPECT_FALSE(App("c"));
}

TEST_F(PersistedDataTest, GlobalValues) {
  EnginePersistedData& data = Make(nullptr);
  const base::Time time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromSeconds(1234567));
  data.SetThrottleUpdatesUntil(time);
  EXPECT_EQ(data.GetThrottleUpdatesUntil(), time);
  data.SetLastUpdateCheckError({ErrorCategory::kDownload, 2, 3});
  // The error is stored as three separate integers, with the category kDownload written as 1.
  EXPECT_EQ(service_->GetInt("updateclientlastupdatecheckerrorcategory"), 1);
  EXPECT_EQ(service_->GetInt("updateclientlastupdatecheckerror"), 2);
  EXPECT_EQ(service_->GetInt("updateclientlastupdatecheckerrorextracode1"), 3);

  // Without a service reads give defaults and writes do nothing.
  auto none = CreateEnginePersistedData(
      base::BindRepeating([]() -> prefs::PrefService* { return nullptr; }),
      nullptr);
  none->SetCohort("a", "x");
  // Nothing can be recorded, so the activity bits are left alone.
  std::vector<std::string> cleared;
  auto none_with_activity = CreateEnginePersistedData(
      base::BindRepeating([]() -> prefs::PrefService* { return nullptr; }),
      std::make_unique<FakeActivity>(std::set<std::string>{"a"}, &cleared));
  bool done = false;
  none_with_activity->SetDateLastData(
      {"a"}, 5000, base::BindOnce([](bool* done) { *done = true; }, &done));
  owner_->RunPendingTasks();
  EXPECT_TRUE(done);
  // The callback still runs.
  EXPECT_TRUE(cleared.empty());
  EXPECT_EQ(none->GetCohort("a"), "");
  EXPECT_EQ(none->GetDateLastCheck("a"), -2);
}

// The preference file is outside input: values of the wrong kind or out of
// range read as missing, and writes replace them.
TEST_F(PersistedDataTest, HandEditedValuesReadAsMissing) {
  // "a" holds every field as the wrong kind or as an out-of-range number, "b" is not a dictionary,
  // and "c" mixes a fractional date with values that are accepted.
  ASSERT_TRUE(base::WriteFile(temp_.GetPath().AppendComponent(L"prefs.json"),
                              R"({"updateclientdata": {"apps": {
            "a": {"dlrc": "5000", "dla": -7, "installdate": -3, "pv": 12,
                  "max_pv": "1..2", "cohort": ["x"], "fp": {"f": 1},
                  "pf": 3, "iid": null},
            "b": "not a record",
            "c": {"dlrc": 1.5, "dla": 2147483647, "installdate": -1}}},
          "updateclientthrottleuntil": "soon",
          "updateclientlastupdatecheckerror": "x"})"));
  MakeService();
  EnginePersistedData& data = Make(nullptr);
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(data.GetDateLastCheck(id), -2);
    EXPECT_EQ(data.GetDateLastActive(id), -2);
    EXPECT_EQ(data.GetInstallDate(id), -2);
    EXPECT_FALSE(data.GetProductVersion(id).IsValid());
    EXPECT_FALSE(data.GetMaxPreviousProductVersion(id).IsValid());
    EXPECT_EQ(data.GetCohort(id), "");
    EXPECT_EQ(data.GetFingerprint(id), "");
    EXPECT_EQ(data.GetPingFreshness(id), "");
    EXPECT_EQ(data.GetInstallId(id), "");
  }
  EXPECT_EQ(data.GetDateLastCheck("c"), -2);
  // The largest 32-bit value is accepted as a day, and -1 is accepted as an install date, while -3
  // and -7 are not.
  EXPECT_EQ(data.GetDateLastActive("c"), 2147483647);
  EXPECT_EQ(data.GetInstallDate("c"), -1);
  EXPECT_TRUE(data.GetThrottleUpdatesUntil().is_null());

  // Writing to "b" replaces the string with a fresh record, which gets the unknown install date
  // -1.
  data.SetCohort("b", "c1");
  // The unparsable stored maximum counts as missing, so 1.2 is stored with nothing to compare
  // against.
  data.SetMaxPreviousProductVersion("a",
                                    base::Version::ConstructFromString("1.2"));
  EXPECT_EQ(data.GetCohort("b"), "c1");
  EXPECT_EQ(data.GetInstallDate("b"), -1);
  EXPECT_EQ(data.GetMaxPreviousProductVersion("a").GetString(), "1.2");

  // A store whose root is of the wrong kind reads as empty and is replaced
  // on the first write.
  ASSERT_TRUE(base::WriteFile(temp_.GetPath().AppendComponent(L"prefs.json"),
                              R"({"updateclientdata": [1, 2]})"));
  MakeService();
  EnginePersistedData& fresh = Make(nullptr);
  EXPECT_EQ(fresh.GetCohort("a"), "");
  fresh.SetCohort("a", "c2");
  EXPECT_EQ(fresh.GetCohort("a"), "c2");
}

}  // namespace
}  // namespace update_client
