#ifndef ZIP_ZIP_H_
#define ZIP_ZIP_H_

// Extraction of whole zip archives, entry by entry, into writers that the
// caller makes (or into a folder). Blocking; runs on the caller's sequence.

#include <windows.h>

#include <memory>
#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "zip/zip_reader.h"

namespace zip {

struct ZipExtractOptions {
  // Code page of the entry names; empty means UTF-8.
  std::string encoding;
  // An entry is extracted only when this returns true for its path.
  base::RepeatingCallback<bool(const base::FilePath&)> filter;
  // Receives counts of extracted bytes.
  ProgressCallback progress;
  // For encrypted entries.
  std::string password;
  // Goes on after a failed entry instead of stopping.
  bool continue_on_error = false;
};

// Makes the writer for an entry's path; null refuses the entry.
using WriterFactory = base::RepeatingCallback<std::unique_ptr<ZipOutputWriter>(
    const base::FilePath&)>;
// Makes the folder of a directory entry's path.
using DirectoryCreator = base::RepeatingCallback<bool(const base::FilePath&)>;

// Extracts every entry of the archive open on `zip_handle` (which stays the
// caller's) in archive order. Unsafe entries are refused before the filter
// is asked. True when every entry the filter let through was extracted (or,
// with `continue_on_error`, when the archive was read to its end).
bool UnzipWithFactories(HANDLE zip_handle, const WriterFactory& writer_factory,
                        const DirectoryCreator& directory_creator,
                        const ZipExtractOptions& options);
bool UnzipFromHandle(HANDLE zip_handle, WriterFactory writer_factory,
                     DirectoryCreator directory_creator,
                     ZipExtractOptions options);

// Extracts the archive at `zip_path` below `destination`. Existing files
// are never overwritten.
bool UnzipToDirectory(const base::FilePath& zip_path,
                      const base::FilePath& destination,
                      const ZipExtractOptions& options = {});

std::unique_ptr<ZipOutputWriter> MakePathOutputWriter(
    const base::FilePath& destination, const base::FilePath& entry_path);
bool CreateEntryDirectory(const base::FilePath& destination,
                          const base::FilePath& entry_path);

}  // namespace zip

#endif  // ZIP_ZIP_H_
