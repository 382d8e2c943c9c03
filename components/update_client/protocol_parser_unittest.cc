/*
 * Checks JsonResponseParser through Parse, errors() and results(). The tests cover which documents
 * are refused as a whole and with what exact error text, how the day number and each app member
 * are read, and the bounds on operation sizes. They also check that an app failing alone is
 * dropped with one message while its neighbours stay. Most tests build their text with Response
 * and use one fresh parser per case; the last test reuses one parser to show that each Parse
 * starts from an empty state.
 */
#include "components/update_client/protocol_parser.h"

#include <string>

#include "gtest/gtest.h"

namespace update_client {
namespace {

// A response of protocol 4.0 with `apps_json` as its apps array.
std::string Response(const std::string& apps_json,
                     const std::string& extra = "") {
  // `extra` is spliced between the protocol member and "apps", so it must begin with a comma, e.g.
  // R"(,"daystart":{"elapsed_days":1})".
  return R"()]}'{"response":{"protocol":"4.0")" + extra + R"(,"apps":)" +
         apps_json + "}}";
}

// Each text fails before any app is read: Parse returns false, errors() holds exactly one message
// with no "\r\n" separator, and no app is kept.
TEST(JsonResponseParserTest, RefusesDocumentsThatAreNotResponses) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "Empty JSON."},
      {"{}", "Missing secure JSON prefix."},
      {")]}'[]", "JSON read error."},
      {")]}'{", "JSON read error."},
      {")]}'{\"response\":[]}",
       "Missing 'response' element or 'response' is not a dictionary."},
      {")]}'{\"response\":{\"protocol\":4}}", "Missing/non-string protocol."},
      {")]}'{\"response\":{\"protocol\":\"3.1\"}}",
       "Incorrect protocol. (expected '4.0', found '3.1')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonResponseParser parser;
    EXPECT_FALSE(parser.Parse(c.text));
    EXPECT_EQ(parser.errors(), c.error);
    EXPECT_TRUE(parser.results().apps.empty());
  }
}

// Only a JSON integer under daystart.elapsed_days is taken; 5000.5 is refused rather than
// truncated, and a bare number or an absent member leaves -1. These documents have no apps member
// at all, yet Parse still succeeds.
TEST(JsonResponseParserTest, ReadsDayStartOnlyAsAnInteger) {
  struct Case {
    std::string daystart;
    int32_t expected;
  } cases[] = {
      {"", -1},
      {R"(,"daystart":{"elapsed_days":5000})", 5000},
      {R"(,"daystart":{"elapsed_days":5000.5})", -1},
      {R"(,"daystart":5000)", -1},
  };
  for (const Case& c : cases) {
    JsonResponseParser parser;
    ASSERT_TRUE(parser.Parse(R"()]}'{"response":{"protocol":"4.0")" +
                             c.daystart + "}}"));
    EXPECT_EQ(parser.results().daystart_elapsed_days, c.expected) << c.daystart;
    EXPECT_TRUE(parser.results().apps.empty());
  }
}

// One app that uses every member. Non-string and non-dict items are skipped silently, so errors()
// stays empty: cohortname 7 leaves cohort_name absent while cohort "" stays present and empty, the
// "skipped" data string is dropped, {"index":3} is kept with an empty index, "_n":3 is left out of
// the custom attributes, and a sha256 of 5 under previous gives an empty hash.
TEST(JsonResponseParserTest, ReadsAFullApp) {
  JsonResponseParser parser;
  ASSERT_TRUE(parser.Parse(Response(R"([{
    "appid": "{A}", "status": "ok", "cohort": "", "cohortname": 7,
    "cohorthint": "h",
    "data": [{"index": "v", "#text": "t"}, "skipped", {"index": 3}],
    "updatecheck": {
      "status": "ok", "nextversion": "1.2.3", "_brand": "x", "_n": 3,
      "pipelines": [
        {"pipeline_id": "full", "operations": [
          {"type": "download", "size": 1536.9,
           "out": {"sha256": "o"}, "in": {"sha256": "i"},
           "previous": {"sha256": 5},
           "urls": [{"url": "https://a.example/x"},
                    {"url": "http://b.example/y"}]},
          {"type": "crx3", "path": "setup.exe", "arguments": "--x"}]},
        {"operations": "none"},
        {"pipeline_id": "bare"}]}}])")));
  EXPECT_TRUE(parser.errors().empty());
  ASSERT_EQ(parser.results().apps.size(), 1u);
  const UpdateResponse::App& app = parser.results().apps[0];
  EXPECT_EQ(app.app_id, "{A}");
  EXPECT_EQ(app.status, "ok");
  EXPECT_EQ(app.cohort, std::optional<std::string>(""));
  EXPECT_FALSE(app.cohort_name.has_value());
  EXPECT_EQ(app.cohort_hint, std::optional<std::string>("h"));
  ASSERT_EQ(app.data.size(), 2u);
  EXPECT_EQ(app.data[0].index, "v");
  EXPECT_EQ(app.data[0].text, "t");
  EXPECT_EQ(app.data[1].index, "");
  EXPECT_EQ(app.custom_attributes,
            (std::map<std::string, std::string>{{"_brand", "x"}}));
  EXPECT_EQ(app.next_version.GetString(), "1.2.3");
  // A pipeline whose operations are missing or not a list is still kept, with an empty pipeline_id
  // when none is given.
  ASSERT_EQ(app.pipelines.size(), 3u);
  EXPECT_EQ(app.pipelines[0].pipeline_id, "full");
  EXPECT_TRUE(app.pipelines[1].operations.empty());
  EXPECT_TRUE(app.pipelines[2].operations.empty());
  ASSERT_EQ(app.pipelines[0].operations.size(), 2u);
  const UpdateResponse::Operation& download = app.pipelines[0].operations[0];
  EXPECT_EQ(download.type, "download");
  // 1536.9 is truncated to 1536, not rounded.
  EXPECT_EQ(download.size, 1536);
  EXPECT_EQ(download.sha256_out, "o");
  EXPECT_EQ(download.sha256_in, "i");
  EXPECT_EQ(download.sha256_previous, "");
  ASSERT_EQ(download.urls.size(), 2u);
  EXPECT_EQ(download.urls[1].GetSpec(), "http://b.example/y");
  const UpdateResponse::Operation& install = app.pipelines[0].operations[1];
  EXPECT_EQ(install.path, "setup.exe");
  EXPECT_EQ(install.arguments, "--x");
  // With no size member the default of 0 stays.
  EXPECT_EQ(install.size, 0);
}

// A size that is not a number, or lies outside 0 to 2^53-1, becomes 0 without dropping the app:
// -1, 1.5e300, "100" and 9007199254740992 all read as 0, while 9007199254740991 is kept exactly.
TEST(JsonResponseParserTest, SizeIsAWholeNumberBelowTwoToThe53) {
  struct Case {
    std::string size;
    int64_t expected;
  } cases[] = {{"-1", 0},
               {"1.5e300", 0},
               {"\"100\"", 0},
               {"1536.9", 1536},
               {"9007199254740991", 9007199254740991},
               {"9007199254740992", 0},
               {"0", 0}};
  for (const Case& c : cases) {
    JsonResponseParser parser;
    ASSERT_TRUE(parser.Parse(
        Response(R"([{"appid":"a","status":"ok","updatecheck":{"status":"ok",)"
                 R"("nextversion":"1","pipelines":[{"operations":[{"type":"t",)"
                 R"("size":)" +
                 c.size + "}]}]}}]")));
    ASSERT_EQ(parser.results().apps.size(), 1u) << c.size;
    EXPECT_EQ(parser.results().apps[0].pipelines[0].operations[0].size,
              c.expected)
        << c.size;
  }
}

// Each app is framed by two good ones, which must survive its failure.
TEST(JsonResponseParserTest, AppOutcomes) {
  // The framing app is kept with the status "noupdate", because its own status is "ok" and the
  // kept status then comes from its update check.
  const std::string kOk =
      R"({"appid":"good","status":"ok","updatecheck":{"status":"noupdate"}})";
  // Each failing case yields exactly one message and drops only the middle app. An app whose own
  // status is not "ok" is kept without looking at updatecheck, even when that member is 1. Only an
  // update check with status "ok" requires a parsable nextversion and well-formed pipelines.
  struct Case {
    const char* app;
    // Empty when the app is kept.
    const char* error;
    const char* status;
  } cases[] = {
      {R"("x")", "'app' is not a dictionary.", ""},
      {R"({"status":"ok"})", "Missing appid", ""},
      {R"({"appid":"a"})", "Missing status", ""},
      {R"({"appid":"a","status":"error-unknownApplication","updatecheck":1})",
       "", "error-unknownApplication"},
      {R"({"appid":"a","status":"ok"})",
       "'updatecheck' node is missing or not a dictionary.", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{}})", "Missing status", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"noupdate"}})", "",
       "noupdate"},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"error-internal"}})",
       "", "error-internal"},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok"}})",
       "Missing nextversion", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"1.2.x"}})",
       "Invalid version: '1.2.x'.", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2"}})",
       "", "ok"},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2","pipelines":[1]}})",
       "'pipeline' contains a non-dictionary.", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2","pipelines":[{"operations":[1]}]}})",
       "'operation' contains a non-dictionary.", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2","pipelines":[{"operations":[{}]}]}})",
       "Missing type", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2","pipelines":[{"operations":[{"type":"d","urls":["https://a/"]}]}]}})",
       "url node is not a dict", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2","pipelines":[{"operations":[{"type":"d","urls":[{}]}]}]}})",
       "Missing url", ""},
      {R"({"appid":"a","status":"ok","updatecheck":{"status":"ok","nextversion":"2","pipelines":[{"operations":[{"type":"d","urls":[{"url":"a/b"}]}]}]}})",
       "operation contains a malformed url", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    JsonResponseParser parser;
    ASSERT_TRUE(
        parser.Parse(Response("[" + kOk + "," + c.app + "," + kOk + "]")));
    const auto& apps = parser.results().apps;
    EXPECT_EQ(parser.errors(), c.error);
    // A non-empty message means the middle app was dropped, leaving the two framing apps at
    // indexes 0 and 1.
    if (*c.error) {
      ASSERT_EQ(apps.size(), 2u);
    } else {
      ASSERT_EQ(apps.size(), 3u);
      EXPECT_EQ(apps[1].status, c.status);
    }
    EXPECT_EQ(apps.front().app_id, "good");
    EXPECT_EQ(apps.back().app_id, "good");
  }
}

// Messages from several failing apps are joined with "\r\n" in array order. A second Parse on the
// same parser empties errors(), and a third without daystart sets the day number back to -1
// instead of keeping 1.
TEST(JsonResponseParserTest, ErrorsOfSeveralAppsAreJoinedAndClearedOnReparse) {
  JsonResponseParser parser;
  ASSERT_TRUE(parser.Parse(Response(R"([1, {"appid":"a"}])")));
  EXPECT_EQ(parser.errors(), "'app' is not a dictionary.\r\nMissing status");
  ASSERT_TRUE(
      parser.Parse(Response("[]", R"(,"daystart":{"elapsed_days":1})")));
  EXPECT_EQ(parser.errors(), "");
  EXPECT_EQ(parser.results().daystart_elapsed_days, 1);
  ASSERT_TRUE(parser.Parse(Response("[]")));
  EXPECT_EQ(parser.results().daystart_elapsed_days, -1);
}

}  // namespace
}  // namespace update_client
