/*
 * Turns the UTF-16 arguments of COM calls into checked UTF-8 strings, file paths, versions and
 * registration requests, and gates system-scope calls on an administrator caller. Every conversion
 * goes through ToUtf8, which bounds both how far the input is scanned and the size of the result.
 * The required and optional variants differ only in how they treat null and empty input, and the
 * path and version helpers are built on top of them.
 */
#include "updater/app/server/win/com_arguments.h"

#include <cwchar>
#include <utility>
#include <variant>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "updater/app/scope.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

std::optional<std::string> ToUtf8(const wchar_t* text, size_t limit) {
  // Every UTF-16 unit becomes at least one UTF-8 byte: a longer text is
  // refused without reading the rest of it.
  const size_t length = ::wcsnlen(text, limit + 1);
  if (length > limit) return std::nullopt;
  std::string utf8;
  // The limit is checked again in bytes because one unit can become several: 8,192 units of U+00E9
  // pass the first check and convert to exactly 16,384 bytes, while one more 'a' makes 16,385
  // bytes and is refused.
  if (!base::WideToUtf8Into(text, length, &utf8) || utf8.size() > limit) {
    return std::nullopt;
  }
  return utf8;
}

std::optional<base::FilePath> ToFilePath(std::optional<std::string> utf8) {
  if (!utf8) return std::nullopt;
  // The text was already validated as UTF-8 within the limit; it is converted back to wide form
  // because that is the path's native representation.
  return base::FilePath::FromWideString(base::Utf8ToWide(*utf8));
}

}  // namespace

std::optional<std::string> ToRequiredUtf8(const wchar_t* text, size_t limit) {
  if (!text) return std::nullopt;
  std::optional<std::string> utf8 = ToUtf8(text, limit);
  if (!utf8 || utf8->empty()) return std::nullopt;
  return utf8;
}

std::optional<std::string> ToOptionalUtf8(const wchar_t* text, size_t limit) {
  // Null counts as present and empty here, whereas ToRequiredUtf8 refuses both null and the empty
  // text.
  if (!text) return std::string();
  return ToUtf8(text, limit);
}

std::optional<base::FilePath> ToOptionalFilePath(const wchar_t* text) {
  return ToFilePath(ToOptionalUtf8(text, kMaxStringLength));
}

std::optional<base::FilePath> ToRequiredFilePath(const wchar_t* text) {
  return ToFilePath(ToRequiredUtf8(text, kMaxStringLength));
}

std::optional<base::Version> ToRequiredVersion(const wchar_t* text) {
  const std::optional<std::string> utf8 =
      ToRequiredUtf8(text, kMaxStringLength);
  if (!utf8) return std::nullopt;
  base::Version version = base::Version::ConstructFromString(*utf8);
  if (!version.IsValid()) return std::nullopt;
  return version;
}

std::optional<RegistrationRequest> MakeRegistrationRequest(
    const wchar_t* app_id, const wchar_t* brand_code, const wchar_t* brand_path,
    const wchar_t* ap, const wchar_t* version,
    const wchar_t* existence_checker_path, const wchar_t* install_id) {
  std::optional<std::string> app_id_utf8 =
      ToRequiredUtf8(app_id, kMaxStringLength);
  std::optional<std::string> brand_code_utf8 =
      ToOptionalUtf8(brand_code, kMaxStringLength);
  std::optional<base::FilePath> brand_path_value =
      ToOptionalFilePath(brand_path);
  std::optional<std::string> ap_utf8 = ToOptionalUtf8(ap, kMaxStringLength);
  const std::optional<base::Version> version_value = ToRequiredVersion(version);
  std::optional<base::FilePath> existence_checker_path_value =
      ToOptionalFilePath(existence_checker_path);
  std::optional<std::string> install_id_utf8 =
      ToOptionalUtf8(install_id, kMaxStringLength);
  // Every argument is converted before any is checked, and a single refusal refuses the whole
  // request.
  if (!app_id_utf8 || !brand_code_utf8 || !brand_path_value || !ap_utf8 ||
      !version_value || !existence_checker_path_value || !install_id_utf8) {
    return std::nullopt;
  }
  RegistrationRequest request;
  request.app_id = *std::move(app_id_utf8);
  request.brand_code = *std::move(brand_code_utf8);
  request.brand_path = *std::move(brand_path_value);
  request.ap = *std::move(ap_utf8);
  request.version = version_value->GetString();
  request.existence_checker_path = *std::move(existence_checker_path_value);
  request.install_id = *std::move(install_id_utf8);
  return request;
}

HRESULT CheckCOMCallerAdmin() {
  if (!IsSystemScope()) return S_OK;
  const HResultOr<bool> is_admin = IsCOMCallerAdmin();
  if (const HRESULT* error = std::get_if<HRESULT>(&is_admin)) {
    LOG(ERROR) << "IsCOMCallerAdmin failed: " << std::hex << *error;
    return *error;
  }
  return std::get<bool>(is_admin) ? S_OK : E_ACCESSDENIED;
}

}  // namespace updater
