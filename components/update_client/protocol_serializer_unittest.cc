/*
 * Checks JsonRequestSerializer, the request builders and BuildUpdateCheckHeaders. The tests
 * serialize requests built with MakeUpdateRequest and MakeRequestApp, then compare either the
 * whole JSON text or the first app read back through AppOf. MakeRequest overwrites the request id,
 * hardware and OS members so whole-text comparisons stay stable. Other tests pin empty-member
 * omission, brand and attribute filtering, same-name overrides, request id shape, memory rounding
 * and header values.
 */
#include "components/update_client/protocol_serializer.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/values.h"
#include "components/update_client/protocol_definition.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Fills every other app argument with empty values. install_date defaults to -2, which the
// serializer treats as unknown, so no "installdate" is written.
UpdateRequest::App MakeApp(
    const std::string& brand = "",
    const std::map<std::string, std::string>& attributes = {},
    const std::vector<int32_t>& disabled = {}, int32_t install_date = -2) {
  return MakeRequestApp("{A}", base::Version::ConstructFromString("1.2"), "",
                        brand, "", "", install_date, "", "", attributes, "", "",
                        "", "", disabled, {}, std::nullopt, {}, std::nullopt,
                        std::nullopt);
}

// A request whose system-dependent members are fixed.
UpdateRequest MakeRequest(std::vector<UpdateRequest::App> apps,
                          std::map<std::string, std::string> extra = {}) {
  // request_id is replaced because MakeUpdateRequest gives each request a fresh one, as
  // RequestIdsAreFreshBracedUuids shows.
  UpdateRequest request =
      MakeUpdateRequest(false, "{S}", "TarveluneUpdater", "1.0.0", "",
                        "Windows", "", false, extra, std::move(apps));
  request.request_id = "{R}";
  // Fixed hardware, read back in the expected text as physmemory 8 with only sse and sse2 true.
  request.hw =
      UpdateRequest::Hardware{8, true, true, false, false, false, false, false};
  request.os.arch = "x86_64";
  request.os.version = "10.0.19045.1";
  return request;
}

std::string Serialize(const UpdateRequest& request) {
  return JsonRequestSerializer().Serialize(request);
}

// Returns the first app of the serialized request, or an empty dict when the text has no apps;
// text that does not parse also fails the test.
base::ValueDict AppOf(const std::string& json) {
  std::optional<base::ValueDict> root = base::ReadJsonDict(json);
  EXPECT_TRUE(root);
  const base::ValueDict* request = root ? root->FindDict("request") : nullptr;
  const base::ValueList* apps = request ? request->FindList("apps") : nullptr;
  if (!apps || apps->empty()) return base::ValueDict();
  return (*apps)[0].GetDict().Clone();
}

// Pins the complete text, with keys in ascending order at every level. "version" reads "invalid"
// for a default base::Version, and "enabled" is false since disabled reasons are given. The
// "other" data item keeps only its name, and installdate 0 is kept. The ping becomes "rd":12 and
// "a":3 with the unused 0 dropped. The top-level "@os" and "arch" differ from the os object's
// platform and arch.
TEST(RequestSerializerTest, WritesTheWholeRequestCompactAndSorted) {
  UpdateRequest::App app = MakeRequestApp(
      "{A}", base::Version(), "ap1", "ABCD", "{iid}", "en", 0, "ondemand",
      "admin", {{"attr", "a-b.,;+_=$9"}}, "c", "ch", "cn", "beta", {1, 2},
      {"h1", "h2"}, MakeRequestUpdateCheck(true, "1.", false, true),
      {{"install", "idx", ""}, {"untrusted", "", "u"}, {"other", "x", "y"}},
      UpdateRequest::Ping{std::nullopt, 12, 3, 0, "{f}"}, [] {
        std::vector<base::ValueDict> events;
        events.push_back(base::ValueDict()
                             .WithInt("eventtype", 2)
                             .WithInt("eventresult", 1));
        return events;
      }());
  EXPECT_EQ(
      Serialize(MakeRequest(
          [&] {
            std::vector<UpdateRequest::App> apps;
            apps.push_back(std::move(app));
            return apps;
          }(),
          {{"extra", "1"}})),
      R"({"request":{"@os":"win","@updater":"TarveluneUpdater",)"
      R"("acceptformat":"crx3,download,puff,run,xz,zucc",)"
      R"("apps":[{"ap":"ap1","appid":"{A}","attr":"a-b.,;+_=$9",)"
      R"("brand":"ABCD","cached_items":[{"sha256":"h1"},{"sha256":"h2"}],)"
      R"("cohort":"c","cohorthint":"ch","cohortname":"cn",)"
      R"("data":[{"index":"idx","name":"install"},)"
      R"({"#text":"u","name":"untrusted"},{"name":"other"}],)"
      R"("disabled":[{"reason":1},{"reason":2}],"enabled":false,)"
      R"("events":[{"eventresult":1,"eventtype":2}],"iid":"{iid}",)"
      R"("installdate":0,"installedby":"admin","installsource":"ondemand",)"
      R"("lang":"en","ping":{"a":3,"ping_freshness":"{f}","rd":12},)"
      R"("release_channel":"beta",)"
      R"("updatecheck":{"sameversionupdate":true,"targetversionprefix":"1.",)"
      R"("updatedisabled":true},"version":"invalid"}],)"
      R"("arch":"x64","dedup":"cr","domainjoined":false,"extra":"1",)"
      R"("hw":{"avx":false,"physmemory":8,"sse":true,"sse2":true,)"
      R"("sse3":false,"sse41":false,"sse42":false,"ssse3":false},)"
      R"("ismachine":false,"os":{"arch":"x86_64","platform":"Windows",)"
      R"("version":"10.0.19045.1"},"prodversion":"1.0.0","protocol":"4.0",)"
      R"("requestid":"{R}","sessionid":"{S}","updaterversion":"1.0.0"}})");
}

TEST(RequestSerializerTest, LeavesOutWhatIsEmpty) {
  // No apps, no channels, no preference, no WOW64.
  const std::string json = Serialize(MakeRequest({}));
  EXPECT_EQ(json.find("\"apps\""), std::string::npos);
  EXPECT_EQ(json.find("channel"), std::string::npos);
  EXPECT_EQ(json.find("dlpref"), std::string::npos);
  EXPECT_EQ(json.find("wow64"), std::string::npos);
  EXPECT_NE(json.find("\"hw\""), std::string::npos);

  // With nothing optional set, the app keeps only appid, version and "enabled" (true, since no
  // reasons are given). It also has an empty "updatecheck" for a check with no flags, and a ping
  // of only "r", because freshness is empty and no active day is known.
  std::vector<UpdateRequest::App> apps;
  apps.push_back(MakeApp());
  apps.back().update_check = MakeRequestUpdateCheck(false, "", false, false);
  apps.back().ping =
      UpdateRequest::Ping{std::nullopt, std::nullopt, std::nullopt, 4, ""};
  EXPECT_NE(Serialize(MakeRequest(std::move(apps)))
                .find(R"("appid":"{A}","enabled":true,"ping":{"r":4},)"
                      R"("updatecheck":{},"version":"1.2"})"),
            std::string::npos);
}

// Brands are expected to survive only as exactly four letters of either case; digits, other
// lengths and the empty brand are dropped.
TEST(RequestSerializerTest, BrandAndInstallerAttributeChecks) {
  struct Case {
    std::string brand;
    bool kept;
  } brands[] = {{"ABCD", true},  {"abcd", true},   {"ABC", false},
                {"AB1D", false}, {"ABCDE", false}, {"", false}};
  for (const Case& c : brands) {
    const base::ValueDict app = AppOf(Serialize(MakeRequest([&] {
      std::vector<UpdateRequest::App> apps;
      apps.push_back(MakeApp(c.brand));
      return apps;
    }())));
    EXPECT_EQ(app.FindString("brand") != nullptr, c.kept) << c.brand;
  }

  // An installer attribute is expected to survive only when its name and value use a limited set
  // of characters and each is at most 256 long. A space, a non-ASCII name, or a 257-long name or
  // value drops it, while a 256-long name with an empty value is kept.
  const base::ValueDict app = AppOf(Serialize(MakeRequest([] {
    std::vector<UpdateRequest::App> apps;
    apps.push_back(MakeApp("", {{"ok_1-x", "Aa0-.,;+_=$"},
                                {"space", "a b"},
                                {std::string(257, 'n'), "v"},
                                {std::string(256, 'm'), ""},
                                {"long", std::string(257, 'v')},
                                {"n\xC3\xA9", "v"}}));
    return apps;
  }())));
  EXPECT_EQ(*app.FindString("ok_1-x"), "Aa0-.,;+_=$");
  EXPECT_TRUE(app.FindString(std::string(256, 'm')));
  EXPECT_FALSE(app.FindString("space"));
  EXPECT_FALSE(app.FindString(std::string(257, 'n')));
  EXPECT_FALSE(app.FindString("long"));
  EXPECT_FALSE(app.FindString("n\xC3\xA9"));
}

TEST(RequestSerializerTest, AttributesNamedLikeMembersFollowTheirOrder) {
  // An installer attribute replaces an earlier member and is replaced by a
  // later one; the request's extra attributes likewise.
  std::vector<UpdateRequest::App> apps;
  apps.push_back(MakeApp("", {{"appid", "x"}, {"ping", "y"}}));
  // The ping is set after installer attributes, so its dict replaces the attribute's "y".
  apps.back().ping = UpdateRequest::Ping{};
  const std::string json = Serialize(
      MakeRequest(std::move(apps), {{"protocol", "9"}, {"sessionid", "z"}}));
  const base::ValueDict app = AppOf(json);
  EXPECT_EQ(*app.FindString("appid"), "x");
  EXPECT_TRUE(app.FindDict("ping"));
  // The extra "protocol" overwrites the real one, while "sessionid" is set later and keeps "{S}".
  EXPECT_NE(json.find(R"("protocol":"9")"), std::string::npos);
  EXPECT_NE(json.find(R"("sessionid":"{S}")"), std::string::npos);
}

// Two requests built from the same arguments share the session id but differ in request_id. 38
// characters is a 36-character UUID in braces, and index 15 is the version digit, so '4' marks a
// random UUID. The id must also be all lowercase.
TEST(RequestSerializerTest, RequestIdsAreFreshBracedUuids) {
  const UpdateRequest a = MakeUpdateRequest(true, "{S}", "U", "1", "", "W", "",
                                            std::nullopt, {}, {});
  const UpdateRequest b = MakeUpdateRequest(true, "{S}", "U", "1", "", "W", "",
                                            std::nullopt, {}, {});
  EXPECT_NE(a.request_id, b.request_id);
  ASSERT_EQ(a.request_id.size(), 38u);
  EXPECT_EQ(a.request_id.front(), '{');
  EXPECT_EQ(a.request_id[15], '4');
  EXPECT_EQ(a.request_id, [&] {
    std::string lower = a.request_id;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    return lower;
  }());
  EXPECT_EQ(a.session_id, b.session_id);
  // An unset domain_joined leaves "domainjoined" out of the text.
  EXPECT_FALSE(a.domain_joined.has_value());
  EXPECT_EQ(Serialize(a).find("domainjoined"), std::string::npos);
}

// 7.5 GiB rounds up to 8 and 7.49 GiB down to 7; a size beyond the int32 range clamps to
// INT32_MAX.
TEST(RequestSerializerTest, PhysicalMemoryRoundsHalvesUp) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  EXPECT_EQ(PhysicalMemoryGiB(kGiB * 15 / 2), 8);
  EXPECT_EQ(PhysicalMemoryGiB(kGiB * 749 / 100), 7);
  EXPECT_EQ(PhysicalMemoryGiB(INT64_MAX), INT32_MAX);
}

// The 31 ids a0 to a30 give an AppId header ending in "a29" with no "a30". Interactivity reads
// "fg" for foreground and "bg" otherwise, and exactly three headers are returned.
TEST(UpdateCheckHeadersTest, NamesTheUpdaterInteractivityAndApps) {
  std::vector<std::string> ids;
  for (int i = 0; i < 31; ++i) ids.push_back("a" + std::to_string(i));
  std::map<std::string, std::string> headers = BuildUpdateCheckHeaders(
      "TarveluneUpdater", base::Version::ConstructFromString("1.2.3"), ids,
      true);
  EXPECT_EQ(headers["X-Vesk-Update-Updater"], "TarveluneUpdater-1.2.3");
  EXPECT_EQ(headers["X-Vesk-Update-Interactivity"], "fg");
  EXPECT_EQ(headers["X-Vesk-Update-AppId"].find("a29"),
            headers["X-Vesk-Update-AppId"].size() - 3);
  EXPECT_EQ(headers["X-Vesk-Update-AppId"].find("a30"), std::string::npos);
  headers = BuildUpdateCheckHeaders(
      "U", base::Version::ConstructFromString("1"), {"only"}, false);
  EXPECT_EQ(headers["X-Vesk-Update-AppId"], "only");
  EXPECT_EQ(headers["X-Vesk-Update-Interactivity"], "bg");
  EXPECT_EQ(headers.size(), 3u);
}

}  // namespace
}  // namespace update_client
