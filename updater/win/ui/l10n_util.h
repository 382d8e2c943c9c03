#ifndef UPDATER_WIN_UI_L10N_UTIL_H_
#define UPDATER_WIN_UI_L10N_UTIL_H_

// Localized messages of the updater, looked up by a message's base id and a
// language. Until the translated tables are built in, every language gets
// the en-US text.

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// Message base ids.
inline constexpr uint32_t IDS_GROUP_POLICY_BLOCKED_INSTALL_BASE = 1600;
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
inline constexpr uint32_t IDS_GENERIC_UNPACK_ERROR_BASE = 3486;
inline constexpr uint32_t IDS_GENERIC_UPDATE_CHECK_ERROR_BASE = 3568;
inline constexpr uint32_t IDS_HW_NOT_SUPPORTED_BASE = 3732;
inline constexpr uint32_t IDS_INSTALLER_DISPLAY_NAME_BASE = 3978;
inline constexpr uint32_t IDS_INSTALLER_FAILED_TO_START_BASE = 4060;
inline constexpr uint32_t IDS_INSTALLER_TIMED_OUT_BASE = 4142;
inline constexpr uint32_t IDS_INSTALL_REBOOT_BASE = 4306;
inline constexpr uint32_t IDS_INSTALL_UPDATE_SERVER_INTERNAL_ERROR_BASE = 4552;
inline constexpr uint32_t IDS_INTERNAL_UPDATER_SERVICE_DISPLAY_NAME_BASE = 4634;
inline constexpr uint32_t IDS_INVALID_INSTALLER_FILENAME_BASE = 4716;
inline constexpr uint32_t IDS_NO_HASH_DATA_BASE = 4880;
inline constexpr uint32_t IDS_NO_NETWORK_PRESENT_ERROR_BASE = 4962;
inline constexpr uint32_t IDS_OS_NOT_SUPPORTED_BASE = 5126;
inline constexpr uint32_t IDS_RESTRICTED_RESPONSE_FROM_SERVER_BASE = 5372;
inline constexpr uint32_t IDS_SERVICE_ERROR_CANCELLED_BASE = 5536;
inline constexpr uint32_t IDS_UNKNOWN_APPLICATION_BASE = 5946;
inline constexpr uint32_t IDS_UNPACK_CACHING_ERROR_BASE = 6028;
inline constexpr uint32_t IDS_UNSUPPORTED_PROTOCOL_BASE = 6110;
inline constexpr uint32_t IDS_DOWNLOAD_DISK_FULL_BASE = 6274;
inline constexpr uint32_t IDS_WINDOWS_NOT_SUPPORTED_BASE = 6356;
inline constexpr uint32_t IDS_UPDATER_SERVICE_DESCRIPTION_BASE = 6438;
inline constexpr uint32_t IDS_UPDATER_SERVICE_DISPLAY_NAME_BASE = 6520;

// The user's first preferred UI language, else "en-us".
std::wstring GetPreferredLanguage();

// The message `base_message_id` in `lang` (empty: the preferred language);
// empty, with an error logged, for an unknown id.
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
