/*
 * Tests the policy fetcher against a test companion program that the fetcher launches itself. The
 * fixture starts a thread pool and an IPC thread, and gives each test a temp folder, a per-process
 * registry key behind a DMStorage, and a random endpoint name. Each fetch writes the fixture's
 * config dictionary to a fresh JSON file whose path reaches the companion through an environment
 * variable. Tests then search the record file for command-line switches and the " reason=" text,
 * and check results against the status mapping and the time-out.
 */
#include "updater/policy/policy_fetcher.h"

#include <windows.h>

#include <optional>
#include <string>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/json/json_writer.h"
#include "base/message_loop/message_pump_type.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/threading/thread.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/values.h"
#include "base/win/registry.h"
#include "conduit/core/test/process_node.h"
#include "conduit/core/transport_init.h"
#include "enterprise_companion/device_management_storage/dm_storage.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Pure helpers, with no companion involved: 21 and 18 map to 1 and 2. Switches appear only for
// usage stats set and a non-empty cohort, in that order.
TEST(PolicyFetcherTest, ReasonsOnTheWireAndTheCompanionCommandLine) {
  EXPECT_EQ(ToWireFetchReason(0), 0);
  EXPECT_EQ(ToWireFetchReason(21), 1);
  EXPECT_EQ(ToWireFetchReason(18), 2);
  const base::FilePath program(L"C:\\c\\enterprise_companion.exe");
  EXPECT_EQ(CompanionCommandLine(program, false, "").ArgumentsToText(), L"");
  EXPECT_EQ(CompanionCommandLine(program, true, "c1").ArgumentsToText(),
            L"--enable-usage-stats --cohort-id=c1");
}

// Fetches through the test companion, which the fetcher starts.
class PolicyFetcherCompanionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Three pool workers; ConnectWithRetries, the usage-stats check and manager creation all run
    // there.
    base::CreateGlobalThreadPool("PolicyFetcherTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(3), nullptr);
    // IPC needs a process node and an IO-pump thread before any pipe is bound.
    conduit::core::test::EnsureProcessNode();
    base::Thread::Options options;
    options.message_pump_type = base::MessagePumpType::kIo;
    ASSERT_TRUE(io_thread_.StartWithOptions(std::move(options)));
    ipc_.emplace(io_thread_.GetTaskRunner(), /*shutdown_policy=*/0);

    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // The process id keeps concurrent test runs from sharing a registry key; TearDown removes the
    // whole parent key.
    const std::wstring key = L"Software\\NorvPolicyFetcherTest\\" +
                             std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(root_.Create(HKEY_CURRENT_USER, key.c_str(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    cache_ = temp_.GetPath().AppendComponent(L"cache");
    // A random endpoint name per test, so a companion left over from an earlier test is never
    // reached.
    location_.server_name =
        L"NorvTestCompanion." + base::Utf8ToWide(base::GenerateRandomUuid());
    // TEST_COMPANION_PROGRAM is a build-tree path; FromBuildTree turns it into a Windows path.
    location_.program = FromBuildTree(TEST_COMPANION_PROGRAM);
    HKEY root = root_.Handle();
    const base::FilePath cache = cache_;
    // Each call builds a fresh DMStorage over the same cache folder and registry key. The fetcher
    // and the test therefore read the same state.
    location_.storage = base::BindRepeating(
        [](HKEY root, base::FilePath cache) {
          return base::MakeRefCounted<enterprise_companion::DMStorage>(
              cache,
              enterprise_companion::CreateRegistryDMStorageBackend(root));
        },
        root, cache);
    // Tells the companion which endpoint to serve and where to write its record.
    config_.SetStringView("server_name",
                          base::WideToUtf8(location_.server_name));
    config_.SetStringView(
        "record", temp_.GetPath().AppendComponent(L"record.txt").AsUtf8());
  }

  void TearDown() override {
    // The storage callback and the key handle are released before the key is deleted. IPC is torn
    // down before its IO thread, and the pool is flushed and joined before it is unset.
    SetEnvironmentVariableW(L"NORV_TEST_COMPANION_CONFIG", nullptr);
    location_.storage.Reset();
    root_.Close();
    base::win::RegistryKey(HKEY_CURRENT_USER, L"Software", KEY_ALL_ACCESS)
        .DeleteKey(L"NorvPolicyFetcherTest", /*recursive=*/true);
    ipc_.reset();
    io_thread_.Stop();
    base::GetGlobalThreadPool()->FlushForTesting();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Prefixes drive Z: and turns slashes into backslashes, e.g. "/out/bin/c.exe" becomes
  // "Z:\out\bin\c.exe".
  static base::FilePath FromBuildTree(const std::string& unix_path) {
    std::wstring path = L"Z:" + base::Utf8ToWide(unix_path);
    for (wchar_t& c : path) {
      if (c == L'/') c = L'\\';
    }
    return base::FilePath(path);
  }

  struct Outcome {
    int32_t result = -1;
    base::RefPtr<PolicyManagerInterface> manager;
    base::TimeDelta took;
  };

  // Runs one fetch to completion on the test's executor and reports the result, the manager and
  // the elapsed wall time. The fetcher gets no persisted data, so no cohort switch is passed.
  Outcome Fetch(int32_t reason, base::TimeDelta timeout) {
    // A file of its own per fetch: a companion left from the previous fetch
    // may still hold its configuration open, and Wine then refuses the write.
    const base::FilePath file = temp_.GetPath().AppendComponent(
        L"config" + std::to_wstring(++fetches_) + L".json");
    EXPECT_TRUE(base::WriteFile(file, *base::ValueToJson(config_)));
    SetEnvironmentVariableW(L"NORV_TEST_COMPANION_CONFIG",
                            file.value().c_str());
    Outcome outcome;
    const base::TimeTicks start = base::TimeTicksNow();
    base::RunLoop run_loop;
    auto fetcher = base::MakeRefCounted<PolicyFetcher>(nullptr, std::nullopt,
                                                       timeout, location_);
    fetcher->FetchPolicies(
        reason, base::BindOnce(
                    [](Outcome* outcome, base::OnceClosure quit, int32_t result,
                       base::RefPtr<PolicyManagerInterface> manager) {
                      outcome->result = result;
                      outcome->manager = std::move(manager);
                      std::move(quit).Run();
                    },
                    &outcome, run_loop.MakeQuitClosure()));
    // Held through the fetch, as the policy service holds it: otherwise a
    // dropped pipe ends the fetch at once, by the fetcher's destruction.
    run_loop.Run();
    // The test's reference is dropped after the answer; the pending time-out holds only a weak
    // pointer.
    fetcher = nullptr;
    outcome.took = base::TimeTicksNow() - start;
    return outcome;
  }

  // Empty when the companion never wrote the record, since the read result is ignored.
  std::string Record() {
    std::string text;
    base::ReadFileToString(temp_.GetPath().AppendComponent(L"record.txt"),
                           &text);
    return text;
  }

  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> ipc_;
  base::ScopedTempDir temp_;
  base::win::RegistryKey root_;
  base::FilePath cache_;
  CompanionLocation location_;
  base::ValueDict config_;
  int fetches_ = 0;
};

// A program path that does not exist makes attempt 1 answer at once, so NoCompanion arrives well
// before the 30 s time-out.
TEST_F(PolicyFetcherCompanionTest, NoCompanionEndsAtOnce) {
  location_.program = temp_.GetPath().AppendComponent(L"missing.exe");
  const Outcome outcome = Fetch(18, base::TimeDelta::FromSeconds(30));
  EXPECT_EQ(outcome.result, kErrorPolicyFetchNoCompanion);
  EXPECT_FALSE(outcome.manager);
  EXPECT_LT(outcome.took, base::TimeDelta::FromSeconds(10));
}

// Each row sets the companion's reply status and the EnrollmentMandatory registry value. Traced
// through OnPoliciesFetched: space 0 succeeds for any code, space 3 with code 0 depends on the
// flag, and anything else fails.
TEST_F(PolicyFetcherCompanionTest, StatusesAndTheirResults) {
  struct Case {
    int space;
    int code;
    bool mandatory;
    int32_t result;
  } cases[] = {
      {0, 0, false, 0},
      {0, 7, false, 0},
      {3, 0, true, kErrorPolicyFetchEnrollmentMandatory},
      {3, 0, false, 0},
      {3, 5, true, kErrorPolicyFetchFailedStatus},
      {1, 0, false, kErrorPolicyFetchFailedStatus},
  };
  for (const Case& c : cases) {
    config_.SetInt("space", c.space);
    config_.SetInt("code", c.code);
    base::win::RegistryKey policies;
    // Written through the 32-bit registry view beneath the test key, once per row.
    ASSERT_EQ(policies.Create(root_.Handle(),
                              L"Software\\Policies\\Norv\\CloudManagement",
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(policies.WriteValueDW(L"EnrollmentMandatory",
                                    static_cast<DWORD>(c.mandatory)),
              ERROR_SUCCESS);
    location_.server_name += L"x";  // a fresh endpoint per companion
    config_.SetStringView("server_name",
                          base::WideToUtf8(location_.server_name));
    const Outcome outcome = Fetch(21, base::TimeDelta::FromSeconds(30));
    EXPECT_EQ(outcome.result, c.result) << c.space << "/" << c.code;
    EXPECT_FALSE(outcome.manager);  // no cached settings
  }
}

// A DM token is stored first through the same storage. The companion then answers space 0 and
// writes proxy_mode into cache_, and the manager built from that cache must report it.
TEST_F(PolicyFetcherCompanionTest, SuccessReadsTheCacheTheCompanionWrote) {
  config_.SetInt("space", 0);
  config_.SetStringView("cache_folder", cache_.AsUtf8());
  config_.SetStringView("proxy_mode", "direct");
  ASSERT_TRUE(location_.storage.Run()->StoreDmToken("token"));
  const Outcome outcome = Fetch(18, base::TimeDelta::FromSeconds(30));
  EXPECT_EQ(outcome.result, 0);
  ASSERT_TRUE(outcome.manager);
  EXPECT_EQ(outcome.manager->GetProxyMode(), "direct");
  // No usage statistics and no cohort: no switches; 18 goes out as 2.
  const std::string record = Record();
  EXPECT_EQ(record.find("--enable-usage-stats"), std::string::npos) << record;
  EXPECT_EQ(record.find("--cohort-id"), std::string::npos) << record;
  EXPECT_NE(record.find(" reason=2"), std::string::npos) << record;
}

// Silent, dropping and invalid companions must all end only at the time-out. The 50 ms slack
// allows for timer granularity, and wire reason 1 shows the request for 21 was really sent.
TEST_F(PolicyFetcherCompanionTest, NoUsableAnswerEndsAtTheTimeout) {
  // Long enough for the companion to start and take the request on a loaded
  // machine: the record must show the reason it was sent.
  const base::TimeDelta timeout = base::TimeDelta::FromSeconds(6);
  for (const char* behaviour : {"silent", "drop", "invalid"}) {
    config_.SetStringView("behaviour", behaviour);
    location_.server_name += L"x";
    config_.SetStringView("server_name",
                          base::WideToUtf8(location_.server_name));
    const Outcome outcome = Fetch(21, timeout);
    EXPECT_EQ(outcome.result, kErrorPolicyFetchNoAnswer) << behaviour;
    EXPECT_GE(outcome.took, timeout - base::TimeDelta::FromMilliseconds(50))
        << behaviour;
    EXPECT_NE(Record().find(" reason=1"), std::string::npos) << behaviour;
  }
}

}  // namespace
}  // namespace updater
