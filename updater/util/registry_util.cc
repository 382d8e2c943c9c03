/*
 * Builds the registry paths of an app's Clients, ClientState, ClientStateMedium, cohort and
 * command keys by appending the app id to fixed prefixes. It reads or writes single values under
 * those keys, opening them in the 32-bit view through AddWow6432Flag. ScopeToRegistryRoot picks
 * HKLM for system scope and HKCU otherwise, and the EULA, ap and legacy-import helpers pass that
 * root to the path builders. ImportLegacyAppRegistrations walks every subkey of the Clients key
 * and turns each one with a parseable "pv" into a RegistrationRequest, filled from its ClientState
 * and cohort keys, for the callback. A missing key or value yields an empty string, std::nullopt
 * or false rather than an error.
 */
#include "updater/util/registry_util.h"

#include <objbase.h>

#include <utility>

#include "base/check.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "base/version.h"
#include "base/win/registry.h"

namespace updater {
namespace {

// HKCU key whose value names ForEachRunValueWithPrefix lists; it is opened in the 32-bit view like
// the other keys here.
constexpr wchar_t kRunKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A missing value and a stored empty string both return ""; only `found`, when given, tells them
// apart, and ImportLegacyAppRegistrations relies on it for "pv".
std::string ReadString(const base::win::RegistryKey& key, const wchar_t* name,
                       bool* found = nullptr) {
  std::wstring value;
  const bool ok = key.ReadValue(name, &value) == ERROR_SUCCESS;
  if (found) *found = ok;
  return ok ? base::WideToUtf8(value) : std::string();
}

// Keeps the difference that ReadString hides: an absent value gives std::nullopt, while a present
// empty one gives "".
std::optional<std::string> ReadOptionalString(const base::win::RegistryKey& key,
                                              const wchar_t* name) {
  bool found = false;
  std::string value = ReadString(key, name, &found);
  if (!found) return std::nullopt;
  return value;
}

// Day counts are taken only when they are plausible.
std::optional<int32_t> ReadDay(const base::win::RegistryKey& key,
                               const wchar_t* name) {
  DWORD value = 0;
  if (key.ReadValueDW(name, &value) != ERROR_SUCCESS) return std::nullopt;
  // The all-ones value is mapped to -1 before the range test, so it survives instead of being
  // dropped as too large.
  if (value == 0xFFFFFFFF) return -1;
  // Only 3000 through 50000 inclusive pass: 3000 is kept, while 2999 or 50001 become std::nullopt.
  if (value < 3000 || value > 50000) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

RegistrationRequest::RegistrationRequest() = default;
RegistrationRequest::RegistrationRequest(const RegistrationRequest&) = default;
// Move-assigns from `other` and then resets it to a default request, so after the move every
// string in `other` is empty and every optional is disengaged; the defaulted move assignment does
// not reset its source this way.
RegistrationRequest::RegistrationRequest(RegistrationRequest&& other) noexcept {
  *this = std::move(other);
  other = RegistrationRequest();
}
RegistrationRequest& RegistrationRequest::operator=(
    const RegistrationRequest&) = default;
RegistrationRequest& RegistrationRequest::operator=(
    RegistrationRequest&&) noexcept = default;
RegistrationRequest::~RegistrationRequest() = default;

// The prefix constants end in a backslash, so the id is appended directly: "{a}" gives
// ...\Clients\{a}. The id is used as given, with no case change or check.
std::wstring GetAppClientsKey(std::wstring_view app_id) {
  return kClientsKey + std::wstring(app_id);
}
std::wstring GetAppClientsKeyUtf8(std::string_view app_id) {
  return GetAppClientsKey(base::Utf8ToWide(app_id));
}
std::wstring GetAppClientStateKey(std::wstring_view app_id) {
  return kClientStateKey + std::wstring(app_id);
}
std::wstring GetAppClientStateKeyUtf8(std::string_view app_id) {
  return GetAppClientStateKey(base::Utf8ToWide(app_id));
}
// Unlike its neighbours, this builder takes only UTF-8 ids and converts them before appending.
std::wstring GetAppClientStateMediumKey(std::string_view app_id) {
  return kClientStateMediumKey + base::Utf8ToWide(app_id);
}
// The cohort key is a subkey of the app's ClientState key, e.g. ...\ClientState\{a}\cohort.
std::wstring GetAppCohortKey(std::wstring_view app_id) {
  return GetAppClientStateKey(app_id) + L"\\cohort";
}
std::wstring GetAppCohortKeyUtf8(std::string_view app_id) {
  return GetAppCohortKey(base::Utf8ToWide(app_id));
}
std::wstring GetAppCommandKey(std::wstring_view app_id,
                              std::wstring_view command_id) {
  return GetAppClientsKey(app_id) + L"\\Commands\\" + std::wstring(command_id);
}
std::wstring GetUpdaterAppClientsKey() {
  return GetAppClientsKeyUtf8(kUpdaterAppId);
}
std::wstring GetUpdaterAppClientStateKey() {
  return GetAppClientStateKeyUtf8(kUpdaterAppId);
}

// CHECK stops the process on an access mask of 0, so callers must request at least one right; the
// flag is OR-ed in, so a mask already carrying it comes back unchanged.
REGSAM AddWow6432Flag(REGSAM access) {
  CHECK(access);
  return access | KEY_WOW64_32KEY;
}

HKEY ScopeToRegistryRoot(UpdaterScope scope) {
  return scope == UpdaterScope::kSystem ? HKEY_LOCAL_MACHINE
                                        : HKEY_CURRENT_USER;
}

// Create opens the key or makes it, so a first write to a new app's key can succeed; each failing
// step is logged with the raw Win32 code and reported as false.
bool WriteRegistryString(HKEY root, const std::wstring& key,
                         const std::wstring& name, const std::wstring& value) {
  base::win::RegistryKey reg_key;
  LONG result = reg_key.Create(root, key.c_str(), AddWow6432Flag(KEY_WRITE));
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to open (" << static_cast<void*>(root) << ") "
            << base::WideToUtf8(key) << ": " << result;
    return false;
  }
  result = reg_key.WriteValue(name.c_str(), value.c_str());
  if (result != ERROR_SUCCESS) {
    VLOG(1) << "Failed to write (" << static_cast<void*>(root) << ") "
            << base::WideToUtf8(key) << " @ " << base::WideToUtf8(name) << ": "
            << result;
    return false;
  }
  return true;
}

bool DeleteRegistryValue(HKEY root, const std::wstring& key,
                         const std::wstring& name) {
  // Probes with query access first: if the key cannot be opened there is nothing to delete, so the
  // call returns true without asking for write access and without creating the key.
  if (base::win::RegistryKey(root, key.c_str(), AddWow6432Flag(KEY_QUERY_VALUE))
          .Handle() == nullptr) {
    return true;
  }
  base::win::RegistryKey reg_key(root, key.c_str(), AddWow6432Flag(KEY_WRITE));
  if (!reg_key.Valid()) return false;
  const LONG result = reg_key.DeleteValue(name.c_str());
  // A value that was already absent also counts as success, so repeated deletes keep returning
  // true.
  return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

std::string GetAppApValue(UpdaterScope scope, std::string_view app_id) {
  base::win::RegistryKey key(ScopeToRegistryRoot(scope),
                             GetAppClientStateKeyUtf8(app_id).c_str(),
                             AddWow6432Flag(KEY_READ));
  // Any open failure, such as an app with no ClientState key, yields "", just like a missing or
  // empty "ap".
  return key.Valid() ? ReadString(key, L"ap") : std::string();
}

// Accepting deletes the "eulaaccepted" value, so on a machine without the update key nothing is
// created; declining creates the key if needed and writes the DWORD 0.
bool SetEulaAccepted(UpdaterScope scope, bool accepted) {
  const HKEY root = ScopeToRegistryRoot(scope);
  if (accepted) return DeleteRegistryValue(root, kUpdateKey, L"eulaaccepted");
  base::win::RegistryKey key;
  return key.Create(root, kUpdateKey, AddWow6432Flag(KEY_WRITE)) ==
             ERROR_SUCCESS &&
         key.WriteValueDW(L"eulaaccepted", 0) == ERROR_SUCCESS;
}

// Looks only under HKLM's ClientStateMedium, whatever the caller's scope, and only a DWORD equal
// to 1 counts; an empty list or any read failure gives false.
bool IsEulaAcceptedForAnyApp(const std::vector<std::string>& app_ids) {
  for (const std::string& app_id : app_ids) {
    base::win::RegistryKey key(HKEY_LOCAL_MACHINE,
                               GetAppClientStateMediumKey(app_id).c_str(),
                               AddWow6432Flag(KEY_READ));
    DWORD accepted = 0;
    if (key.Valid() &&
        key.ReadValueDW(L"eulaaccepted", &accepted) == ERROR_SUCCESS &&
        accepted == 1) {
      return true;
    }
  }
  return false;
}

bool StoreRunTimeEnrollmentToken(const std::string& token) {
  VLOG(1) << "StoreRunTimeEnrollmentToken"
          << ": " << token;
  base::win::RegistryKey key;
  // Creates the updater's own Clients key under HKLM if needed and stores the token there as a
  // string value, converted from UTF-8.
  return key.Create(HKEY_LOCAL_MACHINE, GetUpdaterAppClientsKey().c_str(),
                    AddWow6432Flag(KEY_SET_VALUE)) == ERROR_SUCCESS &&
         key.WriteValue(L"CloudManagementEnrollmentToken",
                        base::Utf8ToWide(token).c_str()) == ERROR_SUCCESS;
}

void ForEachRunValueWithPrefix(
    const std::wstring& prefix,
    base::RepeatingCallback<void(const std::wstring&)> callback) {
  // Only value names are visited; an empty prefix matches every name, and a Run key that cannot be
  // opened runs the callback zero times.
  for (base::win::RegistryValueIterator it(HKEY_CURRENT_USER, kRunKey,
                                           KEY_WOW64_32KEY);
       it.Valid(); it.Advance()) {
    const std::wstring name = it.Name();
    if (name.starts_with(prefix)) callback.Run(name);
  }
}

std::wstring StringFromGuid(const GUID& guid) {
  // 39 characters hold the 38 of the braced form plus the terminator; StringFromGUID2 returns the
  // count including the terminator, so the CHECK demands a complete write.
  wchar_t buffer[39] = {};
  CHECK(::StringFromGUID2(guid, buffer, 39) == 39);
  return buffer;
}

bool IsGuidText(const std::wstring& text) {
  CHECK(!text.empty());
  IID iid;
  // The test shows the same GUID without braces is rejected, so only the braced form passes.
  return SUCCEEDED(::IIDFromString(text.c_str(), &iid));
}

bool ImportLegacyAppRegistrations(
    UpdaterScope scope,
    base::RepeatingCallback<void(const RegistrationRequest&)> callback) {
  const HKEY root = ScopeToRegistryRoot(scope);
  // Each view is walked separately, so an app visible in both is reported once per view.
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    for (base::win::RegistryKeyIterator it(root, kClientsKey, view); it.Valid();
         it.Advance()) {
      const std::wstring app_id = it.Name();
      const std::string app_id_utf8 = base::WideToUtf8(app_id);
      // Skips the updater's own two ids, compared case-insensitively; the 38-character length test
      // lets ids of any other length skip the lowercase comparisons.
      if (app_id.size() == 38 && (base::ToLowerAscii(app_id_utf8) ==
                                      base::ToLowerAscii(kLegacyUpdaterAppId) ||
                                  base::ToLowerAscii(app_id_utf8) ==
                                      base::ToLowerAscii(kUpdaterAppId))) {
        continue;
      }
      // The Clients and ClientState keys are opened in the same view as the iteration, so their
      // data belongs to the subkey just listed.
      base::win::RegistryKey clients(root, GetAppClientsKey(app_id).c_str(),
                                     KEY_READ | view);
      if (!clients.Valid()) continue;
      RegistrationRequest request;
      request.app_id = app_id_utf8;
      bool has_version = false;
      request.version = ReadString(clients, L"pv", &has_version);
      // An app without "pv", or with text such as "abc" that does not parse as a version, is
      // dropped before its state is read.
      if (!has_version ||
          !base::Version::ConstructFromString(request.version).IsValid()) {
        continue;
      }
      base::win::RegistryKey state(root, GetAppClientStateKey(app_id).c_str(),
                                   KEY_READ | view);
      // A missing ClientState key leaves brand, ap, days and cohorts at their defaults, and the
      // app is still reported.
      if (state.Valid()) {
        request.brand_code = ReadString(state, L"brand");
        request.ap = ReadString(state, L"ap");
        request.dla = ReadDay(state, L"DayOfLastActivity");
        request.dlrc = ReadDay(state, L"DayOfLastRollCall");
        request.install_date = ReadDay(state, L"DayOfInstall");
        base::win::RegistryKey cohort(root, GetAppCohortKey(app_id).c_str(),
                                      AddWow6432Flag(KEY_READ));
        if (cohort.Valid()) {
          // The empty name reads the cohort key's default value.
          request.cohort = ReadOptionalString(cohort, L"");
          request.cohort_name = ReadOptionalString(cohort, L"name");
          request.cohort_hint = ReadOptionalString(cohort, L"hint");
          VLOG(2) << "Cohort values: " << request.cohort.value_or("") << ", "
                  << request.cohort_name.value_or("") << ", "
                  << request.cohort_hint.value_or("");
        }
      }
      callback.Run(request);
    }
  }
  // Always returns true; problems show up only as skipped apps or fields left empty.
  return true;
}

}  // namespace updater
