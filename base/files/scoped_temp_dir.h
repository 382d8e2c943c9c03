#ifndef BASE_FILES_SCOPED_TEMP_DIR_H_
#define BASE_FILES_SCOPED_TEMP_DIR_H_

// `ScopedTempDir` owns a temporary directory for the life of a scope and
// deletes it with all its contents at the end (links inside are removed,
// never followed). A deletion that fails leaves the directory on disk and
// the holder still owning it. Movable (the source is left owning nothing),
// not copyable.

#include <string_view>

#include "base/files/file_path.h"

namespace base {

class ScopedTempDir {
 public:
  ScopedTempDir() = default;
  ScopedTempDir(ScopedTempDir&& other) noexcept;
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  // Each creation or `Set` fails when the holder already owns a directory.
  // A new directory in the secure temporary folder.
  bool CreateUniqueTempDir(std::wstring_view prefix = DefaultTempDirPrefix());
  // A new directory below `base`, which is created when missing.
  bool CreateUniqueTempDirUnderPath(
      const FilePath& base, std::wstring_view prefix = DefaultTempDirPrefix());
  // Takes an existing directory, or creates it.
  bool Set(const FilePath& path);

  const FilePath& GetPath() const { return path_; }
  bool IsValid() const { return !path_.empty(); }

  static std::wstring_view DefaultTempDirPrefix() { return L"scoped_dir"; }

 private:
  // True when nothing is owned afterwards.
  bool Delete();
  FilePath Take();

  FilePath path_;
};

}  // namespace base

#endif  // BASE_FILES_SCOPED_TEMP_DIR_H_
