#ifndef UPDATER_APP_SERVER_WIN_COM_ARGUMENTS_H_
#define UPDATER_APP_SERVER_WIN_COM_ARGUMENTS_H_

// What the COM classes do to the arguments of a call before any work is
// posted: UTF-16 texts from clients (a BSTR or an LPWSTR, either may be
// null) become checked UTF-8 texts, paths and versions; the seven texts of
// a registration become a `RegistrationRequest`; and privileged calls to
// the machine-wide server are gated on the caller being an administrator.
// Each conversion answers none for a refused argument and never logs;
// callers turn none into E_INVALIDARG. Text that is not valid UTF-16 is
// refused, not repaired. Stateless and thread safe.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/version.h"
#include "updater/util/registry_util.h"

namespace updater {

// The longest accepted text argument, in UTF-8 bytes after conversion.
inline constexpr size_t kMaxStringLength = 16384;
// The same for a language argument.
inline constexpr size_t kMaxLanguageLength = 10;

// Refuses null, invalid UTF-16, an empty result and one over `limit` bytes.
std::optional<std::string> ToRequiredUtf8(const wchar_t* text, size_t limit);
// Null gives the empty text; refuses invalid UTF-16 and results over
// `limit` bytes.
std::optional<std::string> ToOptionalUtf8(const wchar_t* text, size_t limit);

// `ToOptionalUtf8`/`ToRequiredUtf8` with `kMaxStringLength`, as a path.
std::optional<base::FilePath> ToOptionalFilePath(const wchar_t* text);
std::optional<base::FilePath> ToRequiredFilePath(const wchar_t* text);

// A required text that parses as a dotted version.
std::optional<base::Version> ToRequiredVersion(const wchar_t* text);

// The registration of the registration methods: a required app id and
// version, optional brand code, ap and install id (kept present, possibly
// empty) and optional paths; none when any of them is refused. The version
// is stored as its parsed form written back.
std::optional<RegistrationRequest> MakeRegistrationRequest(
    const wchar_t* app_id, const wchar_t* brand_code, const wchar_t* brand_path,
    const wchar_t* ap, const wchar_t* version,
    const wchar_t* existence_checker_path, const wchar_t* install_id);

// S_OK in a user-scope process. In a system-scope process S_OK for a caller
// that is an administrator, E_ACCESSDENIED for any other, and the failure
// (logged) when that cannot be told.
HRESULT CheckCOMCallerAdmin();

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_COM_ARGUMENTS_H_
