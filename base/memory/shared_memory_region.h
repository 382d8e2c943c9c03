#ifndef BASE_MEMORY_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_REGION_H_

// `SharedMemoryRegion` owns a section of shared memory of a fixed size;
// `MapAt` maps part of it into this process. Every mapping counts against
// the process's shared-memory budget until it is destroyed.

#include <cstdint>
#include <optional>
#include <span>

#include "base/memory/shared_memory_mapper.h"
#include "base/win/scoped_handle.h"

namespace base {

// One mapped view; unmaps and gives back its reservation when destroyed.
class SharedMemoryMapping {
 public:
  SharedMemoryMapping(SharedMemoryMapping&& other) noexcept;
  SharedMemoryMapping& operator=(SharedMemoryMapping&& other) noexcept;
  ~SharedMemoryMapping();

  // The bytes asked for, from the requested offset on.
  std::span<uint8_t> memory() const { return memory_; }

 private:
  friend class SharedMemoryRegion;
  SharedMemoryMapping(std::span<uint8_t> mapped, std::span<uint8_t> memory,
                      size_t reserved_size, SharedMemoryMapper* mapper);
  void Reset();

  std::span<uint8_t> mapped_;
  std::span<uint8_t> memory_;
  size_t reserved_size_ = 0;
  SharedMemoryMapper* mapper_ = nullptr;
};

class SharedMemoryRegion {
 public:
  SharedMemoryRegion() = default;
  SharedMemoryRegion(win::ScopedWinHandle section, size_t size, bool writable);
  SharedMemoryRegion(SharedMemoryRegion&&) = default;
  SharedMemoryRegion& operator=(SharedMemoryRegion&&) = default;

  // A new writable anonymous section; an invalid region on failure.
  static SharedMemoryRegion Create(size_t size);

  bool IsValid() const { return section_.IsValid() && size_ != 0; }
  size_t size() const { return size_; }

  // No mapping for an invalid region, a size of 0, a range past the end or
  // a refused reservation. `mapper` null means the default mapper.
  std::optional<SharedMemoryMapping> MapAt(
      uint64_t offset, size_t size, SharedMemoryMapper* mapper = nullptr) const;

 private:
  win::ScopedWinHandle section_;
  size_t size_ = 0;
  bool writable_ = false;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_REGION_H_
