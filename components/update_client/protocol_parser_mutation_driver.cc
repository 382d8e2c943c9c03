// Feeds the update-response parser mutated server answers. Run on demand:
// protocol_parser_mutation_driver --inputs=N.

#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "components/update_client/protocol_parser.h"

namespace {

// Runs one input through a fresh parser and CHECKs the promises that any parse must keep, so a
// broken promise stops the process on the input that caused it.
void ParseOne(std::string_view input) {
  update_client::JsonResponseParser parser;
  const bool parsed = parser.Parse(input);
  const update_client::UpdateResponse& results = parser.results();
  // What a parse promises whatever the text.
  if (!parsed) CHECK(results.apps.empty() && !parser.errors().empty());
  for (const update_client::UpdateResponse::App& app : results.apps) {
    // An app whose status is "ok" went through its update check's "ok" path, which requires a
    // version that parses; an app with "1.2.x" is dropped instead.
    if (app.status == "ok") CHECK(app.next_version.IsValid());
    // Pipelines are read only for an "ok" update check, so "noupdate", error statuses and apps
    // whose own status is not "ok" must all carry none.
    if (app.status != "ok") CHECK(app.pipelines.empty());
    for (const auto& pipeline : app.pipelines) {
      for (const auto& operation : pipeline.operations) {
        // Negative, non-numeric and too-large sizes are stored as 0, so no operation may hold a
        // negative size.
        CHECK(operation.size >= 0);
        // A malformed url drops the whole app, so every url that survives must be valid.
        for (const url::Url& url : operation.urls) CHECK(url.IsValid());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Seed inputs: a full response with two pipelines, custom attributes, a non-dict data item and a
  // fractional size; a run of app outcomes that includes a non-dict app; a wrong protocol; and a
  // response spread over two lines with a fractional day number and no apps.
  std::vector<std::string> corpus = {
      R"()]}'{"response":{"protocol":"4.0","daystart":{"elapsed_days":6000},"apps":[{"appid":"{8A69D345-D564-463C-AFF1-A69D9E530F96}","status":"ok","cohort":"1:2:","cohortname":"stable","cohorthint":"hint","data":[{"index":"verbose","#text":"{}","status":"ok"},"x"],"updatecheck":{"status":"ok","nextversion":"1.2.3.4","_brand":"x","_n":3,"pipelines":[{"pipeline_id":"direct_full","operations":[{"type":"download","size":1536,"out":{"sha256":"aa"},"urls":[{"url":"https://dl.example/a.crx3"},{"url":"http://dl.example/b"}]},{"type":"crx3","in":{"sha256":"aa"},"path":"setup.exe","arguments":"--install"}]},{"pipeline_id":"diff","operations":[{"type":"puff","previous":{"sha256":"bb"},"out":{"sha256":"cc"}},{"type":"xz"},{"type":"zucc","size":1.5e3},{"type":"run","path":"a.exe"}]}]}}]}})",
      R"()]}'{"response":{"protocol":"4.0","apps":[{"appid":"a","status":"error-unknownApplication"},{"appid":"b","status":"ok","updatecheck":{"status":"noupdate"}},{"appid":"c","status":"ok","updatecheck":{"status":"error-internal"}},{"appid":"d","status":"ok"},7]}})",
      R"()]}'{"response":{"protocol":"3.1"}})",
      R"()]}'
{"response": {"protocol": "4.0", "daystart": {"elapsed_days": 5000.5}, "apps": [ ]}})",
  };
  // Fragments passed to the driver with the corpus: the prefix, JSON punctuation, the member names
  // the parser looks up, and literals. It also holds edge numbers such as 2^53 for sizes and 2^31
  // just past an int32 day number, good and bad versions and urls, and escapes and bytes that are
  // not valid text.
  std::vector<std::string> tokens = {
      ")]}'",
      "{",
      "}",
      "[",
      "]",
      ":",
      ",",
      "\"",
      "\\u0000",
      "\\ud800",
      "\"response\"",
      "\"protocol\"",
      "\"4.0\"",
      "\"daystart\"",
      "\"elapsed_days\"",
      "\"apps\"",
      "\"appid\"",
      "\"status\"",
      "\"ok\"",
      "\"noupdate\"",
      "\"updatecheck\"",
      "\"nextversion\"",
      "\"pipelines\"",
      "\"operations\"",
      "\"pipeline_id\"",
      "\"type\"",
      "\"urls\"",
      "\"url\"",
      "\"size\"",
      "\"in\"",
      "\"out\"",
      "\"previous\"",
      "\"sha256\"",
      "\"data\"",
      "\"#text\"",
      "\"index\"",
      "\"cohort\"",
      "\"_x\"",
      "null",
      "true",
      "false",
      "-1",
      "1e309",
      "9007199254740992",
      "2147483648",
      "-0",
      "0.5",
      "\"1.2.3.4\"",
      "\"4294967296.1\"",
      "\"https://a/\"",
      "\"http://[::1]:0/\"",
      "\"a/b\"",
      "\xEF\xBB\xBF",
      "\xFF",
  };
  return base::test::MutationDriverMain(argc, argv, "protocol_parser",
                                        std::move(corpus), ParseOne,
                                        std::move(tokens));
}
