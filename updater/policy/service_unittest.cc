/*
 * Tests PolicyService by building it over hand-made managers (a dictionary, group policy and cloud
 * manager, each optionally inactive) and checking the order it walks them, how each query picks
 * its effective value and first conflict, the value filters, the suppression window, the proxy
 * settings and both renderings. Every service writes its load to the history log through the
 * global thread pool, so the fixture starts that pool before each test and joins it after. The
 * fetch tests add a single-thread executor and hooks that decide cloud management and build a fake
 * fetcher; its delayed answers let several FetchPolicies calls overlap one fetch.
 */
#include "updater/policy/service.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/string_split.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "enterprise_companion/proto/tavik_settings.pb.h"
#include "gtest/gtest.h"
#include "updater/event_history.h"
#include "updater/policy/dict_manager.h"
#include "updater/policy/dm_policy_manager.h"
#include "updater/policy/win/group_policy_manager.h"

namespace updater {
namespace {

using Managers = PolicyService::Managers;

// A dictionary manager over `policies`, always at system scope; its source is "DictValuePolicy".
base::RefPtr<PolicyManagerInterface> Dict(base::ValueDict policies) {
  return CreateDictValuePolicyManager(std::move(policies),
                                      UpdaterScope::kSystem);
}

// A group policy manager; with `managed` false its values are listed but never effective, and it
// sorts after the defaults.
base::RefPtr<PolicyManagerInterface> Group(base::ValueDict policies,
                                           bool managed = true) {
  return base::MakeRefCounted<GroupPolicyManager>(std::move(policies), managed,
                                                  UpdaterScope::kSystem);
}

// A cloud manager over `settings`; an empty proto gives no values, and `managed` false puts it
// after the defaults.
base::RefPtr<PolicyManagerInterface> Cloud(
    const tavik_settings::TavikSettingsClientProto& settings,
    bool managed = true) {
  return base::MakeRefCounted<DMPolicyManager>(settings, managed);
}

base::ValueDict Values(
    std::initializer_list<std::pair<const char*, int32_t>> ints) {
  base::ValueDict dict;
  for (const auto& [key, value] : ints) dict.SetInt(key, value);
  return dict;
}

// No external constants and no persisted data, and no fetch hooks are given; the service adds the
// defaults after `managers`.
base::RefPtr<PolicyService> Service(Managers managers) {
  return base::MakeRefCounted<PolicyService>(std::move(managers), nullptr,
                                             nullptr);
}

// Every load writes history records through the thread pool.
class PolicyServiceTest : public ::testing::Test {
 protected:
  // A fresh global pool with two workers for each test, because every service construction posts
  // its history writes there.
  void SetUp() override {
    base::CreateGlobalThreadPool("PolicyService");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
  }
  // Joining lets pending history writes finish before the pool is dropped and the next test makes
  // its own.
  void TearDown() override {
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }
};

TEST_F(PolicyServiceTest, OrderOfPrecedence) {
  tavik_settings::TavikSettingsClientProto overrides;
  overrides.set_cloud_policy_overrides_platform_policy(true);
  tavik_settings::TavikSettingsClientProto does_not_override;
  does_not_override.set_cloud_policy_overrides_platform_policy(false);
  const base::ValueDict override_on =
      Values({{"cloudpolicyoverridesplatformpolicy", 1}});
  const base::ValueDict other = Values({{"packagecachesizelimit", 1}});
  // `managers` lists cloud, dictionary and group policy in Managers' field order; `order` is what
  // GetManagerSources must return.
  struct Case {
    const char* what;
    Managers managers;
    std::vector<std::string> order;
  } cases[] = {
      {"defaults alone", {}, {"Default"}},
      {"group policy before cloud without an override",
       {Cloud({}), Dict(other.Clone()), Group(other.Clone())},
       {"DictValuePolicy", "Group Policy", "Device Management", "Default"}},
      {"the dictionary alone asks for the override",
       {Cloud({}), Dict(override_on.Clone()), Group(other.Clone())},
       {"DictValuePolicy", "Device Management", "Group Policy", "Default"}},
      {"the first manager with an opinion decides",
       {Cloud(does_not_override), Dict(override_on.Clone()),
        Group(override_on.Clone())},
       {"DictValuePolicy", "Group Policy", "Device Management", "Default"}},
      {"the override is asked regardless of being active",
       {Cloud(overrides, /*managed=*/false), nullptr, Group(other.Clone())},
       {"Group Policy", "Default", "Device Management"}},
      {"inactive managers follow the defaults in their order",
       {Cloud({}, false), nullptr, Group(other.Clone(), false)},
       {"Default", "Group Policy", "Device Management"}},
      {"no group policy: the override is not consulted",
       {Cloud(overrides), Dict(other.Clone()), nullptr},
       {"DictValuePolicy", "Device Management", "Default"}},
  };
  // Each case's managers are moved into its service, so every case is used once.
  for (Case& c : cases) {
    EXPECT_EQ(Service(std::move(c.managers))->GetManagerSources(), c.order)
        << c.what;
  }
}

TEST_F(PolicyServiceTest, BuildsItsManagersFromTheMachine) {
  // Without external constants only the defaults.
  EXPECT_EQ(
      base::MakeRefCounted<PolicyService>(nullptr, nullptr, UpdaterScope::kUser)
          ->GetManagerSources(),
      std::vector<std::string>{"Default"});
  // The shipped constants hold no dictionary; the test machine has no
  // cloud policy cache; group policy is always read.
  const std::vector<std::string> sources =
      base::MakeRefCounted<PolicyService>(CreateExternalConstants(), nullptr,
                                          UpdaterScope::kSystem)
          ->GetManagerSources();
  // Group policy plus the defaults, as the comment above says; the find leaves their order open.
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_NE(std::find(sources.begin(), sources.end(), "Group Policy"),
            sources.end());
}

// Each case sets "update{app}" in the dictionary and/or group policy and queries updates for
// "{APP}"; the defaults give updates 1, so group policy's 0 conflicts with them.
TEST_F(PolicyServiceTest, EffectiveValueAndConflict) {
  struct Case {
    const char* what;
    std::optional<int32_t> dict_update;
    std::optional<int32_t> group_update;
    bool group_managed;
    std::optional<std::pair<std::string, int32_t>> effective;
    std::optional<std::pair<std::string, int32_t>> conflict;
    // `values` counts every listed value, the default's included.
    size_t values;
  } cases[] = {
      {"group policy against the default",
       std::nullopt,
       0,
       true,
       {{"Group Policy", 0}},
       {{"Default", 1}},
       2},
      {"agreeing sources have no conflict",
       1,
       1,
       true,
       {{"DictValuePolicy", 1}},
       std::nullopt,
       3},
      {"only the first difference is the conflict",
       3,
       2,
       true,
       {{"DictValuePolicy", 3}},
       {{"Group Policy", 2}},
       3},
      {"an inactive source never prevails but can conflict",
       std::nullopt,
       0,
       false,
       {{"Default", 1}},
       {{"Group Policy", 0}},
       2},
  };
  // No cloud manager in any case, so only the dictionary, group policy and defaults answer.
  for (const Case& c : cases) {
    base::ValueDict group;
    if (c.group_update) group.SetInt("update{app}", *c.group_update);
    base::ValueDict dict;
    if (c.dict_update) dict.SetInt("update{app}", *c.dict_update);
    base::RefPtr<PolicyService> service =
        Service({nullptr, Dict(std::move(dict)),
                 Group(std::move(group), c.group_managed)});
    // The query uses upper case while the policies name "{app}"; the effective values prove the
    // lookup ignores case.
    const PolicyStatus<int32_t> status =
        service->GetPolicyForAppUpdates("{APP}");
    SCOPED_TRACE(c.what);
    ASSERT_EQ(status.has_effective(), c.effective.has_value());
    // Trace of the third case: the dictionary's 3 is effective first, group policy's 2 differs and
    // becomes the conflict, and the default's 1 is only listed because a conflict is already set,
    // giving three values.
    EXPECT_EQ(status.source(), c.effective->first);
    EXPECT_EQ(status.policy(), c.effective->second);
    ASSERT_EQ(status.conflict().has_value(), c.conflict.has_value());
    if (c.conflict) {
      EXPECT_EQ(status.conflict()->source, c.conflict->first);
      EXPECT_EQ(status.conflict()->value, c.conflict->second);
    }
    EXPECT_EQ(status.values().size(), c.values);
  }

  // A value only an inactive source gives is listed, never effective.
  base::RefPtr<PolicyService> service = Service(
      {nullptr, nullptr, Group(Values({{"packagecachesizelimit", 5}}), false)});
  // The defaults give no cache size limit, and the only source giving one is inactive, so nothing
  // is effective.
  const PolicyStatus<int32_t> limit = service->GetPackageCacheSizeLimit();
  EXPECT_FALSE(limit.has_effective());
  EXPECT_EQ(limit.values().size(), 1u);
  // policy() CHECKs for an effective entry, so reading it here aborts.
  EXPECT_DEATH(limit.policy(), "");
}

// Group policy names two ids, each with updates disabled.
TEST_F(PolicyServiceTest, AppQueriesSkipTheUpdaterFamily) {
  base::ValueDict group;
  group.SetInt("update{6e8ffa8f-e7e2-4000-9884-589283c27015}", 0);
  group.SetInt("update{43f3a046-04b3-4443-a770-d67dae90e440}", 0);
  base::RefPtr<PolicyService> service =
      Service({nullptr, nullptr, Group(std::move(group))});
  const PolicyStatus<int32_t> own =
      service->GetPolicyForAppUpdates("{6E8FFA8F-E7E2-4000-9884-589283C27015}");
  EXPECT_FALSE(own.has_effective());
  EXPECT_TRUE(own.values().empty());
  // No install value is listed for this id either, though the defaults give installs a value for
  // other apps.
  EXPECT_TRUE(
      service->GetPolicyForAppInstalls("{D6ACC642-8982-441D-949B-312D5CCB559F}")
          .values()
          .empty());
  // The exact qualification id yields no values at all.
  EXPECT_EQ(
      service->GetPolicyForAppUpdates(kQualificationAppId).values().size(), 0u);
  // Only the exact qualification id is skipped.
  EXPECT_EQ(
      service->GetPolicyForAppUpdates("{43F3A046-04B3-4443-A770-D67DAE90E440}")
          .policy(),
      0);
}

// A preference and a mode share each case: "cacheable " fails on its trailing space, "socks" is
// not among the modes, and "other" and "" fail too.
TEST_F(PolicyServiceTest, FiltersAndMinutes) {
  struct Case {
    const char* preference;
    const char* mode;
    bool passes;
  } cases[] = {
      {"CACHEABLE", "Fixed_Servers", true},
      {"cacheable", "auto_detect", true},
      {"cacheable ", "socks", false},
      {"other", "", false},
  };
  for (const Case& c : cases) {
    base::ValueDict dict;
    dict.SetStringView("downloadpreference", c.preference);
    dict.SetStringView("proxymode", c.mode);
    base::RefPtr<PolicyService> service =
        Service({nullptr, Dict(std::move(dict)), nullptr});
    const PolicyStatus<std::string> preference =
        service->GetDownloadPreference();
    const PolicyStatus<std::string> mode = service->GetProxyMode();
    EXPECT_EQ(preference.has_effective(), c.passes) << c.preference;
    EXPECT_EQ(mode.has_effective(), c.passes) << c.mode;
    // Values that pass keep the case they were given, as "CACHEABLE" and "Fixed_Servers" show.
    if (c.passes) {
      EXPECT_EQ(preference.policy(), c.preference);
      EXPECT_EQ(mode.policy(), c.mode);
    } else {
      // A filtered value is not even listed, unlike the value of an inactive source.
      EXPECT_TRUE(preference.values().empty());
    }
  }

  // The default check period is 270 minutes, the 16200 s of the renderings below.
  EXPECT_EQ(Service({})->GetLastCheckPeriodMinutes().policy(), 270);
  tavik_settings::TavikSettingsClientProto huge;
  // 2^62 minutes does not fit in 32 bits, so the whole minutes saturate to 2147483647; the
  // default's 270 differs and becomes the conflict.
  huge.set_auto_update_check_period_minutes(int64_t{1} << 62);
  const PolicyStatus<int32_t> minutes =
      Service({Cloud(huge), nullptr, nullptr})->GetLastCheckPeriodMinutes();
  EXPECT_EQ(minutes.policy(), 2147483647);
  EXPECT_EQ(minutes.conflict()->value, 270);
}

// Builds a time on a fixed day; `true` makes BuildTimeFromExploded read the fields as local time,
// which the window test uses.
base::Time LocalTime(int hour, int minute) {
  base::ExplodedTime exploded;
  exploded.year = 2026;
  exploded.month = 3;
  exploded.day_of_month = 10;
  exploded.hour = hour;
  exploded.minute = minute;
  base::Time time;
  EXPECT_TRUE(base::BuildTimeFromExploded(true, exploded, &time));
  return time;
}

TEST_F(PolicyServiceTest, SuppressionWindow) {
  // `window` is start hour, start minute, then duration in minutes.
  struct Case {
    UpdatesSuppressedTimes window;
    int hour;
    int minute;
    bool suppressed;
  } cases[] = {
      {{22, 0, 240}, 1, 30, true},   {{22, 0, 240}, 2, 0, false},
      {{22, 0, 240}, 21, 59, false}, {{9, 30, 30}, 9, 29, false},
      {{9, 30, 30}, 9, 30, true},    {{9, 30, 30}, 9, 59, true},
      {{9, 30, 30}, 10, 0, false},   {{9, 30, -1}, 9, 30, false},
      {{0, 0, 1440}, 17, 3, true},
  };
  // {22, 0, 240} runs from 22:00 to 02:00 across midnight: 1:30 is inside, 2:00 is the exclusive
  // end and 21:59 is before the start. {9, 30, 30} holds 9:30 and 9:59 but not 10:00; a duration
  // of -1 makes the window invalid, and 1440 minutes covers the whole day.
  for (const Case& c : cases) {
    EXPECT_EQ(AreUpdatesSuppressed(c.window, LocalTime(c.hour, c.minute)),
              c.suppressed)
        << c.window.ToText() << " at " << c.hour << ":" << c.minute;
  }

  // The dictionary sets 9:30 for 30 minutes, so 9:45 is inside and 10:45 is after the end; the
  // defaults alone set no window.
  base::ValueDict dict = Values({{"updatessuppressedstarthour", 9},
                                 {"updatessuppressedstartmin", 30},
                                 {"updatessuppresseddurationmin", 30}});
  base::RefPtr<PolicyService> service =
      Service({nullptr, Dict(std::move(dict)), nullptr});
  EXPECT_TRUE(service->AreUpdatesSuppressedNow(LocalTime(9, 45)));
  EXPECT_FALSE(service->AreUpdatesSuppressedNow(LocalTime(10, 45)));
  EXPECT_FALSE(Service({})->AreUpdatesSuppressedNow(LocalTime(9, 45)));
}

TEST_F(PolicyServiceTest, ProxyConfiguration) {
  // "direct" drops the URL and server; "pac_script" needs a URL and "fixed_servers" needs a
  // server, else there is no configuration. "Fixed_servers" passes GetProxyMode's filter, yet
  // yields none.
  struct Case {
    const char* mode;  // null: no mode
    const char* pac_url;
    const char* server;
    std::optional<PolicyProxyConfiguration> expected;
  } cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"system", "http://pac", "p:1", std::nullopt},
      {"direct", "http://pac", "p:1",
       PolicyProxyConfiguration{false, std::nullopt, std::nullopt}},
      {"auto_detect", nullptr, nullptr,
       PolicyProxyConfiguration{true, std::nullopt, std::nullopt}},
      {"pac_script", "http://pac", "p:1",
       PolicyProxyConfiguration{false, "http://pac", std::nullopt}},
      {"pac_script", nullptr, "p:1", std::nullopt},
      {"fixed_servers", "http://pac", "p:1",
       PolicyProxyConfiguration{false, std::nullopt, "p:1"}},
      {"fixed_servers", "http://pac", nullptr, std::nullopt},
      {"Fixed_servers", nullptr, "p:1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Mode and server come from group policy while the URL comes from the dictionary, so one
    // configuration mixes the effective values of two sources.
    base::ValueDict group;
    if (c.mode) group.SetStringView("proxymode", c.mode);
    if (c.server) group.SetStringView("proxyserver", c.server);
    base::ValueDict dict;
    dict.SetInt("packagecachelifelimit", 1);
    // The PAC URL may come from another source than the mode.
    if (c.pac_url) dict.SetStringView("proxypacurl", c.pac_url);
    base::RefPtr<PolicyService> service =
        Service({nullptr, Dict(std::move(dict)), Group(std::move(group))});
    EXPECT_EQ(GetProxyConfiguration(*service), c.expected)
        << (c.mode ? c.mode : "(none)");
  }
}

// Options 0 writes compact JSON, which the expected strings below assume.
std::string Json(const base::ValueDict& dict) {
  std::string json;
  EXPECT_TRUE(base::WriteJsonWithOptions(dict, 0, &json));
  return json;
}

// The defaults give only the check period: 270 minutes is 16200 s in the text, and the dict holds
// the TimeDelta as the string "16200000000", its microseconds.
TEST_F(PolicyServiceTest, RenderingsOfTheDefaults) {
  base::RefPtr<PolicyService> service = Service({});
  EXPECT_EQ(service->GetAllPoliciesAsString(),
            "{\n  LastCheckPeriod = 16200 s (Default)\n}\n");
  EXPECT_EQ(Json(service->GetAllPoliciesAsDict()),
            "{\"policiesByAppId\":{},\"policiesByName\":{\"LastCheckPeriod\":"
            "{\"prevailingSource\":\"Default\",\"valuesBySource\":{"
            "\"Default\":\"16200000000\"}}}}");
}

// The inactive cloud manager gives no values and appears in neither rendering; "socks" fails the
// mode filter and is dropped.
TEST_F(PolicyServiceTest, RenderingsOfEverySource) {
  base::ValueDict group;
  group.SetInt("update{app}", 0);
  group.SetInt("autoupdatecheckperiodminutes", 144000);  // 100 days
  group.SetStringView("proxymode", "socks");             // filtered out
  group.SetInt("install{6e8ffa8f-e7e2-4000-9884-589283c27015}", 0);
  group.SetInt("updatessuppressedstarthour", 1);
  group.SetInt("updatessuppressedstartmin", 2);
  group.SetInt("updatessuppresseddurationmin", 3);
  base::RefPtr<PolicyService> service =
      Service({Cloud({}, false),
               Dict(Values({{"install{app}", 4},
                            {"cloudpolicyoverridesplatformpolicy", 0}})),
               Group(std::move(group))});

  // 144000 minutes times 60 is 8.64e+06 s. The id with an install entry gets an empty block here,
  // while the dict below has no entry for it. "{app}" mixes the dictionary's Install 4, group
  // policy's Update 0 and a default Rollback value.
  EXPECT_EQ(service->GetAllPoliciesAsString(),
            "{\n"
            "  CloudPolicyOverridesPlatformPolicy = false (DictValuePolicy)\n"
            "  LastCheckPeriod = 8.64e+06 s (Group Policy)\n"
            "  UpdatesSuppressed = 1, 2, 3 (Group Policy)\n"
            "  \"{6e8ffa8f-e7e2-4000-9884-589283c27015}\": {\n"
            "    \n"
            "  }\n"
            "  \"{app}\": {\n"
            "    Install = 4 (DictValuePolicy)\n"
            "    RollbackToTargetVersionAllowed = false (Default)\n"
            "    Update = 0 (Group Policy)\n"
            "  }\n"
            "}\n");
  // valuesBySource lists every source that gave a value, so the defaults appear beside the
  // prevailing ones; 8.64e6 s is "8640000000000" microseconds.
  EXPECT_EQ(
      Json(service->GetAllPoliciesAsDict()),
      "{\"policiesByAppId\":{\"{app}\":{"
      "\"Install\":{\"prevailingSource\":\"DictValuePolicy\","
      "\"valuesBySource\":{\"Default\":1,\"DictValuePolicy\":4}},"
      "\"RollbackToTargetVersionAllowed\":{\"prevailingSource\":\"Default\","
      "\"valuesBySource\":{\"Default\":false}},"
      "\"Update\":{\"prevailingSource\":\"Group Policy\","
      "\"valuesBySource\":{\"Default\":1,\"Group Policy\":0}}}},"
      "\"policiesByName\":{"
      "\"CloudPolicyOverridesPlatformPolicy\":{\"prevailingSource\":"
      "\"DictValuePolicy\",\"valuesBySource\":{\"DictValuePolicy\":false}},"
      "\"LastCheckPeriod\":{\"prevailingSource\":\"Group Policy\","
      "\"valuesBySource\":{\"Default\":\"16200000000\","
      "\"Group Policy\":\"8640000000000\"}},"
      "\"UpdatesSuppressed\":{\"prevailingSource\":\"Group Policy\","
      "\"valuesBySource\":{\"Group Policy\":{\"Duration\":3,\"StartHour\":1,"
      "\"StartMinute\":2}}}}}");
}

// Fetches need the main sequence too.
class PolicyServiceFetchTest : public PolicyServiceTest {
 protected:
  // Answers every fetch with its result and manager after a while, so
  // that the calls of a test all arrive while it runs.
  class FakeFetcher : public PolicyFetcher {
   public:
    // `fetches` points at the fixture's counter, bumped once per fetch.
    FakeFetcher(int32_t result, base::RefPtr<PolicyManagerInterface> manager,
                int* fetches)
        : PolicyFetcher(nullptr, std::nullopt, base::TimeDelta()),
          result_(result),
          manager_(std::move(manager)),
          fetches_(fetches) {}
    // The 300 ms delay keeps the fetch open while the other calls of Fetch arrive.
    void FetchPolicies(int32_t, FetchCallback callback) override {
      ++*fetches_;
      base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
          FROM_HERE, base::BindOnce(std::move(callback), result_, manager_),
          base::TimeDelta::FromMilliseconds(300));
    }

   private:
    ~FakeFetcher() override = default;
    int32_t result_;
    base::RefPtr<PolicyManagerInterface> manager_;
    int* fetches_;
  };

  // What the fetches that start afterwards answer: whether the device is
  // cloud managed, then the fetch's result and manager.
  struct Answer {
    bool cloud_managed = false;
    int32_t result = 0;
    base::RefPtr<PolicyManagerInterface> manager;
  };
  // Both hooks read `answer_` when they run, so Hook changes every later fetch, also of a service
  // built earlier.
  void Hook(bool cloud_managed, int32_t result,
            base::RefPtr<PolicyManagerInterface> manager) {
    answer_ = {cloud_managed, result, std::move(manager)};
  }

  // A service over `managers` whose fetches `answer_` answers.
  base::RefPtr<PolicyService> FetchingService(Managers managers) {
    // The hooks keep raw pointers to fixture members; the fixture outlives every service a test
    // builds.
    PolicyService::FetchHooks hooks{
        base::BindRepeating(
            [](const Answer* answer) { return answer->cloud_managed; },
            &answer_),
        base::BindRepeating(
            [](const Answer* answer,
               int* fetches) -> base::RefPtr<PolicyFetcher> {
              return base::MakeRefCounted<FakeFetcher>(
                  answer->result, answer->manager, fetches);
            },
            &answer_, &fetches_)};
    return base::MakeRefCounted<PolicyService>(std::move(managers), nullptr,
                                               nullptr, std::move(hooks));
  }

  // Runs fetches and returns their results in completion order.
  std::vector<int32_t> Fetch(PolicyService& service, int count) {
    // Each callback pushes result * 10 + its index: 75079 from call 0 becomes 750790, and 0 from
    // call 0 stays 0.
    std::vector<int32_t> results;
    base::RunLoop run_loop;
    base::RepeatingClosure quit = run_loop.MakeQuitClosure();
    for (int i = 0; i < count; ++i) {
      service.FetchPolicies(
          18, base::BindOnce(
                  [](std::vector<int32_t>* results, int index, int count,
                     base::RepeatingClosure quit, int32_t result) {
                    results->push_back(result * 10 + index);
                    // Quits once all `count` callbacks have run; until then Run keeps pumping the
                    // delayed answers.
                    if (static_cast<int>(results->size()) == count) quit.Run();
                  },
                  &results, i, count, quit));
    }
    run_loop.Run();
    return results;
  }

  // Gives the test thread the sequence that FetchPolicies and the fake fetcher's delayed tasks
  // need.
  base::SingleThreadExecutor executor_;
  Answer answer_;
  int fetches_ = 0;
};

// Without cloud management the callback gets 0, no fetcher is made and the cloud manager stays
// first.
TEST_F(PolicyServiceFetchTest, DeviceNotCloudManagedSkipsTheFetch) {
  base::RefPtr<PolicyService> service =
      FetchingService({Cloud({}), nullptr, nullptr});
  Hook(false, 75079, nullptr);
  EXPECT_EQ(Fetch(*service, 1), std::vector<int32_t>{0});
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(service->GetManagerSources().front(), "Device Management");
}

// The LOAD_POLICY records of `history`, parsed.
std::vector<base::ValueDict> LoadPolicyRecords(const base::FilePath& history) {
  // Lines that are not JSON dicts, and records of other event types, are skipped.
  std::string text;
  EXPECT_TRUE(base::ReadFileToString(history, &text));
  std::vector<base::ValueDict> records;
  for (const std::string& line :
       base::SplitStringByChars(text, "\n", base::WhitespaceMode::Trim,
                                base::SplitResultMode::WantNonEmpty)) {
    std::optional<base::ValueDict> record = base::ReadJsonDict(line);
    if (!record) continue;
    const std::string* type = record->FindString("eventType");
    if (type && *type == "LOAD_POLICY") records.push_back(std::move(*record));
  }
  return records;
}

// The log lands in a temporary file, so the records read back come from this test alone.
TEST_F(PolicyServiceFetchTest, LoadsAndFetchesAreRecorded) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath history = temp.GetPath().AppendComponent(L"h.jsonl");
  OpenHistoryLogFile(history, kHistoryFileSizeLimit, UpdaterScope::kUser);

  base::ValueDict group;
  group.SetInt("update{app}", 0);
  base::RefPtr<PolicyService> service =
      FetchingService({Cloud({}), nullptr, Group(std::move(group))});
  // Managed, but the fetch fails with 75079 and returns no manager.
  Hook(true, 75079, nullptr);
  EXPECT_EQ(Fetch(*service, 1), std::vector<int32_t>{750790});
  // Not cloud managed: no records.
  Hook(false, 75079, nullptr);
  EXPECT_EQ(Fetch(*service, 1), std::vector<int32_t>{0});
  // Waits for the history writes posted to the pool before the file is read.
  base::GetGlobalThreadPool()->FlushForTesting();
  // Points the log at another path with a size limit of 0, so `history` takes no further records.
  OpenHistoryLogFile(temp.GetPath().AppendComponent(L"gone\\x.jsonl"), 0,
                     UpdaterScope::kUser);

  const std::vector<base::ValueDict> records = LoadPolicyRecords(history);
  // Four records: the START and END of the load at construction, then of the failed fetch; the
  // unmanaged fetch writes none.
  ASSERT_EQ(records.size(), 4u);
  // The load, then the failed fetch; each START and END share an id.
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(*records[i].FindString("bound"), "START");
    EXPECT_EQ(*records[i + 1].FindString("bound"), "END");
    EXPECT_EQ(*records[i].FindString("eventId"),
              *records[i + 1].FindString("eventId"));
    const base::ValueDict* policy_set = records[i + 1].FindDict("policySet");
    ASSERT_TRUE(policy_set);
    EXPECT_TRUE(policy_set->FindByDottedPath(
        "policiesByAppId.{app}.Update.valuesBySource"));
  }
  // The load at construction ends without errors.
  EXPECT_FALSE(records[1].Find("errors"));
  const base::ValueList* errors = records[3].FindList("errors");
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 1u);
  const base::ValueDict& error = (*errors)[0].GetDict();
  // The failed fetch's END carries one error whose code is the fetch's 75079.
  EXPECT_EQ(error.FindInt("category"), 4);
  EXPECT_EQ(error.FindInt("code"), 75079);
  EXPECT_EQ(error.FindInt("extracode1"), 0);
}

// The first call starts the fetch and the second arrives during its 300 ms delay.
TEST_F(PolicyServiceFetchTest, CallsDuringAFetchShareItsResult) {
  base::RefPtr<PolicyService> service =
      FetchingService({Cloud({}), nullptr, nullptr});
  Hook(true, 75035, nullptr);
  // Results carry the call's index: the earlier callback runs first.
  EXPECT_EQ(Fetch(*service, 2), (std::vector<int32_t>{750350, 750351}));
  // Both calls share one fetcher.
  EXPECT_EQ(fetches_, 1);
  // A failed fetch keeps the managers.
  EXPECT_EQ(service->GetManagerSources(),
            (std::vector<std::string>{"Device Management", "Default"}));
}

// The new manager sets the override, so after the fetch cloud policy moves ahead of group policy.
TEST_F(PolicyServiceFetchTest, SuccessReplacesTheCloudManager) {
  base::RefPtr<PolicyService> service = FetchingService(
      {Cloud({}), nullptr, Group(Values({{"packagecachesizelimit", 1}}))});
  tavik_settings::TavikSettingsClientProto overrides;
  overrides.set_cloud_policy_overrides_platform_policy(true);
  overrides.set_proxy_mode("direct");
  Hook(true, 0, Cloud(overrides));
  EXPECT_EQ(Fetch(*service, 1), std::vector<int32_t>{0});
  EXPECT_EQ(service->GetManagerSources(),
            (std::vector<std::string>{"Device Management", "Group Policy",
                                      "Default"}));
  // The proxy mode now comes from the manager the fetch returned.
  EXPECT_EQ(service->GetProxyMode().policy(), "direct");

  // A success without a manager removes the previous one.
  Hook(true, 0, nullptr);
  EXPECT_EQ(Fetch(*service, 1), std::vector<int32_t>{0});
  // The cloud manager is gone; group policy and the defaults remain.
  EXPECT_EQ(service->GetManagerSources(),
            (std::vector<std::string>{"Group Policy", "Default"}));
}

}  // namespace
}  // namespace updater
