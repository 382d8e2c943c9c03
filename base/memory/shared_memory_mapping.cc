/*
 * Owns one mapped window and, in Unmap, undoes what SharedMemoryRegion::MapAt and the constructor
 * set up: the reservation for size_, the tracker entry, and the granularity-aligned system view.
 * Moves hand the window over and zero the source's length, so only the receiving object unmaps it.
 */
#include "base/memory/shared_memory_mapping.h"

#include <utility>

#include "base/check.h"
#include "base/memory/shared_memory_security_policy.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/win/windows_version.h"

namespace base {

SharedMemoryView::SharedMemoryView(std::span<uint8_t> span, size_t size,
                                   std::optional<RandomToken> guid,
                                   SharedMemoryMapper* mapper)
    : span_start_(span.data()),
      span_length_(span.size()),
      size_(size),
      guid_(guid),
      mapper_(mapper) {
  CHECK(span.size() >= size);
  SharedMemoryTracker::GetInstance()->AddMapping(*this);
}

// Only span_start_ and span_length_ are cleared in the source; its zero length makes its own Unmap
// return early.
SharedMemoryView::SharedMemoryView(SharedMemoryView&& other) noexcept
    : span_start_(std::exchange(other.span_start_, nullptr)),
      span_length_(std::exchange(other.span_length_, 0)),
      size_(other.size_),
      guid_(other.guid_),
      mapper_(other.mapper_) {}

SharedMemoryView& SharedMemoryView::operator=(
    SharedMemoryView&& other) noexcept {
  if (this == &other) return *this;
  // Any window this object already holds is unmapped before it takes over other's.
  Unmap();
  span_start_ = std::exchange(other.span_start_, nullptr);
  span_length_ = std::exchange(other.span_length_, 0);
  size_ = other.size_;
  guid_ = other.guid_;
  mapper_ = other.mapper_;
  return *this;
}

SharedMemoryView::~SharedMemoryView() {
  Unmap();
  mapper_ = nullptr;
  span_start_ = nullptr;
}

void SharedMemoryView::Unmap() {
  // A zero length marks an empty or moved-from view, which has nothing to release.
  if (span_length_ == 0) return;
  ReleaseSharedMemoryReservation(size_);
  SharedMemoryTracker::GetInstance()->RemoveMapping(*this);
  // A null mapper_ means MapAt used the default mapper, so the same one unmaps.
  SharedMemoryMapper* mapper =
      mapper_ ? mapper_.get() : SharedMemoryMapper::GetDefaultInstance();
  const uintptr_t granularity =
      win::WindowsVersionInfo::Instance().allocation_granularity();
  const uintptr_t start = address();
  // MapAt handed out a subspan that starts partway into a granularity-aligned view, and rounding
  // down recovers the view start: granularity 0x10000 and start 0x12345000 give 0x12340000, and
  // the length becomes 0x5000 + span_length_.
  const uintptr_t view_start = start - start % granularity;
  mapper->Unmap(std::span<uint8_t>(reinterpret_cast<uint8_t*>(view_start),
                                   start - view_start + span_length_));
  span_start_ = nullptr;
  span_length_ = 0;
}

}  // namespace base
