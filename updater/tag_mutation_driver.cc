// Feeds the tag parser mutated tags (and, after a line feed, mutated
// app-installer data). Run on demand: tag_mutation_driver --inputs=N.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "updater/tag.h"

namespace {

// Everything before the first line feed is the tag, and everything after it, possibly empty, is
// the app-installer data. Without a line feed there is no second part at all, which is not the
// same as an empty one.
void ParseOne(std::string_view input) {
  using updater::tagging::ErrorCode;
  std::string_view tag = input;
  std::optional<std::string_view> app_installer_data;
  if (const size_t split = input.find('\n'); split != std::string_view::npos) {
    tag = input.substr(0, split);
    app_installer_data = input.substr(split + 1);
  }
  updater::tagging::TagArgs args;
  const ErrorCode error =
      updater::tagging::ParseTag(tag, app_installer_data, args);
  // What the parser promises whatever the text.
  CHECK(!updater::tagging::ErrorCodeName(error).empty());
  // Even an empty or blank tag succeeds rather than giving kTagNotFound.
  CHECK(error != ErrorCode::kTagNotFound);
  for (const updater::tagging::AppArgs& app : args.apps) {
    CHECK(!app.app_id.empty());
    // App ids come out lowercased, so no uppercase ASCII letter may remain.
    for (char c : app.app_id) CHECK(!(c >= 'A' && c <= 'Z'));
  }
  if (args.browser_type)
    CHECK(*args.browser_type >= 0 && *args.browser_type <= 4);
  // tag_string is set only when the first pass completes, and it then equals the raw tag text.
  if (!args.tag_string.empty()) CHECK(args.tag_string == tag);
  // A failure before the first pass completes must leave the attribute list empty.
  if (error != ErrorCode::kSuccess && args.tag_string.empty())
    CHECK(args.attributes.empty());
}

}  // namespace

int main(int argc, char** argv) {
  // The seeds cover every attribute name among the tokens, and one seed has app-installer data
  // after a line feed.
  std::vector<std::string> corpus = {
      "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&iid={2D8C18E9-8D3A-"
      "4EFC-6D61-AE23E3530EA2}&lang=en&browser=4&usagestats=1&appname=Some%"
      "20App&needsadmin=prefers&brand=ABCD",
      "appguid=a&appname=A&ap=x64-stable&installdataindex=defaultbrowser&"
      "experiments=e%3D1&untrusteddata=a%3Db\nappguid=A&installerdata=%7B%22"
      "k%22%3A1%7D",
      "bundlename=Bundle&appguid=a&appname=A&appguid=b&appname=B&needsadmin="
      "false&flighting=true&tavikexperiments=x%3Dy&referral=r&client=c",
      "runtime=persist&needsadmin=true&etoken=ABCDEF01-2345-6789-abcd-"
      "EF0123456789&usagestats=2",
      "appguid=x&appname=%E2%82%AC%C3%A9%2F%5C",
  };
  // "-1" and "2147483648" (one past the largest 32-bit int) probe number parsing, and "\n" lets
  // mutations create or move the split.
  std::vector<std::string> tokens = {
      "appguid=",
      "appname=",
      "needsadmin=",
      "bundlename=",
      "iid=",
      "brand=",
      "client=",
      "tavikexperiments=",
      "referral=",
      "browser=",
      "lang=",
      "flighting=",
      "usagestats=",
      "runtime=",
      "etoken=",
      "ap=",
      "experiments=",
      "installdataindex=",
      "untrusteddata=",
      "installerdata=",
      "true",
      "false",
      "prefers",
      "persist",
      "&",
      "=",
      "/",
      "%",
      "%2F",
      "%20",
      "%00",
      "%C3%A9",
      "%E2%80%8B",
      "%F0%9F%98%80",
      "\n",
      "-1",
      "2147483648",
  };
  return base::test::MutationDriverMain(argc, argv, "tag", std::move(corpus),
                                        ParseOne, std::move(tokens));
}
