/*
 * Reads a 7z archive from a file through the 7z SDK and extracts every entry into memory that a
 * delegate supplies, reporting results and errors back to that delegate. Create opens the archive
 * through a look-ahead stream over the file. When the SDK refuses the header as unsupported,
 * IsHeaderEncrypted rebuilds a minimal copy of the archive in a temporary file to check whether
 * the header is AES-encrypted. Extract walks the entries in order. Each entry is decoded inside a
 * MappedRegionGuard, so paging errors on mapped memory become error results instead of crashes. An
 * entry that fills its folder alone is decoded directly into its output. Other entries are copied
 * out of the whole folder, which is decoded once into a memory-mapped temporary file obtained from
 * the delegate at most once per reader and shared by both paths.
 */
#include "installer/util/seven_zip_reader.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "7z.h"
#include "7zCrc.h"
#include "base/check.h"
#include "base/check_op.h"
#include "base/files/memory_mapped_file.h"
#include "base/logging.h"
#include "base/memory/allocation.h"
#include "components/zucc/mapped_region_guard.h"

namespace installer {
namespace {

using Result = SevenZipReader::Result;

// Size of the buffer LookToRead2 reads ahead into. It is allocated in Archive::Open.
constexpr size_t kLookAheadSize = 16384;
constexpr uint8_t kEncodedHeaderMarker = 0x17;
constexpr uint8_t kHeaderMarker = 0x01;
constexpr uint8_t kMainStreamsInfoMarker = 0x04;
constexpr uint8_t kEndMarker = 0x00;
// The most significant byte of the 7z AES coder family's method ids.
constexpr uint32_t kAesMethodFamily = 0x06;

// Both allocators are freed through FreeAny, so each must return memory that base::FreeMemory
// accepts. A zero-size request returns null without allocating.
void* AllocMain(ISzAllocPtr, size_t size) {
  return size == 0 ? nullptr : base::AllocateMemory(size);
}

void* AllocTemp(ISzAllocPtr, size_t size) {
  return base::UncheckedAllocate(size);
}

void FreeAny(ISzAllocPtr, void* address) {
  if (address) base::FreeMemory(address);
}

// Process-wide and set only through SetDecodeHookForTesting. It runs inside the guard with the
// output span, just before each entry is decoded.
SevenZipReader::DecodeHook g_decode_hook = nullptr;

const ISzAlloc kMainAlloc = {&AllocMain, &FreeAny};
const ISzAlloc kTempAlloc = {&AllocTemp, &FreeAny};

// Any code not listed, including ones this switch does not know, becomes kMalformedArchive.
Result ResultFromSdk(SRes result) {
  switch (result) {
    case SZ_OK:
      return Result::kSuccess;
    case SZ_ERROR_MEM:
      return Result::kMemoryError;
    case SZ_ERROR_CRC:
      return Result::kCrcError;
    case SZ_ERROR_UNSUPPORTED:
      return Result::kUnsupported;
    case SZ_ERROR_READ:
    case SZ_ERROR_WRITE:
      return Result::kIoError;
    default:
      return Result::kMalformedArchive;
  }
}

// Bytes read at `offset` (0 at the end of the file), or -1.
int64_t ReadAt(const base::File& file, int64_t offset, void* data,
               size_t size) {
  // Rejects negative offsets and sizes that do not fit the DWORD that ReadFile takes.
  if (offset < 0 || size > std::numeric_limits<DWORD>::max()) return -1;
  OVERLAPPED overlapped = {};
  // The 64-bit offset is split across the OVERLAPPED fields, so the read starts there on this
  // synchronous handle. For example, 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD read = 0;
  if (!::ReadFile(file.GetPlatformFile(), data, static_cast<DWORD>(size), &read,
                  &overlapped)) {
    // Reading at or past the end fails with ERROR_HANDLE_EOF, which this reports as 0 bytes. Every
    // other failure gives -1.
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return read;
}

uint32_t LoadLe32(const uint8_t* p) {
  // p[3] is widened before the 24-bit shift so that a set top bit does not land in int's sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

uint64_t LoadLe64(const uint8_t* p) {
  return LoadLe32(p) | (uint64_t{LoadLe32(p + 4)} << 32);
}

void StoreLe32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void StoreLe64(uint8_t* p, uint64_t value) {
  StoreLe32(p, static_cast<uint32_t>(value));
  StoreLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

// CrcCalc depends on the table CrcGenerateTable fills. call_once builds the table exactly once,
// even when several readers open archives at the same time.
void EnsureCrcTable() {
  static std::once_flag once;
  std::call_once(once, [] { CrcGenerateTable(); });
}

// What a paging error's underlying status makes of an entry.
Result ResultFromPagingStatus(NTSTATUS status) {
  // Disk full is reported on its own. The listed device and I/O failures become kIoError, and
  // every other status becomes kUnknownError.
  switch (static_cast<uint32_t>(status)) {
    case 0xC000007F:  // STATUS_DISK_FULL
      return Result::kDiskFull;
    case 0xC000000E:  // STATUS_NO_SUCH_DEVICE
    case 0xC0000010:  // STATUS_INVALID_DEVICE_REQUEST
    case 0xC000009C:  // STATUS_DEVICE_DATA_ERROR
    case 0xC000009D:  // STATUS_DEVICE_NOT_CONNECTED
    case 0xC00000B5:  // STATUS_IO_TIMEOUT
    case 0xC0000148:  // STATUS_INVALID_LEVEL
    case 0xC0000185:  // STATUS_IO_DEVICE_ERROR
    case 0xC0000483:  // STATUS_DEVICE_HARDWARE_ERROR
      return Result::kIoError;
    default:
      return Result::kUnknownError;
  }
}

}  // namespace

// The SDK's seek-and-read stream over a `File`; `vt` must come first, the
// SDK hands its address back.
struct FileInStream {
  // The SDK calls ReadStream and SeekStream with the address of `vt`. As the first member of this
  // struct, that address is also the address of the whole FileInStream.
  ISeekInStream vt;
  base::File* file;
};

// One opened archive: its file, the look-ahead stream and the SDK's
// database. Not movable: the SDK keeps pointers into it.
struct SevenZipReader::Archive {
  // `look.realStream` and `in_stream.file` point at members of this object, which is why copying
  // and moving are deleted.
  explicit Archive(base::File archive_file) : file(std::move(archive_file)) {
    in_stream.vt.Read = &ReadStream;
    in_stream.vt.Seek = &SeekStream;
    in_stream.file = &file;
    LookToRead2_CreateVTable(&look, /*lookahead=*/0);
    look.realStream = &in_stream.vt;
    SzArEx_Init(&db);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    // db_opened is set before SzArEx_Open runs, so SzArEx_Free also follows an open attempt that
    // failed.
    if (db_opened) SzArEx_Free(&db, &kMainAlloc);
    if (look_ahead) base::FreeMemory(look_ahead);
  }

  SRes Open() {
    // LookToRead2_INIT needs the buffer and its size to be set first.
    look_ahead = static_cast<uint8_t*>(base::UncheckedAllocate(kLookAheadSize));
    if (!look_ahead) return SZ_ERROR_MEM;
    look.buf = look_ahead;
    look.bufSize = kLookAheadSize;
    LookToRead2_INIT(&look);
    EnsureCrcTable();
    db_opened = true;
    return SzArEx_Open(&db, &look.vt, &kMainAlloc, &kTempAlloc);
  }

  static SRes ReadStream(ISeekInStreamPtr p, void* buf, size_t* size) {
    const auto* stream = reinterpret_cast<const FileInStream*>(p);
    // Caps each request at INT_MAX. The SDK takes the byte count written to *size, so a short read
    // is not an error.
    const std::optional<size_t> read = stream->file->ReadAtCurrentPosToSpan(
        std::span(static_cast<uint8_t*>(buf),
                  std::min<size_t>(*size, std::numeric_limits<int>::max())));
    if (!read) {
      *size = 0;
      return SZ_ERROR_READ;
    }
    *size = *read;
    return SZ_OK;
  }

  static SRes SeekStream(ISeekInStreamPtr p, Int64* pos, ESzSeek origin) {
    const auto* stream = reinterpret_cast<const FileInStream*>(p);
    base::File::Whence whence = base::File::FROM_BEGIN;
    if (origin == SZ_SEEK_CUR) whence = base::File::FROM_CURRENT;
    if (origin == SZ_SEEK_END) whence = base::File::FROM_END;
    // The new absolute position is written back through `pos`, as the SDK expects of a seek.
    const int64_t position = stream->file->Seek(whence, *pos);
    if (position < 0) return SZ_ERROR_READ;
    *pos = position;
    return SZ_OK;
  }

  base::File file;
  FileInStream in_stream;
  CLookToRead2 look;
  uint8_t* look_ahead = nullptr;
  CSzArEx db;
  bool db_opened = false;
};

// Holds one fully decoded folder in a mapping of the temporary file. holds_folder stays false
// until decoding has finished, so a partly decoded folder never counts as a cache hit.
struct SevenZipReader::FolderCache {
  base::MemoryMappedFile mapping;
  uint32_t folder_index = 0;
  bool holds_folder = false;
};

std::unique_ptr<SevenZipReader> SevenZipReader::Create(base::File file,
                                                       Delegate* delegate) {
  // On failure the delegate receives the result through OnOpenError, and the caller only sees
  // null.
  CHECK(delegate);
  std::unique_ptr<SevenZipReader> reader(
      new SevenZipReader(std::move(file), delegate));
  const Result result = reader->Open();
  if (result != Result::kSuccess) {
    delegate->OnOpenError(result);
    return nullptr;
  }
  return reader;
}

SevenZipReader::SevenZipReader(base::File file, Delegate* delegate)
    : delegate_(delegate),
      archive_(std::make_unique<Archive>(std::move(file))) {}

SevenZipReader::~SevenZipReader() = default;

Result SevenZipReader::Open() {
  const SRes opened = archive_->Open();
  Result result = ResultFromSdk(opened);
  // The SDK also returns SZ_ERROR_UNSUPPORTED for other reasons, so only this case pays for the
  // header check, which can refine the result to kEncryptedHeaders.
  if (opened == SZ_ERROR_UNSUPPORTED && IsHeaderEncrypted())
    result = Result::kEncryptedHeaders;
  if (result != Result::kSuccess) archive_->file.Close();
  return result;
}

// The SDK cannot say why it refused a header it cannot decode. Rebuild the
// archive with the encoded header's streams as the main streams of a plain
// header, open that, and look at the coders of its first folder.
bool SevenZipReader::IsHeaderEncrypted() {
  const base::File& file = archive_->file;
  uint8_t start[k7zStartHeaderSize];
  if (ReadAt(file, 0, start, sizeof(start)) != sizeof(start)) return false;
  // The next header's offset, counted from the end of the start header, and its size.
  const uint64_t next_offset = LoadLe64(start + 12);
  const uint64_t next_size = LoadLe64(start + 20);
  const int64_t length = file.GetLength();
  if (length < 0 || static_cast<uint64_t>(length) < next_size) return false;
  if (next_offset > static_cast<uint64_t>(length)) return false;
  // Two bytes more than the encoded header: byte 0 for kHeaderMarker and the last byte for
  // kEndMarker. The file bytes go to indices 1 through next_size. For example, next_size 30 gives
  // 32 bytes, with the file's bytes in 1..30.
  std::vector<uint8_t> header(next_size + 2);
  if (next_size == 0 ||
      ReadAt(file, static_cast<int64_t>(k7zStartHeaderSize + next_offset),
             header.data() + 1, next_size) != static_cast<int64_t>(next_size) ||
      header[1] != kEncodedHeaderMarker) {
    return false;
  }
  header[0] = kHeaderMarker;
  // Overwrites the encoded-header marker. The streams info that followed it becomes the main
  // streams info of a plain header.
  header[1] = kMainStreamsInfoMarker;
  header.back() = kEndMarker;
  EnsureCrcTable();
  // The start header gets the new size and the new header's CRC. The start header CRC at 8 is then
  // recomputed over the 20 bytes from 12, which now include both. The offset stays unchanged
  // because the packed data before the header is copied verbatim.
  StoreLe64(start + 20, header.size());
  StoreLe32(start + 28, CrcCalc(header.data(), header.size()));
  StoreLe32(start + 8, CrcCalc(start + 12, 20));

  // Asked from the delegate at most once per reader, whatever it returns. The file is then rewound
  // and truncated before it is reused here.
  if (!temp_file_requested_) {
    temp_file_requested_ = true;
    temp_file_ = delegate_->OnTempFileRequest();
  }
  if (!temp_file_.IsValid()) return false;
  if (temp_file_.Seek(base::File::FROM_BEGIN, 0) != 0 ||
      !temp_file_.SetLength(0) ||
      !temp_file_.WriteAtCurrentPosAndCheck(start)) {
    return false;
  }
  uint8_t copy[4096];
  // Copies the packed streams that lie between the start header and the old header, 4096 bytes at
  // a time. A read of 0 means the file ended early, and the check gives up.
  for (uint64_t done = 0; done < next_offset;) {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(sizeof(copy), next_offset - done));
    const int64_t read = ReadAt(
        file, static_cast<int64_t>(k7zStartHeaderSize + done), copy, want);
    if (read <= 0 || !temp_file_.WriteAtCurrentPosAndCheck(
                         std::span(copy, static_cast<size_t>(read)))) {
      return false;
    }
    done += static_cast<uint64_t>(read);
  }
  if (!temp_file_.WriteAtCurrentPosAndCheck(header) ||
      temp_file_.Seek(base::File::FROM_BEGIN, 0) != 0) {
    return false;
  }

  Archive rebuilt(temp_file_.Duplicate());
  // Opening only parses the plain header, so the coder list of the folder that held the encoded
  // header can be read without any key.
  if (rebuilt.Open() != SZ_OK || rebuilt.db.db.NumFolders == 0) return false;
  const CSzAr& ar = rebuilt.db.db;
  // Coder bytes of folder 0 run from its offset up to the next folder's offset.
  CSzData data = {ar.CodersData + ar.FoCodersOffsets[0],
                  ar.FoCodersOffsets[1] - ar.FoCodersOffsets[0]};
  CSzFolder folder;
  if (SzGetNextFolderItem(&folder, &data) != SZ_OK) return false;
  // Looks at no more than four coders of the folder.
  const uint32_t coders = std::min<uint32_t>(folder.NumCoders, 4);
  for (uint32_t i = 0; i < coders; ++i) {
    // The method id's top byte gives its family.
    if ((folder.Coders[i].MethodID >> 24) == kAesMethodFamily) return true;
  }
  return false;
}

// static
void SevenZipReader::SetDecodeHookForTesting(DecodeHook hook) {
  g_decode_hook = hook;
}

void SevenZipReader::Extract() {
  // Stops at the first entry whose delegate call returns false.
  for (uint32_t index = 0; index < archive_->db.NumFiles; ++index) {
    if (!ExtractEntry(index)) return;
  }
}

bool SevenZipReader::ExtractEntry(uint32_t index) {
  const CSzArEx& db = archive_->db;
  EntryInfo entry;
  // An archive may carry no names at all.
  const size_t name_length =
      db.FileNameOffsets ? SzArEx_GetFileNameUtf16(&db, index, nullptr) : 0;
  std::u16string name(name_length, u'\0');
  if (name_length > 0) {
    SzArEx_GetFileNameUtf16(&db, index, reinterpret_cast<UInt16*>(name.data()));
  }
  // Cuts the string at its first NUL, which drops the terminator included in the SDK's length. For
  // example, "a.txt" with its terminator has length 6 and is cut to 5.
  name.resize(std::char_traits<char16_t>::length(name.c_str()));
  entry.file_path = base::FilePath(
      std::wstring(reinterpret_cast<const wchar_t*>(name.data()), name.size()));
  entry.file_size = SzArEx_GetFileSize(&db, index);
  if (SzBitWithVals_Check(&db.MTime, index)) {
    const CNtfsFileTime& time = db.MTime.Vals[index];
    // An NTFS time, with its high and low 32-bit halves joined into one 64-bit FILETIME value.
    entry.last_modified_time =
        base::TimeFromFileTime((uint64_t{time.High} << 32) | time.Low);
  }

  // A nameless entry is reported without being decoded, and the delegate's answer decides whether
  // extraction continues.
  if (name.empty()) return delegate_->OnEntryDone(Result::kNoFilename, entry);
  if (SzArEx_IsDir(&db, index)) return delegate_->OnDirectory(entry);

  std::span<uint8_t> output;
  if (!delegate_->OnEntry(entry, output)) return false;
  // The delegate must supply exactly file_size bytes, or the CHECK stops the process.
  CHECK_EQ(output.size(), entry.file_size);

  // The folder cache joins the guarded ranges once this entry uses it.
  zucc::MappedRegionGuard guard;
  // The output may be mapped memory, so a paging error while decoding into it is caught by the
  // guard. An empty span is not added.
  if (!output.empty()) guard.Add(output.data(), output.size());
  Result result = Result::kUnknownError;
  // Lets EnsureFolderCached add the cache mapping to this guard while the entry is decoded. The
  // pointer is cleared once the run ends.
  active_guard_ = &guard;
  const bool finished = guard.Run([&] {
    if (g_decode_hook) g_decode_hook(output);
    result = DecodeEntry(index, output);
  });
  active_guard_ = nullptr;
  if (!finished) {
    LOG(ERROR) << "EXCEPTION_IN_PAGE_ERROR while accessing mapped memory; "
                  "NTSTATUS = "
               << std::hex << static_cast<uint32_t>(guard.status());
    // The guard stopped the decode partway, so the result comes from the paging status that it
    // captured.
    result = ResultFromPagingStatus(guard.status());
  }
  return delegate_->OnEntryDone(result, entry);
}

Result SevenZipReader::DecodeEntry(uint32_t index, std::span<uint8_t> output) {
  const CSzArEx& db = archive_->db;
  const uint32_t folder_index = db.FileToFolder[index];
  // An entry that has no folder has no packed data, so nothing is decoded for it.
  if (folder_index == static_cast<uint32_t>(-1)) return Result::kSuccess;

  // Unpack offsets of this entry, of its folder's first entry, and of the entry after it. For
  // example, entries at 0, 100 and 250 in a folder of 250 bytes give start 100, first 0 and next
  // 250 for the middle entry.
  const uint64_t start = db.UnpackPositions[index];
  const uint64_t first = db.UnpackPositions[db.FolderToFile[folder_index]];
  const uint64_t next = db.UnpackPositions[index + 1];
  const uint64_t folder_size = SzAr_GetFolderUnpackSize(&db.db, folder_index);
  // Rejects offsets that run backwards or past the folder, and folders too large to map as a
  // size_t.
  if (start < first || next < start || folder_size < next - first ||
      folder_size > std::numeric_limits<size_t>::max()) {
    return Result::kMalformedArchive;
  }

  // The entry is the folder's whole output, so it is decoded directly into the output without the
  // temporary file.
  if (folder_size == next - start) {
    const Result result = ResultFromSdk(
        SzAr_DecodeFolder(&db.db, folder_index, &archive_->look.vt, db.dataPos,
                          output.data(), output.size(), &kMainAlloc));
    if (result != Result::kSuccess) return result;
  } else {
    const Result result =
        EnsureFolderCached(folder_index, static_cast<size_t>(folder_size));
    if (result != Result::kSuccess) return result;
    // Copies output.size() bytes from the entry's offset within the folder, start - first.
    std::memcpy(output.data(), folder_cache_->mapping.data() + (start - first),
                output.size());
  }
  // The CRC is checked only when the archive records one for this entry.
  if (SzBitWithVals_Check(&db.CRCs, index) &&
      CrcCalc(output.data(), output.size()) != db.CRCs.Vals[index]) {
    return Result::kCrcError;
  }
  return Result::kSuccess;
}

void SevenZipReader::GuardCache() {
  // Does nothing outside an entry's guarded run.
  if (!active_guard_) return;
  active_guard_->Add(folder_cache_->mapping.data(),
                     folder_cache_->mapping.length());
}

Result SevenZipReader::EnsureFolderCached(uint32_t folder_index,
                                          size_t folder_size) {
  // Obtained from the delegate at most once and shared with IsHeaderEncrypted.
  if (!temp_file_requested_) {
    temp_file_requested_ = true;
    temp_file_ = delegate_->OnTempFileRequest();
  }
  if (folder_cache_ && folder_cache_->holds_folder &&
      folder_cache_->folder_index == folder_index) {
    // Each entry has its own guard, so a cache hit must still add the mapping to the guard.
    GuardCache();
    return Result::kSuccess;
  }
  // Drops the previous mapping first, so at most one folder is mapped at a time, and a failure
  // below leaves no stale cache.
  folder_cache_.reset();
  if (!temp_file_.IsValid()) return Result::kMemoryMappingFailed;
  auto cache = std::make_unique<FolderCache>();
  // ReadWriteExtend grows the temporary file to folder_size so that the whole folder fits in the
  // mapping.
  if (!cache->mapping.InitializeWithRegion(
          temp_file_.Duplicate(), {0, static_cast<uint64_t>(folder_size)},
          base::MemoryMappedFile::Access::ReadWriteExtend)) {
    return Result::kMemoryMappingFailed;
  }
  folder_cache_ = std::move(cache);
  // Added before decoding, because the SDK writes the folder into the mapping.
  GuardCache();
  const CSzArEx& db = archive_->db;
  const Result result = ResultFromSdk(SzAr_DecodeFolder(
      &db.db, folder_index, &archive_->look.vt, db.dataPos,
      folder_cache_->mapping.data(), folder_size, &kMainAlloc));
  if (result != Result::kSuccess) {
    // A failed decode discards the mapping, so the next entry of this folder decodes it again.
    folder_cache_.reset();
    return result;
  }
  folder_cache_->folder_index = folder_index;
  folder_cache_->holds_folder = true;
  return Result::kSuccess;
}

}  // namespace installer
