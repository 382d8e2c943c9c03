/*
 * Writes the setup program's payload out of its resources. ExtractUpdaterResources enumerates the
 * module's "B7" resources and passes a Context, holding the target folder and the output buffer,
 * through the enumeration's LONG_PTR argument. For each name the callback accepts, it writes the
 * resource's bytes to folder plus name and copies that path into the output buffer, so a later
 * resource overwrites an earlier path. A callback that returns FALSE ends the enumeration, and the
 * extraction then reports failure with the last error.
 */
#include "updater/win/installer/pe_resource.h"

#include <algorithm>

#include "updater/win/installer/string.h"

namespace updater {
namespace {

constexpr size_t kMaxPathCapacity = MAX_PATH;
// Each WriteFile call gets at most 8 MiB; a 20 MiB resource is written as 8, 8 and 4 MiB.
constexpr DWORD kMaxWriteChunk = 8 * 1024 * 1024;

struct Context {
  const wchar_t* folder;
  wchar_t* archive_path;
};

}  // namespace

bool WriteResourceToFile(HMODULE module, HRSRC resource, const wchar_t* path) {
  HGLOBAL loaded = ::LoadResource(module, resource);
  if (!loaded) return false;
  const auto* data = static_cast<const char*>(::LockResource(loaded));
  if (!data) return false;
  DWORD left = ::SizeofResource(module, resource);
  // CREATE_ALWAYS empties an existing file, and share mode 0 keeps others from opening it while it
  // is written.
  HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  while (left > 0) {
    const DWORD chunk = std::min(left, kMaxWriteChunk);
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr)) {
      ::CloseHandle(file);
      return false;
    }
    data += chunk;
    left -= chunk;
  }
  return ::CloseHandle(file) != FALSE;
}

BOOL CALLBACK OnEnumUpdaterResource(HMODULE module, const wchar_t* type,
                                    wchar_t* name, LONG_PTR context) {
  auto* ctx = reinterpret_cast<Context*>(context);
  // Numeric resource ids are refused because the name is appended to the folder as text.
  if (!ctx || IS_INTRESOURCE(name) ||
      !StrStartsWithIgnoreAsciiCase(name, L"updater")) {
    return FALSE;
  }
  HRSRC resource = ::FindResourceW(module, name, type);
  // An empty resource is refused as well, so no zero-length file is written.
  if (!resource || ::SizeofResource(module, resource) == 0) return FALSE;
  wchar_t path[kMaxPathCapacity + 1] = {};
  if (!SafeStrCopy(path, kMaxPathCapacity, ctx->folder) ||
      !SafeStrCat(path, kMaxPathCapacity, name) ||
      !WriteResourceToFile(module, resource, path)) {
    return FALSE;
  }
  // The copy's result is the callback's result, so a path that does not fit ends the enumeration.
  return SafeStrCopy(ctx->archive_path, kMaxPathCapacity, path);
}

MetainstallerResult ExtractUpdaterResources(HMODULE module,
                                            const wchar_t* folder,
                                            wchar_t* archive_path) {
  Context context = {folder, archive_path};
  if (!::EnumResourceNamesW(module, L"B7", &OnEnumUpdaterResource,
                            reinterpret_cast<LONG_PTR>(&context))) {
    return {ExitCode::kUnableToExtractArchive, ::GetLastError()};
  }
  // The output buffer is not cleared here, so it must come in empty for this check to mean that
  // nothing was written.
  if (SafeStrLen(archive_path, kMaxPathCapacity) == 0)
    return {ExitCode::kUnableToExtractArchive, 0};
  return {ExitCode::kSuccess, 0};
}

}  // namespace updater
