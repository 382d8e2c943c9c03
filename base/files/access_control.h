#ifndef BASE_FILES_ACCESS_CONTROL_H_
#define BASE_FILES_ACCESS_CONTROL_H_

// Access lists on paths: adding allow or deny entries for a list of
// security identifiers, marking files below the temporary folders so that
// nobody can open them for execution, and asking what access a handle was
// granted. Failures are false (or no value) with the thread's last Windows
// error describing the failed call.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/files/file_path.h"
#include "base/win/security_descriptor.h"
#include "base/win/sid.h"

namespace base {

// Denies FILE_EXECUTE to Everyone on `path` alone, but only when `path`
// lies below the user's temporary folder (or, for an administrator without
// a split token, the secure temporary folder); false, changing nothing,
// for any other path. Paths are compared in their long form.
bool PreventExecuteMapping(const FilePath& path);

// Merges one entry per identifier into the access list of `path`. With
// `recursive` the list is written by path, which also reaches the objects
// below a directory; otherwise through a handle to the path alone. An
// empty identifier list succeeds without touching anything.
bool AddACEToPath(const FilePath& path,
                  const std::vector<win::SecurityId>& sids,
                  uint32_t access_mask, uint32_t inheritance, bool recursive,
                  win::SecurityAccessMode access_mode);
bool DenyAccessToPath(const FilePath& path,
                      const std::vector<win::SecurityId>& sids,
                      uint32_t access_mask, uint32_t inheritance,
                      bool recursive);

// No value for an invalid handle or when the system cannot say.
std::optional<uint32_t> GetGrantedAccess(HANDLE handle);

}  // namespace base

#endif  // BASE_FILES_ACCESS_CONTROL_H_
