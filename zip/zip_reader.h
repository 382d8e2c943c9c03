#ifndef ZIP_ZIP_READER_H_
#define ZIP_ZIP_READER_H_

// Reading zip archives through the zip library: entries with their names
// turned into safe relative paths, and extraction of one entry at a time
// into an output writer. Blocking; one sequence at a time.

#include <windows.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/time/time.h"

namespace zip {

// One entry of an archive, as the central directory describes it.
struct ZipEntry {
  // The stored name, or the UTF-8 name of its Unicode Path extra field.
  std::string raw_path;
  // Relative, '/'-separated, free of drive colons, backslashes, empty
  // components, "." and ".." (see `NormalizeEntryPath`).
  base::FilePath path;
  int64_t uncompressed_size = 0;
  // The DOS date and time read as UTC; the Unix epoch when they form no
  // valid time.
  base::Time last_modified;
  bool is_directory = false;
  // The normalized path is empty or its last component came from "." or
  // "..": such an entry is never extracted.
  bool is_unsafe = true;
  bool is_encrypted = false;
  bool uses_aes_encryption = false;
  int32_t posix_mode = 0;
};

// Turns an entry name into `entry->path`, `is_directory` and `is_unsafe`.
// A leading "/" becomes "ROOT", "." and ".." become "DOT" and "UP", and
// control characters and "*:<>?\|" become U+FFFD.
void NormalizeEntryPath(std::wstring_view name, ZipEntry* entry);

// Where one extracted entry goes.
class ZipOutputWriter {
 public:
  virtual ~ZipOutputWriter() = default;
  // False refuses the entry.
  virtual bool Prepare() = 0;
  // True only when every byte was accepted (a writer may hold bytes back
  // until `Finish`).
  virtual bool Write(std::span<const uint8_t> data) = 0;
  // Called once after the last `Write` of a complete entry, before its
  // times are set; true only when every byte has reached its destination.
  virtual bool Finish() { return true; }
  virtual void SetModifiedTime(base::Time time) = 0;
  // Nothing to do on this platform.
  virtual void SetPermissions(int32_t /*mode*/) {}
  // Undoes a failed extraction.
  virtual void Abort() = 0;
};

// Writes into a `File` it owns, at the file's current position. Small
// writes are gathered into blocks of `kWriteBlockSize` bytes: the extraction
// loop hands over 8 KiB at a time, and a system call for each costs more
// than the bytes. `Finish` (or destruction) writes out the rest.
class HandleOutputWriter : public ZipOutputWriter {
 public:
  static constexpr size_t kWriteBlockSize = 64 * 1024;

  explicit HandleOutputWriter(base::File file);
  ~HandleOutputWriter() override;

  bool Prepare() override;
  bool Write(std::span<const uint8_t> data) override;
  bool Finish() override;
  void SetModifiedTime(base::Time time) override;
  // Drops what is held back and truncates the file to nothing.
  void Abort() override;

  // Bytes that reached the file.
  uint64_t bytes_written() const { return bytes_written_; }

 protected:
  base::File file_;
  uint64_t bytes_written_ = 0;

 private:
  bool WriteThrough(std::span<const uint8_t> data);

  std::unique_ptr<uint8_t[]> block_;
  size_t block_used_ = 0;
};

// Creates a new file at a path (with its missing parents) and writes into
// it; an existing file is never overwritten. Abort deletes the file.
class PathOutputWriter : public HandleOutputWriter {
 public:
  explicit PathOutputWriter(base::FilePath path);
  ~PathOutputWriter() override;

  bool Prepare() override;
  void Abort() override;

 private:
  base::FilePath path_;
};

using ProgressCallback = base::RepeatingCallback<void(uint64_t)>;

class ZipArchiveReader {
 public:
  ZipArchiveReader();
  ZipArchiveReader(const ZipArchiveReader&) = delete;
  ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;
  ~ZipArchiveReader();

  // Code page of the entry names; empty means UTF-8. Set before opening.
  void SetEncoding(std::string encoding) { encoding_ = std::move(encoding); }
  // Used for encrypted entries only. Set before opening.
  void SetPassword(std::string password) { password_ = std::move(password); }

  // Opens the archive on `handle`, which stays the caller's.
  bool OpenFromHandle(HANDLE handle);
  // The next entry, or null at the end or on an error (see `IsOk`).
  const ZipEntry* Next();
  // No error since opening.
  bool IsOk() const { return ok_; }
  // Extracts the current entry; on failure the writer has been aborted
  // (unless it refused to prepare). `progress`, when not null, receives
  // counts of extracted bytes at most once a second, and once at the end.
  bool ExtractCurrentEntry(ZipOutputWriter& writer,
                           const ProgressCallback* progress = nullptr);
  void Close();

 private:
  bool OpenEntry();
  void ReportExtractProgress(const ProgressCallback& progress, uint64_t bytes);

  std::string encoding_;
  std::string password_;
  void* zip_file_ = nullptr;
  int32_t entry_count_ = 0;
  int32_t next_index_ = 0;
  bool reached_end_ = true;
  bool ok_ = false;
  ZipEntry entry_;
  base::TimeTicks next_report_time_;
  const base::TimeDelta report_period_ = base::TimeDelta::FromSeconds(1);
  uint64_t pending_bytes_ = 0;
  std::vector<char> name_buffer_;
  std::vector<char> extra_buffer_;
};

}  // namespace zip

#endif  // ZIP_ZIP_READER_H_
