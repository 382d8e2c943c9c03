#ifndef BASE_FILES_FILE_ENUMERATOR_H_
#define BASE_FILES_FILE_ENUMERATOR_H_

// `FileEnumerator` walks the entries of a directory, optionally
// recursively, filtered by entry type and by a wildcard pattern. A
// directory is finished before the sub-directories found in it are
// searched, and those are taken in reverse order of discovery. Links and
// junctions are reported but never descended into. A directory that cannot
// be searched is skipped, or ends the walk with `GetError()` set under
// `ErrorPolicy::kStopOnError`. One sequence at a time; not copyable.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace base {

class FileEnumerator {
 public:
  enum FileType : uint32_t {
    TYPE_FILES = 1 << 0,
    TYPE_DIRECTORIES = 1 << 1,
    TYPE_INCLUDE_DOT_DOT = 1 << 2,
    // Adds files and directories.
    TYPE_NAMES_ONLY = 1 << 3,
  };

  // kMatchOnly: the pattern selects the root's entries and the
  // sub-directories descended into; below them everything is reported.
  // kSearchAll: every directory is descended into and the pattern filters
  // names at every level.
  enum class FolderSearchPolicy { kMatchOnly = 0, kSearchAll = 1 };
  enum class ErrorPolicy { kIgnoreErrors = 0, kStopOnError = 1 };

  // A copy of the system's record of one entry.
  class FileInfo {
   public:
    explicit FileInfo(const WIN32_FIND_DATAW& data) : data_(data) {}
    bool IsDirectory() const {
      return (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    FilePath GetName() const { return FilePath(data_.cFileName); }
    int64_t GetSize() const {
      return (static_cast<int64_t>(data_.nFileSizeHigh) << 32) |
             data_.nFileSizeLow;
    }
    const WIN32_FIND_DATAW& find_data() const { return data_; }

   private:
    WIN32_FIND_DATAW data_;
  };

  FileEnumerator(const FilePath& root, bool recursive, uint32_t file_type);
  // An empty pattern means "*".
  FileEnumerator(const FilePath& root, bool recursive, uint32_t file_type,
                 std::wstring_view pattern);
  FileEnumerator(const FilePath& root, bool recursive, uint32_t file_type,
                 std::wstring_view pattern,
                 FolderSearchPolicy folder_search_policy,
                 ErrorPolicy error_policy);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The next reported entry, or the empty path when the walk is over.
  FilePath Next();
  // The current entry; calling it with no current entry stops the process.
  FileInfo GetInfo() const;
  void ForEach(const RepeatingCallback<void(const FilePath&)>& callback);

  File::Error GetError() const { return error_; }

 private:
  bool IsPatternMatched(std::wstring_view name) const;

  bool has_find_data_ = false;
  WIN32_FIND_DATAW find_data_ = {};
  HANDLE find_handle_ = INVALID_HANDLE_VALUE;
  FilePath root_;
  const bool recursive_;
  const uint32_t file_type_;
  std::wstring pattern_;
  const FolderSearchPolicy folder_search_policy_;
  const ErrorPolicy error_policy_;
  File::Error error_ = File::FILE_OK;
  std::vector<FilePath> pending_paths_;  // a stack
};

}  // namespace base

#endif  // BASE_FILES_FILE_ENUMERATOR_H_
