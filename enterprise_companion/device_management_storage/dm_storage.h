#ifndef ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_DM_STORAGE_H_
#define ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_DM_STORAGE_H_

// The credentials and the policy cache of a machine enrolled in cloud
// management: the enrollment token, the device-management (DM) token, the
// device id, and one cached policy fetch response per policy type with the
// current policy-signing key.
//
// Tokens are opaque text of at most 4096 bytes; the marker
// "INVALID_DM_TOKEN" in place of a DM token means the machine was
// deregistered. Cache layout under the cache folder:
//   CachedPolicyInfo                       the last response with a new key
//   <Base64(policy type)>\PolicyFetchResponse   the latest response per type
// Everything read back (registry values, cached files) is outside input:
// failures answer false, empty text or no value, never stop the process.
// Every operation blocks; no lock: callers use one storage per sequence.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/memory/ref_ptr.h"
#include "enterprise_companion/proto/device_management_backend.pb.h"

namespace enterprise_companion {

inline constexpr size_t kMaxTokenSize = 4096;
inline constexpr char kInvalidDmToken[] = "INVALID_DM_TOKEN";
inline constexpr char kPolicyFetchResponseFileName[] = "PolicyFetchResponse";
inline constexpr char kCachedPolicyInfoFileName[] = "CachedPolicyInfo";

// What the CachedPolicyInfo file says about the policy-signing key.
struct CachedPolicyInfo {
  std::string public_key;
  int32_t public_key_version = -1;
  int64_t timestamp = 0;
};

// A response that parses, whose policy data carries a time stamp and which
// carries key verification data; nothing otherwise.
std::optional<CachedPolicyInfo> ParseCachedPolicyInfo(
    std::string_view response);

// The policy data of a serialised PolicyFetchResponse; nothing when either
// level does not parse or the response is empty.
std::optional<enterprise_management::PolicyData> ParsePolicyData(
    std::string_view response);

// Where tokens and the device id live.
class DMStorageBackend {
 public:
  virtual ~DMStorageBackend() = default;
  // Empty when unreadable.
  virtual std::string GetDeviceID() const = 0;
  virtual bool IsEnrollmentMandatory() const = 0;
  virtual bool StoreEnrollmentToken(const std::string& token) = 0;
  virtual bool DeleteEnrollmentToken() = 0;
  // Empty when none.
  virtual std::string GetEnrollmentToken() const = 0;
  virtual bool StoreDmToken(const std::string& token) = 0;
  virtual bool DeleteDmToken() = 0;
  // Empty when none.
  virtual std::string GetDmToken() const = 0;
};

// The Windows registry layout under `root` (HKEY_LOCAL_MACHINE for the
// program; tests pass a key of their own): the device id in
// SOFTWARE\Microsoft\Cryptography, enrollment tokens in four places of which
// the policy value comes first, the DM token in two places.
std::unique_ptr<DMStorageBackend> CreateRegistryDMStorageBackend(
    HKEY root = HKEY_LOCAL_MACHINE);

class DMStorage {
 public:
  DMStorage(const base::FilePath& policy_cache_folder,
            std::unique_ptr<DMStorageBackend> backend);
  DMStorage(const DMStorage&) = delete;
  DMStorage& operator=(const DMStorage&) = delete;

  std::string GetDeviceID() const;
  bool IsEnrollmentMandatory() const;
  bool StoreEnrollmentToken(const std::string& token);
  bool DeleteEnrollmentToken();
  std::string GetEnrollmentToken() const;
  bool StoreDmToken(const std::string& token);
  std::string GetDmToken() const;
  // Stores the marker in place of the DM token.
  bool InvalidateDMToken();
  bool DeleteDMToken();
  // Present and not the marker.
  bool IsValidDMToken() const;
  // The DM token is the marker.
  bool IsDeviceDeregistered() const;

  // Whether the cache can be written.
  bool CanPersistPolicies() const;
  // Writes each (policy type, response bytes) pair into its folder, the
  // first response that carries a new key also into CachedPolicyInfo, and
  // then removes the folders of every other policy type. An empty list
  // changes nothing. Stops at the first type that cannot be written.
  bool PersistPolicies(
      const std::vector<std::pair<std::string, std::string>>& responses);
  bool RemoveAllPolicies();
  // The default record unless there is a valid DM token and a readable,
  // parseable CachedPolicyInfo file.
  CachedPolicyInfo GetCachedPolicyInfo() const;
  // The cached policy data of `policy_type`; none without a valid DM token.
  // Signatures are not checked here.
  std::optional<enterprise_management::PolicyData> GetPolicyData(
      const std::string& policy_type) const;
  base::FilePath GetPolicyCacheFolder() const { return policy_cache_folder_; }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~DMStorage();

  base::FilePath PolicyTypeFolder(const std::string& policy_type) const;
  // Deletes every immediate subfolder whose name is not in `keep`.
  bool RemoveStalePolicyFolders(const std::vector<std::string>& keep) const;

  const base::FilePath policy_cache_folder_;
  const base::FilePath cached_policy_info_file_;
  const std::unique_ptr<DMStorageBackend> backend_;
  mutable base::AtomicRefCount ref_count_;
};

// The cache folder: the 32-bit program-files folder (the program-files
// folder on an x86 machine) + "Norv\Policies"; empty when unknown.
base::FilePath GetDefaultPolicyCacheFolder();

// A new storage over the default folder and the registry; none when the
// program-files folder cannot be found.
base::RefPtr<DMStorage> GetDefaultDMStorage();

}  // namespace enterprise_companion

#endif  // ENTERPRISE_COMPANION_DEVICE_MANAGEMENT_STORAGE_DM_STORAGE_H_
