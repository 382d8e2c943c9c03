/*
 * Checks the helpers against edge cases and boundaries. These include brand and
 * installer-attribute length and character limits, the mapping from key hash to component id,
 * SHA-256 checks of an empty file and a file of exactly one chunk, and the 5xx range. They also
 * cover how insecure URLs are dropped and how folder sweeps and empty-parent deletion clean up
 * under a temporary root.
 */
#include "components/update_client/utils.h"

#include <cctype>
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "components/update_client/crx_component.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

TEST(UpdateClientUtils, BrandsAndInstallerAttributes) {
  // An empty brand is allowed, and the letters can be of any case.
  for (const char* brand : {"", "ABCD", "abcd", "AbCd"}) {
    EXPECT_TRUE(IsAcceptableBrand(brand)) << brand;
  }
  // These fail on length (3 and 5), on a digit, on the two bytes of a UTF-8 accented letter, and
  // on a space.
  for (const char* brand : {"ABC", "ABCDE", "AB1D", "AB\xC3\xA9", "AB D"}) {
    EXPECT_FALSE(IsAcceptableBrand(brand)) << brand;
  }

  // This name sits exactly at the 256-character limit; the next case adds one character and goes
  // over it.
  const std::string name_256(256, 'n');
  struct Case {
    std::string name;
    std::string value;
    bool acceptable;
  };
  const Case cases[] = {
      {"", "x", false},
      {name_256, "x", true},
      {name_256 + "n", "x", false},
      {"a-b_C9", "1.0,beta;x+y_z=$", true},
      {"a", "", true},
      {"a", std::string(256, 'v'), true},
      {"a", std::string(257, 'v'), false},
      {"a", "has space", false},
      {"a", "a/b", false},
      {"a.b", "x", false},
      {"a", "caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // Only the first 10 characters go into the failure message, which keeps 256-character strings
    // out of the output.
    EXPECT_EQ(IsAcceptableInstallerAttribute(c.name, c.value), c.acceptable)
        << c.name.substr(0, 10) << "=" << c.value.substr(0, 10);
  }
}

// With an all-zero hash, every hex digit is 0, and each one maps to 'a'.
TEST(UpdateClientUtils, ComponentIdFromKeyHash) {
  CrxComponent crx;
  crx.public_key_hash.assign(32, 0);
  EXPECT_EQ(ComponentIdOf(crx), std::string(32, 'a'));
  crx.public_key_hash[0] = 0x0F;
  crx.public_key_hash[15] = 0xA1;
  crx.public_key_hash[16] = 0xFF;  // beyond the 16 bytes used
  // Bytes 0 and 15 set the first and last two letters, and byte 16 changes nothing.
  EXPECT_EQ(ComponentIdOf(crx), "ap" + std::string(28, 'a') + "kb");
  // A non-empty app_id is returned as it is, whatever the hash holds.
  crx.app_id = "{Some-App}";
  EXPECT_EQ(ComponentIdOf(crx), "{Some-App}");
}

TEST(UpdateClientUtils, VerifyFileSha256) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath empty = temp.GetPath().AppendComponent(L"empty");
  ASSERT_TRUE(base::WriteFile(empty, std::string_view()));
  const std::string kEmptySha256 =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_TRUE(VerifyFileSha256(empty, kEmptySha256));
  std::string upper = kEmptySha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper-case hex digits parse to the same bytes.
  EXPECT_TRUE(VerifyFileSha256(empty, upper));
  // Both a missing digit and an extra one fail on length alone.
  EXPECT_FALSE(VerifyFileSha256(empty, kEmptySha256.substr(1)));
  EXPECT_FALSE(VerifyFileSha256(empty, kEmptySha256 + "0"));
  // Here the length is right, but 'g' is not a hex digit.
  EXPECT_FALSE(VerifyFileSha256(empty, "g" + kEmptySha256.substr(1)));
  EXPECT_FALSE(VerifyFileSha256(temp.GetPath().AppendComponent(L"missing"),
                                kEmptySha256));

  // Exactly one chunk, then a zero-length read.
  const base::FilePath chunk = temp.GetPath().AppendComponent(L"chunk");
  // 4096 bytes fit in one read, so the loop sees one full read followed by a zero-length one.
  ASSERT_TRUE(base::WriteFile(chunk, std::string(4096, 'x')));
  EXPECT_TRUE(VerifyFileSha256(
      chunk,
      "a2e659dacb4691e887ac0139f8893d04764ee197d70fb73d3190d56113d18e3e"));
}

TEST(UpdateClientUtils, ServerErrorsAndInsecureUrls) {
  // This checks the boundaries on both sides of the range 500 to 599.
  EXPECT_FALSE(IsServerErrorStatus(499));
  EXPECT_TRUE(IsServerErrorStatus(500));
  EXPECT_TRUE(IsServerErrorStatus(599));
  EXPECT_FALSE(IsServerErrorStatus(600));

  std::vector<url::Url> urls;
  for (const char* text : {"https://a.example/", "http://b.example/",
                           "wss://c.example/", "ftp://d.example/"}) {
    urls.push_back(url::Url::ConstructFromString(text));
  }
  // The http and ftp URLs are dropped, and https and wss keep their order.
  DropInsecureUrls(urls);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].GetSpec(), "https://a.example/");
  EXPECT_EQ(urls[1].GetSpec(), "wss://c.example/");
}

TEST(UpdateClientUtils, FolderCleanup) {
  base::ScopedTempDir temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath root = temp.GetPath();
  // Only this name matches the pattern "Prod_fetcher_*", so "Other_1" serves as a control.
  const base::FilePath stale = root.AppendComponent(L"Prod_fetcher_1");
  const base::FilePath other = root.AppendComponent(L"Other_1");
  ASSERT_TRUE(base::CreateDirectoryWithParents(stale.AppendComponent(L"sub")));
  ASSERT_TRUE(base::WriteFile(stale.AppendComponent(L"f"), "x"));
  ASSERT_TRUE(base::CreateDirectoryWithParents(other));

  // Made less than an hour ago: kept.
  SweepStaleFolders(root, L"Prod_fetcher_*",
                    base::TimeDelta::FromSeconds(3600));
  EXPECT_TRUE(base::PathExists(stale));
  // Made before a cutoff an hour ahead: deleted with its content; folders
  // of another name stay.
  SweepStaleFolders(root, L"Prod_fetcher_*",
                    -base::TimeDelta::FromSeconds(3600));
  EXPECT_FALSE(base::PathExists(stale));
  EXPECT_TRUE(base::PathExists(other));

  // A folder that still holds a file is not deleted, and that is no failure.
  ASSERT_TRUE(base::WriteFile(other.AppendComponent(L"f"), "x"));
  // A folder that is not empty returns true without being touched.
  EXPECT_TRUE(DeleteDirectoryIfEmpty(other));
  EXPECT_TRUE(base::PathExists(other.AppendComponent(L"f")));
  // Deleting its last file takes the empty folder too.
  EXPECT_TRUE(DeleteFileThenEmptyParent(other.AppendComponent(L"f")));
  EXPECT_FALSE(base::PathExists(other));
}

}  // namespace
}  // namespace update_client
