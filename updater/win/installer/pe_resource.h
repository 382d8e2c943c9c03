#ifndef UPDATER_WIN_INSTALLER_PE_RESOURCE_H_
#define UPDATER_WIN_INSTALLER_PE_RESOURCE_H_

// Writes the setup program's payload, its "B7" resources whose names begin
// with "updater", to files.

#include <windows.h>

#include "updater/win/installer/exit_code.h"

namespace updater {

// Both buffers hold MAX_PATH characters. `folder` ends with a separator;
// every matching resource is written to `folder` + its name and
// `archive_path` receives the path of the last one. kUnableToExtractArchive
// when the resources cannot be enumerated (with the error) or none was
// written.
MetainstallerResult ExtractUpdaterResources(HMODULE module,
                                            const wchar_t* folder,
                                            wchar_t* archive_path);

// The enumeration callback; `context` is the extraction's folder and output
// buffer. FALSE ends the enumeration, which then fails.
BOOL CALLBACK OnEnumUpdaterResource(HMODULE module, const wchar_t* type,
                                    wchar_t* name, LONG_PTR context);

// Writes the bytes of `resource` to a new or emptied file at `path`.
bool WriteResourceToFile(HMODULE module, HRSRC resource, const wchar_t* path);

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_PE_RESOURCE_H_
