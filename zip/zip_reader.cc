/*
 * Reads zip archives through the zip library's unzip API and extracts them. `OpenFromHandle`
 * positions the library at the first entry. Each `Next` moves on and calls `OpenEntry`, which
 * refills the shared `entry_` from the central directory, turning the stored or Unicode Path name
 * into a normalized relative path. `ExtractCurrentEntry` then streams that entry in 8 KiB chunks
 * into a `ZipOutputWriter`. `HandleOutputWriter` gathers those chunks into 64 KiB blocks before
 * writing, and `PathOutputWriter` first creates the target file. `Next` must come before each
 * extraction, and `Close` returns the reader to its unopened state.
 */
#include "zip/zip_reader.h"

#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "zip/zip_internal.h"

namespace zip {
namespace {

using internal::LoggedPath;

// Names and extra fields hold at most 64 KiB each; most are short, and
// the buffers grow to what an entry needs.
constexpr size_t kInitialNameBufferSize = 512;
// Size of the stack buffer that each `unzReadCurrentFile` call fills; every full read hands this
// many bytes to `Write`.
constexpr size_t kExtractBufferSize = 8192;
// Header ID of the Info-ZIP Unicode Path extra field.
constexpr uint16_t kUnicodePathExtraId = 0x7075;
// Compression method value that marks an AES-encrypted entry.
constexpr uint16_t kAesMethod = 99;

// `zip_file_` is held as `void*` in the header; this casts it back to the library's handle type.
unzFile AsZip(void* zip) { return static_cast<unzFile>(zip); }

// Little-endian reads: bytes {0x75, 0x70} give 0x7075.
uint16_t ReadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// The UTF-8 name of a Unicode Path extra field whose CRC matches the stored
// name, or nothing.
bool FindUnicodePath(std::span<const uint8_t> extra,
                     std::string_view stored_name, std::string* name) {
  // Extra data is a chain of records, each with a 2-byte ID, a 2-byte size and then that many
  // bytes. Fewer than 4 bytes left cannot hold a header.
  while (extra.size() >= 4) {
    const uint16_t id = ReadLe16(extra.data());
    const uint16_t size = ReadLe16(extra.data() + 2);
    extra = extra.subspan(4);
    // A record that claims more bytes than remain ends the search with no name, even if an earlier
    // record was skipped.
    if (size > extra.size()) return false;
    const std::span<const uint8_t> data = extra.first(size);
    extra = extra.subspan(size);
    // The field's data is a version byte (1 is accepted here), the CRC-32 of the stored name, then
    // the UTF-8 name. Fewer than 5 bytes cannot hold the version and CRC.
    if (id != kUnicodePathExtraId || size < 5 || data[0] != 1) continue;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(stored_name.data()),
              static_cast<uInt>(stored_name.size())));
    // A CRC that differs from the stored name's means the field describes another name, so it is
    // ignored.
    if (ReadLe32(data.data() + 1) != crc) continue;
    // The name is whatever follows the 5-byte header and may be empty.
    name->assign(reinterpret_cast<const char*>(data.data() + 5), size - 5);
    return true;
  }
  return false;
}

// DOS layout: bits 25–31 are years since 1980, then month, day, hour, minute, and bits 0–4 are
// seconds halved. Fields 44, 6, 15, 12, 30 and 10 give 2024-06-15 12:30:20 UTC.
base::Time TimeFromDosDateTime(uint32_t dos) {
  base::ExplodedTime exploded;
  exploded.year = 1980 + int((dos >> 25) & 0x7F);
  exploded.month = int((dos >> 21) & 0x0F);
  exploded.day_of_month = int((dos >> 16) & 0x1F);
  exploded.hour = int((dos >> 11) & 0x1F);
  exploded.minute = int((dos >> 5) & 0x3F);
  exploded.second = int(dos & 0x1F) * 2;
  base::Time time;
  // Fields that form no valid time, such as a zero month, give the epoch, which
  // `ExtractCurrentEntry` takes to mean "leave the file's time alone".
  if (!base::BuildTimeFromExploded(/*is_local=*/false, exploded, &time))
    return base::Time::UnixEpoch();
  return time;
}

// Control characters and the characters Windows forbids in names. '/' is absent because the caller
// has already split on it.
bool IsReplacedInComponent(wchar_t c) {
  return c < 0x20 || c == L'"' || c == L'*' || c == L':' || c == L'<' ||
         c == L'>' || c == L'?' || c == L'\\' || c == L'|';
}

}  // namespace

// `is_unsafe` starts true, so an empty name, or one made only of slashes, yields an empty unsafe
// path. For example, "a/./b" gives "a/DOT/b", safe because its last part is ordinary, while "a/.."
// gives "a/UP" and is unsafe.
void NormalizeEntryPath(std::wstring_view name, ZipEntry* entry) {
  entry->is_unsafe = true;
  entry->is_directory = !name.empty() && name.back() == L'/';
  std::wstring out;
  // A leading '/' becomes a "ROOT" component, so "/etc/x" turns into the relative path
  // "ROOT/etc/x".
  if (!name.empty() && name.front() == L'/') {
    out = L"ROOT";
    entry->is_unsafe = false;
  }
  size_t at = 0;
  for (;;) {
    while (at < name.size() && name[at] == L'/') ++at;
    if (at == name.size()) break;
    // `find` returns npos when no '/' follows, and the min clamps that to the end of the name.
    const size_t end = std::min(name.find(L'/', at), name.size());
    const std::wstring_view component = name.substr(at, end - at);
    at = end;
    if (!out.empty()) out += L'/';
    if (component == L".") {
      out += L"DOT";
      entry->is_unsafe = true;
    } else if (component == L"..") {
      out += L"UP";
      entry->is_unsafe = true;
    } else {
      for (wchar_t c : component)
        out += IsReplacedInComponent(c) ? L'\xFFFD' : c;
      entry->is_unsafe = false;
    }
  }
  // A directory keeps a trailing '/' only when something is left of its name.
  if (entry->is_directory && !out.empty()) {
    out += L'/';
    entry->is_unsafe = false;
  }
  entry->path = base::FilePath(out);
}

// HandleOutputWriter ---------------------------------------------------------

HandleOutputWriter::HandleOutputWriter(base::File file)
    : file_(std::move(file)) {}

// Bytes still held in the block are written out when `Finish` was not called; the result of that
// write is lost.
HandleOutputWriter::~HandleOutputWriter() {
  if (block_used_ > 0 && file_.IsValid()) Finish();
}

// The caller's file may already hold data; that only draws a warning, and writing starts at the
// file's current position.
bool HandleOutputWriter::Prepare() {
  if (!file_.IsValid()) {
    LOG(ERROR) << "File is not valid";
    return false;
  }
  const int64_t length = file_.GetLength();
  if (length < 0) {
    PLOG(ERROR) << "Cannot get length of file handle "
                << file_.GetPlatformFile();
    return false;
  }
  if (length > 0) {
    LOG(WARNING) << "File handle " << file_.GetPlatformFile()
                 << " is not empty: Its length is " << length << " bytes";
  }
  return true;
}

bool HandleOutputWriter::Write(std::span<const uint8_t> data) {
  // With 60 KiB held, an 8 KiB chunk would overflow the block, so the 60 KiB are flushed and the
  // chunk goes into the emptied block. A chunk of at least 64 KiB goes straight to the file after
  // the flush.
  if (block_used_ + data.size() > kWriteBlockSize) {
    if (!Finish()) return false;
    // A span as large as a block gains nothing from a copy.
    if (data.size() >= kWriteBlockSize) return WriteThrough(data);
  }
  // The block is allocated on the first buffered write and left uninitialized; only its first
  // `block_used_` bytes are ever read.
  if (!block_)
    block_ = std::make_unique_for_overwrite<uint8_t[]>(kWriteBlockSize);
  std::copy(data.begin(), data.end(), block_.get() + block_used_);
  block_used_ += data.size();
  return true;
}

bool HandleOutputWriter::Finish() {
  // The count is cleared before writing, so a failed flush is not retried by the destructor.
  const size_t used = block_used_;
  block_used_ = 0;
  return used == 0 || WriteThrough(std::span(block_.get(), used));
}

bool HandleOutputWriter::WriteThrough(std::span<const uint8_t> data) {
  // A short write still counts its bytes in `bytes_written_`, but reports failure.
  const std::optional<size_t> written = file_.WriteAtCurrentPosFromSpan(data);
  if (!written) return false;
  bytes_written_ += *written;
  return *written == data.size();
}

void HandleOutputWriter::SetModifiedTime(base::Time time) {
  // The access time becomes now and the modified time the entry's.
  file_.SetTimes(base::TimeNow(), time);
}

// Resets the count of written bytes along with the block, since the file is truncated to nothing.
void HandleOutputWriter::Abort() {
  block_used_ = 0;
  bytes_written_ = 0;
  file_.SetLength(0);
}

// PathOutputWriter -----------------------------------------------------------

PathOutputWriter::PathOutputWriter(base::FilePath path)
    : HandleOutputWriter(base::File()), path_(std::move(path)) {}

PathOutputWriter::~PathOutputWriter() = default;

bool PathOutputWriter::Prepare() {
  // Most entries go into a folder that an earlier one made: the file is
  // created first, and its parents only when the system finds no folder
  // for it, which spares a look at the folder per entry.
  constexpr uint32_t kFlags =
      base::File::FLAG_CREATE_NEW | base::File::FLAG_WRITE;
  // `FLAG_CREATE_NEW` fails on an existing file, which is what prevents overwriting.
  file_.Initialize(path_, kFlags);
  // Parents are created and the open retried only for "not found"; any other error falls through
  // to the failure below.
  if (!file_.IsValid() &&
      file_.error_details() == base::File::FILE_ERROR_NOT_FOUND) {
    const base::FilePath parent = path_.DirName();
    if (!base::CreateDirectoryWithParents(parent)) {
      PLOG(ERROR) << "Cannot create directory " << LoggedPath{parent};
      return false;
    }
    file_.Initialize(path_, kFlags);
  }
  if (!file_.IsValid()) {
    PLOG(ERROR) << "Cannot create file " << LoggedPath{path_} << ": "
                << base::File::ErrorToText(file_.error_details());
    return false;
  }
  const int64_t length = file_.GetLength();
  if (length < 0) {
    PLOG(ERROR) << "Cannot get length of file " << LoggedPath{path_};
    return false;
  }
  if (length > 0) {
    LOG(ERROR) << "File " << LoggedPath{path_}
               << " is not empty: Its length is " << length << " bytes";
    return false;
  }
  return true;
}

// The handle is closed before the file is deleted by its path.
void PathOutputWriter::Abort() {
  HandleOutputWriter::Abort();
  file_.Close();
  if (!base::DeleteFileOrEmptyDir(path_)) {
    LOG(ERROR) << "Cannot delete partially extracted file "
               << LoggedPath{path_};
  }
}

// ZipArchiveReader -----------------------------------------------------------

ZipArchiveReader::ZipArchiveReader()
    : next_report_time_(base::TimeTicksNow()),
      name_buffer_(kInitialNameBufferSize),
      extra_buffer_(kInitialNameBufferSize) {}

// Closes the library handle if one is open.
ZipArchiveReader::~ZipArchiveReader() { Close(); }

bool ZipArchiveReader::OpenFromHandle(HANDLE handle) {
  zip_file_ = internal::OpenZipHandleForReading(handle);
  // The library cannot open an entry-less archive. This case is then treated as open with no
  // entries: `zip_file_` stays null, `Next` returns null at once, and `IsOk` stays true.
  if (!zip_file_ && internal::IsEmptyArchiveFile(handle)) {
    entry_count_ = 0;
    reached_end_ = true;
    ok_ = true;
    return true;
  }
  if (!zip_file_) {
    LOG(ERROR) << "Cannot open ZIP from file handle " << handle;
    return false;
  }
  unz_global_info64 info = {};
  const int error = unzGetGlobalInfo64(AsZip(zip_file_), &info);
  if (error != UNZ_OK) {
    LOG(ERROR) << "Cannot get ZIP info: " << internal::ZipErrorName{error};
    return false;
  }
  // Counts beyond `INT32_MAX` are clamped. Iteration itself is driven by `unzGoToNextFile`, not by
  // this count.
  entry_count_ =
      static_cast<int32_t>(std::min<ZPOS64_T>(info.number_entry, INT32_MAX));
  reached_end_ = entry_count_ < 1;
  ok_ = true;
  return true;
}

const ZipEntry* ZipArchiveReader::Next() {
  if (reached_end_) return nullptr;
  // The library starts at the first entry, so the first call reads it in place and only later
  // calls advance.
  if (next_index_ > 0) {
    const int error = unzGoToNextFile(AsZip(zip_file_));
    if (error != UNZ_OK) {
      reached_end_ = true;
      // Running off the end of the list is the normal finish and leaves `ok_` true.
      if (error == UNZ_END_OF_LIST_OF_FILE) return nullptr;
      LOG(ERROR) << "Cannot go to next entry in ZIP: "
                 << internal::ZipErrorName{error};
      ok_ = false;
      return nullptr;
    }
  }
  ++next_index_;
  // A failure to read the entry's header ends the iteration and marks the reader not OK.
  if (!OpenEntry()) {
    reached_end_ = true;
    ok_ = false;
    return nullptr;
  }
  return &entry_;
}

bool ZipArchiveReader::OpenEntry() {
  unz_file_info64 info = {};
  // One byte of the name buffer is held back. Example: with a 512-byte buffer and a 700-byte name,
  // the first call truncates, both buffers grow (the name buffer to 701), and the header is read
  // again.
  int error = unzGetCurrentFileInfo64(
      AsZip(zip_file_), &info, name_buffer_.data(), name_buffer_.size() - 1,
      extra_buffer_.data(), extra_buffer_.size(), nullptr, 0);
  if (error == UNZ_OK && (info.size_filename >= name_buffer_.size() ||
                          info.size_file_extra > extra_buffer_.size())) {
    name_buffer_.resize(
        std::max<size_t>(name_buffer_.size(), info.size_filename + 1));
    extra_buffer_.resize(
        std::max<size_t>(extra_buffer_.size(), info.size_file_extra));
    error = unzGetCurrentFileInfo64(
        AsZip(zip_file_), &info, name_buffer_.data(), name_buffer_.size() - 1,
        extra_buffer_.data(), extra_buffer_.size(), nullptr, 0);
  }
  if (error != UNZ_OK) {
    LOG(ERROR) << "Cannot get entry from ZIP: "
               << internal::ZipErrorName{error};
    return false;
  }
  // The min keeps the view inside the buffer should the second read still report a longer name.
  const std::string_view stored_name(
      name_buffer_.data(),
      std::min<size_t>(info.size_filename, name_buffer_.size() - 1));
  const std::span<const uint8_t> extra(
      reinterpret_cast<const uint8_t*>(extra_buffer_.data()),
      std::min<size_t>(info.size_file_extra, extra_buffer_.size()));
  // A matching Unicode Path name takes precedence over the stored name.
  if (!FindUnicodePath(extra, stored_name, &entry_.raw_path))
    entry_.raw_path.assign(stored_name);

  const std::string encoding = encoding_.empty() ? "UTF-8" : encoding_;
  std::wstring name;
  // Bytes that cannot be decoded are substituted. A failed conversion ends iteration through
  // `Next`.
  if (!base::NamedEncodingToWide(entry_.raw_path, encoding.c_str(),
                                 base::EncodingErrorMode::Substitute, &name)) {
    LOG(ERROR) << "Cannot convert path from encoding " << encoding;
    return false;
  }
  NormalizeEntryPath(name, &entry_);
  entry_.uncompressed_size = static_cast<int64_t>(
      std::min<ZPOS64_T>(info.uncompressed_size, INT64_MAX));
  // Bit 0 of the general-purpose flags marks encryption.
  entry_.is_encrypted = (info.flag & 1) != 0;
  entry_.uses_aes_encryption =
      entry_.is_encrypted && info.compression_method == kAesMethod;
  entry_.last_modified =
      TimeFromDosDateTime(static_cast<uint32_t>(info.dosDate));
  // Modes are not read from the archive; `SetPermissions` does nothing on this platform.
  entry_.posix_mode = 0;
  return true;
}

bool ZipArchiveReader::ExtractCurrentEntry(ZipOutputWriter& writer,
                                           const ProgressCallback* progress) {
  // The password is passed only for encrypted entries.
  const int open_error = unzOpenCurrentFilePassword(
      AsZip(zip_file_), entry_.is_encrypted ? password_.c_str() : nullptr);
  if (open_error != UNZ_OK) {
    LOG(ERROR) << "Cannot open file " << LoggedPath{entry_.path}
               << " from ZIP: " << internal::ZipErrorName{open_error};
    return false;
  }
  // A refused entry is closed in the library without `Abort`, since nothing was prepared to undo.
  if (!writer.Prepare()) {
    unzCloseCurrentFile(AsZip(zip_file_));
    return false;
  }

  bool complete = false;
  int64_t extracted = 0;
  uint8_t buffer[kExtractBufferSize];
  for (;;) {
    const int read =
        unzReadCurrentFile(AsZip(zip_file_), buffer, sizeof(buffer));
    if (read == 0) {
      // The reader checks the CRC only once the announced size has been
      // read: a stream that ends early (damage, or an entry decrypted with
      // a wrong password, which the format cannot tell at opening) would
      // otherwise pass as complete.
      complete = extracted == entry_.uncompressed_size;
      if (!complete) {
        LOG(ERROR) << "Cannot read file " << LoggedPath{entry_.path}
                   << " from ZIP: it ends after " << extracted << " of "
                   << entry_.uncompressed_size << " bytes";
      }
      break;
    }
    if (read < 0) {
      LOG(ERROR) << "Cannot read file " << LoggedPath{entry_.path}
                 << " from ZIP: " << internal::ZipErrorName{read};
      break;
    }
    extracted += read;
    // Progress counts bytes as they are read, before the writer accepts them.
    if (progress) ReportExtractProgress(*progress, uint64_t(read));
    // A refused write ends the loop with `complete` still false, so the writer is aborted below.
    if (!writer.Write(std::span(buffer, size_t(read)))) break;
  }
  // Closing also reports a CRC mismatch for an entry that was read to its end.
  const int close_error = unzCloseCurrentFile(AsZip(zip_file_));
  if (close_error != UNZ_OK) {
    LOG(ERROR) << "Cannot extract file " << LoggedPath{entry_.path}
               << " from ZIP: " << internal::ZipErrorName{close_error};
    complete = false;
  }

  // A write held back fails here, as a failed `Write` would have.
  if (complete && !writer.Finish()) complete = false;
  if (complete) {
    writer.SetPermissions(entry_.posix_mode);
    // The epoch stands for "no valid DOS time", so the file keeps the time it was given on
    // creation.
    if (entry_.last_modified != base::Time::UnixEpoch())
      writer.SetModifiedTime(entry_.last_modified);
  } else {
    writer.Abort();
  }
  // A final report hands over whatever the throttle held back, even zero bytes, so callers see
  // every byte counted.
  if (progress) {
    progress->Run(pending_bytes_);
    pending_bytes_ = 0;
  }
  return complete;
}

// Bytes accumulate between reports. `next_report_time_` starts at construction, so the first call
// reports at once. Calls at 0.3 s and 0.6 s after it are then held and summed into the report at
// 1.1 s.
void ZipArchiveReader::ReportExtractProgress(const ProgressCallback& progress,
                                             uint64_t bytes) {
  pending_bytes_ += bytes;
  const base::TimeTicks now = base::TimeTicksNow();
  if (now < next_report_time_) return;
  next_report_time_ = now + report_period_;
  progress.Run(pending_bytes_);
  pending_bytes_ = 0;
}

// Encoding, password and the grown buffers survive `Close`. `ok_` becomes false, so `IsOk` is
// false until the next successful open.
void ZipArchiveReader::Close() {
  if (zip_file_) {
    const int error = unzClose(AsZip(zip_file_));
    if (error != UNZ_OK) {
      LOG(ERROR) << "Error while closing ZIP archive: "
                 << internal::ZipErrorName{error};
    }
  }
  zip_file_ = nullptr;
  entry_count_ = 0;
  next_index_ = 0;
  pending_bytes_ = 0;
  entry_ = ZipEntry();
  reached_end_ = true;
  ok_ = false;
}

}  // namespace zip
