/*
 * Tests DMStorage over a registry backend rooted at a per-process key under HKEY_CURRENT_USER,
 * with a temporary cache folder. SetUp gives each test a fresh storage. The helpers write raw
 * registry values in a chosen view, check whether values exist, and name the per-type cache file,
 * so tests can plant or inspect entries directly. The tests cover the token places and their
 * fallback order, the deregistration marker, parsing of cached responses, and how PersistPolicies,
 * the DM token and the cache files work together.
 */
#include "enterprise_companion/device_management_storage/dm_storage.h"

#include <windows.h>

#include <string>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace enterprise_companion {
namespace {

constexpr wchar_t kTestRoot[] = L"Software\\NorvPolicyTest";
constexpr wchar_t kDmTokenKey[] = L"Software\\Norv\\Enrollment\\";
constexpr wchar_t kLegacyDmTokenKey[] =
    L"Software\\Norv\\\\Tarvelune\\Enrollment\\";
constexpr wchar_t kCloudManagementKey[] =
    L"Software\\Policies\\Norv\\CloudManagement\\";

// A serialised PolicyFetchResponse.
std::string Response(std::optional<int64_t> timestamp,
                     std::optional<std::string> public_key,
                     std::string payload = "payload") {
  // The timestamp and key are optional so that tests can build responses that
  // ParseCachedPolicyInfo must reject. The policy data and the key data are each serialised into
  // byte fields of the outer response, which is the two-level shape the parsers read.
  enterprise_management::PolicyData data;
  if (timestamp) data.set_timestamp(*timestamp);
  data.set_settings_payload(payload);
  enterprise_management::PolicyFetchResponse response;
  response.set_policy_data(data.SerializeAsString());
  if (public_key) {
    enterprise_management::PublicKeyVerificationData key;
    key.set_public_key(*public_key);
    response.set_key_verification_data(key.SerializeAsString());
  }
  return response.SerializeAsString();
}

// The registry layout below a key of the test's own under HKCU, and a
// temporary cache folder.
class DMStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the key name keeps concurrent test processes apart. TearDown deletes the
    // whole test root, so every run starts with no values.
    const std::wstring path = std::wstring(kTestRoot) + L"\\Dm" +
                              std::to_wstring(::GetCurrentProcessId());
    ASSERT_EQ(root_.Create(HKEY_CURRENT_USER, path.c_str(), KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    ASSERT_TRUE(cache_.CreateUniqueTempDir());
    // Passing root_'s handle makes the backend look up its layout below the test key instead of
    // HKEY_LOCAL_MACHINE.
    storage_ = base::MakeRefCounted<DMStorage>(
        cache_.GetPath(), CreateRegistryDMStorageBackend(root_.Handle()));
  }
  void TearDown() override {
    // The storage, and with it the backend, is dropped before the root handle it was given is
    // closed.
    storage_.reset();
    root_.Close();
    // The recursive delete removes every key the tests created under the test root.
    base::win::RegistryKey(HKEY_CURRENT_USER, L"Software", KEY_ALL_ACCESS)
        .DeleteKey(L"NorvPolicyTest", /*recursive=*/true);
  }

  // Writes raw bytes with any registry type, so tests can plant values of the wrong type, empty
  // values or oversized ones. The view defaults to KEY_WOW64_32KEY, and a caller can pass another.
  void WriteValue(const wchar_t* key_name, const wchar_t* name, DWORD type,
                  const std::string& bytes, REGSAM view = KEY_WOW64_32KEY) {
    base::win::RegistryKey key;
    ASSERT_EQ(key.Create(root_.Handle(), key_name, KEY_SET_VALUE | view),
              ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValueRaw(name, bytes.data(),
                                static_cast<DWORD>(bytes.size()), type),
              ERROR_SUCCESS);
  }
  void WriteString(const wchar_t* key_name, const wchar_t* name,
                   const std::wstring& text) {
    base::win::RegistryKey key;
    ASSERT_EQ(
        key.Create(root_.Handle(), key_name, KEY_SET_VALUE | KEY_WOW64_32KEY),
        ERROR_SUCCESS);
    ASSERT_EQ(key.WriteValue(name, text.c_str()), ERROR_SUCCESS);
  }
  // Answers false both when the key is missing and when only the value is.
  bool HasValue(const wchar_t* key_name, const wchar_t* name) {
    base::win::RegistryKey key;
    return key.Open(root_.Handle(), key_name, KEY_QUERY_VALUE) ==
               ERROR_SUCCESS &&
           key.HasValue(name);
  }
  // Follows the cache layout: the Base64 of the type names the folder, so the file always sits one
  // folder below the cache root.
  base::FilePath TypeFile(const std::string& type) {
    return cache_.GetPath()
        .AppendUtf8(base::EncodeBase64(type))
        .AppendUtf8(kPolicyFetchResponseFileName);
  }

  base::win::RegistryKey root_;
  base::ScopedTempDir cache_;
  base::RefPtr<DMStorage> storage_;
};

// Takes one DM token through store, the size limit, invalidation and deletion.
TEST_F(DMStorageTest, DmTokenRoundTripsThroughBothPlaces) {
  EXPECT_EQ(storage_->GetDmToken(), "");
  EXPECT_FALSE(storage_->IsValidDMToken());
  EXPECT_FALSE(storage_->IsDeviceDeregistered());

  // Exactly kMaxTokenSize bytes is accepted. One byte more is refused and leaves the stored token
  // unchanged.
  const std::string largest(kMaxTokenSize, 't');
  EXPECT_TRUE(storage_->StoreDmToken(largest));
  EXPECT_EQ(storage_->GetDmToken(), largest);
  // Storing also writes the second place, and deleting removes it there.
  EXPECT_TRUE(HasValue(kLegacyDmTokenKey, L"dmtoken"));
  EXPECT_TRUE(storage_->IsValidDMToken());
  EXPECT_FALSE(storage_->StoreDmToken(largest + "t"));
  EXPECT_EQ(storage_->GetDmToken(), largest);

  // Invalidation stores the marker, which counts as deregistered but not as a valid token.
  EXPECT_TRUE(storage_->InvalidateDMToken());
  EXPECT_FALSE(storage_->IsValidDMToken());
  EXPECT_TRUE(storage_->IsDeviceDeregistered());

  EXPECT_TRUE(storage_->DeleteDMToken());
  EXPECT_EQ(storage_->GetDmToken(), "");
  EXPECT_FALSE(HasValue(kLegacyDmTokenKey, L"dmtoken"));
  // Nothing left to delete is no failure.
  EXPECT_TRUE(storage_->DeleteDMToken());
}

// The second place holds a usable token, written in the 64-bit view. Each case then plants an
// unusable value in the first place, and the read must skip it.
TEST_F(DMStorageTest, UnusableFirstDmTokenFallsBackToTheSecond) {
  WriteValue(kLegacyDmTokenKey, L"dmtoken", REG_BINARY, "second",
             KEY_WOW64_64KEY);
  struct Case {
    const char* what;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"text instead of bytes", REG_SZ, std::string("f\0i\0\0\0", 6)},
      {"empty", REG_BINARY, ""},
      {"too large", REG_BINARY, std::string(kMaxTokenSize + 1, 'x')},
  };
  for (const Case& c : cases) {
    WriteValue(kDmTokenKey, L"dmtoken", c.type, c.bytes);
    EXPECT_EQ(storage_->GetDmToken(), "second") << c.what;
  }
}

// Values are planted from the last place forward, so each read shows an earlier place winning over
// a later one.
TEST_F(DMStorageTest, EnrollmentTokenPlacesInOrder) {
  EXPECT_EQ(storage_->GetEnrollmentToken(), "");
  WriteString(
      L"Software\\Norv\\Update\\Clients\\"
      L"{8B2B92A3-1BA2-4154-A89C-DA74C9C505E4}",
      L"CloudManagementEnrollmentToken", L"fourth");
  EXPECT_EQ(storage_->GetEnrollmentToken(), "fourth");
  WriteString(L"Software\\Policies\\Norv\\Tarvelune\\",
              L"CloudManagementEnrollmentToken", L"second");
  EXPECT_EQ(storage_->GetEnrollmentToken(), "second");
  // A value above 4096 bytes is skipped for the next place.
  WriteString(kCloudManagementKey, L"EnrollmentToken",
              std::wstring(5000, L'e'));
  EXPECT_EQ(storage_->GetEnrollmentToken(), "second");

  EXPECT_TRUE(storage_->StoreEnrollmentToken("first \xE2\x82\xAC"));
  EXPECT_EQ(storage_->GetEnrollmentToken(), "first \xE2\x82\xAC");
  // Deletes the first two places only.
  EXPECT_TRUE(storage_->DeleteEnrollmentToken());
  EXPECT_EQ(storage_->GetEnrollmentToken(), "fourth");
}

// EnrollmentMandatory is a DWORD: a missing value and 0 give false, and 1 gives true.
TEST_F(DMStorageTest, EnrollmentMandatoryAndDeviceId) {
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
  WriteValue(kCloudManagementKey, L"EnrollmentMandatory", REG_DWORD,
             std::string("\0\0\0\0", 4));
  EXPECT_FALSE(storage_->IsEnrollmentMandatory());
  WriteValue(kCloudManagementKey, L"EnrollmentMandatory", REG_DWORD,
             std::string("\1\0\0\0", 4));
  EXPECT_TRUE(storage_->IsEnrollmentMandatory());

  // The device id comes from MachineGuid under the cryptography key, written here in the 64-bit
  // view.
  EXPECT_EQ(storage_->GetDeviceID(), "");
  base::win::RegistryKey key;
  ASSERT_EQ(key.Create(root_.Handle(), L"SOFTWARE\\Microsoft\\Cryptography\\",
                       KEY_SET_VALUE | KEY_WOW64_64KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(key.WriteValue(L"MachineGuid", L"1234-abcd"), ERROR_SUCCESS);
  EXPECT_EQ(storage_->GetDeviceID(), "1234-abcd");
}

// ParseCachedPolicyInfo needs both a timestamp and key data. The version stays at its default of
// -1 because Response sets none. ParsePolicyData needs only the policy data.
TEST_F(DMStorageTest, ParsesCachedPolicyInfoOnlyWhenComplete) {
  std::optional<CachedPolicyInfo> info =
      ParseCachedPolicyInfo(Response(42, "key"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->public_key, "key");
  EXPECT_EQ(info->public_key_version, -1);
  EXPECT_EQ(info->timestamp, 42);
  EXPECT_FALSE(ParseCachedPolicyInfo(Response(std::nullopt, "key")));
  EXPECT_FALSE(ParseCachedPolicyInfo(Response(42, std::nullopt)));
  EXPECT_FALSE(ParseCachedPolicyInfo(""));
  // Without key data the policy data is still there.
  EXPECT_TRUE(ParsePolicyData(Response(42, std::nullopt)));
  // Truncated and garbage bytes.
  const std::string whole = Response(42, "key");
  EXPECT_FALSE(ParsePolicyData(whole.substr(0, whole.size() - 1)));
  EXPECT_FALSE(ParsePolicyData("\xff\xff\xff"));
}

TEST_F(DMStorageTest, PersistPoliciesKeepsTheFirstKeyAndOnlyCurrentTypes) {
  // A type folder from an earlier persist, which a persist that lists only other types must
  // remove.
  const base::FilePath stale = TypeFile("C");
  ASSERT_TRUE(base::CreateDirectoryWithParents(stale.DirName()));
  ASSERT_TRUE(base::WriteFile(stale, "old"));

  // Nothing to persist changes nothing.
  EXPECT_TRUE(storage_->PersistPolicies({}));
  // An empty list returns before the sweep of stale folders, so the old type survives.
  EXPECT_TRUE(base::PathExists(stale));

  ASSERT_TRUE(storage_->CanPersistPolicies());
  // Only b and nested carry keys. b comes first, so its bytes become CachedPolicyInfo and the
  // later key in nested does not.
  const std::string a = Response(1, std::nullopt);
  const std::string b = Response(2, "new key");
  // "????" is "Pz8/Pw==" in Base64: a name that holds a separator.
  const std::string nested = Response(3, "later key");
  EXPECT_TRUE(
      storage_->PersistPolicies({{"A", a}, {"B", b}, {"????", nested}}));
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(
      cache_.GetPath().AppendUtf8(kCachedPolicyInfoFileName), &content));
  EXPECT_EQ(content, b);
  ASSERT_TRUE(base::ReadFileToString(TypeFile("A"), &content));
  EXPECT_EQ(content, a);
  ASSERT_TRUE(base::ReadFileToString(TypeFile("????"), &content));
  EXPECT_EQ(content, nested);
  // The stale folder is gone because "C" was not among the persisted types.
  EXPECT_FALSE(base::PathExists(stale.DirName()));

  // Readable only with a valid DM token.
  EXPECT_FALSE(storage_->GetPolicyData("B"));
  EXPECT_EQ(storage_->GetCachedPolicyInfo().public_key, "");
  ASSERT_TRUE(storage_->StoreDmToken("token"));
  EXPECT_EQ(storage_->GetCachedPolicyInfo().public_key, "new key");
  EXPECT_EQ(storage_->GetCachedPolicyInfo().timestamp, 2);
  ASSERT_TRUE(storage_->GetPolicyData("B"));
  EXPECT_EQ(storage_->GetPolicyData("B")->timestamp(), 2);
  EXPECT_FALSE(storage_->GetPolicyData("missing"));

  // The marker makes the token invalid again, which hides the cache without deleting it. A
  // timestamp of 0 is the default record.
  ASSERT_TRUE(storage_->InvalidateDMToken());
  EXPECT_FALSE(storage_->GetPolicyData("B"));
  EXPECT_EQ(storage_->GetCachedPolicyInfo().timestamp, 0);

  // RemoveAllPolicies clears both the type folders and CachedPolicyInfo.
  EXPECT_TRUE(storage_->RemoveAllPolicies());
  EXPECT_TRUE(base::IsDirectoryEmpty(cache_.GetPath()));
}

// The DM token is stored first so that the reads get as far as the files. Each malformed file must
// then give no value.
TEST_F(DMStorageTest, UnparseableCachedFilesGiveNoValue) {
  ASSERT_TRUE(storage_->StoreDmToken("token"));
  const std::string type = "pendra/machine-level-tavik";
  ASSERT_TRUE(base::CreateDirectoryWithParents(TypeFile(type).DirName()));
  // Pins the encoded folder name, so the layout on disk is checked independently of TypeFile's own
  // encoding.
  EXPECT_EQ(base::EncodeBase64(type), "cGVuZHJhL21hY2hpbmUtbGV2ZWwtdGF2aWs=");
  for (const std::string& bytes :
       {std::string(), std::string("\x0a\x05\x01", 3),
        std::string("\x1a\x02\xff\xff", 4)}) {
    ASSERT_TRUE(base::WriteFile(TypeFile(type), bytes));
    EXPECT_FALSE(storage_->GetPolicyData(type));
  }
  // An unparseable CachedPolicyInfo falls back to the default record, whose version is -1.
  ASSERT_TRUE(base::WriteFile(
      cache_.GetPath().AppendUtf8(kCachedPolicyInfoFileName), "\xff"));
  EXPECT_EQ(storage_->GetCachedPolicyInfo().public_key_version, -1);
}

}  // namespace
}  // namespace enterprise_companion
