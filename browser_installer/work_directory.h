#ifndef BROWSER_INSTALLER_WORK_DIRECTORY_H_
#define BROWSER_INSTALLER_WORK_DIRECTORY_H_

// The installer's private work folder beside its own program file, and the
// deletion of what it unpacked there.

#include <windows.h>

namespace browser_installer {

// Creates "QN_" + 5 upper-case hexadecimal digits + ".tmp" inside
// `program_folder` (which ends with a backslash), protected by an access
// list for administrators, the system, the creator and the token's owner.
// On success `work_folder` (kMaxPathLength characters) holds its path with
// a trailing backslash and the answer is 0; otherwise 108 (the path does
// not fit), 109 (no folder in 10 tries) or 117 (no access list), and
// nothing was created.
int CreateWorkDirectory(const wchar_t* program_folder, wchar_t* work_folder);

// The security descriptor for a folder created in `program_folder`: false
// when it cannot be built; true with `*descriptor` null when the volume
// keeps no access lists. The caller frees a descriptor with LocalFree.
bool BuildWorkDirectorySecurity(const wchar_t* program_folder,
                                PSECURITY_DESCRIPTOR* descriptor);

// The owner SID of the current process token as text (free with
// LocalFree), or null.
wchar_t* GetTokenOwnerSid();

// Deletes a file or an empty folder, retrying up to 100 times, 100 ms
// apart, while others hold it or a folder still has entries; a read-only
// attribute is cleared first. True when the path no longer exists.
bool DeleteFileWithRetry(const wchar_t* path);

// Deletes the archive and setup (each only when its path is not empty),
// then the work folder. What cannot be deleted stays.
void CleanupWorkFiles(const wchar_t* archive_path, const wchar_t* setup_path,
                      const wchar_t* work_folder);

}  // namespace browser_installer

#endif  // BROWSER_INSTALLER_WORK_DIRECTORY_H_
