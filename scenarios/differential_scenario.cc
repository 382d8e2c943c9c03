// Differential updates as the machine's updater meets them: version 3 of
// three apps arrives as a zucc patch, a puffdiff patch and a patch that
// does not apply to what is installed, and an app's package as xz; each
// patch and each xz decoding runs in a worker process of its own, and the
// broken patch falls back to the full package.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/utf_string_conversions.h"
#include "base/values.h"
#include "gtest/gtest.h"
#include "scenarios/scenario_checks.h"
#include "scenarios/scenario_fixture.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_patches.h"

namespace updater::scenario {
namespace {

using Bytes = std::vector<uint8_t>;

class DifferentialScenario : public ScenarioTest {
 protected:
  // What the server's info says of the full package of `version` of `app`.
  std::string PackageInfo(const std::string& app, const std::string& version,
                          const std::string& key) {
    const base::ValueDict* apps = server_.FindDict("apps");
    const base::ValueDict* releases = apps ? apps->FindDict(app) : nullptr;
    const base::ValueDict* release =
        releases ? releases->FindDict(version) : nullptr;
    const base::ValueDict* full = release ? release->FindDict("full") : nullptr;
    const std::string* value = full ? full->FindString(key) : nullptr;
    return value ? *value : std::string();
  }

  Bytes Package(const std::string& app, const std::string& version) {
    std::string bytes;
    EXPECT_TRUE(base::ReadFileToString(
        test::FromBuildTree(PackageInfo(app, version, "path")), &bytes))
        << app << " " << version;
    return Bytes(bytes.begin(), bytes.end());
  }

  // Where the server reads its patch file `name`: beside its info file.
  void WritePatch(const std::string& name, const Bytes& patch) {
    const base::FilePath info = test::FromBuildTree(
        *base::Environment::Create()->GetVar("NORV_SCENARIO_SERVER_INFO"));
    ASSERT_TRUE(
        base::WriteFile(info.DirName().AppendComponent(base::Utf8ToWide(name)),
                        std::span<const uint8_t>(patch)));
  }

  // The names of the app's files downloaded since `offset` of the request
  // log: all of them start like its version 1 package ("appN-1.crx").
  std::vector<std::string> Downloads(size_t offset, const std::string& app) {
    const std::string url = PackageInfo(app, "1", "url");
    const std::string first = url.substr(url.rfind('/') + 1);
    const std::string prefix = first.substr(0, first.rfind('-') + 1);
    std::vector<std::string> names;
    for (const std::string& path :
         test::ReadServerRecord(test::TextSince(requests_log_, offset), app)
             .downloads) {
      const std::string name = path.substr(path.rfind('/') + 1);
      if (!prefix.empty() && name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  }
};

TEST_F(DifferentialScenario, PatchesAndXzEachThroughTheirWorker) {
  const char* const patched_apps[] = {kZuccApp, kPuffApp, kFallbackApp};
  for (const char* app : patched_apps) InstallApp(app, "1");
  InstallApp(kXzApp, "1");

  // Version 2 of every app, full or as xz; the full packages stay cached
  // as the base of the next patches.
  EXPECT_EQ(Wake(), 0u);
  for (const char* app : patched_apps) {
    EXPECT_EQ(test::InstalledVersion(kScope, app), L"2") << app;
  }
  EXPECT_EQ(test::InstalledVersion(kScope, kXzApp), L"2");
  EXPECT_EQ(ProcessesStarted("--unzip-worker").size(), 1u);
  EXPECT_EQ(ProcessesStarted("--patch-worker").size(), 0u);

  WritePatch("zucc.patch", test::MakeZuccPatch(Package(kZuccApp, "2"),
                                               Package(kZuccApp, "3")));
  WritePatch("puff.patch", test::MakePuffPatch(Package(kPuffApp, "2"),
                                               Package(kPuffApp, "3")));
  // Made from version 1: it does not apply to the cached version 2.
  WritePatch("fallback.patch", test::MakeZuccPatch(Package(kFallbackApp, "1"),
                                                   Package(kFallbackApp, "3")));
  const size_t offset = test::FileSize(requests_log_);
  EXPECT_EQ(Wake(), 0u);
  ShootScreen("after_patches");

  for (const char* app : patched_apps) {
    EXPECT_EQ(test::InstalledVersion(kScope, app), L"3") << app;
    EXPECT_EQ(test::RegisteredVersion(kScope, app), "3") << app;
  }
  const std::vector<std::string> zucc = Downloads(offset, kZuccApp);
  ASSERT_EQ(zucc.size(), 1u);
  EXPECT_TRUE(zucc[0].ends_with(".zucc")) << zucc[0];
  const std::vector<std::string> puff = Downloads(offset, kPuffApp);
  ASSERT_EQ(puff.size(), 1u);
  EXPECT_TRUE(puff[0].ends_with(".puff")) << puff[0];
  const std::vector<std::string> fallback = Downloads(offset, kFallbackApp);
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_TRUE(fallback[0].ends_with(".zucc")) << fallback[0];
  EXPECT_TRUE(fallback[1].ends_with("-3.crx")) << fallback[1];
  // One worker per patch, the broken one included.
  EXPECT_EQ(ProcessesStarted("--patch-worker").size(), 3u);

  // The fall-back shows in the history: a failed patch, then success.
  const test::HistoryRecord history =
      test::ReadHistory(test::TextSince(history_, 0), kFallbackApp);
  ASSERT_EQ(history.updates.size(), 2u);
  EXPECT_EQ(history.updates[1].result, "SUCCESS");
  EXPECT_EQ(history.updates[1].next_version, "3");
  EXPECT_EQ(test::DownloadLeftovers(), std::vector<std::wstring>());
  Keep(TakeSnapshot(kScope), "after");
}

}  // namespace
}  // namespace updater::scenario
