// Verifies packages with the updater's own CRX3 verifier, so that the test
// update server's self-test can show that the packages it builds pass (or
// fail) where the updater checks them.
//
// Usage: crx_check TEST_PUBLISHER_KEY_HASH {PACKAGE FORMAT REQUIRED_HASH}...
// Hashes are 64 hexadecimal digits; a REQUIRED_HASH of "-" requires none.
// Prints one result number per package, one a line.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "components/crx_file/crx_verifier.h"
#include "components/crx_file/test/scoped_publisher_key_hashes.h"

namespace {

bool ParseHash(const wchar_t* text, std::span<uint8_t> hash) {
  std::string hex = base::WideToUtf8(text);
  return hex.size() == 2 * hash.size() && base::HexToByteSpan(hex, hash);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  crx_file::PublisherKeyHashes hashes = {};
  if (argc < 2 || (argc - 2) % 3 != 0 ||
      !ParseHash(argv[1], hashes.test_publisher)) {
    std::fprintf(stderr,
                 "usage: crx_check TEST_PUBLISHER_KEY_HASH "
                 "{PACKAGE FORMAT REQUIRED_HASH}...\n");
    return 2;
  }
  crx_file::ScopedPublisherKeyHashesForTesting scoped_hashes(hashes);

  for (int i = 2; i < argc; i += 3) {
    int32_t format = 0;
    std::vector<std::vector<uint8_t>> required;
    if (std::wstring_view(argv[i + 2]) != L"-") {
      required.emplace_back(32);
    }
    if (!base::ParseDecimalInt(base::WideToUtf8(argv[i + 1]), &format) ||
        format < 0 || format > 2 ||
        (!required.empty() && !ParseHash(argv[i + 2], required[0]))) {
      std::fprintf(stderr, "crx_check: bad arguments for package %d\n",
                   (i - 2) / 3);
      return 2;
    }
    crx_file::Crx3VerifierResult result = crx_file::VerifyCrxPackage(
        base::FilePath(argv[i]),
        static_cast<crx_file::Crx3VerifierFormat>(format), required, {},
        nullptr, nullptr, nullptr);
    std::printf("%u\n", static_cast<unsigned>(result));
  }
  std::fflush(stdout);
  return 0;
}
