/*
 * Maps an open file, or a byte range of it, into memory through a Windows file-mapping section and
 * one view of that section. Initialization checks the region, takes ownership of the file, then
 * builds the section and the view. ReadCodeImage instead maps the whole file as an image and takes
 * its length from the image's headers. CloseHandles releases view, section and file, both on any
 * mapping failure and in the destructor.
 */
#include "base/files/memory_mapped_file.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/check.h"
#include "base/system/sys_info.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/win/pe_image.h"

namespace base {
namespace {

// Not declared by every SDK this builds with.
constexpr DWORD kSecImageNoExecute = 0x11000000;

struct AccessFlags {
  DWORD protection;
  DWORD view_access;
};

// The three writable modes differ from ReadWrite only where noted: ReadWriteExtend gets its growth
// from the section's maximum size, not from these flags.
AccessFlags FlagsFor(MemoryMappedFile::Access access) {
  switch (access) {
    case MemoryMappedFile::Access::ReadOnly:
      return {PAGE_READONLY, FILE_MAP_READ};
    case MemoryMappedFile::Access::ReadWrite:
    case MemoryMappedFile::Access::ReadWriteExtend:
      return {PAGE_READWRITE, FILE_MAP_WRITE};
    case MemoryMappedFile::Access::ReadWriteCopy:
      return {PAGE_WRITECOPY, FILE_MAP_COPY};
    case MemoryMappedFile::Access::ReadCodeImage:
      return {PAGE_READONLY | kSecImageNoExecute, FILE_MAP_READ};
  }
  // Reached only for a value outside the enumerators, which then maps read-only.
  return {PAGE_READONLY, FILE_MAP_READ};
}

// Example: offset 1 with size INT64_MAX under ReadWriteExtend fails, because INT64_MAX - 1 is
// below the size, so offset plus size could not be an int64 file length.
bool IsRegionValid(const MemoryMappedFile::Region& region,
                   MemoryMappedFile::Access access) {
  if (access == MemoryMappedFile::Access::ReadCodeImage) return true;
  if (region.offset < 0) return false;
  if (access == MemoryMappedFile::Access::ReadWriteExtend &&
      region.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() -
                                          region.offset)) {
    return false;
  }
  return true;
}

}  // namespace

const MemoryMappedFile::Region MemoryMappedFile::Region::kWholeFile = {0, 0};

MemoryMappedFile::~MemoryMappedFile() { CloseHandles(); }

bool MemoryMappedFile::Initialize(File file, Access access) {
  return InitializeWithRegion(std::move(file), Region::kWholeFile, access);
}

bool MemoryMappedFile::InitializeWithRegion(File file, const Region& region,
                                            Access access) {
  // The file is closed even on refusal, so a failed call never leaves the caller's handle open.
  if (IsValid() || !IsRegionValid(region, access)) {
    file.Close();
    return false;
  }
  file_ = std::move(file);
  // CloseHandles drops whatever was built, including the file just taken, so a failure leaves the
  // object unmapped.
  if (!MapFileRegionToMemory(region, access)) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::MapFileRegionToMemory(const Region& region,
                                             Access access) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (!file_.IsValid()) return false;
  if (access == Access::ReadCodeImage) return MapImageToMemory();

  const AccessFlags flags = FlagsFor(access);
  // Zero sizes the section from the file. For ReadWriteExtend the region's end becomes the size,
  // and the file grows to it.
  uint64_t maximum_size = 0;
  if (access == Access::ReadWriteExtend) {
    maximum_size = static_cast<uint64_t>(region.offset) + region.size;
  }
  mapping_.Set(::CreateFileMappingW(file_.GetPlatformFile(), nullptr,
                                    flags.protection,
                                    static_cast<DWORD>(maximum_size >> 32),
                                    static_cast<DWORD>(maximum_size), nullptr));
  if (!mapping_.IsValid()) return false;

  uint64_t view_start = 0;
  size_t view_size = 0;
  size_t in_view_offset = 0;
  size_t length = 0;
  if (region == Region::kWholeFile) {
    const int64_t file_length = file_.GetLength();
    // A zero-length file is refused, which keeps IsValid tied to a nonzero length.
    if (file_length <= 0) return false;
    length = static_cast<size_t>(file_length);
  } else {
    // Views must start on an allocation granule. Example with granularity 65536 and offset 70000:
    // in_view_offset is 4464 and view_start is 65536. A size of 10 then gives a 4474-byte view,
    // with data_ 4464 bytes into it.
    const uint64_t granularity = GetAllocationGranularity();
    CHECK(granularity > 0 && granularity - 1 <= 0x7FFFFFFF);
    in_view_offset = static_cast<size_t>(static_cast<uint64_t>(region.offset) &
                                         (granularity - 1));
    view_start = static_cast<uint64_t>(region.offset) - in_view_offset;
    // Refuses a view length that would overflow size_t, or an empty one such as an aligned offset
    // with size 0.
    if (region.size > std::numeric_limits<size_t>::max() - in_view_offset ||
        in_view_offset + region.size == 0) {
      return false;
    }
    view_size = in_view_offset + static_cast<size_t>(region.size);
    length = static_cast<size_t>(region.size);
  }

  void* view = ::MapViewOfFile(mapping_.Get(), flags.view_access,
                               static_cast<DWORD>(view_start >> 32),
                               static_cast<DWORD>(view_start), view_size);
  if (!view) return false;
  view_ = view;
  data_ = static_cast<uint8_t*>(view) + in_view_offset;
  length_ = length;
  return true;
}

bool MemoryMappedFile::MapImageToMemory() {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  if (!file_.IsValid()) return false;
  mapping_.Set(::CreateFileMappingW(file_.GetPlatformFile(), nullptr,
                                    FlagsFor(Access::ReadCodeImage).protection,
                                    0, 0, nullptr));
  if (!mapping_.IsValid()) return false;
  void* view = ::MapViewOfFile(mapping_.Get(), FILE_MAP_READ, 0, 0, 0);
  if (!view) return false;
  // The length is the image's in-memory size from its NT headers, not the file's size.
  const size_t image_size =
      win::PeImage(view).GetNtHeaders()->OptionalHeader.SizeOfImage;
  if (image_size == 0) {
    ::UnmapViewOfFile(view);
    return false;
  }
  view_ = view;
  data_ = static_cast<uint8_t*>(view);
  length_ = image_size;
  return true;
}

// Unmaps the view before closing the section and the file. Then it zeroes the pointers and length
// so IsValid reports false.
void MemoryMappedFile::CloseHandles() {
  if (view_) ::UnmapViewOfFile(view_);
  mapping_.Close();
  file_.Close();
  view_ = nullptr;
  data_ = nullptr;
  length_ = 0;
}

}  // namespace base
