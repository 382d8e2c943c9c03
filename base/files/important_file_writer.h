#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

// Writes files that must never be left half-written. The new contents go
// to a temporary file in the target's folder, which is flushed and closed
// and then moved over the target (retried a few times when the replace
// fails), so a reader or a crash sees either the old file or the new one,
// never a truncated one. A failed write leaves the target untouched and
// removes its temporary file. Every write is measured in histograms whose
// names start "ImportantFile.", suffixed with the caller's histogram suffix
// and recorded again under ".All".

#include <string>
#include <string_view>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace base {

// Moves the temporary file (first path) over the target (second path);
// false, with `error` set when given, on failure.
using ReplaceFileCallback =
    RepeatingCallback<bool(const FilePath&, const FilePath&, File::Error*)>;

// Writes `data` to `path` atomically on the calling thread (blocking, with
// up to half a second of retry sleeps). After a failed replace the thread's
// last Windows error is that of the last attempt.
bool AtomicWriteFile(const FilePath& path, std::string_view data,
                     std::string_view histogram_suffix = std::string_view());
bool WriteTextAtomically(const FilePath& path, std::string_view data,
                         std::string_view histogram_suffix,
                         const ReplaceFileCallback& replace_file);

// Removes a temporary file: through `file` when it is open (delete on
// close), else by path. A deletion by path that fails is tried again later
// on the calling sequence, up to 8 attempts in all, when the thread has a
// current sequenced task runner.
void DeleteTmpFileWithRetry(File file, const FilePath& temporary_path,
                            int attempt);

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
