#include "base/memory/shared_memory_region.h"

#include <utility>

#include "base/memory/shared_memory_security_policy.h"
#include "base/win/windows_version.h"

namespace base {

SharedMemoryMapping::SharedMemoryMapping(std::span<uint8_t> mapped,
                                         std::span<uint8_t> memory,
                                         size_t reserved_size,
                                         SharedMemoryMapper* mapper)
    : mapped_(mapped),
      memory_(memory),
      reserved_size_(reserved_size),
      mapper_(mapper) {}

SharedMemoryMapping::SharedMemoryMapping(SharedMemoryMapping&& other) noexcept
    : mapped_(other.mapped_),
      memory_(other.memory_),
      reserved_size_(other.reserved_size_),
      mapper_(std::exchange(other.mapper_, nullptr)) {}

SharedMemoryMapping& SharedMemoryMapping::operator=(
    SharedMemoryMapping&& other) noexcept {
  if (this != &other) {
    Reset();
    mapped_ = other.mapped_;
    memory_ = other.memory_;
    reserved_size_ = other.reserved_size_;
    mapper_ = std::exchange(other.mapper_, nullptr);
  }
  return *this;
}

SharedMemoryMapping::~SharedMemoryMapping() { Reset(); }

void SharedMemoryMapping::Reset() {
  if (!mapper_) return;
  std::exchange(mapper_, nullptr)->Unmap(mapped_);
  ReleaseSharedMemoryReservation(reserved_size_);
}

SharedMemoryRegion::SharedMemoryRegion(win::ScopedWinHandle section,
                                       size_t size, bool writable)
    : section_(std::move(section)), size_(size), writable_(writable) {}

SharedMemoryRegion SharedMemoryRegion::Create(size_t size) {
  if (size == 0) return SharedMemoryRegion();
  const uint64_t size64 = size;
  win::ScopedWinHandle section(::CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
      static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64), nullptr));
  if (!section.IsValid()) return SharedMemoryRegion();
  return SharedMemoryRegion(std::move(section), size, /*writable=*/true);
}

std::optional<SharedMemoryMapping> SharedMemoryRegion::MapAt(
    uint64_t offset, size_t size, SharedMemoryMapper* mapper) const {
  if (!IsValid() || size == 0) return std::nullopt;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, uint64_t{size}, &end) || end > size_)
    return std::nullopt;
  if (!AcquireSharedMemoryReservation(size)) return std::nullopt;
  if (!mapper) mapper = SharedMemoryMapper::GetDefaultInstance();

  const uint64_t granularity =
      win::WindowsVersionInfo::Instance().allocation_granularity();
  const uint64_t remainder = offset % granularity;
  std::optional<std::span<uint8_t>> mapped = mapper->Map(
      section_.Get(), writable_, offset - remainder, size + remainder);
  if (!mapped) {
    ReleaseSharedMemoryReservation(size);
    return std::nullopt;
  }
  // TODO(memory dumps): the first mapping creates the shared-memory tracker,
  // which registers itself as the "SharedMemoryTracker" dump provider.
  return SharedMemoryMapping(*mapped, mapped->subspan(remainder, size), size,
                             mapper);
}

}  // namespace base
