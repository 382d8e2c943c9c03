/*
 * Turns the update engine's per-app snapshots into the service's UpdateState records and builds
 * the localized text that explains an error. An error is a category, a code and an extra code.
 * CategoryText picks a builder for the category, which tries a dedicated message first, then a
 * fixed name from one of the tables, and otherwise the system's description of the code. It then
 * wraps the result in a localized template. MakeEngineStateCallback binds OnEngineStateChange,
 * which runs for every snapshot; on a final state it fills in missing text, drops a first install
 * that did not happen and commits pending preference writes before handing the state to the
 * client.
 */
#include "updater/update_states.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/component.h"
#include "components/update_client/configurator.h"
#include "components/update_client/update_client_errors.h"
#include "updater/configurator.h"
#include "updater/persisted_data.h"
#include "updater/util/system_util.h"
#include "updater/win/ui/l10n_util.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;

// Pairs an engine error code with the name that is shown when no dedicated message exists for it.
struct FixedName {
  int32_t code;
  const char* name;
};

// Searched by linear scan for the first match, so the order of rows does not matter; a code absent
// from a table falls back to the system description.
constexpr FixedName kDownloadNames[] = {
    {-1, "update_client::CrxDownloaderError::GENERIC_ERROR"},
    {10, "update_client::CrxDownloaderError::NO_URL"},
    {11, "update_client::CrxDownloaderError::NO_HASH"},
    {512, "update_client::CrxDownloaderError::BITS_TOO_MANY_JOBS"},
};

constexpr FixedName kUnpackNames[] = {
    {1, "update_client::UnpackerError::kInvalidParams"},
    {2, "update_client::UnpackerError::kInvalidFile"},
    {3, "update_client::UnpackerError::kUnzipPathError"},
    {4, "update_client::UnpackerError::kUnzipFailed"},
    {6, "update_client::UnpackerError::kBadManifest"},
    {7, "update_client::UnpackerError::kBadExtension"},
    {10, "update_client::UnpackerError::kIoError"},
    {11, "update_client::UnpackerError::kDeltaVerificationFailure"},
    {12, "update_client::UnpackerError::kDeltaBadCommands"},
    {13, "update_client::UnpackerError::kDeltaUnsupportedCommand"},
    {14, "update_client::UnpackerError::kDeltaOperationFailure"},
    {15, "update_client::UnpackerError::kDeltaPatchProcessFailure"},
    {16, "update_client::UnpackerError::kDeltaMissingExistingFile"},
    {18, "update_client::UnpackerError::kPuffdiffMissingPreviousCrx"},
    {19, "update_client::UnpackerError::kFailedToAddToCache"},
    {20, "update_client::UnpackerError::kFailedToCreateCacheDir"},
    {21, "update_client::UnpackerError::kCrxCacheNotProvided"},
};

constexpr FixedName kInstallNames[] = {
    {2, "update_client::InstallError::FINGERPRINT_WRITE_FAILED"},
    {3, "update_client::InstallError::BAD_MANIFEST"},
    {9, "update_client::InstallError::GENERIC_ERROR"},
    {10, "update_client::InstallError::MOVE_FILES_ERROR"},
    {11, "update_client::InstallError::SET_PERMISSIONS_FAILED"},
    {12, "update_client::InstallError::INVALID_VERSION"},
    {13, "update_client::InstallError::VERSION_NOT_UPGRADED"},
    {14, "update_client::InstallError::NO_DIR_COMPONENT_USER"},
    {15, "update_client::InstallError::CLEAN_INSTALL_DIR_FAILED"},
    {16, "update_client::InstallError::INSTALL_VERIFICATION_FAILED"},
    {17, "update_client::InstallError::MISSING_INSTALL_PARAMS"},
    {18, "update_client::InstallError::LAUNCH_PROCESS_FAILED"},
    {100, "update_client::InstallError::CUSTOM_ERROR_BASE"},
};

constexpr FixedName kServiceNames[] = {
    {1, "update_client::ServiceError::SERVICE_WAIT_FAILED"},
    {2, "update_client::ServiceError::UPDATE_DISABLED"},
    {4, "update_client::ServiceError::CHECK_FOR_UPDATE_ONLY"},
};

constexpr FixedName kUpdateCheckNames[] = {
    {-10000, "update_client::ProtocolError::RESPONSE_NOT_TRUSTED"},
    {-10002, "update_client::ProtocolError::MISSING_URLS"},
    {-10003, "update_client::ProtocolError::PARSE_FAILED"},
    {-10004, "update_client::ProtocolError::UPDATE_RESPONSE_NOT_FOUND"},
    {-10005, "update_client::ProtocolError::URL_FETCHER_FAILED"},
    {-10008, "update_client::ProtocolError::INVALID_APPID"},
};

constexpr int32_t kAppInstallDisabledByPolicy =
    static_cast<int32_t>(0x80040812);
constexpr int32_t kAppUpdateDisabledByPolicy = static_cast<int32_t>(0x80040813);
constexpr int32_t kAppUpdateDisabledByPolicyManual =
    static_cast<int32_t>(0x8004081F);
constexpr int32_t kInstallerInvalidFilename = static_cast<int32_t>(0x80040900);
constexpr int32_t kInstallerFailedToStart = static_cast<int32_t>(0x80040901);
constexpr int32_t kInstallerTimedOut = static_cast<int32_t>(0x80040904);
constexpr int32_t kInstallerAlreadyRunning = static_cast<int32_t>(0x80040907);
constexpr int32_t kInternetDisconnected = static_cast<int32_t>(0x80072EE7);
constexpr int32_t kErrorInstallAlreadyRunning = 1618;

// Only the three policy codes are looked up here, and InstallerText dereferences the result
// directly, so each of those three must stay listed.
constexpr FixedName kInstallerNames[] = {
    {kAppInstallDisabledByPolicy, "PELZORAN_E_APP_INSTALL_DISABLED_BY_POLICY"},
    {kAppUpdateDisabledByPolicy, "PELZORAN_E_APP_UPDATE_DISABLED_BY_POLICY"},
    {kAppUpdateDisabledByPolicyManual,
     "PELZORAN_E_APP_UPDATE_DISABLED_BY_POLICY_MANUAL"},
};

// Returns the first entry whose code matches, converted from UTF-8 to a wide string, or no value
// when none matches.
template <size_t N>
std::optional<std::wstring> NameOf(const FixedName (&names)[N], int32_t code) {
  for (const FixedName& entry : names) {
    if (entry.code == code) return base::Utf8ToWide(entry.name);
  }
  return std::nullopt;
}

// The signed code is reinterpreted as unsigned, so a negative code such as kInstallerTimedOut
// keeps its bit pattern when it is described.
std::wstring SystemText(int32_t code) {
  return DescribeSystemError(static_cast<uint32_t>(code));
}

// Substitutes `text` into the localized template `wrapper` for the language `lang`.
std::wstring Wrapped(uint32_t wrapper, const std::wstring& text,
                     const std::wstring& lang) {
  return GetLocalizedStringWithReplacement(wrapper, text, lang);
}

// The wrapper with the code's fixed name, else with its system text.
template <size_t N>
std::wstring NamedOrSystem(uint32_t wrapper, const FixedName (&names)[N],
                           int32_t code, const std::wstring& lang) {
  std::optional<std::wstring> name = NameOf(names, code);
  return Wrapped(wrapper, name ? *name : SystemText(code), lang);
}

std::wstring DownloadText(int32_t code, const std::wstring& lang) {
  // These two are shown in the user's own language whatever was asked.
  if (code == 12) return GetLocalizedString(IDS_DOWNLOAD_HASH_MISMATCH_BASE);
  if (code == 13) return GetLocalizedString(IDS_DOWNLOAD_DISK_FULL_BASE);
  // Any other code becomes the generic download template around its table name; for example, 10
  // gives the text around NO_URL.
  return NamedOrSystem(IDS_GENERIC_DOWNLOAD_ERROR_BASE, kDownloadNames, code,
                       lang);
}

std::wstring UnpackText(int32_t code, const std::wstring& lang) {
  // Codes 19 and 20 get the caching template, but their names still come from kUnpackNames; for
  // example, 19 gives the caching message around kFailedToAddToCache.
  const uint32_t wrapper = (code == 19 || code == 20)
                               ? IDS_UNPACK_CACHING_ERROR_BASE
                               : IDS_GENERIC_UNPACK_ERROR_BASE;
  return NamedOrSystem(wrapper, kUnpackNames, code, lang);
}

std::wstring ServiceText(int32_t code, const std::wstring& lang) {
  // Code 3 has a complete message of its own, with no code placed in it.
  if (code == 3)
    return GetLocalizedString(IDS_SERVICE_ERROR_CANCELLED_BASE, lang);
  return NamedOrSystem(IDS_GENERIC_SERVICE_ERROR_BASE, kServiceNames, code,
                       lang);
}

std::wstring UpdateCheckText(int32_t code, const std::wstring& lang) {
  struct Own {
    int32_t code;
    uint32_t message;
  };
  // Codes with a complete message of their own. They are checked before the HTTP range below, so
  // 401, 403 and 407 are never shown as a bare HTTP status.
  static constexpr Own kOwn[] = {
      {401, IDS_ERROR_HTTPSTATUS_UNAUTHORIZED_BASE},
      {403, IDS_ERROR_HTTPSTATUS_FORBIDDEN_BASE},
      {407, IDS_ERROR_HTTPSTATUS_PROXY_AUTH_REQUIRED_BASE},
      {-10013, IDS_INSTALL_UPDATE_SERVER_INTERNAL_ERROR_BASE},
      {-10012, IDS_UNSUPPORTED_PROTOCOL_BASE},
      {-10011, IDS_NO_HASH_DATA_BASE},
      {-10010, IDS_HW_NOT_SUPPORTED_BASE},
      {-10009, IDS_OS_NOT_SUPPORTED_BASE},
      {-10007, IDS_RESTRICTED_RESPONSE_FROM_SERVER_BASE},
      {-10006, IDS_UNKNOWN_APPLICATION_BASE},
  };
  for (const Own& own : kOwn) {
    if (own.code == code) return GetLocalizedString(own.message, lang);
  }
  // The message names the program to allow through a firewall, substituted as updater.exe.
  if (code == kInternetDisconnected) {
    return GetLocalizedStringWithReplacement(IDS_NO_NETWORK_PRESENT_ERROR_BASE,
                                             L"updater.exe", lang);
  }
  // Any other HTTP status is shown inside the generic update-check template; for example, 404
  // becomes "HTTP 404". Negative protocol codes fall through to the table below.
  if (code >= 400 && code <= 599) {
    return Wrapped(IDS_GENERIC_UPDATE_CHECK_ERROR_BASE,
                   L"HTTP " + std::to_wstring(code), lang);
  }
  return NamedOrSystem(IDS_GENERIC_UPDATE_CHECK_ERROR_BASE, kUpdateCheckNames,
                       code, lang);
}

std::wstring InstallerText(int32_t code, const std::wstring& lang) {
  switch (code) {
    case kInstallerInvalidFilename:
      return GetLocalizedString(IDS_INVALID_INSTALLER_FILENAME_BASE, lang);
    case kInstallerFailedToStart:
      return GetLocalizedString(IDS_INSTALLER_FAILED_TO_START_BASE, lang);
    case kInstallerTimedOut:
      return GetLocalizedString(IDS_INSTALLER_TIMED_OUT_BASE, lang);
    case kAppInstallDisabledByPolicy:
    case kAppUpdateDisabledByPolicy:
    case kAppUpdateDisabledByPolicyManual:
      // The optional is dereferenced without a test; it holds a value because all three policy
      // codes are in kInstallerNames.
      return Wrapped(IDS_GROUP_POLICY_BLOCKED_INSTALL_BASE,
                     *NameOf(kInstallerNames, code), lang);
    case 1641:
    case 3010:
    case 3011:
      // These three codes take the reboot template around their system description.
      return Wrapped(IDS_INSTALL_REBOOT_BASE, SystemText(code), lang);
    case kInstallerAlreadyRunning:
      // Described by the system text of kErrorInstallAlreadyRunning rather than by the code
      // itself.
      return Wrapped(IDS_GENERIC_INSTALLER_ERROR_BASE,
                     SystemText(kErrorInstallAlreadyRunning), lang);
    default:
      return Wrapped(IDS_GENERIC_INSTALLER_ERROR_BASE, SystemText(code), lang);
  }
}

std::wstring CategoryText(int32_t category, int32_t code,
                          const std::wstring& lang) {
  // The raw category is cast to the service enumeration. Any value outside these cases, including
  // kNone and the service's kUnknown, logs an error and yields empty text.
  switch (static_cast<UpdateService::ErrorCategory>(category)) {
    case UpdateService::ErrorCategory::kDownload:
      return DownloadText(code, lang);
    case UpdateService::ErrorCategory::kUnpack:
      return UnpackText(code, lang);
    case UpdateService::ErrorCategory::kInstall:
      return NamedOrSystem(IDS_GENERIC_INSTALL_ERROR_BASE, kInstallNames, code,
                           lang);
    case UpdateService::ErrorCategory::kService:
      return ServiceText(code, lang);
    case UpdateService::ErrorCategory::kUpdateCheck:
      return UpdateCheckText(code, lang);
    case UpdateService::ErrorCategory::kInstaller:
      return InstallerText(code, lang);
    default:
      LOG(ERROR) << "Unknown error category: "
                 << static_cast<UpdateService::ErrorCategory>(category);
      return std::wstring();
  }
}

// Maps each engine state to a client state; a value outside the switch reaches the kUnknown return
// below.
State ClientState(update_client::ComponentState state) {
  using update_client::ComponentState;
  switch (state) {
    case ComponentState::kNew:
      return State::kNotStarted;
    case ComponentState::kChecking:
      return State::kCheckingForUpdates;
    case ComponentState::kCanUpdate:
      return State::kUpdateAvailable;
    case ComponentState::kDownloading:
      return State::kDownloading;
    case ComponentState::kDecompressing:
      return State::kDecompressing;
    case ComponentState::kPatching:
      return State::kPatching;
    case ComponentState::kUpdating:
      return State::kInstalling;
    case ComponentState::kUpdated:
      return State::kUpdated;
    case ComponentState::kUpToDate:
      return State::kNoUpdate;
    case ComponentState::kUpdateError:
      return State::kUpdateError;
  }
  return State::kUnknown;
}

// Runs once per engine snapshot. Only kUpdated, kNoUpdate and kUpdateError count as final and get
// the extra work. The client callback always runs last, so it sees the state after any removal and
// commit.
void OnEngineStateChange(base::RefPtr<Configurator> config,
                         base::RefPtr<PersistedData> persisted_data,
                         bool new_install, const std::string& language,
                         const UpdateStateCallback& state_callback,
                         const update_client::ComponentSnapshot& snapshot) {
  UpdateService::UpdateState state =
      UpdateStateFromSnapshot(snapshot, language);
  // The configurator and the persisted data may be null; each step that needs one of them is then
  // skipped.
  if (state.state == State::kUpdated || state.state == State::kNoUpdate ||
      state.state == State::kUpdateError) {
    if (state.installer_text.empty()) {
      // Text built here uses the state's own category. The installer-result path in
      // UpdateStateFromSnapshot differs, because it always uses kInstaller.
      state.installer_text =
          BuildInstallerText(static_cast<int32_t>(state.error_category),
                             state.error_code, state.extra_code1, language);
    }
    // A first install that did not happen leaves no registration behind.
    if (new_install && state.state != State::kUpdated && persisted_data) {
      persisted_data->RemoveApp(state.app_id);
    }
    // What the engine stored for the app reaches the file when its update
    // ends.
    if (config && config->GetPrefs()) config->GetPrefs()->CommitPendingWrite();
  }
  state_callback.Run(state);
}

}  // namespace

// Localizes the category text, then for a non-zero extra code appends a newline and the extra-code
// template. Category 7, code 1603 and extra 2 give the installer text followed by "\nExtra code:
// 0x2.". With an unknown category the category part is empty, so only the newline and the extra
// line remain.
std::string BuildInstallerText(int32_t error_category, int32_t error_code,
                               int32_t extra_code,
                               const std::string& language) {
  // A zero code yields empty text even when a category or an extra code is set.
  if (error_code == 0) return std::string();
  const std::wstring lang = base::Utf8ToWide(language);
  std::wstring text = CategoryText(error_category, error_code, lang);
  if (extra_code != 0) {
    char hex[16];
    // %#x prints the value in hex with a 0x prefix, so 16 becomes 0x10. A negative extra code
    // prints as its unsigned bit pattern, which fits the buffer at ten characters.
    std::snprintf(hex, sizeof(hex), "%#x", static_cast<unsigned>(extra_code));
    text += L"\n";
    text += GetLocalizedStringWithReplacement(IDS_EXTRA_CODE_BASE,
                                              base::Utf8ToWide(hex), lang);
  }
  return base::WideToUtf8(text);
}

// The engine's categories pass to the service by value (a static_cast below
// and where installer results cross the layers): each engine value must mean
// the service value of its name. The service's kUnknown (6) has no engine
// counterpart.
namespace {
using EngineCategory = update_client::ErrorCategory;
using ServiceCategory = UpdateService::ErrorCategory;
// Compares the underlying integers, which is how values pass between the two enumerations.
constexpr bool Same(EngineCategory engine, ServiceCategory service) {
  return static_cast<int32_t>(engine) == static_cast<int32_t>(service);
}
}  // namespace
static_assert(Same(EngineCategory::kNone, ServiceCategory::kNone));
static_assert(Same(EngineCategory::kDownload, ServiceCategory::kDownload));
static_assert(Same(EngineCategory::kUnpack, ServiceCategory::kUnpack));
static_assert(Same(EngineCategory::kInstall, ServiceCategory::kInstall));
static_assert(Same(EngineCategory::kService, ServiceCategory::kService));
static_assert(Same(EngineCategory::kUpdateCheck,
                   ServiceCategory::kUpdateCheck));
static_assert(Same(EngineCategory::kInstaller, ServiceCategory::kInstaller));

UpdateService::UpdateState UpdateStateFromSnapshot(
    const update_client::ComponentSnapshot& snapshot,
    const std::string& language) {
  UpdateService::UpdateState state;
  state.app_id = snapshot.id;
  state.state = ClientState(snapshot.state);
  state.next_version = snapshot.next_version.GetString();
  state.downloaded_bytes = snapshot.downloaded_bytes;
  state.total_bytes = snapshot.total_bytes;
  // Narrowed to int8_t to fit the service field.
  state.install_progress = static_cast<int8_t>(snapshot.install_progress);
  // Passed across by value; the static_asserts above keep each number meaning the category of the
  // same name.
  state.error_category =
      static_cast<UpdateService::ErrorCategory>(snapshot.error_category);
  state.error_code = snapshot.error_code;
  state.extra_code1 = snapshot.extra_code1;
  // With an installer result, its command line and text are copied. If the text is missing, it is
  // built as an installer error from the snapshot's code, whatever category the snapshot itself
  // gives.
  if (snapshot.installer_result) {
    state.installer_cmd_line = snapshot.installer_result->installer_cmd_line;
    state.installer_text = snapshot.installer_result->installer_text;
    if (state.installer_text.empty()) {
      state.installer_text = BuildInstallerText(
          static_cast<int32_t>(UpdateService::ErrorCategory::kInstaller),
          state.error_code, state.extra_code1, language);
    }
  }
  return state;
}

update_client::StateChangeCallback MakeEngineStateCallback(
    base::RefPtr<Configurator> config,
    base::RefPtr<PersistedData> persisted_data, bool new_install,
    const std::string& language, UpdateStateCallback state_callback) {
  // The pointers, the flag, the language and the client callback are bound into a repeating
  // callback, so they live as long as the engine keeps it.
  return base::BindRepeating(&OnEngineStateChange, std::move(config),
                             std::move(persisted_data), new_install, language,
                             std::move(state_callback));
}

}  // namespace updater
