/*
 * Tests the updater's Configurator over a preference service kept in a temporary folder and over
 * external constants whose update URLs, initial delay, managed-device override and CUP setting the
 * test chooses. The fixture registers the engine's and the updater's persisted-data prefs before
 * it makes the pref service. Each configurator is then made for the user scope. The tests check
 * the values handed to the update engine, and that the managed answer follows an override set
 * after construction. They also check that a huge initial delay still yields non-negative start
 * delays, and that the ping configurator answers ping fields while other calls end the process.
 */
#include "updater/configurator.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "base/win/win_util.h"
#include "components/prefs/pref_registry.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/network.h"
#include "components/update_client/persisted_data.h"
#include "gtest/gtest.h"
#include "updater/persisted_data.h"
#include "updater/persisted_state_test_util.h"
#include "updater/prefs.h"
#include "url/url.h"

namespace updater {
namespace {

// The defaults, with a few values a test chooses.
class TestExternalConstants : public DefaultExternalConstants {
 public:
  // Two URLs on local ports; the first test expects GetPingUrls to return these same two, in this
  // order.
  std::vector<std::string> UpdateUrls() const override {
    return {"https://127.0.0.1:1/a", "https://127.0.0.1:2/b"};
  }
  // Returns the public field, so a test can change the delay before calling Make().
  base::TimeDelta InitialDelay() const override { return initial_delay; }
  // Read through the field on every call, so assigning `managed_override` after a configurator
  // exists still changes its answer.
  std::optional<bool> ManagedDeviceOverride() const override {
    return managed_override;
  }
  // Off, so the first test can expect EnabledCupSigning to be false.
  bool UseCup() const override { return false; }

  // With this one-second default, the first test expects every randomized start delay within [0,
  // 1000000) microseconds.
  base::TimeDelta initial_delay = base::TimeDelta::FromSeconds(1);
  std::optional<bool> managed_override;

 private:
  ~TestExternalConstants() override = default;
};

class TestPrefs : public UpdaterPrefs {
 public:
  // Owns the service, so it lives exactly as long as these prefs.
  explicit TestPrefs(std::unique_ptr<prefs::PrefService> service)
      : service_(std::move(service)) {}
  prefs::PrefService* GetPrefService() const override { return service_.get(); }

 private:
  ~TestPrefs() override = default;
  std::unique_ptr<prefs::PrefService> service_;
};

class ConfiguratorTest : public testing::Test {
 protected:
  void SetUp() override {
    test::StartThreadPool();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeRefCounted<prefs::PrefRegistry>();
    // Both sets are registered on the registry before CreatePrefService takes it, because the
    // configurator's persisted data is built over this service.
    update_client::RegisterPersistedDataPrefs(registry.get());
    RegisterUpdaterPersistedDataPrefs(registry.get());
    prefs_ = base::MakeRefCounted<TestPrefs>(CreatePrefService(
        temp_.GetPath(), registry, base::TimeDelta::FromSeconds(5)));
    ASSERT_TRUE(prefs_->GetPrefService());
    constants_ = base::MakeRefCounted<TestExternalConstants>();
  }
  void TearDown() override { test::StopThreadPool(); }

  // A fresh configurator per call, over the fixture's shared prefs and constants; the user scope
  // is why IsPerUserInstall is expected to be true.
  base::RefPtr<Configurator> Make() {
    return base::MakeRefCounted<Configurator>(prefs_, constants_,
                                              UpdaterScope::kUser);
  }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  base::RefPtr<TestPrefs> prefs_;
  base::RefPtr<TestExternalConstants> constants_;
};

TEST_F(ConfiguratorTest, GivesTheEngineTheUpdatersSettings) {
  base::RefPtr<Configurator> configurator = Make();
  // Two hundred draws give the randomized delay many chances to leave its range.
  for (int i = 0; i < 200; ++i) {
    const base::TimeDelta delay = configurator->RandomizedStartDelay();
    ASSERT_GE(delay.InMicroseconds(), 0);
    ASSERT_LT(delay.InMicroseconds(), 1000000);
  }
  const std::vector<url::Url> urls = configurator->GetUpdateUrls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].GetSpec(), "https://127.0.0.1:1/a");
  const std::vector<url::Url> ping_urls = configurator->GetPingUrls();
  ASSERT_EQ(ping_urls.size(), 2u);
  EXPECT_EQ(ping_urls[0].GetSpec(), urls[0].GetSpec());
  EXPECT_EQ(ping_urls[1].GetSpec(), "https://127.0.0.1:2/b");
  EXPECT_EQ(configurator->GetProdId(), "TarveluneUpdater");
  EXPECT_EQ(configurator->GetOsLongName(), "Windows");
  EXPECT_TRUE(configurator->GetProductVersion().IsValid());
  EXPECT_GT(configurator->GetCheckPeriod(), base::TimeDelta());
  EXPECT_EQ(configurator->GetUpdateDelay(), base::TimeDelta());
  EXPECT_EQ(configurator->GetDownloadPreference(), "");
  EXPECT_FALSE(configurator->EnabledBackgroundDownloader());
  EXPECT_FALSE(configurator->EnabledCupSigning());
  EXPECT_TRUE(configurator->IsPerUserInstall());
  EXPECT_FALSE(configurator->AreUpdatesSuppressed());
  EXPECT_EQ(configurator->GetPrefs(), prefs_->GetPrefService());
  // The engine's persisted data and the updater's own must be one object.
  EXPECT_EQ(configurator->GetEnginePersistedData(),
            configurator->GetPersistedData().get());
  EXPECT_TRUE(configurator->GetUpdaterStateProvider().Run(false).empty());
  EXPECT_TRUE(configurator->GetCrxCache());
  base::TimeDelta cooldown;
  configurator->GetExternalTimeSpan(&cooldown);
  EXPECT_EQ(cooldown, base::TimeDelta::FromSeconds(900));
  EXPECT_EQ(configurator->GetCrxVerifierFormat(), 2);

  // No app permits event logging: no logger, and the factory is made once.
  EXPECT_FALSE(configurator->GetEventLogger());
  base::RefPtr<update_client::NetworkFetcherFactory> factory =
      configurator->GetNetworkFetcherFactory();
  ASSERT_TRUE(factory);
  // The factory is kept after its first use, so a second call returns the same pointer.
  EXPECT_EQ(configurator->GetNetworkFetcherFactory(), factory);
  EXPECT_TRUE(factory->Create());
}

TEST_F(ConfiguratorTest, TheManagedAnswerIsSettledAtConstruction) {
  // Without an override: the machine's state when the configurator was
  // made; an override wins once it is there.
  base::RefPtr<Configurator> configurator = Make();
  // No override is set yet, so the answer is the machine's enterprise-managed state.
  EXPECT_EQ(configurator->IsMachineExternallyManaged(),
            base::win::IsEnterpriseManagedDevice());
  constants_->managed_override = true;
  EXPECT_EQ(configurator->IsMachineExternallyManaged(), true);
  constants_->managed_override = false;
  EXPECT_EQ(configurator->IsMachineExternallyManaged(), false);
}

TEST_F(ConfiguratorTest, ExtremeInitialDelaysSaturate) {
  // The largest representable delay; randomizing over it must not wrap into a negative start
  // delay.
  constants_->initial_delay =
      base::TimeDelta::FromMicroseconds(std::numeric_limits<int64_t>::max());
  base::RefPtr<Configurator> configurator = Make();
  for (int i = 0; i < 20; ++i) {
    EXPECT_GE(configurator->RandomizedStartDelay().InMicroseconds(), 0);
  }
}

TEST(PingConfiguratorTest, ServesPingsAndStopsOnAnythingElse) {
  base::RefPtr<update_client::Configurator> configurator =
      MakePingConfigurator(UpdaterScope::kSystem);
  EXPECT_FALSE(configurator->IsPerUserInstall());
  EXPECT_EQ(configurator->GetProdId(), "TarveluneUpdater");
  EXPECT_EQ(configurator->GetDownloadPreference(), "");
  EXPECT_FALSE(configurator->GetPingUrls().empty());
  EXPECT_EQ(configurator->IsMachineExternallyManaged(), std::nullopt);
  // Each death test runs the call in a child process; the empty pattern accepts any output.
  EXPECT_DEATH(configurator->GetUpdateUrls(), "");
  EXPECT_DEATH(configurator->GetCheckPeriod(), "");
  // A ping reads the app's install id, install date and cohort: they are
  // unknown here, and the ping must go out without them.
  update_client::EnginePersistedData* data =
      configurator->GetEnginePersistedData();
  // Unknown values come back empty and the install date as -2, so a ping can still be built;
  // reading the last-check date or writing an install id ends the process.
  EXPECT_EQ(data->GetInstallId("x"), "");
  EXPECT_EQ(data->GetInstallDate("x"), -2);
  EXPECT_EQ(data->GetCohort("x"), "");
  EXPECT_EQ(data->GetCohortHint("x"), "");
  EXPECT_EQ(data->GetCohortName("x"), "");
  EXPECT_DEATH(data->GetDateLastCheck("x"), "");
  EXPECT_DEATH(data->SetInstallId("x", "y"), "");
}

}  // namespace
}  // namespace updater
