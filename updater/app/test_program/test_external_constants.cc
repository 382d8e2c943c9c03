// The configuration of the test-only updater program: the shipped values,
// with the local test update server's URL, its CUP key and the test
// publisher's key hash, read once from test_constants.json beside the
// program. The test that starts the program writes that file first:
//   {"url": "http://127.0.0.1:PORT/", "cup_key_version": N,
//    "cup_public_key": "<Base64 DER>", "publisher_key_sha256": "<hex>",
//    "fetch_limits": {"stall_window_ms": N, "min_bytes_per_window": N,
//                     "rate_window_ms": N, "min_bytes_per_second": N}}
// where "fetch_limits" and each of its members are optional (the built-in
// limits otherwise), so that a test sees a slow server refused in seconds.
// This definition replaces the shipped factory at link time; the shipped
// program never contains it.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/check.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/path_service.h"
#include "base/string_number_conversions.h"
#include "base/values.h"
#include "components/crx_file/crx_verifier.h"
#include "components/update_client/cup_ecdsa.h"
#include "components/winhttp/network_fetcher.h"
#include "updater/e2e_test_constants.h"
#include "updater/external_constants.h"

namespace updater {
namespace {

// Reads the file and puts its keys in place of the built-in ones for the
// rest of the process; answers the server's URL. A missing or malformed
// file is a broken test set-up: the program stops.
std::string LoadTestServer() {
  base::FilePath folder;
  CHECK(base::PathService::Get(base::PathKey::ExecutableDir, &folder));
  const base::FilePath path = folder.AppendComponent(L"test_constants.json");
  std::string text;
  CHECK(base::ReadFileToString(path, &text))
      << "no test constants at " << path.AsUtf8();
  std::optional<base::ValueDict> file = base::ReadJsonDict(text);
  CHECK(file) << "test constants are not a JSON object";
  const std::string* url = file->FindString("url");
  const std::optional<int32_t> version = file->FindInt("cup_key_version");
  const std::string* cup = file->FindString("cup_public_key");
  const std::string* hash = file->FindString("publisher_key_sha256");
  CHECK(url && version && cup && hash) << "test constants incomplete";

  std::optional<std::vector<uint8_t>> der = base::DecodeBase64(*cup);
  CHECK(der) << "cup_public_key is not Base64";
  // Both live as long as the process.
  new update_client::ScopedCupKeyForTesting(
      update_client::CupKey{*version, std::move(*der)});

  std::vector<uint8_t> hash_bytes;
  crx_file::PublisherKeyHashes hashes = {};
  CHECK(base::HexToBytes(*hash, &hash_bytes) &&
        hash_bytes.size() == hashes.test_publisher.size())
      << "publisher_key_sha256 is not a SHA-256 in hex";
  std::copy(hash_bytes.begin(), hash_bytes.end(),
            hashes.test_publisher.begin());
  new crx_file::ScopedPublisherKeyHashesForTesting(hashes);

  if (const base::ValueDict* limits = file->FindDict("fetch_limits")) {
    auto* fetch_limits = new winhttp::WinHttpFetcher::Limits();
    if (std::optional<int32_t> ms = limits->FindInt("stall_window_ms")) {
      fetch_limits->stall_window = base::TimeDelta::FromMilliseconds(*ms);
    }
    if (std::optional<int32_t> bytes = limits->FindInt("min_bytes_per_window")) {
      fetch_limits->min_bytes_per_window = *bytes;
    }
    if (std::optional<int32_t> ms = limits->FindInt("rate_window_ms")) {
      fetch_limits->rate_window = base::TimeDelta::FromMilliseconds(*ms);
    }
    if (std::optional<int32_t> rate = limits->FindInt("min_bytes_per_second")) {
      fetch_limits->min_bytes_per_second = *rate;
    }
    winhttp::WinHttpFetcher::SetLimitsForTesting(fetch_limits);
  }
  return *url;
}

}  // namespace

base::RefPtr<ExternalConstants> CreateExternalConstants() {
  static const std::string* const server_url =
      new std::string(LoadTestServer());
  return base::MakeRefCounted<test::E2eConstants>(*server_url);
}

}  // namespace updater
