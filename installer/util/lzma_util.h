#ifndef INSTALLER_UTIL_LZMA_UTIL_H_
#define INSTALLER_UTIL_LZMA_UTIL_H_

// Unpacks a 7z archive into a folder. Every file is written under its final
// name around the system's file cache and becomes permanent only once it is
// complete and its CRC matched; an entry whose name would leave the folder
// (a parent reference, a rooted path, a drive or stream colon, a device
// name such as "nul.txt") stops the unpack and nothing is written for it.
// A failed unpack leaves the files committed before the failure.

#include "base/files/file_path.h"

namespace installer {

enum class UnpackStatus {
  kSuccess = 0,
  kArchiveNotFound = 1,
  kArchiveCannotOpen = 2,
  kArchiveInvalid = 3,  // CRC error, malformed, unsupported or encrypted.
  kExtractError = 4,    // An entry could not be decoded or completed.
  kNoFilename = 6,
  kCreateFileError = 7,  // A path or folder refused or not made.
  kOutOfMemory = 11,
  kDiskFull = 13,
  kIoDeviceError = 14,
};

// Unpacks `archive` into `output_dir`, which must exist. When
// `last_file_path` is given it receives the full path of the last file
// entry met.
UnpackStatus LzmaUnpackArchive(const base::FilePath& archive,
                               const base::FilePath& output_dir,
                               base::FilePath* last_file_path);

// Whether an entry name may be joined to the output folder: relative, no
// parent reference, no colon, and no component naming a device.
bool IsSafeEntryPath(const base::FilePath& path);

}  // namespace installer

#endif  // INSTALLER_UTIL_LZMA_UTIL_H_
