#ifndef UPDATER_WIN_UI_L10N_UTIL_H_
#define UPDATER_WIN_UI_L10N_UTIL_H_

// Localized messages, looked up by a message's base id and a language.
// Every program that links this library carries the string table that
// generate_resources.py builds (82 languages; the translation of message
// `base` into the language at offset n is string base + n) and reads its
// own copy.

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// Message base ids.
inline constexpr uint32_t IDS_GROUP_POLICY_BLOCKED_INSTALL_BASE = 1600;
inline constexpr uint32_t IDS_BUNDLE_INSTALLED_SUCCESSFULLY_BASE = 1682;
inline constexpr uint32_t IDS_CANCELING_BASE = 1764;
inline constexpr uint32_t IDS_CANCEL_INSTALLATION_BASE = 1846;
inline constexpr uint32_t IDS_CLOSE_BUTTON_BASE = 1928;
inline constexpr uint32_t IDS_DOWNLOADING_BASE = 2010;
inline constexpr uint32_t IDS_DOWNLOADING_COMPLETED_BASE = 2092;
inline constexpr uint32_t IDS_DOWNLOADING_LONG_BASE = 2174;
inline constexpr uint32_t IDS_DOWNLOADING_SHORT_BASE = 2256;
inline constexpr uint32_t IDS_DOWNLOADING_VERY_LONG_BASE = 2338;
inline constexpr uint32_t IDS_DOWNLOAD_HASH_MISMATCH_BASE = 2420;
inline constexpr uint32_t IDS_ERROR_HTTPSTATUS_FORBIDDEN_BASE = 2502;
inline constexpr uint32_t IDS_ERROR_HTTPSTATUS_PROXY_AUTH_REQUIRED_BASE = 2584;
inline constexpr uint32_t IDS_ERROR_HTTPSTATUS_UNAUTHORIZED_BASE = 2666;
inline constexpr uint32_t IDS_EXTRA_CODE_BASE = 2748;
inline constexpr uint32_t IDS_FAILED_TO_ELEVATE_METAINSTALLER_BASE = 2830;
inline constexpr uint32_t IDS_FRIENDLY_COMPANY_NAME_BASE = 2912;
inline constexpr uint32_t IDS_GENERIC_DOWNLOAD_ERROR_BASE = 2994;
inline constexpr uint32_t IDS_GENERIC_INSTALLER_ERROR_BASE = 3076;
inline constexpr uint32_t IDS_GENERIC_INSTALL_ERROR_BASE = 3158;
inline constexpr uint32_t IDS_GENERIC_METAINSTALLER_ERROR_BASE = 3240;
inline constexpr uint32_t IDS_GENERIC_SERVICE_ERROR_BASE = 3322;
inline constexpr uint32_t IDS_GENERIC_STARTUP_ERROR_BASE = 3404;
inline constexpr uint32_t IDS_GENERIC_UNPACK_ERROR_BASE = 3486;
inline constexpr uint32_t IDS_GENERIC_UPDATE_CHECK_ERROR_BASE = 3568;
inline constexpr uint32_t IDS_HELP_BASE = 3650;
inline constexpr uint32_t IDS_HW_NOT_SUPPORTED_BASE = 3732;
inline constexpr uint32_t IDS_INITIALIZING_BASE = 3814;
inline constexpr uint32_t IDS_INSTALLATION_STOPPED_BASE = 3896;
inline constexpr uint32_t IDS_INSTALLER_DISPLAY_NAME_BASE = 3978;
inline constexpr uint32_t IDS_INSTALLER_FAILED_TO_START_BASE = 4060;
inline constexpr uint32_t IDS_INSTALLER_TIMED_OUT_BASE = 4142;
inline constexpr uint32_t IDS_INSTALLING_BASE = 4224;
inline constexpr uint32_t IDS_INSTALL_REBOOT_BASE = 4306;
inline constexpr uint32_t IDS_CANCEL_CONFIRMATION_BASE = 4388;
inline constexpr uint32_t IDS_INSTALL_FAILED_BASE = 4470;
inline constexpr uint32_t IDS_INSTALL_UPDATE_SERVER_INTERNAL_ERROR_BASE = 4552;
inline constexpr uint32_t IDS_INTERNAL_UPDATER_SERVICE_DISPLAY_NAME_BASE = 4634;
inline constexpr uint32_t IDS_INVALID_INSTALLER_FILENAME_BASE = 4716;
inline constexpr uint32_t IDS_MINIMIZE_BUTTON_BASE = 4798;
inline constexpr uint32_t IDS_NO_HASH_DATA_BASE = 4880;
inline constexpr uint32_t IDS_NO_NETWORK_PRESENT_ERROR_BASE = 4962;
inline constexpr uint32_t IDS_NO_UPDATE_RESPONSE_BASE = 5044;
inline constexpr uint32_t IDS_OS_NOT_SUPPORTED_BASE = 5126;
inline constexpr uint32_t IDS_RESTART_LATER_BASE = 5208;
inline constexpr uint32_t IDS_RESTART_NOW_BASE = 5290;
inline constexpr uint32_t IDS_RESTRICTED_RESPONSE_FROM_SERVER_BASE = 5372;
inline constexpr uint32_t IDS_RESUME_INSTALLATION_BASE = 5454;
inline constexpr uint32_t IDS_SERVICE_ERROR_CANCELLED_BASE = 5536;
inline constexpr uint32_t IDS_TEXT_RESTART_ALL_BROWSERS_BASE = 5618;
inline constexpr uint32_t IDS_TEXT_RESTART_BROWSER_BASE = 5700;
inline constexpr uint32_t IDS_TEXT_RESTART_COMPUTER_BASE = 5782;
inline constexpr uint32_t IDS_UNABLE_TO_GET_SETUP_LOCK_BASE = 5864;
inline constexpr uint32_t IDS_UNKNOWN_APPLICATION_BASE = 5946;
inline constexpr uint32_t IDS_UNPACK_CACHING_ERROR_BASE = 6028;
inline constexpr uint32_t IDS_UNSUPPORTED_PROTOCOL_BASE = 6110;
inline constexpr uint32_t IDS_CLOSE_BASE = 6192;
inline constexpr uint32_t IDS_DOWNLOAD_DISK_FULL_BASE = 6274;
inline constexpr uint32_t IDS_WINDOWS_NOT_SUPPORTED_BASE = 6356;
inline constexpr uint32_t IDS_UPDATER_SERVICE_DESCRIPTION_BASE = 6438;
inline constexpr uint32_t IDS_UPDATER_SERVICE_DISPLAY_NAME_BASE = 6520;
inline constexpr uint32_t IDS_CONNECTING_BASE = 6602;
inline constexpr uint32_t IDS_WAITING_TO_INSTALL_BASE = 6684;
inline constexpr uint32_t IDS_WRONG_USER_SCOPE_ADMIN_BASE = 6766;
inline constexpr uint32_t IDS_WRONG_USER_SCOPE_USER_BASE = 6848;

// The user's first preferred UI language, else "en-us".
std::wstring GetPreferredLanguage();

// The message `base_message_id` in `lang` (any letter case; empty: the
// preferred language; a language without a translation gets en-US). Empty
// when the program carries no such string: the failure is then recorded in
// crash keys and at most one dump a day.
std::wstring GetLocalizedString(uint32_t base_message_id,
                                const std::wstring& lang = std::wstring());

// The message with "$1" to "$9" replaced by the first to ninth of
// `replacements`; "$$" stands for "$", and a "$" before anything else (a
// digit beyond the list included) is dropped with that character.
std::wstring GetLocalizedStringWithReplacements(
    uint32_t base_message_id, const std::vector<std::wstring>& replacements,
    const std::wstring& lang = std::wstring());

// The same with the one replacement `replacement`.
std::wstring GetLocalizedStringWithReplacement(
    uint32_t base_message_id, const std::wstring& replacement,
    const std::wstring& lang = std::wstring());

}  // namespace updater

#endif  // UPDATER_WIN_UI_L10N_UTIL_H_
