#ifndef BROWSER_INSTALLER_PAYLOAD_H_
#define BROWSER_INSTALLER_PAYLOAD_H_

// The installer's payloads: the browser archive and its setup program,
// resources of the installer's own file under the types "B7" (compressed
// payload), "BL" (a cabinet-compressed setup) and "BN" (stored as is). A
// resource's role comes from its name: "quiren..." is the archive,
// "setup..." the setup program.

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "browser_installer/bounded_text.h"

namespace browser_installer {

// What the resource enumeration found so far, for all types together.
struct PayloadSearch {
  wchar_t archive_name[kMaxPathLength] = {};
  const uint8_t* archive_data = nullptr;
  DWORD archive_size = 0;
  wchar_t setup_name[kMaxPathLength] = {};
  const uint8_t* setup_data = nullptr;
  DWORD setup_size = 0;
  // Set when a name has no role, a role is found twice or a name is too
  // long; it stops the enumeration of the current type.
  bool error = false;
  // The type each role was first found under; empty until then.
  wchar_t archive_type[3] = {};
  wchar_t setup_type[3] = {};
};

// Where the payloads were written. A path stays empty until its file was
// written, so that the clean-up touches only what exists.
struct UnpackedPayloads {
  wchar_t archive_path[kMaxPathLength] = {};
  wchar_t setup_path[kMaxPathLength] = {};
  // "B7", "BL" or "BN".
  wchar_t archive_type[3] = {};
};

// Writes the payloads of `module` into `work_folder` (ending with a
// backslash), expanding a cabinet-compressed setup into "setup.exe".
// Answers 0, 108, 112, 115 or 116 (see installer.h).
int UnpackBinaryResources(HMODULE module, const wchar_t* work_folder,
                          UnpackedPayloads* payloads);

// The per-name step of the enumeration: records `name`'s role with its
// bytes. False (stop) after setting `search->error`.
bool MatchPayloadResourceName(PayloadSearch* search, const wchar_t* name,
                              const uint8_t* data, DWORD size);

// A file being written: created anew, write and delete access, shared for
// deletion only. A file marked for deletion vanishes when closed.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { Close(); }

  // Closes any open file first. False when the path does not fit or the
  // file cannot be created.
  bool Open(const wchar_t* path);
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  bool MarkForDeletion();
  // A second handle with the same access, or INVALID_HANDLE_VALUE.
  HANDLE Duplicate() const;
  // Harmless when nothing is open.
  void Close();

 private:
  wchar_t path_[kMaxPathLength] = {};
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Writes `size` bytes into a new file at `path`; on failure no file stays
// and the last error is the failing call's.
bool WritePayloadFile(const uint8_t* data, size_t size, const wchar_t* path);

// Writes the first file of the cabinet at `cabinet_path` to
// `destination_path` through the system's cabinet library. True only when
// that file was written whole; a failed output is deleted.
bool ExpandCabinetFile(const wchar_t* cabinet_path,
                       const wchar_t* destination_path);

}  // namespace browser_installer

#endif  // BROWSER_INSTALLER_PAYLOAD_H_
