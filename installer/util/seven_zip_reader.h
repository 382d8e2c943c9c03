#ifndef INSTALLER_UTIL_SEVEN_ZIP_READER_H_
#define INSTALLER_UTIL_SEVEN_ZIP_READER_H_

// `SevenZipReader` reads a 7z archive (copy, LZMA, LZMA2, BCJ, BCJ2 and the
// SDK's other filters; solid or not; plain header) from an open file and
// hands each entry, in archive order, to a `Delegate`, which supplies the
// memory the entry is decoded into and decides what becomes of it. An entry
// whose folder holds nothing else is decoded straight into that memory; a
// solid folder is decoded once into a memory mapping of a temporary file the
// delegate supplies, and its entries are copied out in turn. Every entry
// with a CRC is checked. A paging error while mapped memory is touched
// becomes an entry result instead of the end of the process. One thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/time/time.h"

namespace zucc {
class MappedRegionGuard;
}

namespace installer {

class SevenZipReader {
 public:
  enum class Result {
    kUnknownError = 0,  // A paging error with a status not listed below.
    kSuccess = 1,
    kMemoryError = 2,
    kCrcError = 3,
    kMemoryMappingFailed = 4,  // The folder cache could not be mapped.
    kMalformedArchive = 5,
    kIoError = 6,
    kDiskFull = 7,
    kNoFilename = 8,
    kUnsupported = 9,
    kEncryptedHeaders = 10,
  };

  struct EntryInfo {
    // The entry's name inside the archive, as stored.
    base::FilePath file_path;
    uint64_t file_size = 0;
    std::optional<base::Time> last_modified_time;
  };

  // Called by the reader; a false return ends `Extract`.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // The archive could not be opened: any result but success.
    virtual void OnOpenError(Result result) = 0;
    // A file the reader may fill and map; asked for at most once. An invalid
    // file fails what needed it.
    virtual base::File OnTempFileRequest() = 0;
    // Sets `output` to exactly `entry.file_size` writable bytes for the
    // entry's data.
    virtual bool OnEntry(const EntryInfo& entry,
                         std::span<uint8_t>& output) = 0;
    virtual bool OnDirectory(const EntryInfo& entry) = 0;
    // The outcome of the entry `OnEntry` accepted, or kNoFilename for an
    // entry without a name.
    virtual bool OnEntryDone(Result result, const EntryInfo& entry) = 0;
  };

  // Takes `file`; nothing, after `delegate->OnOpenError`, when it holds no
  // archive the reader can open. `delegate` must outlive the reader.
  static std::unique_ptr<SevenZipReader> Create(base::File file,
                                                Delegate* delegate);

  SevenZipReader(const SevenZipReader&) = delete;
  SevenZipReader& operator=(const SevenZipReader&) = delete;
  ~SevenZipReader();

  // Every entry in archive order, until a delegate call returns false.
  void Extract();

  // Runs inside the paging-error guard of every entry, just before the
  // entry is decoded into `output`: lets tests raise a paging error.
  using DecodeHook = void (*)(std::span<uint8_t> output);
  static void SetDecodeHookForTesting(DecodeHook hook);

 private:
  struct Archive;

  SevenZipReader(base::File file, Delegate* delegate);

  Result Open();
  bool IsHeaderEncrypted();
  bool ExtractEntry(uint32_t index);
  Result DecodeEntry(uint32_t index, std::span<uint8_t> output);
  Result EnsureFolderCached(uint32_t folder_index, size_t folder_size);
  // Adds the folder cache to the guard of the entry being decoded.
  void GuardCache();

  Delegate* const delegate_;
  std::unique_ptr<Archive> archive_;
  base::File temp_file_;
  bool temp_file_requested_ = false;
  struct FolderCache;
  std::unique_ptr<FolderCache> folder_cache_;
  zucc::MappedRegionGuard* active_guard_ = nullptr;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_SEVEN_ZIP_READER_H_
