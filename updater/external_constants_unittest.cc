/*
 * Checks the default constants. Every CreateExternalConstants call returns a separate object with
 * equal values, the service URLs use https and end in fixed paths, and the timing, verification
 * and policy defaults hold the listed values. The second test pins the updater version to one
 * build string and to one shared object.
 */
#include "updater/external_constants.h"

#include "base/string_util.h"
#include "gtest/gtest.h"
#include "updater/updater_version.h"

namespace updater {
namespace {

TEST(ExternalConstantsTest, EachCallerGetsItsOwnInstanceWithTheSameValues) {
  base::RefPtr<ExternalConstants> a = CreateExternalConstants();
  base::RefPtr<ExternalConstants> b = CreateExternalConstants();
  // Distinct addresses show that each call builds a new object rather than handing out a shared
  // one.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->UpdateUrls(), b->UpdateUrls());
  // ASSERT stops the test here if the list is empty, because the loop and the suffix check both
  // index element 0.
  ASSERT_EQ(a->UpdateUrls().size(), 1u);
  for (const std::string& url : {a->UpdateUrls()[0], a->CrashUploadUrl(),
                                 a->AppLogoUrl(), a->EventLoggingUrl()}) {
    EXPECT_TRUE(
        base::StringStartsWith(url, "https://", base::CaseMode::Sensitive))
        << url;
  }
  EXPECT_TRUE(base::StringEndsWith(a->UpdateUrls()[0],
                                   "/norv/service/update2/json",
                                   base::CaseMode::Sensitive));
  EXPECT_TRUE(base::StringEndsWith(a->AppLogoUrl(),
                                   "/update2/installers/icons/",
                                   base::CaseMode::Sensitive));
  EXPECT_TRUE(base::StringEndsWith(a->EventLoggingUrl(), "/staging/log/",
                                   base::CaseMode::Sensitive));
  EXPECT_TRUE(a->UseCup());
  EXPECT_EQ(a->InitialDelay(), base::TimeDelta::FromSeconds(1));
  EXPECT_EQ(a->ServerKeepAliveTime(), base::TimeDelta::FromSeconds(10));
  EXPECT_EQ(a->CrxVerifierFormat(), 2);
  EXPECT_FALSE(a->OptionalList().has_value());
  // 900 seconds is 15 minutes.
  EXPECT_EQ(a->MinimumEventLoggingCooldown(),
            base::TimeDelta::FromSeconds(900));
  EXPECT_FALSE(a->EventLoggingPermissionProvider().has_value());
  EXPECT_TRUE(a->PolicyDictionary().IsEmpty());
  EXPECT_EQ(a->InstallClientTimeout(), base::TimeDelta::FromSeconds(120));
  EXPECT_EQ(a->ServerIdleTime(), base::TimeDelta::FromSeconds(300));
  EXPECT_FALSE(a->ManagedDeviceOverride().has_value());
  EXPECT_EQ(a->CompanionFetchTimeout(), base::TimeDelta::FromSeconds(30));
}

TEST(UpdaterVersionTest, IsTheBuildVersion) {
  EXPECT_TRUE(GetUpdaterVersion().IsValid());
  EXPECT_TRUE(GetUpdaterVersion().Equals(
      base::Version::ConstructFromString("149.0.7827.58")));
  // Equal addresses mean GetUpdaterVersion returns a reference to the same object on every call.
  EXPECT_EQ(&GetUpdaterVersion(), &GetUpdaterVersion());
}

}  // namespace
}  // namespace updater
