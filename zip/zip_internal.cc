#include "zip/zip_internal.h"

#include <ioapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "base/logging.h"

namespace zip::internal {
namespace {

// The zip library reads its directory records a few bytes at a time (a
// 4-byte signature, a 46-byte header, then the name): one system call each
// would make opening an archive cost thousands of them. The stream it passes
// around is a `BufferedReader`: reads come from a window of the file that is
// refilled around the reader's own position, seeks only move that position,
// and reads as large as the window go straight to the file. The handle stays
// the caller's; its file pointer is left wherever the last refill put it.
class BufferedReader {
 public:
  explicit BufferedReader(HANDLE handle)
      : handle_(handle), window_(g_spare_window.exchange(nullptr)) {}
  ~BufferedReader() {
    // Keeps the newest window; a window another reader returned meanwhile
    // goes.
    delete[] g_spare_window.exchange(window_.release());
  }

  uLong Read(uint8_t* out, uLong size) {
    uLong done = 0;
    while (done < size) {
      const uLong wanted = size - done;
      if (position_ >= window_start_ &&
          position_ < window_start_ + window_size_) {
        const size_t offset = size_t(position_ - window_start_);
        const size_t take = std::min<size_t>(wanted, window_size_ - offset);
        std::memcpy(out + done, window_.get() + offset, take);
        done += uLong(take);
        position_ += take;
        continue;
      }
      if (wanted >= kWindowSize) {
        const uLong read = ReadAt(position_, out + done, wanted);
        done += read;
        position_ += read;
        break;
      }
      if (!Refill()) break;
    }
    return done;
  }

  ZPOS64_T Tell() const { return position_; }

  // A relative offset comes as a signed distance in an unsigned type: the
  // library moves back with a negative one.
  bool Seek(ZPOS64_T offset, int origin) {
    constexpr ZPOS64_T kMax = std::numeric_limits<LONGLONG>::max();
    ZPOS64_T base = 0;
    switch (origin) {
      case ZLIB_FILEFUNC_SEEK_SET:
        if (offset > kMax) return false;
        position_ = offset;
        return true;
      case ZLIB_FILEFUNC_SEEK_CUR:
        base = position_;
        break;
      case ZLIB_FILEFUNC_SEEK_END: {
        LARGE_INTEGER size = {};
        if (!::GetFileSizeEx(handle_, &size)) return false;
        base = static_cast<ZPOS64_T>(size.QuadPart);
        break;
      }
      default:
        return false;
    }
    const LONGLONG distance = static_cast<LONGLONG>(offset);
    if (distance < 0 ? ZPOS64_T(-(distance + 1)) >= base
                     : ZPOS64_T(distance) > kMax - base) {
      return false;
    }
    position_ = base + offset;  // wraps back for a negative distance
    return true;
  }

 private:
  static constexpr size_t kWindowSize = 16 * 1024;

  // Windows sit at multiples of their size, so that the library's backward
  // search for the end record, 1 KiB at a time, reads each window once.
  // False when the file ends before the position.
  bool Refill() {
    const ZPOS64_T start = position_ - position_ % kWindowSize;
    if (!window_)
      window_ = std::make_unique_for_overwrite<uint8_t[]>(kWindowSize);
    window_size_ = ReadAt(start, window_.get(), kWindowSize);
    window_start_ = start;
    return position_ < window_start_ + window_size_;
  }

  // Reads up to `size` bytes at `offset`: fewer only at the end of the
  // file (a disk file reads in full), none on an error.
  uLong ReadAt(ZPOS64_T offset, uint8_t* out, uLong size) {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN)) return 0;
    DWORD read = 0;
    if (!::ReadFile(handle_, out, size, &read, nullptr)) return 0;
    return read;
  }

  // Freeing and allocating a window for every archive costs Wine a page
  // mapping each: the last window returned is kept for the next reader. It
  // is a process-wide atomic, not a thread_local: on this target a
  // thread_local with a destructor is destroyed at thread exit after its
  // storage was already freed, and the destructor then frees a stale
  // pointer inside the threading runtime's exit callback.
  static inline std::atomic<uint8_t*> g_spare_window{nullptr};

  const HANDLE handle_;
  ZPOS64_T position_ = 0;
  ZPOS64_T window_start_ = 0;
  std::unique_ptr<uint8_t[]> window_;
  size_t window_size_ = 0;
};

BufferedReader* AsReader(voidpf stream) {
  return static_cast<BufferedReader*>(stream);
}

voidpf Open(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ)
    return nullptr;
  return new BufferedReader(static_cast<HANDLE>(opaque));
}

uLong Read(voidpf, voidpf stream, void* buffer, uLong size) {
  return AsReader(stream)->Read(static_cast<uint8_t*>(buffer), size);
}

uLong Write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T Tell(voidpf, voidpf stream) { return AsReader(stream)->Tell(); }

long Seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  return AsReader(stream)->Seek(offset, origin) ? 0 : -1;
}

// Leaves the handle open: it is the caller's.
int Close(voidpf, voidpf stream) {
  delete AsReader(stream);
  return 0;
}

int Error(voidpf, voidpf) { return 0; }

}  // namespace

unzFile OpenZipHandleForReading(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return nullptr;
  zlib_filefunc64_def functions = {};
  functions.zopen64_file = Open;
  functions.zread_file = Read;
  functions.zwrite_file = Write;
  functions.ztell64_file = Tell;
  functions.zseek64_file = Seek;
  functions.zclose_file = Close;
  functions.zerror_file = Error;
  functions.opaque = handle;
  return unzOpen2_64("fd", &functions);
}

bool IsEmptyArchiveFile(HANDLE handle) {
  constexpr size_t kRecordSize = 22;
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(handle, &size) ||
      size.QuadPart < LONGLONG{kRecordSize} ||
      size.QuadPart > LONGLONG{kRecordSize + 0xFFFF}) {
    return false;
  }
  uint8_t record[kRecordSize];
  BufferedReader reader(handle);
  if (reader.Read(record, kRecordSize) != kRecordSize) return false;
  constexpr uint8_t kExpected[20] = {'P', 'K', 5, 6};  // the rest all zero
  const uint16_t comment_size = uint16_t(record[20] | record[21] << 8);
  return std::memcmp(record, kExpected, sizeof(kExpected)) == 0 &&
         comment_size == size.QuadPart - LONGLONG{kRecordSize};
}

std::ostream& WriteZipErrorName(std::ostream& out, int error) {
  switch (error) {
    case UNZ_CRCERROR:
      return out << "UNZ_CRCERROR";
    case UNZ_INTERNALERROR:
      return out << "UNZ_INTERNALERROR";
    case UNZ_BADZIPFILE:
      return out << "UNZ_BADZIPFILE";
    case UNZ_PARAMERROR:
      return out << "UNZ_PARAMERROR";
    case UNZ_END_OF_LIST_OF_FILE:
      return out << "UNZ_END_OF_LIST_OF_FILE";
    case UNZ_ERRNO:
      return out << "UNZ_ERRNO";
    default:
      return out << "UNZ" << error;
  }
}

std::ostream& operator<<(std::ostream& out, LoggedPath logged) {
  if (!LOG_IS_ON(INFO)) return out << "(redacted)";
  return out << "'" << logged.path << "'";
}

}  // namespace zip::internal
