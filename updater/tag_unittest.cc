#include "updater/tag.h"

#include <optional>
#include <string>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace updater::tagging {
namespace {

struct ErrorCase {
  const char* tag;
  std::optional<const char*> app_installer_data;
  ErrorCode expected;
};

// Each row is one rule of the grammar or of an attribute table.
TEST(TagParserTest, RefusesExactlyWhatTheRulesRefuse) {
  const ErrorCase kCases[] = {
      {"", std::nullopt, ErrorCode::kSuccess},
      {" & &\t", std::nullopt, ErrorCode::kSuccess},
      {"appguid=x&appname=a/b", std::nullopt, ErrorCode::kTagIsInvalid},
      {"appguid=x&appname=a%2Fb", std::nullopt, ErrorCode::kSuccess},
      {"foo=bar", std::nullopt, ErrorCode::kUnrecognizedName},
      {"appguid=x&foo=bar", std::nullopt, ErrorCode::kUnrecognizedName},
      {"foo", std::nullopt, ErrorCode::kUnrecognizedName},
      {"appguid", std::nullopt, ErrorCode::kAttributeMustHaveValue},
      {"appguid=", std::nullopt, ErrorCode::kAttributeMustHaveValue},
      {"appguid=x&ap=", std::nullopt, ErrorCode::kAttributeMustHaveValue},
      {"appname=Foo", std::nullopt, ErrorCode::kApp_AppIdNotSpecified},
      {"appname=", std::nullopt, ErrorCode::kApp_AppIdNotSpecified},
      {"appguid=x&experiments=%20", std::nullopt,
       ErrorCode::kApp_ExperimentLabelsCannotBeWhitespace},
      {"appguid=x\xC3\xA9", std::nullopt, ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=x%C3%A9", std::nullopt, ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=x&appname=%09", std::nullopt, ErrorCode::kSuccess},
      {"appguid=x&appname=%20", std::nullopt,
       ErrorCode::kApp_AppNameCannotBeWhitespace},
      {"appguid=x&needsadmin=yes", std::nullopt,
       ErrorCode::kApp_NeedsAdminValueIsInvalid},
      {"bundlename=%20", std::nullopt,
       ErrorCode::kGlobal_BundleNameCannotBeWhitespace},
      {"tavikexperiments=%20%20", std::nullopt,
       ErrorCode::kGlobal_ExperimentLabelsCannotBeWhitespace},
      {"browser=-1", std::nullopt, ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=a", std::nullopt, ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"browser=99999999999", std::nullopt,
       ErrorCode::kGlobal_BrowserTypeIsInvalid},
      {"flighting=1", std::nullopt,
       ErrorCode::kGlobal_FlightingValueIsNotABoolean},
      {"usagestats=3", std::nullopt,
       ErrorCode::kGlobal_UsageStatsValueIsInvalid},
      {"usagestats=x", std::nullopt,
       ErrorCode::kGlobal_UsageStatsValueIsInvalid},
      {"runtime=yes", std::nullopt,
       ErrorCode::kGlobal_RuntimeModeValueIsInvalid},
      {"runtime=true&needsadmin=maybe", std::nullopt,
       ErrorCode::kRuntimeMode_NeedsAdminValueIsInvalid},
      {"runtime=true&needsadmin=", std::nullopt,
       ErrorCode::kAttributeMustHaveValue},
      {"etoken=0123456789abcdef0123456789abcdef0123", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=ABCDEF01-2345-6789-ABCD-EF012345678", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken={BCDEF01-2345-6789-ABCD-EF0123456789}", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=ABCDEF0112345-6789-ABCD-EF0123456789", std::nullopt,
       ErrorCode::kGlobal_EnrollmentTokenValueIsInvalid},
      {"etoken=ABCDEF01-2345-6789-ABCD-EF0123456789", std::nullopt,
       ErrorCode::kSuccess},
      // App-installer data: the value is tested before the name.
      {"appguid=a", "installerdata=x",
       ErrorCode::kAppInstallerData_InstallerDataCannotBeSpecifiedBeforeAppId},
      {"appguid=a", "appguid=b", ErrorCode::kAppInstallerData_AppIdNotFound},
      {"appguid=a", "appguid=a&appguid=b",
       ErrorCode::kAppInstallerData_AppIdNotFound},
      {"appguid=a", "foo=", ErrorCode::kAttributeMustHaveValue},
      {"appguid=a", "foo=1", ErrorCode::kUnrecognizedName},
      {"appguid=a", "appguid=a/", ErrorCode::kTagIsInvalid},
      {"appguid=a", "appguid=\xC3\xA9", ErrorCode::kApp_AppIdIsNotValid},
      {"appguid=a", "", ErrorCode::kSuccess},
      // The second pass runs only after the first succeeded.
      {"foo=1", "installerdata=x", ErrorCode::kUnrecognizedName},
  };
  for (const ErrorCase& c : kCases) {
    TagArgs args;
    std::optional<std::string_view> data;
    if (c.app_installer_data) data = *c.app_installer_data;
    EXPECT_EQ(ParseTag(c.tag, data, args), c.expected)
        << c.tag << " / " << c.app_installer_data.value_or("(none)");
  }
}

TEST(TagParserTest, FillsAppsAndDefaultsTheBundleName) {
  TagArgs args;
  ASSERT_EQ(ParseTag("APPGUID=AbC&AppName= Foo &needsadmin=Prefers", {}, args),
            ErrorCode::kSuccess);
  ASSERT_EQ(args.apps.size(), 1u);
  EXPECT_EQ(args.apps[0].app_id, "abc");
  EXPECT_EQ(args.apps[0].app_name, "Foo");
  EXPECT_EQ(args.apps[0].needs_admin, NeedsAdmin::kPrefers);
  EXPECT_EQ(args.bundle_name, "Foo");
  EXPECT_EQ(args.tag_string, "APPGUID=AbC&AppName= Foo &needsadmin=Prefers");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"APPGUID", "AbC"}, {"AppName", "Foo"}, {"needsadmin", "Prefers"}};
  EXPECT_EQ(args.attributes, expected);
  EXPECT_EQ(args.flighting, false);
  EXPECT_FALSE(args.usage_stats_enable.has_value());
}

TEST(TagParserTest, ValuesAreUnescapedOnceAndKeepTheirCase) {
  TagArgs args;
  ASSERT_EQ(ParseTag("appguid=x&appname=A%26B&brand=a+b&lang=De&"
                     "untrusteddata=a=b=c&ap=%0Ax%zz",
                     {}, args),
            ErrorCode::kSuccess);
  EXPECT_EQ(args.apps[0].app_name, "A&B");
  EXPECT_EQ(args.brand_code, "a+b");
  EXPECT_EQ(args.language, "De");
  EXPECT_EQ(args.apps[0].untrusted_data, "a=b=c");
  // Control characters stay encoded.
  EXPECT_EQ(args.apps[0].ap, "%0Ax%zz");
}

// Encoded UTF-8 decodes only as a whole, valid, visible character.
TEST(TagParserTest, MultiByteEscapes) {
  const std::pair<const char*, const char*> kCases[] = {
      {"%C3%A9", "\xC3\xA9"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%80%8B", "%E2%80%8B"},  // Zero-width space.
      {"%E2%80%AE", "%E2%80%AE"},  // Right-to-left override.
      {"%C2%A0", "%C2%A0"},        // No-break space.
      {"%C3", "%C3"},
      {"%C3x", "%C3x"},
      {"%C3%28", "%C3("},
      {"%ED%A0%80", "%ED%A0%80"},  // A surrogate is no character.
      {"%7F%00%1F", "%7F%00%1F"},
      {"%5C%22%27", "\\\"'"},
  };
  for (const auto& [encoded, decoded] : kCases) {
    TagArgs args;
    ASSERT_EQ(ParseTag(std::string("appguid=a&ap=") + encoded, {}, args),
              ErrorCode::kSuccess)
        << encoded;
    EXPECT_EQ(args.apps[0].ap, decoded) << encoded;
  }
}

TEST(TagParserTest, GlobalValues) {
  TagArgs args;
  ASSERT_EQ(ParseTag("browser=3&usagestats=1&flighting=TRUE&iid=i&client=c&"
                     "referral=r&tavikexperiments= e ",
                     {}, args),
            ErrorCode::kSuccess);
  EXPECT_EQ(args.browser_type, 3);
  EXPECT_EQ(args.usage_stats_enable, true);
  EXPECT_EQ(args.flighting, true);
  EXPECT_EQ(args.installation_id, "i");
  EXPECT_EQ(args.client_id, "c");
  EXPECT_EQ(args.referral_id, "r");
  EXPECT_EQ(args.experiment_labels, "e");

  TagArgs later;
  ASSERT_EQ(ParseTag("browser=9&usagestats=1&usagestats=2", {}, later),
            ErrorCode::kSuccess);
  EXPECT_EQ(later.browser_type, 0);
  EXPECT_FALSE(later.usage_stats_enable.has_value());
}

TEST(TagParserTest, NeedsAdminGoesToTheRuntimeModeOnceItIsOn) {
  TagArgs args;
  ASSERT_EQ(ParseTag("appguid=a&runtime=false&needsadmin=false", {}, args),
            ErrorCode::kSuccess);
  ASSERT_TRUE(args.runtime_mode.has_value());
  EXPECT_EQ(args.runtime_mode->needs_admin, NeedsAdmin::kNo);
  EXPECT_FALSE(args.apps[0].needs_admin.has_value());

  TagArgs again;
  ASSERT_EQ(ParseTag("runtime=true&needsadmin=true&runtime=persist", {}, again),
            ErrorCode::kSuccess);
  EXPECT_FALSE(again.runtime_mode->needs_admin.has_value());
}

TEST(TagParserTest, InstallerDataGoesToTheLastMatchingAppUnchanged) {
  TagArgs args;
  ASSERT_EQ(ParseTag("appguid=A&appguid=B&appguid=b", "appguid=b&installerdata=%7Bx%7D",
                     args),
            ErrorCode::kSuccess);
  EXPECT_EQ(args.apps[0].encoded_installer_data, "");
  EXPECT_EQ(args.apps[1].encoded_installer_data, "");
  EXPECT_EQ(args.apps[2].encoded_installer_data, "%7Bx%7D");
}

TEST(TagParserTest, AFailureKeepsWhatWasAppliedButNotTheCompletion) {
  TagArgs args;
  EXPECT_EQ(ParseTag("appguid=a&appname=N&flighting=no", {}, args),
            ErrorCode::kGlobal_FlightingValueIsNotABoolean);
  ASSERT_EQ(args.apps.size(), 1u);
  EXPECT_EQ(args.apps[0].app_name, "N");
  EXPECT_TRUE(args.tag_string.empty());
  EXPECT_TRUE(args.attributes.empty());
  EXPECT_TRUE(args.bundle_name.empty());

  TagArgs kept;
  EXPECT_EQ(ParseTag("appguid=a", "appguid=z", kept),
            ErrorCode::kAppInstallerData_AppIdNotFound);
  EXPECT_EQ(kept.tag_string, "appguid=a");
}

TEST(TagParserTest, ErrorNames) {
  EXPECT_EQ(ErrorCodeName(ErrorCode::kSuccess), "ErrorCode::kSuccess");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kTagNotFound), "ErrorCode::kTagNotFound");
  EXPECT_DEATH(ErrorCodeName(static_cast<ErrorCode>(20)), "");
}

TEST(TagArgsForCommandLineTest, InstallWinsAndAnEmptyTagIsNone) {
  base::CommandLine both = base::CommandLine::FromString(
      L"u.exe --install=appguid=a --handoff=appguid=b --appargs=appguid=A&"
      L"installerdata=d");
  TagParsingResult result = GetTagArgsForCommandLine(both);
  ASSERT_TRUE(result.tag_args.has_value());
  EXPECT_EQ(result.tag_args->apps[0].app_id, "a");
  EXPECT_EQ(result.tag_args->apps[0].encoded_installer_data, "d");

  base::CommandLine empty =
      base::CommandLine::FromString(L"u.exe --install= --handoff=appguid=b");
  result = GetTagArgsForCommandLine(empty);
  EXPECT_FALSE(result.tag_args.has_value());
  EXPECT_EQ(result.error, ErrorCode::kSuccess);

  base::CommandLine bad =
      base::CommandLine::FromString(L"u.exe --handoff=appguid={ABC}&foo=1");
  result = GetTagArgsForCommandLine(bad);
  ASSERT_TRUE(result.tag_args.has_value());
  EXPECT_EQ(result.tag_args->apps.size(), 1u);
  EXPECT_EQ(result.error, ErrorCode::kUnrecognizedName);
}

// Runs with `text` as the process command line.
class ScopedProcessCommandLine {
 public:
  explicit ScopedProcessCommandLine(const wchar_t* text)
      : saved_(Current()) {
    *base::CommandLine::ForCurrentProcess() =
        base::CommandLine::FromString(text);
  }
  ~ScopedProcessCommandLine() {
    *base::CommandLine::ForCurrentProcess() = saved_;
  }

 private:
  static const base::CommandLine& Current() {
    if (!base::CommandLine::ForCurrentProcess()) {
      base::CommandLine::InitForCurrentProcess();
    }
    return *base::CommandLine::ForCurrentProcess();
  }

  const base::CommandLine saved_;
};

TEST(TagArgsForCommandLineTest, AppReadersOfTheProcessTag) {
  {
    ScopedProcessCommandLine command_line(
        L"u.exe --install=appguid={ABC}&appname=A&installdataindex=idx&"
        L"lang=de&appguid={DEF}&appname=D --appargs=appguid={abc}&"
        L"installerdata=a%20b%2fc&"
        L"appguid={def}&installerdata=x%0Ay");
    EXPECT_EQ(GetTagLanguage(), "de");
    for (const char* id : {"{ABC}", "{abc}"}) {
      std::optional<AppArgs> app = GetTagAppArgs(id);
      ASSERT_TRUE(app) << id;
      EXPECT_EQ(app->app_id, "{abc}");
      EXPECT_EQ(GetDecodedInstallerData(id), "a b/c");
      EXPECT_EQ(GetInstallDataIndex(id), "idx");
    }
    // A control character from an escape refuses the whole text.
    EXPECT_EQ(GetDecodedInstallerData("{DEF}"), "");
    EXPECT_FALSE(GetTagAppArgs("{XYZ}"));
    EXPECT_EQ(GetDecodedInstallerData("{XYZ}"), "");
  }
  ScopedProcessCommandLine command_line(L"u.exe --wake");
  EXPECT_FALSE(GetTagAppArgs("{abc}"));
  EXPECT_EQ(GetTagLanguage(), "");
  EXPECT_EQ(GetInstallDataIndex("{abc}"), "");
}

}  // namespace
}  // namespace updater::tagging
