/*
 * Unpacks a 7z archive into a folder through SevenZipReader, which calls back into UnpackDelegate
 * for open errors, temporary files, each file and folder entry, and the end of each file entry.
 * Every entry path is checked before anything is made: parent references, rooted paths, colons and
 * device names are rejected. Each file gets an UnbufferedFileWriter whose buffer the reader fills,
 * and the writer is committed with the entry's time when the entry ends well. The delegate keeps
 * an UnpackStatus and the Windows error of a failure; LzmaUnpackArchive reads them after
 * extraction and turns disk-full and device errors into their own statuses.
 */
#include "installer/util/lzma_util.h"

#include <windows.h>

#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "installer/util/seven_zip_reader.h"
#include "installer/util/unbuffered_file_writer.h"

namespace installer {
namespace {

using Result = SevenZipReader::Result;

// Makes a new empty file with a unique name in `folder` and closes it.
bool CreateTemporaryFileInDir(const base::FilePath& folder,
                              base::FilePath* path) {
  // The file closes when `file` goes out of scope; only the unique path is kept.
  base::File file = base::CreateAndOpenTemporaryFileInDir(folder, path);
  return file.IsValid();
}

// Only ASCII letters are folded, so "nul" equals "NUL" but other characters must match exactly.
bool EqualsIgnoreAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i], y = b[i];
    if (x >= L'a' && x <= L'z') x -= L'a' - L'A';
    if (y >= L'a' && y <= L'z') y -= L'a' - L'A';
    if (x != y) return false;
  }
  return true;
}

// Windows opens the device whatever extension follows such a name, so
// "nul.txt" would swallow the entry's data.
bool NamesDevice(std::wstring_view component) {
  // The stem is the text before the first dot, with trailing spaces dropped: "nul .txt" gives
  // "nul" and matches. A component without a dot is its own stem.
  std::wstring_view stem = component.substr(0, component.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  for (std::wstring_view device :
       {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (EqualsIgnoreAsciiCase(stem, device)) return true;
  }
  if (stem.size() == 4 && (EqualsIgnoreAsciiCase(stem.substr(0, 3), L"COM") ||
                           EqualsIgnoreAsciiCase(stem.substr(0, 3), L"LPT"))) {
    const wchar_t digit = stem[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' ||
           digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

// The status of a failed reader result; `otherwise` for the results that
// only say the archive or the entry is bad.
UnpackStatus StatusFor(Result result, UnpackStatus otherwise) {
  switch (result) {
    case Result::kMemoryError:
      return UnpackStatus::kOutOfMemory;
    case Result::kIoError:
      return UnpackStatus::kIoDeviceError;
    case Result::kDiskFull:
      return UnpackStatus::kDiskFull;
    case Result::kNoFilename:
      return UnpackStatus::kNoFilename;
    default:
      return otherwise;
  }
}

// Collects one extraction's status and Windows error, creates the folders entries need, and holds
// at most one writer, the one for the entry being read.
class UnpackDelegate : public SevenZipReader::Delegate {
 public:
  UnpackDelegate(const base::FilePath& output_dir,
                 base::FilePath* last_file_path)
      : output_dir_(output_dir), last_file_path_(last_file_path) {}
  UnpackDelegate(const UnpackDelegate&) = delete;
  UnpackDelegate& operator=(const UnpackDelegate&) = delete;
  // A writer still held here was never committed: dropping it removes its
  // file.
  ~UnpackDelegate() override = default;

  // The last Windows error is kept only when the result maps to kArchiveInvalid.
  void OnOpenError(Result result) override {
    // CRC errors, malformed, unsupported and encrypted archives alike.
    status_ = StatusFor(result, UnpackStatus::kArchiveInvalid);
    if (status_ == UnpackStatus::kArchiveInvalid) RecordLastErrorIfAny();
  }

  // The unique name is made first, then reopened exclusive and delete-on-close, so the file
  // vanishes once the reader closes it. A failure in either step returns an invalid file and
  // records kCreateFileError.
  base::File OnTempFileRequest() override {
    base::FilePath path;
    base::File file;
    if (CreateTemporaryFileInDir(output_dir_, &path)) {
      file.Initialize(
          path, base::File::FLAG_CREATE_ALWAYS | base::File::FLAG_READ |
                    base::File::FLAG_WRITE | base::File::FLAG_EXCLUSIVE_READ |
                    base::File::FLAG_EXCLUSIVE_WRITE |
                    base::File::FLAG_SHARE_DELETE | base::File::FLAG_TEMPORARY |
                    base::File::FLAG_DELETE_ON_CLOSE);
    }
    if (!file.IsValid()) {
      error_ = ::GetLastError();
      status_ = UnpackStatus::kCreateFileError;
    }
    return file;
  }

  bool OnEntry(const SevenZipReader::EntryInfo& entry,
               std::span<uint8_t>& output) override {
    // Checked before any folder or file is made.
    if (!CheckEntryPath(entry.file_path)) return false;
    // No file can be that large; the archive lies about it.
    if (entry.file_size >
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      status_ = UnpackStatus::kExtractError;
      return false;
    }
    const base::FilePath full_path = output_dir_.Append(entry.file_path);
    // Set before creation, so on failure it names the entry that failed.
    if (last_file_path_) *last_file_path_ = full_path;
    // A folder that could not be made fails the file's creation below.
    EnsureFolder(full_path.DirName());

    UnbufferedFileWriter::CreateResult created = UnbufferedFileWriter::Create(
        full_path, static_cast<int64_t>(entry.file_size));
    if (!created.writer) {
      error_ = created.error;
      ::SetLastError(created.error);
      PLOG(ERROR) << "Invalid file";
      status_ = UnpackStatus::kCreateFileError;
      return false;
    }
    writer_ = std::move(created.writer);
    // The reader decodes straight into the writer's buffer, trimmed to the entry's size. Clearing
    // the last error afterwards keeps earlier errors from being recorded for this entry.
    output = writer_->write_buffer().first(entry.file_size);
    ::SetLastError(ERROR_SUCCESS);
    return true;
  }

  bool OnDirectory(const SevenZipReader::EntryInfo& entry) override {
    if (!CheckEntryPath(entry.file_path)) return false;
    if (!EnsureFolder(output_dir_.Append(entry.file_path))) {
      error_ = ::GetLastError();
      status_ = UnpackStatus::kCreateFileError;
      return false;
    }
    return true;
  }

  bool OnEntryDone(Result result,
                   const SevenZipReader::EntryInfo& entry) override {
    // An entry without a name never reached `OnEntry`.
    std::optional<UnbufferedFileWriter> writer = std::move(writer_);
    writer_.reset();
    if (result == Result::kSuccess) {
      CHECK(writer);
      // The whole size is marked written before committing with the entry's last-modified time.
      writer->Advance(entry.file_size);
      const DWORD error = writer->Commit(entry.last_modified_time);
      if (error != ERROR_SUCCESS) {
        error_ = error;
        status_ = UnpackStatus::kExtractError;
        return false;
      }
      return true;
    }
    RecordLastErrorIfAny();
    if (result == Result::kNoFilename) LOG(ERROR) << "Couldn't get file name";
    status_ = StatusFor(result, UnpackStatus::kExtractError);
    return false;
  }

  UnpackStatus status() const { return status_; }
  std::optional<DWORD> error() const { return error_; }

 private:
  // A last error of ERROR_SUCCESS leaves any earlier recorded error in place.
  void RecordLastErrorIfAny() {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SUCCESS) error_ = error;
  }

  // Both rejections set ERROR_BAD_PATHNAME only for the log line; `error_` is left as it was.
  bool CheckEntryPath(const base::FilePath& path) {
    if (path.ReferencesParent()) {
      ::SetLastError(ERROR_BAD_PATHNAME);
      PLOG(ERROR) << "Path contains a parent directory traversal which is "
                     "not allowed because it could become a security issue: "
                  << path.AsUtf8();
      status_ = UnpackStatus::kCreateFileError;
      return false;
    }
    if (!IsSafeEntryPath(path)) {
      ::SetLastError(ERROR_BAD_PATHNAME);
      PLOG(ERROR) << "Path is rooted, holds a colon or names a device, which "
                     "is not allowed: "
                  << path.AsUtf8();
      status_ = UnpackStatus::kCreateFileError;
      return false;
    }
    return true;
  }

  // Folders already made are not made again; a failed folder is not remembered, so a later entry
  // tries it again.
  bool EnsureFolder(const base::FilePath& path) {
    if (created_folders_.count(path.value())) return true;
    if (!base::CreateDirectoryWithParents(path)) return false;
    created_folders_.insert(path.value());
    return true;
  }

  const base::FilePath output_dir_;
  base::FilePath* const last_file_path_;
  std::set<std::wstring> created_folders_;
  std::optional<UnbufferedFileWriter> writer_;
  std::optional<DWORD> error_;
  UnpackStatus status_ = UnpackStatus::kSuccess;
};

}  // namespace

// Each component between separators is tested for a device name. `begin` may equal the size, so a
// trailing empty component is tested too and passes: "a\\nul.txt" fails on "nul.txt", "a\\"
// passes.
bool IsSafeEntryPath(const base::FilePath& path) {
  const std::wstring& name = path.value();
  if (name.empty() || base::FilePath::IsSeparator(name.front())) return false;
  if (name.find(L':') != std::wstring::npos) return false;
  if (path.ReferencesParent()) return false;
  size_t begin = 0;
  while (begin <= name.size()) {
    size_t end = name.find_first_of(base::FilePath::kSeparators, begin);
    if (end == std::wstring::npos) end = name.size();
    if (NamesDevice(std::wstring_view(name).substr(begin, end - begin)))
      return false;
    begin = end + 1;
  }
  return true;
}

UnpackStatus LzmaUnpackArchive(const base::FilePath& archive,
                               const base::FilePath& output_dir,
                               base::FilePath* last_file_path) {
  VLOG(1) << "Opening archive " << archive.AsUtf8();
  base::File file;
  // Others may still read or delete the archive but not write to it while it is read.
  file.Initialize(archive, base::File::FLAG_OPEN_EXISTING |
                               base::File::FLAG_READ |
                               base::File::FLAG_EXCLUSIVE_WRITE |
                               base::File::FLAG_SHARE_DELETE);
  std::optional<DWORD> error;
  UnpackStatus status = UnpackStatus::kSuccess;
  if (file.IsValid()) {
    VLOG(1) << "Uncompressing archive to path " << output_dir.AsUtf8();
    {
      // Scoped so the delegate, and any writer it still holds, is destroyed before the status is
      // used.
      UnpackDelegate delegate(output_dir, last_file_path);
      std::unique_ptr<SevenZipReader> reader =
          SevenZipReader::Create(std::move(file), &delegate);
      // When Create returns null, whatever the delegate recorded during that attempt decides the
      // status.
      if (reader) reader->Extract();
      reader.reset();
      error = delegate.error();
      status = delegate.status();
    }
    if (status == UnpackStatus::kSuccess) return status;
    if (error) ::SetLastError(*error);
    PLOG(ERROR) << "Unable to uncompress archive: " << archive.AsUtf8();
  } else {
    error = ::GetLastError();
    // Only a missing archive is kArchiveNotFound; every other open failure is kArchiveCannotOpen.
    status = file.error_details() == base::File::FILE_ERROR_NOT_FOUND
                 ? UnpackStatus::kArchiveNotFound
                 : UnpackStatus::kArchiveCannotOpen;
    PLOG(ERROR) << "Unable to open install archive: " << archive.AsUtf8();
  }
  // From either path a disk-full or device error wins over the status already chosen.
  if (error == ERROR_DISK_FULL) return UnpackStatus::kDiskFull;
  if (error == ERROR_IO_DEVICE) return UnpackStatus::kIoDeviceError;
  return status;
}

}  // namespace installer
