#ifndef BASE_FILES_MEMORY_MAPPED_FILE_H_
#define BASE_FILES_MEMORY_MAPPED_FILE_H_

// `MemoryMappedFile` maps an open `File`, or a region of it, into memory:
// read-only, writable, copy-on-write, writable with growth (the file grows
// to the region's end), or as an executable image. The object owns the
// file, the mapping section and the view; destroying it unmaps and closes
// them. It is either unmapped or mapped, never remapped: a second
// initialization is refused. The file given to an initializer is always
// consumed (closed when refused). Regions that cannot be represented are
// refused before anything is mapped. Used on one sequence; the mapped bytes
// may be read from any thread while the object lives. Movable only by
// pointer; not copyable.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/files/file.h"
#include "base/win/scoped_handle.h"

namespace base {

class MemoryMappedFile {
 public:
  enum class Access {
    ReadOnly = 0,
    ReadWrite = 1,
    // Writes stay in this process's memory and never reach the file.
    ReadWriteCopy = 2,
    // The section's size is the region's end, so the file grows to it.
    ReadWriteExtend = 3,
    // The whole file as an executable image that cannot run; the region is
    // ignored.
    ReadCodeImage = 4,
  };

  struct Region {
    static const Region kWholeFile;

    bool operator==(const Region& other) const = default;

    int64_t offset = 0;
    uint64_t size = 0;
  };

  MemoryMappedFile() = default;
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile();

  // The whole file; an empty file cannot be mapped this way.
  bool Initialize(File file, Access access);
  bool InitializeWithRegion(File file, const Region& region, Access access);

  bool IsValid() const { return length_ != 0; }
  // The requested bytes (for an image, the whole image as loaded).
  uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  std::span<uint8_t> bytes() const { return {data_, length_}; }

 private:
  bool MapFileRegionToMemory(const Region& region, Access access);
  bool MapImageToMemory();
  void CloseHandles();

  File file_;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  win::ScopedWinHandle mapping_;
  // The start of the mapped view, which `data_` may lie inside.
  void* view_ = nullptr;
};

}  // namespace base

#endif  // BASE_FILES_MEMORY_MAPPED_FILE_H_
