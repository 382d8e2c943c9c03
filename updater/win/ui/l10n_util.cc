#include "updater/win/ui/l10n_util.h"

#include <string_view>

#include "base/logging.h"
#include "base/string_util.h"

namespace updater {
namespace {

struct Message {
  uint32_t base_id;
  const wchar_t* text;
};

constexpr Message kEnUsMessages[] = {
    {IDS_GROUP_POLICY_BLOCKED_INSTALL_BASE,
     L"Install error: Your network administrator has applied a Group Policy "
     L"that prevents installation: $1"},
    {IDS_DOWNLOAD_HASH_MISMATCH_BASE,
     L"The downloaded file failed verification."},
    {IDS_ERROR_HTTPSTATUS_FORBIDDEN_BASE,
     L"Unable to connect to the Internet. HTTP 403 Forbidden. Please check "
     L"your proxy configuration."},
    {IDS_ERROR_HTTPSTATUS_PROXY_AUTH_REQUIRED_BASE,
     L"Unable to connect to the Internet. Proxy server requires "
     L"authentication."},
    {IDS_ERROR_HTTPSTATUS_UNAUTHORIZED_BASE,
     L"Unable to connect to the Internet. HTTP 401 Unauthorized. Please "
     L"check your proxy configuration."},
    {IDS_EXTRA_CODE_BASE, L"Extra code: $1."},
    {IDS_FAILED_TO_ELEVATE_METAINSTALLER_BASE,
     L"Failed to run setup with elevated privileges. $1"},
    {IDS_FRIENDLY_COMPANY_NAME_BASE, L"Tarvelune"},
    {IDS_GENERIC_DOWNLOAD_ERROR_BASE, L"Download error: $1."},
    {IDS_GENERIC_INSTALLER_ERROR_BASE, L"Installer error: $1"},
    {IDS_GENERIC_INSTALL_ERROR_BASE, L"Install error: $1"},
    {IDS_GENERIC_METAINSTALLER_ERROR_BASE, L"Setup error: $1. $2"},
    {IDS_GENERIC_SERVICE_ERROR_BASE, L"Service error: $1."},
    {IDS_GENERIC_UNPACK_ERROR_BASE, L"Unpack error: $1."},
    {IDS_GENERIC_UPDATE_CHECK_ERROR_BASE, L"Update check error: $1."},
    {IDS_HW_NOT_SUPPORTED_BASE,
     L"Installation failed because your computer does not meet the minimum "
     L"hardware requirements."},
    {IDS_INSTALLER_DISPLAY_NAME_BASE, L"$1 Installer"},
    {IDS_INSTALLER_FAILED_TO_START_BASE,
     L"Install error: The installer process failed to start."},
    {IDS_INSTALLER_TIMED_OUT_BASE,
     L"Install error: The installer did not complete. The installation has "
     L"been aborted."},
    {IDS_INSTALL_REBOOT_BASE, L"Reboot required: $1"},
    {IDS_INSTALL_UPDATE_SERVER_INTERNAL_ERROR_BASE,
     L"Installation failed because of an update server internal error."},
    {IDS_INTERNAL_UPDATER_SERVICE_DISPLAY_NAME_BASE,
     L"Tarvelune Updater Internal Service"},
    {IDS_INVALID_INSTALLER_FILENAME_BASE,
     L"Install error: The installer filename is invalid or unsupported."},
    {IDS_NO_HASH_DATA_BASE,
     L"Installation failed because the update server does not have any "
     L"hash data for the application."},
    {IDS_NO_NETWORK_PRESENT_ERROR_BASE,
     L"Unable to connect to the Internet. If you use a firewall, please "
     L"ensure $1 is in the allowlist."},
    {IDS_OS_NOT_SUPPORTED_BASE,
     L"Installation failed because this version of the operating system is "
     L"not supported."},
    {IDS_RESTRICTED_RESPONSE_FROM_SERVER_BASE,
     L"Installation failed because access is restricted in this country."},
    {IDS_SERVICE_ERROR_CANCELLED_BASE,
     L"The installation has been cancelled."},
    {IDS_UNKNOWN_APPLICATION_BASE,
     L"Unable to install, the application is unknown to the server."},
    {IDS_UNPACK_CACHING_ERROR_BASE,
     L"Failed to cache the downloaded installer. Error: $1."},
    {IDS_UNSUPPORTED_PROTOCOL_BASE,
     L"Installation failed because of an unsupported protocol error."},
    {IDS_DOWNLOAD_DISK_FULL_BASE, L"Not enough disk space."},
    {IDS_WINDOWS_NOT_SUPPORTED_BASE,
     L"Installation failed because your version of Windows is not "
     L"supported."},
    {IDS_UPDATER_SERVICE_DESCRIPTION_BASE,
     L"Keeps your Tarvelune software up to date. If this service is disabled "
     L"or stopped, your Tarvelune software will not be kept up to date, "
     L"meaning security vulnerabilities that may arise cannot be fixed and "
     L"features may not work. This service uninstalls itself when there is "
     L"no Tarvelune software using it."},
    {IDS_UPDATER_SERVICE_DISPLAY_NAME_BASE, L"Tarvelune Updater Service"},
};

}  // namespace

std::wstring GetPreferredLanguage() {
  return L"en-us";
}

// Every language gets the en-US text until the translations are built in.
std::wstring GetLocalizedString(uint32_t base_message_id,
                                const std::wstring& /*lang*/) {
  for (const Message& message : kEnUsMessages) {
    if (message.base_id == base_message_id) return message.text;
  }
  LOG(ERROR) << "No localized message " << base_message_id;
  return std::wstring();
}

std::wstring GetLocalizedStringWithReplacements(
    uint32_t base_message_id, const std::vector<std::wstring>& replacements,
    const std::wstring& lang) {
  const std::wstring text = GetLocalizedString(base_message_id, lang);
  std::vector<std::u16string> substitutions;
  substitutions.reserve(replacements.size());
  for (const std::wstring& replacement : replacements) {
    substitutions.emplace_back(
        reinterpret_cast<const char16_t*>(replacement.data()),
        replacement.size());
  }
  const std::u16string filled = base::ReplacePlaceholders(
      std::u16string_view(reinterpret_cast<const char16_t*>(text.data()),
                          text.size()),
      substitutions, nullptr);
  return std::wstring(reinterpret_cast<const wchar_t*>(filled.data()),
                      filled.size());
}

std::wstring GetLocalizedStringWithReplacement(uint32_t base_message_id,
                                               const std::wstring& replacement,
                                               const std::wstring& lang) {
  return GetLocalizedStringWithReplacements(base_message_id, {replacement},
                                            lang);
}

}  // namespace updater
