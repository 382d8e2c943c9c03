/*
 * Tests ParseOfflineResponseXml on whole documents. Each test gets a fixture that keeps COM
 * initialised in the multithreaded apartment, since the parser creates a COM object. One test
 * reads a rich manifest field by field. A table test checks documents that must parse, with the
 * app count and the last app's version and installer. Another table lists documents that must give
 * no result. The last test checks that UTF-8 and entity references come through decoded.
 */
#include "updater/win/offline_response_parser.h"

#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

class OfflineResponseParserTest : public ::testing::Test {
 protected:
  // As a member, the initializer is set up before each test body and released after it.
  base::win::ComInitializer com_{base::win::ComInitializer::kMTA};
};

// Mixes what the parser reads with what it must skip: <daystart>, <urls> and <packages> are
// unknown to every table. The <app> inside <unknown> is never reached, because only the direct
// children of <response> are dispatched. The postinstall `run` is ignored, and so is the second
// install action.
constexpr char kTwoApps[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<response protocol="3.0" server="prod">
  <systemrequirements platform="win" arch="x86,-arm64" min_os_version="6.1"/>
  <daystart elapsed_seconds="1"/>
  <app appid="{CDABE316-39CD-43BA-8440-6D1E0547AEE6}" status="ok">
    <data index="verboselogging" name="install" status="ok">
      {"distribution": {"verbose_logging": true}}
    </data>
    <data index="empty" name="install"/>
    <updatecheck status="ok">
      <urls><url codebase="http://example.invalid/"/></urls>
      <manifest version="1.2.3.4">
        <packages><package name="setup.exe" hash_sha256="00" size="1"/></packages>
        <actions>
          <action event="postinstall" run="ignored.exe"/>
          <action event="install" run="setup.exe" arguments="--do-install"/>
          <action event="install" run="second.exe" arguments="--second"/>
        </actions>
      </manifest>
    </updatecheck>
  </app>
  <unknown><app appid="hidden"/></unknown>
  <app appid="second-app"/>
</response>)";

TEST_F(OfflineResponseParserTest, ReadsRequirementsAppsAndFirstInstallAction) {
  const std::optional<OfflineResponse> response =
      ParseOfflineResponseXml(kTwoApps);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->requirements.platform, "win");
  EXPECT_EQ(response->requirements.arch, "x86,-arm64");
  EXPECT_EQ(response->requirements.min_os_version, "6.1");
  // Two apps, not three: the app nested under <unknown> is skipped together with its parent.
  ASSERT_EQ(response->apps.size(), 2u);

  const OfflineResponseApp& app = response->apps[0];
  EXPECT_EQ(app.app_id, "{CDABE316-39CD-43BA-8440-6D1E0547AEE6}");
  EXPECT_EQ(app.version, "1.2.3.4");
  EXPECT_EQ(app.run, "setup.exe");
  EXPECT_EQ(app.arguments, "--do-install");
  ASSERT_EQ(app.install_data.size(), 2u);
  EXPECT_EQ(app.install_data[0].first, "verboselogging");
  // The stored text keeps the newlines and indentation around the JSON, so only containment is
  // checked.
  EXPECT_NE(app.install_data[0].second.find(
                R"({"distribution": {"verbose_logging": true}})"),
            std::string::npos);
  // A self-closing <data> still adds a pair, with empty text.
  EXPECT_EQ(app.install_data[1],
            std::make_pair(std::string("empty"), std::string()));

  EXPECT_EQ(response->apps[1].app_id, "second-app");
  // An app with no <updatecheck> is accepted and simply has no installer.
  EXPECT_TRUE(response->apps[1].run.empty());
}

TEST_F(OfflineResponseParserTest, AcceptedDocuments) {
  struct Case {
    const char* name;
    const char* xml;
    size_t apps;
    const char* version;  // of the last app
    const char* run;      // of the last app
  };
  // Each case parses successfully. "case differs" counts only app "b", because <App> fails the
  // case-sensitive match. "manifest outside updatecheck" leaves `version` and `run` empty, because
  // <app> accepts only <data> and <updatecheck>. "namespace prefix" matches on base names.
  const Case kCases[] = {
      {"other root", R"(<other protocol="3.0"><app appid="a"/></other>)", 0, "",
       ""},
      {"bad manifest version",
       R"(<response protocol="3.0"><app appid="a"><updatecheck>
          <manifest version="1.2a.3"/></updatecheck></app></response>)",
       1, "", ""},
      {"manifest outside updatecheck",
       R"(<response protocol="3.0"><app appid="a"><manifest version="1.0">
          <actions><action event="install" run="x.exe"/></actions>
          </manifest></app></response>)",
       1, "", ""},
      {"namespace prefix",
       R"(<r:response xmlns:r="urn:x" protocol="3.0"><r:app appid="a">
          <r:updatecheck><r:manifest version="2.0"><r:actions>
          <r:action event="install" run="p.exe"/></r:actions></r:manifest>
          </r:updatecheck></r:app></r:response>)",
       1, "2.0", "p.exe"},
      {"case differs",
       R"(<response protocol="3.0"><App appid="a"/><app appid="b">
          <UpdateCheck/></app></response>)",
       1, "", ""},
      {"later manifest version wins",
       R"(<response protocol="3.0"><app appid="a"><updatecheck>
          <manifest version="1.0"/><manifest version="3.0"/>
          <manifest version="bad"/></updatecheck></app></response>)",
       1, "3.0", ""},
      {"comments and text",
       R"(<!-- c --><response protocol="3.0"><?pi x?>text<app appid="a">
          <![CDATA[x]]></app></response>)",
       1, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<OfflineResponse> response =
        ParseOfflineResponseXml(c.xml);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->apps.size(), c.apps);
    // With no apps there is no last app to compare.
    if (c.apps == 0) continue;
    EXPECT_EQ(response->apps.back().version, c.version);
    EXPECT_EQ(response->apps.back().run, c.run);
  }
}

TEST_F(OfflineResponseParserTest, RefusedDocuments) {
  // `xml` is a std::string so the NUL case keeps the bytes after its embedded zero; a `const
  // char*` would end the literal there.
  const struct {
    const char* name;
    std::string xml;
  } kCases[] = {
      {"protocol 3.1", R"(<response protocol="3.1"/>)"},
      {"no protocol", R"(<response/>)"},
      {"app without appid after a good app",
       R"(<response protocol="3.0"><app appid="a"/><app/></response>)"},
      {"data without index",
       R"(<response protocol="3.0"><app appid="a"><data>x</data></app>
          </response>)"},
      {"install with empty run",
       R"(<response protocol="3.0"><app appid="a"><updatecheck><manifest>
          <actions><action event="install" run=""/></actions></manifest>
          </updatecheck></app></response>)"},
      {"uninstall event",
       R"(<response protocol="3.0"><app appid="a"><updatecheck><manifest>
          <actions><action event="uninstall"/></actions></manifest>
          </updatecheck></app></response>)"},
      {"action without event",
       R"(<response protocol="3.0"><app appid="a"><updatecheck><manifest>
          <actions><action run="x"/></actions></manifest></updatecheck>
          </app></response>)"},
      {"not well formed", R"(<response protocol="3.0"><app appid="a">)"},
      {"empty", ""},
      {"not xml", "\x01\x02\xff\xfe garbage"},
      {"document type",
       R"(<!DOCTYPE response [<!ENTITY a "aaaaaaaaaaaaaaaa">]>
          <response protocol="3.0"><app appid="&a;"/></response>)"},
      {"document type in lower case",
       "<!doctype x><response protocol=\"3.0\"/>"},
      {"text after a NUL is not read",
       std::string("<response protocol=\"3.0\">") + '\0' + "</response>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // These are refused for different reasons: a handler returning false, the DOCTYPE scan in
    // either letter case, or a document that does not load.
    EXPECT_FALSE(ParseOfflineResponseXml(c.xml));
  }
}

TEST_F(OfflineResponseParserTest, KeepsUtf8AndEntityText) {
  const std::optional<OfflineResponse> response = ParseOfflineResponseXml(
      "<response protocol=\"3.0\"><app appid=\"\xC3\xA9&amp;&#x20AC;\">"
      "<data index=\"i\">a &lt; b</data></app></response>");
  ASSERT_TRUE(response);
  ASSERT_EQ(response->apps.size(), 1u);
  // The character reference comes back as its UTF-8 bytes, after the raw é and the decoded
  // ampersand.
  EXPECT_EQ(response->apps[0].app_id, "\xC3\xA9&\xE2\x82\xAC");
  EXPECT_EQ(response->apps[0].install_data[0].second, "a < b");
}

}  // namespace
}  // namespace updater
