/*
 * Builds each updater server's endpoint name from a fixed prefix, the scope, the service kind and
 * a suffix. The internal service's suffix is this program's version, so every version listens on
 * its own name.
 */
#include "updater/ipc/server_names.h"

#include <string>

#include "base/utf_string_conversions.h"
#include "updater/updater_version.h"

namespace updater {
namespace {

std::wstring WithoutWhitespace(std::wstring text) {
  // Drops spaces and the characters from tab to carriage return, so a suffix with stray whitespace
  // still yields one unbroken name.
  std::erase_if(
      text, [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); });
  return text;
}

}  // namespace

std::wstring GetServerName(UpdaterScope scope, bool internal,
                           std::string_view suffix) {
  return WithoutWhitespace(
      std::wstring(L"TarveluneUpdater") +
      (scope == UpdaterScope::kSystem ? L"System" : L"User") +
      (internal ? L"Internal" : L"") + base::Utf8ToWide(std::string(suffix)));
}

std::wstring GetUpdateServiceServerName(UpdaterScope scope) {
  return GetServerName(scope, /*internal=*/false, "");
}

std::wstring GetUpdateServiceInternalServerName(UpdaterScope scope) {
  return GetServerName(scope, /*internal=*/true, kUpdaterVersion);
}

}  // namespace updater
