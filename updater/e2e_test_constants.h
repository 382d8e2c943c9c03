#ifndef UPDATER_E2E_TEST_CONSTANTS_H_
#define UPDATER_E2E_TEST_CONSTANTS_H_

// What the end-to-end tests and the update benchmark share to reach the
// local test update server from under Wine.

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "components/crx_file/crx_verifier.h"
#include "updater/external_constants.h"

namespace updater::test {

// An absolute path of the build machine, as Wine sees it (drive Z:).
inline base::FilePath FromBuildTree(const std::string& unix_path) {
  std::wstring path = L"Z:" + base::Utf8ToWide(unix_path);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return base::FilePath(path);
}

// The shipped configuration, with the server's URL, CUP on (the caller
// installs the server's key) and packages of the test publisher. Crash
// reports, telemetry and app logos go to the server's endpoints unless a
// crash URL is given.
class E2eConstants final : public DefaultExternalConstants {
 public:
  explicit E2eConstants(std::string server_url, std::string crash_url = "")
      : url_(server_url + "update"),
        crash_url_(crash_url.empty() ? server_url + "crash"
                                     : std::move(crash_url)),
        event_logging_url_(server_url + "staging/log/"),
        app_logo_url_(server_url + "icons/") {}
  std::vector<std::string> UpdateUrls() const override { return {url_}; }
  std::string CrashUploadUrl() const override { return crash_url_; }
  std::string EventLoggingUrl() const override { return event_logging_url_; }
  std::string AppLogoUrl() const override { return app_logo_url_; }
  bool UseCup() const override { return true; }
  base::TimeDelta InitialDelay() const override { return {}; }
  int32_t CrxVerifierFormat() const override {
    return static_cast<int32_t>(
        crx_file::Crx3VerifierFormat::kWithTestPublisherProof);
  }
  std::optional<bool> ManagedDeviceOverride() const override { return false; }

 private:
  ~E2eConstants() override = default;
  const std::string url_;
  const std::string crash_url_;
  const std::string event_logging_url_;
  const std::string app_logo_url_;
};

}  // namespace updater::test

#endif  // UPDATER_E2E_TEST_CONSTANTS_H_
