/*
 * Stops the process when a Windows handle about to go to another process refers to a kernel object
 * kind outside a fixed allow list, unless the feature below is off.
 */
#include "conduit/public/c/system/handle_type_check.h"

#include <cwchar>
#include <string>
#include <variant>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/win_util.h"

namespace conduit {

const base::Feature kConduitHandleTypeProtections(
    "ConduitHandleTypeProtections", base::FeatureState::EnabledByDefault);

void CheckHandleTypeIsTransferable(HANDLE handle) {
  if (!base::FeatureList::IsFeatureEnabled(kConduitHandleTypeProtections))
    return;
  const std::variant<std::wstring, LONG> type =
      base::win::GetObjectTypeName(handle);
  const std::wstring* name = std::get_if<std::wstring>(&type);
  // A failed type query yields the LONG alternative, and the handle passes.
  if (!name) return;
  if (*name == L"File" || *name == L"Section" || *name == L"Directory" ||
      *name == L"DxgkSharedResource") {
    return;
  }
  // Kept, truncated, where a crash dump of this frame shows it.
  wchar_t kind[65] = {};
  // At most 64 characters are copied and element 64 stays zero, so the name always ends.
  std::wcsncpy(kind, name->c_str(), 64);
  LOG(FATAL) << "A handle of kind " << base::WideToUtf8(kind)
             << " may not be sent to another process";
}

}  // namespace conduit
