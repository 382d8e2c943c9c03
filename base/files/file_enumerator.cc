/*
 * Lists a directory tree with one open search at a time and a stack of directories still to visit.
 * `Next` pops a directory, starts a `FindFirstFileExW` search in it, and then steps through its
 * entries. Each directory found is pushed when the walk is recursive, and each wanted entry is
 * returned. Under `kMatchOnly` the system search applies the pattern in the starting directory,
 * and then the pattern is reset to "*". Under `kSearchAll` every directory is searched for "*" and
 * names are filtered by `PathMatchSpecW`.
 */
#include "base/files/file_enumerator.h"

#include "base/check.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

using PathMatchSpecFunction = BOOL(WINAPI*)(const wchar_t*, const wchar_t*);

// shlwapi is not among the libraries every binary links, so its matcher is
// looked up once from the system folder.
PathMatchSpecFunction GetPathMatchSpec() {
  // The function-local static loads the library and looks up the function once, and every later
  // call reuses the pointer. A missing library or export stops the process.
  static const PathMatchSpecFunction function = [] {
    HMODULE module =
        ::LoadLibraryExW(L"shlwapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    CHECK(module) << "shlwapi.dll is missing";
    auto* found = reinterpret_cast<PathMatchSpecFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "PathMatchSpecW")));
    CHECK(found);
    return found;
  }();
  return function;
}

}  // namespace

FileEnumerator::FileEnumerator(const FilePath& root, bool recursive,
                               uint32_t file_type)
    : FileEnumerator(root, recursive, file_type, L"*",
                     FolderSearchPolicy::kMatchOnly,
                     ErrorPolicy::kIgnoreErrors) {}

FileEnumerator::FileEnumerator(const FilePath& root, bool recursive,
                               uint32_t file_type, std::wstring_view pattern)
    : FileEnumerator(root, recursive, file_type, pattern,
                     FolderSearchPolicy::kMatchOnly,
                     ErrorPolicy::kIgnoreErrors) {}

// `TYPE_NAMES_ONLY` adds both type bits. For example, passing only `TYPE_NAMES_ONLY` (8) gives 11.
FileEnumerator::FileEnumerator(const FilePath& root, bool recursive,
                               uint32_t file_type, std::wstring_view pattern,
                               FolderSearchPolicy folder_search_policy,
                               ErrorPolicy error_policy)
    : root_(root),
      recursive_(recursive),
      file_type_((file_type & TYPE_NAMES_ONLY)
                     ? (file_type | TYPE_FILES | TYPE_DIRECTORIES)
                     : file_type),
      pattern_(pattern.empty() ? std::wstring(L"*") : std::wstring(pattern)),
      folder_search_policy_(folder_search_policy),
      error_policy_(error_policy) {
  // The root is the first pending directory, and `root_` is overwritten with each directory as it
  // is popped.
  pending_paths_.push_back(root);
}

FileEnumerator::~FileEnumerator() {
  if (find_handle_ != INVALID_HANDLE_VALUE) ::FindClose(find_handle_);
}

FileEnumerator::FileInfo FileEnumerator::GetInfo() const {
  CHECK(has_find_data_) << "FileEnumerator::GetInfo without an entry";
  return FileInfo(find_data_);
}

bool FileEnumerator::IsPatternMatched(std::wstring_view name) const {
  // Under `kMatchOnly` the system search has already filtered the names, so every entry passes
  // here.
  if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly) return true;
  return GetPathMatchSpec()(std::wstring(name).c_str(), pattern_.c_str()) !=
         FALSE;
}

FilePath FileEnumerator::Next() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  for (;;) {
    if (!has_find_data_) {
      if (pending_paths_.empty()) return FilePath();
      root_ = std::move(pending_paths_.back());
      pending_paths_.pop_back();
      const FilePath search = root_.AppendComponent(
          folder_search_policy_ == FolderSearchPolicy::kSearchAll
              ? std::wstring_view(L"*")
              : std::wstring_view(pattern_));
      // A failed start leaves `INVALID_HANDLE_VALUE`, which the check below handles.
      // `has_find_data_` is reset there, so the next pass pops another directory.
      find_handle_ = ::FindFirstFileExW(search.value().c_str(), FindExInfoBasic,
                                        &find_data_, FindExSearchNameMatch,
                                        nullptr, FIND_FIRST_EX_LARGE_FETCH);
      has_find_data_ = true;
    } else if (!::FindNextFileW(find_handle_, &find_data_)) {
      // The error is saved and restored around `FindClose` so the check below sees why the search
      // ended, not the result of closing.
      const DWORD last_error = ::GetLastError();
      ::FindClose(find_handle_);
      find_handle_ = INVALID_HANDLE_VALUE;
      ::SetLastError(last_error);
    }

    if (find_handle_ == INVALID_HANDLE_VALUE) {
      const DWORD last_error = ::GetLastError();
      has_find_data_ = false;
      // Only the starting directory is searched with the pattern.
      if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly) {
        pattern_ = L"*";
      }
      // `ERROR_NO_MORE_FILES` is the normal end of a directory. Any other error skips the
      // directory, unless `kStopOnError` records it and drops every pending directory.
      if (last_error != ERROR_NO_MORE_FILES &&
          error_policy_ == ErrorPolicy::kStopOnError) {
        error_ = File::OsErrorToFileError(last_error);
        pending_paths_.clear();
        return FilePath();
      }
      continue;
    }

    const std::wstring_view name(find_data_.cFileName);
    if (name == L".") continue;
    if (name == L".." && !(file_type_ & TYPE_INCLUDE_DOT_DOT)) continue;

    const FilePath path = root_.AppendComponent(name);
    const bool is_directory =
        (find_data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // ".." is never pushed, so the walk cannot climb back above a directory it entered.
    if (recursive_ && is_directory && name != L"..") {
      // Links and junctions are never followed; an unreadable path (all
      // bits set) carries the reparse bit too and is not pushed.
      const DWORD attributes = ::GetFileAttributesW(path.value().c_str());
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        pending_paths_.push_back(path);
      }
    }
    // An entry is returned only if its kind was asked for and its name passes the pattern, but
    // directories are pushed above either way.
    const bool wanted = is_directory ? (file_type_ & TYPE_DIRECTORIES) != 0
                                     : (file_type_ & TYPE_FILES) != 0;
    if (wanted && IsPatternMatched(name)) return path;
  }
}

void FileEnumerator::ForEach(
    const RepeatingCallback<void(const FilePath&)>& callback) {
  // The empty path marks the end, so an entry with an empty path cannot be told apart from it.
  for (FilePath path = Next(); !path.empty(); path = Next()) {
    callback.Run(path);
  }
}

}  // namespace base
