#ifndef UPDATER_UTIL_REGISTRY_UTIL_H_
#define UPDATER_UTIL_REGISTRY_UTIL_H_

// The apps' registration keys under Software\Norv\Update (Clients,
// ClientState, ClientStateMedium) and the small readers and writers over
// them. Every access goes through the 32-bit registry view, so 64-bit code
// and 32-bit installers see one set of keys; only the legacy import also
// walks the 64-bit view. A missing key or value reads as absent; nothing
// here stops the process on a registry error.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "updater/util/updater_scope.h"

namespace updater {

inline constexpr wchar_t kUpdateKey[] = L"Software\\Norv\\Update\\";
inline constexpr wchar_t kClientsKey[] = L"Software\\Norv\\Update\\Clients\\";
inline constexpr wchar_t kClientStateKey[] =
    L"Software\\Norv\\Update\\ClientState\\";
inline constexpr wchar_t kClientStateMediumKey[] =
    L"Software\\Norv\\Update\\ClientStateMedium\\";

inline constexpr char kUpdaterAppId[] =
    "{6e8ffa8f-e7e2-4000-9884-589283c27015}";
inline constexpr char kLegacyUpdaterAppId[] =
    "{8B2B92A3-1BA2-4154-A89C-DA74C9C505E4}";

// What a client registers for an app (the legacy import fills only the app
// id, version, brand, ap, days and cohorts). A version that does not parse
// counts as none. The day counts are -1 or within 3000..50000. Copying
// keeps each optional field's presence; move construction leaves the source
// as a fresh request.
struct RegistrationRequest {
  RegistrationRequest();
  RegistrationRequest(const RegistrationRequest&);
  RegistrationRequest(RegistrationRequest&& other) noexcept;
  RegistrationRequest& operator=(const RegistrationRequest&);
  RegistrationRequest& operator=(RegistrationRequest&&) noexcept;
  ~RegistrationRequest();

  // Not empty for a registration.
  std::string app_id;
  std::string brand_code;
  base::FilePath brand_path;
  std::string ap;
  // Dotted text.
  std::string version;
  base::FilePath existence_checker_path;
  std::optional<base::FilePath> ap_path;
  std::optional<std::string> ap_key;
  std::optional<base::FilePath> version_path;
  std::optional<std::string> version_key;
  std::optional<std::string> install_id;
  std::optional<std::string> lang;
  // Days in the update protocol's numbering.
  std::optional<int32_t> dla;
  std::optional<int32_t> dlrc;
  std::optional<int32_t> install_date;
  std::optional<std::string> cohort;
  std::optional<std::string> cohort_name;
  std::optional<std::string> cohort_hint;
};

std::wstring GetAppClientsKey(std::wstring_view app_id);
std::wstring GetAppClientsKeyUtf8(std::string_view app_id);
std::wstring GetAppClientStateKey(std::wstring_view app_id);
std::wstring GetAppClientStateKeyUtf8(std::string_view app_id);
std::wstring GetAppClientStateMediumKey(std::string_view app_id);
std::wstring GetAppCohortKey(std::wstring_view app_id);
std::wstring GetAppCohortKeyUtf8(std::string_view app_id);
std::wstring GetAppCommandKey(std::wstring_view app_id,
                              std::wstring_view command_id);
std::wstring GetUpdaterAppClientsKey();
std::wstring GetUpdaterAppClientStateKey();

// `access` (not empty) in the 32-bit view.
REGSAM AddWow6432Flag(REGSAM access);
HKEY ScopeToRegistryRoot(UpdaterScope scope);

bool WriteRegistryString(HKEY root, const std::wstring& key,
                         const std::wstring& name, const std::wstring& value);
// True when the value is gone afterwards, also when it never was.
bool DeleteRegistryValue(HKEY root, const std::wstring& key,
                         const std::wstring& name);

std::string GetAppApValue(UpdaterScope scope, std::string_view app_id);
bool SetEulaAccepted(UpdaterScope scope, bool accepted);
bool IsEulaAcceptedForAnyApp(const std::vector<std::string>& app_ids);
bool StoreRunTimeEnrollmentToken(const std::string& token);

// Each value name of HKCU's Run key that begins with `prefix`.
void ForEachRunValueWithPrefix(
    const std::wstring& prefix,
    base::RepeatingCallback<void(const std::wstring&)> callback);

// "{...}", 38 characters.
std::wstring StringFromGuid(const GUID& guid);
// `text` (not empty) is a GUID in braces.
bool IsGuidText(const std::wstring& text);

// Reports each app that the legacy updater registered, in the 32-bit and
// then the 64-bit view (an app seen in both is reported twice). Apps
// without a valid "pv" are skipped.
bool ImportLegacyAppRegistrations(
    UpdaterScope scope,
    base::RepeatingCallback<void(const RegistrationRequest&)> callback);

}  // namespace updater

#endif  // UPDATER_UTIL_REGISTRY_UTIL_H_
