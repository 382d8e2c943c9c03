/*
 * Stores device management state on Windows: tokens and settings in the registry through a backend
 * interface, and cached policy fetch responses in files under a cache folder. DMStorage forwards
 * every token call to its backend and uses the DM token as a gate: cached policies are read back
 * only while a valid DM token is present. PersistPolicies writes each response into a folder named
 * by the Base64 of its policy type, stores the first response that carries a public key as the
 * cached policy info file, and then deletes every other subfolder. The registry backend reads each
 * token from several locations in a fixed order, trying newer locations first. It writes the DM
 * token to two keys and deletes it from both.
 */
#include "enterprise_companion/device_management_storage/dm_storage.h"

#include <algorithm>
#include <cwchar>

#include "base/base64.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"

namespace enterprise_companion {
namespace {

constexpr wchar_t kDeviceIdKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\";
constexpr wchar_t kDeviceIdValue[] = L"MachineGuid";
constexpr wchar_t kCloudManagementKey[] =
    L"Software\\Policies\\Norv\\CloudManagement\\";
constexpr wchar_t kEnrollmentMandatoryValue[] = L"EnrollmentMandatory";
constexpr wchar_t kEnrollmentTokenValue[] = L"EnrollmentToken";
constexpr wchar_t kLegacyPolicyKey[] = L"Software\\Policies\\Norv\\Tarvelune\\";
constexpr wchar_t kCloudManagementEnrollmentTokenValue[] =
    L"CloudManagementEnrollmentToken";
// This key and the next are only ever read, as the last fallbacks in GetEnrollmentToken. Nothing
// in this file writes or deletes values under them.
constexpr wchar_t kUpdaterClientsKey[] =
    L"Software\\Norv\\Update\\Clients\\"
    L"{6e8ffa8f-e7e2-4000-9884-589283c27015}";
constexpr wchar_t kLegacyUpdaterClientsKey[] =
    L"Software\\Norv\\Update\\Clients\\"
    L"{8B2B92A3-1BA2-4154-A89C-DA74C9C505E4}";
constexpr wchar_t kDmTokenKey[] = L"Software\\Norv\\Enrollment\\";
// Two backslashes after "Norv": the key as other programs already use it.
constexpr wchar_t kLegacyDmTokenKey[] =
    L"Software\\Norv\\\\Tarvelune\\Enrollment\\";
// One value name is shared by both DM token keys.
constexpr wchar_t kDmTokenValue[] = L"dmtoken";

// The parser takes a signed 32-bit size.
constexpr size_t kMaxMessageSize = 0x7fffffff;

// Used only to put wide key and value names into log lines.
std::string Narrow(const wchar_t* text) { return base::WideToUtf8(text); }

// Every read and write is relative to the root key given at construction. DM tokens are stored as
// raw REG_BINARY bytes, while enrollment tokens and the device ID are read as strings.
class RegistryBackend : public DMStorageBackend {
 public:
  explicit RegistryBackend(HKEY root) : root_(root) {}

  // Read through the 64-bit registry view. A missing value, or one that is not a string type,
  // gives an empty ID.
  std::string GetDeviceID() const override {
    return ReadRegistryString(kDeviceIdKey, kDeviceIdValue, KEY_WOW64_64KEY)
        .value_or(std::string());
  }

  // A missing key, a missing value and a zero value all mean not mandatory. Any nonzero DWORD
  // means mandatory.
  bool IsEnrollmentMandatory() const override {
    base::win::RegistryKey key;
    if (key.Open(root_, kCloudManagementKey, KEY_READ | KEY_WOW64_32KEY) !=
        ERROR_SUCCESS) {
      return false;
    }
    DWORD value = 0;
    return key.ReadValueDW(kEnrollmentMandatoryValue, &value) ==
               ERROR_SUCCESS &&
           value != 0;
  }

  // Writes a REG_SZ only to the newest location in the 32-bit view. Create opens the key if it
  // exists and makes it otherwise. The legacy locations that GetEnrollmentToken also reads are
  // left untouched.
  bool StoreEnrollmentToken(const std::string& token) override {
    const std::wstring wide = base::Utf8ToWide(token);
    base::win::RegistryKey key;
    const bool result =
        key.Create(root_, kCloudManagementKey,
                   KEY_SET_VALUE | KEY_WOW64_32KEY) == ERROR_SUCCESS &&
        key.WriteValue(kEnrollmentTokenValue, wide.c_str()) == ERROR_SUCCESS;
    VLOG(1) << "Update enrollment token to: [" << token
            << "], bool result=" << result;
    return result;
  }

  bool DeleteEnrollmentToken() override {
    VLOG(1) << "DeleteEnrollmentToken";
    // && stops at the first failure, so if the new value cannot be deleted, the legacy one is
    // left. A missing key or value counts as deleted.
    return DeleteRegistryValue(kCloudManagementKey, kEnrollmentTokenValue,
                               KEY_WOW64_32KEY) &&
           DeleteRegistryValue(kLegacyPolicyKey,
                               kCloudManagementEnrollmentTokenValue,
                               KEY_WOW64_32KEY);
  }

  std::string GetEnrollmentToken() const override {
    const std::pair<const wchar_t*, const wchar_t*> places[] = {
        {kCloudManagementKey, kEnrollmentTokenValue},
        {kLegacyPolicyKey, kCloudManagementEnrollmentTokenValue},
        {kUpdaterClientsKey, kCloudManagementEnrollmentTokenValue},
        {kLegacyUpdaterClientsKey, kCloudManagementEnrollmentTokenValue},
    };
    // The first location holding a readable string within kMaxTokenSize wins. A value that is too
    // long or not a string does not stop the search, so the next location is tried instead.
    for (const auto& [key, name] : places) {
      if (std::optional<std::string> token = ReadTokenString(key, name))
        return *token;
    }
    return std::string();
  }

  bool StoreDmToken(const std::string& token) override {
    VLOG(1) << "StoreDmToken: [" << token << "]";
    // The same bytes go to the new key in the 32-bit view and to the legacy key in the 64-bit
    // view. If the first write fails, the second is not attempted. If only the second fails, the
    // first stays written but false is returned.
    return WriteTokenValue(kDmTokenKey, kDmTokenValue, KEY_WOW64_32KEY,
                           token) &&
           WriteTokenValue(kLegacyDmTokenKey, kDmTokenValue, KEY_WOW64_64KEY,
                           token);
  }

  bool DeleteDmToken() override {
    VLOG(1) << "DeleteDmToken";
    return DeleteRegistryValue(kDmTokenKey, kDmTokenValue, KEY_WOW64_32KEY) &&
           DeleteRegistryValue(kLegacyDmTokenKey, kDmTokenValue,
                               KEY_WOW64_64KEY);
  }

  // When neither key holds a usable binary value, the empty result is what IsValidDMToken reads as
  // no token.
  std::string GetDmToken() const override {
    if (std::optional<std::string> token =
            ReadTokenValue(kDmTokenKey, kDmTokenValue, KEY_WOW64_32KEY)) {
      return *token;
    }
    if (std::optional<std::string> token =
            ReadTokenValue(kLegacyDmTokenKey, kDmTokenValue, KEY_WOW64_64KEY)) {
      return *token;
    }
    VLOG(1) << "GetDmToken: token not found.";
    return std::string();
  }

 private:
  // A REG_SZ, or a REG_EXPAND_SZ expanded, as UTF-8; of any length.
  std::optional<std::string> ReadRegistryString(const wchar_t* key_name,
                                                const wchar_t* value_name,
                                                REGSAM view) const {
    std::optional<std::string> result;
    base::win::RegistryKey key;
    if (key.Open(root_, key_name, KEY_QUERY_VALUE | view) == ERROR_SUCCESS) {
      // The first read passes no buffer and only learns the size in bytes and the type.
      DWORD size = 0;
      DWORD type = REG_NONE;
      if (key.ReadValueRaw(value_name, nullptr, &size, &type) ==
              ERROR_SUCCESS &&
          (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One extra wide character is reserved so the text is always terminated. For example, "ab"
        // stored without a NUL is 4 bytes, giving 4 / 2 + 1 = 3 characters, and read starts as 6
        // bytes.
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        DWORD read = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (key.ReadValueRaw(value_name, text.data(), &read, &type) ==
            ERROR_SUCCESS) {
          // Up to the first NUL, which a stored value need not carry.
          text.resize(
              std::min<size_t>(read / sizeof(wchar_t), text.size() - 1));
          // wcslen then cuts at the first NUL inside the data. A stored "ab" plus its NUL reads as
          // 3 characters and ends up as 2.
          text.resize(std::wcslen(text.c_str()));
          if (type == REG_EXPAND_SZ) text = Expand(text);
          result = base::WideToUtf8(text);
        }
      }
    }
    if (!result) {
      VLOG(1) << "ReadRegistryString: failed to read registry: "
              << Narrow(key_name) << "@" << Narrow(value_name);
    }
    return result;
  }

  // Environment variables in the text are expanded. If either call fails, or the needed size
  // changes between the calls, the unexpanded text is returned.
  static std::wstring Expand(const std::wstring& text) {
    const DWORD needed = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::wstring expanded(needed, L'\0');
    if (::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed) !=
        needed) {
      return text;
    }
    // The count includes the terminating NUL. For example, if "%X%" expands to "abc", needed is 4
    // and the result keeps 3 characters.
    expanded.resize(needed - 1);
    return expanded;
  }

  // Enrollment tokens are always read from the 32-bit view. A token longer than kMaxTokenSize
  // counts as absent so that the caller moves on to the next location.
  std::optional<std::string> ReadTokenString(const wchar_t* key,
                                             const wchar_t* name) const {
    std::optional<std::string> token =
        ReadRegistryString(key, name, KEY_WOW64_32KEY);
    if (token && token->size() > kMaxTokenSize) {
      VLOG(1) << "ReadTokenString: token [" << *token << "] is too long.";
      return std::nullopt;
    }
    return token;
  }

  bool WriteTokenValue(const wchar_t* key_name, const wchar_t* value_name,
                       REGSAM view, const std::string& token) {
    // Oversized tokens are refused before the registry is touched.
    if (token.size() > kMaxTokenSize) {
      VLOG(2) << "Value is too large: " << token.size();
      return false;
    }
    base::win::RegistryKey key;
    LONG result = key.Create(root_, key_name, KEY_SET_VALUE | view);
    if (result != ERROR_SUCCESS) {
      VLOG(1) << "Failed to open " << Narrow(key_name) << ": "
              << logging::SystemErrorCodeToText(result);
      return false;
    }
    // The UTF-8 bytes are written as REG_BINARY with no terminator, so a later ReadTokenValue gets
    // back exactly token.size() bytes.
    result = key.WriteValueRaw(value_name, token.data(),
                               static_cast<DWORD>(token.size()), REG_BINARY);
    if (result != ERROR_SUCCESS) {
      VLOG(1) << "Failed to write " << Narrow(key_name) << " @ "
              << Narrow(value_name)
              << " (binary): " << logging::SystemErrorCodeToText(result);
      return false;
    }
    return true;
  }

  std::optional<std::string> ReadTokenValue(const wchar_t* key_name,
                                            const wchar_t* value_name,
                                            REGSAM view) const {
    base::win::RegistryKey key;
    LONG result = key.Open(root_, key_name, KEY_QUERY_VALUE | view);
    DWORD size = 0;
    DWORD type = REG_NONE;
    // When the open fails, result keeps the open error, so the log below reports whichever step
    // failed.
    if (result == ERROR_SUCCESS)
      result = key.ReadValueRaw(value_name, nullptr, &size, &type);
    if (result != ERROR_SUCCESS) {
      VLOG(2) << "ReadValue failed: " << logging::SystemErrorCodeToText(result);
      return std::nullopt;
    }
    // An empty, oversized or non-binary value is rejected from the size query alone, before any
    // buffer is allocated.
    if (size == 0) {
      VLOG(2) << "The token is empty.";
      return std::nullopt;
    }
    if (size > kMaxTokenSize) {
      VLOG(2) << "Value is too large: " << size;
      return std::nullopt;
    }
    if (type != REG_BINARY) {
      VLOG(2) << "Ignored token value with incompatible type.";
      return std::nullopt;
    }
    std::string token(size, '\0');
    // size comes back holding the bytes actually read, which the resize below trims to.
    result = key.ReadValueRaw(value_name, token.data(), &size, &type);
    // The value may have changed between the two reads.
    if (result == ERROR_SUCCESS && type != REG_BINARY)
      result = ERROR_INVALID_DATA;
    if (result != ERROR_SUCCESS) {
      VLOG(2) << "ReadValue failed: " << logging::SystemErrorCodeToText(result);
      return std::nullopt;
    }
    token.resize(size);
    return token;
  }

  // A missing key or a missing value counts as deleted, so repeated deletes succeed. Any other
  // failure to open, such as denied access, returns false.
  bool DeleteRegistryValue(const wchar_t* key_name, const wchar_t* value_name,
                           REGSAM view) {
    base::win::RegistryKey key;
    const LONG open = key.Open(root_, key_name, KEY_SET_VALUE | view);
    if (open == ERROR_FILE_NOT_FOUND) return true;
    if (open != ERROR_SUCCESS) return false;
    const LONG result = key.DeleteValue(value_name);
    if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return true;
    VLOG(1) << "Failed to delete registry: " << Narrow(key_name) << "@"
            << Narrow(value_name);
    return false;
  }

  const HKEY root_;
};

// Creates the file's folder when needed, then replaces the file atomically.
bool WritePolicyFile(const base::FilePath& path, std::string_view data) {
  const base::FilePath folder = path.DirName();
  if (!base::DirectoryExists(folder) &&
      !base::CreateDirectoryWithParents(folder)) {
    return false;
  }
  return base::AtomicWriteFile(path, data);
}

}  // namespace

std::optional<CachedPolicyInfo> ParseCachedPolicyInfo(
    std::string_view response) {
  // The upper bound keeps the static_cast<int> below from going negative.
  if (response.empty() || response.size() > kMaxMessageSize)
    return std::nullopt;
  enterprise_management::PolicyFetchResponse fetch_response;
  if (!fetch_response.ParseFromArray(response.data(),
                                     static_cast<int>(response.size()))) {
    return std::nullopt;
  }
  enterprise_management::PolicyData policy_data;
  // A record without a timestamp is rejected here, although ParsePolicyData accepts one.
  if (!policy_data.ParseFromString(fetch_response.policy_data()) ||
      !policy_data.has_timestamp()) {
    return std::nullopt;
  }
  enterprise_management::PublicKeyVerificationData key_data;
  if (!fetch_response.has_key_verification_data() ||
      !key_data.ParseFromString(fetch_response.key_verification_data())) {
    return std::nullopt;
  }
  CachedPolicyInfo info;
  info.public_key = key_data.public_key();
  if (key_data.has_public_key_version())
    info.public_key_version = key_data.public_key_version();
  info.timestamp = policy_data.timestamp();
  return info;
}

std::optional<enterprise_management::PolicyData> ParsePolicyData(
    std::string_view response) {
  if (response.empty() || response.size() > kMaxMessageSize)
    return std::nullopt;
  enterprise_management::PolicyFetchResponse fetch_response;
  enterprise_management::PolicyData policy_data;
  if (!fetch_response.ParseFromArray(response.data(),
                                     static_cast<int>(response.size())) ||
      !policy_data.ParseFromString(fetch_response.policy_data())) {
    return std::nullopt;
  }
  return policy_data;
}

std::unique_ptr<DMStorageBackend> CreateRegistryDMStorageBackend(HKEY root) {
  return std::make_unique<RegistryBackend>(root);
}

DMStorage::DMStorage(const base::FilePath& policy_cache_folder,
                     std::unique_ptr<DMStorageBackend> backend)
    : policy_cache_folder_(policy_cache_folder),
      cached_policy_info_file_(
          policy_cache_folder.AppendUtf8(kCachedPolicyInfoFileName)),
      backend_(std::move(backend)) {
  // Every token call dereferences backend_, so a null backend stops the process here instead of at
  // first use.
  CHECK(backend_);
}

DMStorage::~DMStorage() = default;

std::string DMStorage::GetDeviceID() const { return backend_->GetDeviceID(); }

bool DMStorage::IsEnrollmentMandatory() const {
  return backend_->IsEnrollmentMandatory();
}

bool DMStorage::StoreEnrollmentToken(const std::string& token) {
  return backend_->StoreEnrollmentToken(token);
}

bool DMStorage::DeleteEnrollmentToken() {
  return backend_->DeleteEnrollmentToken();
}

std::string DMStorage::GetEnrollmentToken() const {
  return backend_->GetEnrollmentToken();
}

bool DMStorage::StoreDmToken(const std::string& token) {
  return backend_->StoreDmToken(token);
}

std::string DMStorage::GetDmToken() const { return backend_->GetDmToken(); }

// Writes the marker instead of deleting the token, so IsDeviceDeregistered can tell a deregistered
// device apart from one with no token, which reads as empty.
bool DMStorage::InvalidateDMToken() {
  VLOG(1) << "InvalidateDMToken";
  return StoreDmToken(kInvalidDmToken);
}

bool DMStorage::DeleteDMToken() {
  VLOG(1) << "DeleteDMToken";
  return backend_->DeleteDmToken();
}

bool DMStorage::IsValidDMToken() const {
  const std::string token = GetDmToken();
  // An empty token means never enrolled and the marker means deregistered. Only any other value
  // counts as valid.
  return !token.empty() && token != kInvalidDmToken;
}

bool DMStorage::IsDeviceDeregistered() const {
  return GetDmToken() == kInvalidDmToken;
}

bool DMStorage::CanPersistPolicies() const {
  // If the info file already exists, its writability alone decides the result.
  if (base::PathExists(cached_policy_info_file_))
    return base::PathIsWritable(cached_policy_info_file_);
  // This check may create the cache folder as a side effect.
  if (!base::DirectoryExists(policy_cache_folder_) &&
      !base::CreateDirectoryWithParents(policy_cache_folder_)) {
    return false;
  }
  base::FilePath probe;
  // Writability is tested by creating a temporary directory and then removing it.
  if (!base::CreateTemporaryDirInDir(policy_cache_folder_, L"scoped_dir",
                                     &probe)) {
    return false;
  }
  base::DeletePathRecursively(probe);
  return true;
}

base::FilePath DMStorage::PolicyTypeFolder(
    const std::string& policy_type) const {
  return policy_cache_folder_.AppendUtf8(base::EncodeBase64(policy_type));
}

bool DMStorage::PersistPolicies(
    const std::vector<std::pair<std::string, std::string>>& responses) {
  // An empty list returns before the sweep, so existing cached folders are kept.
  if (responses.empty()) return true;
  bool key_stored = false;
  std::vector<std::string> keep;
  for (const auto& [policy_type, response] : responses) {
    // Only the first response that parses and carries a non-empty public key becomes the info
    // file. If none qualifies, the previous info file is left as it is.
    if (!key_stored) {
      std::optional<CachedPolicyInfo> info = ParseCachedPolicyInfo(response);
      if (info && !info->public_key.empty() &&
          WritePolicyFile(cached_policy_info_file_, response)) {
        VLOG(1) << "Public key rotated.";
        key_stored = true;
      }
    }
    // A Base64 name may hold "/", which nests the folder: the stale-folder
    // sweep below looks at immediate subfolders, so it keeps the top one.
    const std::string name = base::EncodeBase64(policy_type);
    // A name such as "ab/cd" keeps "ab". A name with no "/" is kept whole, because find returns
    // npos and substr then takes everything.
    keep.push_back(name.substr(0, name.find('/')));
    const base::FilePath folder = PolicyTypeFolder(policy_type);
    if (!base::CreateDirectoryWithParents(folder) ||
        !WritePolicyFile(folder.AppendUtf8(kPolicyFetchResponseFileName),
                         response)) {
      // Returning here skips the sweep, so earlier writes and stale folders both remain.
      return false;
    }
  }
  return RemoveStalePolicyFolders(keep);
}

bool DMStorage::RemoveAllPolicies() {
  VLOG(1) << "RemoveAllPolicies";
  // If the info file cannot be deleted, the folders are left alone. The empty keep list otherwise
  // deletes every subfolder.
  if (!base::DeleteFileOrEmptyDir(cached_policy_info_file_)) return false;
  return RemoveStalePolicyFolders({});
}

bool DMStorage::RemoveStalePolicyFolders(
    const std::vector<std::string>& keep) const {
  bool all_deleted = true;
  // Only immediate subfolders are listed, so files directly in the cache folder, such as the info
  // file, are never removed here.
  base::FileEnumerator folders(policy_cache_folder_, /*recursive=*/false,
                               base::FileEnumerator::TYPE_DIRECTORIES, L"*");
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    const std::string name = folder.BaseName().AsUtf8();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // A failed deletion does not stop the loop; it only makes the final result false.
    if (!base::DeletePathRecursively(folder)) all_deleted = false;
  }
  return all_deleted;
}

// Returns a default CachedPolicyInfo when there is no valid DM token, the file cannot be read, or
// it does not parse; callers cannot tell these cases apart.
CachedPolicyInfo DMStorage::GetCachedPolicyInfo() const {
  CachedPolicyInfo info;
  if (!IsValidDMToken()) return info;
  std::string response;
  if (!base::ReadFileToString(cached_policy_info_file_, &response)) return info;
  if (std::optional<CachedPolicyInfo> parsed = ParseCachedPolicyInfo(response))
    info = std::move(*parsed);
  return info;
}

std::optional<enterprise_management::PolicyData> DMStorage::GetPolicyData(
    const std::string& policy_type) const {
  // After InvalidateDMToken, cached policies stop being served even though their files remain on
  // disk.
  if (!IsValidDMToken()) {
    VLOG(1) << "No valid DM token.";
    return std::nullopt;
  }
  const base::FilePath path =
      PolicyTypeFolder(policy_type).AppendUtf8(kPolicyFetchResponseFileName);
  if (!base::PathExists(path)) {
    VLOG(1) << "No policy file exists for " << policy_type;
    return std::nullopt;
  }
  std::string response;
  if (!base::ReadFileToString(path, &response)) {
    VLOG(1) << "Failed to read policy file " << path.AsUtf8() << " for "
            << policy_type;
    return std::nullopt;
  }
  std::optional<enterprise_management::PolicyData> policy_data =
      ParsePolicyData(response);
  if (!policy_data) {
    VLOG(1) << "Failed to parse policy data from " << path.AsUtf8() << " for "
            << policy_type;
  }
  return policy_data;
}

// Gives an empty path when the 32-bit program files folder cannot be found, and otherwise two
// fixed subfolders under it.
base::FilePath GetDefaultPolicyCacheFolder() {
  base::FilePath program_files;
  if (!base::PathService::Get(base::PathKey::ProgramFilesX86Dir,
                              &program_files)) {
    return base::FilePath();
  }
  return program_files.AppendUtf8("Norv").AppendUtf8("Policies");
}

base::RefPtr<DMStorage> GetDefaultDMStorage() {
  const base::FilePath folder = GetDefaultPolicyCacheFolder();
  // Without a folder, no storage object is made and the caller gets null.
  if (folder.empty()) return nullptr;
  return base::MakeRefCounted<DMStorage>(folder,
                                         CreateRegistryDMStorageBackend());
}

}  // namespace enterprise_companion
