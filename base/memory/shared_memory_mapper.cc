/*
 * Maps views of section handles through MapViewOfFile and reports how many bytes each view really
 * covers. A single default mapper, made on first use, serves every caller that passes no mapper of
 * its own.
 */
#include "base/memory/shared_memory_mapper.h"

#include "base/memory/allocation.h"

namespace base {
namespace {

class DefaultMapper : public SharedMemoryMapper {
 public:
  std::optional<std::span<uint8_t>> Map(HANDLE section, bool writable,
                                        uint64_t offset, size_t size) override {
    const DWORD access = FILE_MAP_READ | (writable ? FILE_MAP_WRITE : 0);
    // On failure ReleaseReservedAddressSpace is called and the mapping retried exactly once; if
    // that also fails it is called again and no value is returned.
    void* address = MapView(section, access, offset, size);
    if (!address) {
      ReleaseReservedAddressSpace();
      address = MapView(section, access, offset, size);
    }
    if (!address) {
      ReleaseReservedAddressSpace();
      return std::nullopt;
    }
    MEMORY_BASIC_INFORMATION info = {};
    size_t length = 0;
    // Length runs from the returned address to the end of its region: with AllocationBase equal to
    // address and RegionSize 0x20000 it is 0x20000, possibly more than size; it stays 0 if
    // VirtualQuery fails.
    if (::VirtualQuery(address, &info, sizeof(info))) {
      length = info.RegionSize +
               reinterpret_cast<uintptr_t>(info.AllocationBase) -
               reinterpret_cast<uintptr_t>(address);
    }
    return std::span<uint8_t>(static_cast<uint8_t*>(address), length);
  }

  void Unmap(std::span<uint8_t> mapping) override {
    ::UnmapViewOfFile(mapping.data());
  }

 private:
  static void* MapView(HANDLE section, DWORD access, uint64_t offset,
                       size_t size) {
    // The 64-bit offset is split into high and low DWORDs: 0x100010000 gives 1 and 0x10000.
    return ::MapViewOfFile(section, access, static_cast<DWORD>(offset >> 32),
                           static_cast<DWORD>(offset), size);
  }
};

}  // namespace

SharedMemoryMapper* SharedMemoryMapper::GetDefaultInstance() {
  // Built once on first call and never deleted, so the returned pointer stays valid for the life
  // of the process.
  static DefaultMapper* const mapper = new DefaultMapper();
  return mapper;
}

}  // namespace base
