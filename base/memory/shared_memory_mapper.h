#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPER_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPER_H_

// Maps views of shared-memory sections. The default mapper uses
// MapViewOfFile, retrying once after giving back the emergency address-space
// reservation.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>

namespace base {

class SharedMemoryMapper {
 public:
  static SharedMemoryMapper* GetDefaultInstance();

  virtual ~SharedMemoryMapper() = default;

  // The mapped bytes (possibly more than `size`, up to the end of the view's
  // region), or no value.
  virtual std::optional<std::span<uint8_t>> Map(HANDLE section, bool writable,
                                                uint64_t offset,
                                                size_t size) = 0;
  virtual void Unmap(std::span<uint8_t> mapping) = 0;
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPER_H_
