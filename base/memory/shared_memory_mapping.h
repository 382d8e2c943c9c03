#ifndef BASE_MEMORY_SHARED_MEMORY_MAPPING_H_
#define BASE_MEMORY_SHARED_MEMORY_MAPPING_H_

// Views of shared-memory regions. A mapped view counts its size against the
// process-wide shared-memory reservation total and sits in the shared-memory
// tracker until it is destroyed, which unmaps the whole system view. Views
// are move-only; a moved-from or empty view owns nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/memory/guarded_ptr.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/random_token.h"

namespace base {

class SharedMemoryView {
 public:
  SharedMemoryView(const SharedMemoryView&) = delete;
  SharedMemoryView& operator=(const SharedMemoryView&) = delete;
  virtual ~SharedMemoryView();

  bool IsValid() const { return span_length_ != 0; }
  // The size asked for.
  size_t size() const { return size_; }
  // Bytes available from the start of the window to the end of the view.
  uint64_t mapped_size() const { return span_length_; }
  const std::optional<RandomToken>& guid() const { return guid_; }
  // Address of the first byte of the window, or 0.
  uintptr_t address() const {
    return reinterpret_cast<uintptr_t>(span_start_.get());
  }

 protected:
  SharedMemoryView() = default;
  // `span` must hold at least `size` bytes. Adds the view to the tracker.
  SharedMemoryView(std::span<uint8_t> span, size_t size,
                   std::optional<RandomToken> guid, SharedMemoryMapper* mapper);
  SharedMemoryView(SharedMemoryView&& other) noexcept;
  SharedMemoryView& operator=(SharedMemoryView&& other) noexcept;

  uint8_t* data() const { return span_start_.get(); }

 private:
  void Unmap();

  GuardedPtr<uint8_t> span_start_;
  uint64_t span_length_ = 0;
  size_t size_ = 0;
  std::optional<RandomToken> guid_;
  GuardedPtr<SharedMemoryMapper> mapper_;
};

class ReadOnlySharedMemoryView : public SharedMemoryView {
 public:
  ReadOnlySharedMemoryView() = default;
  ReadOnlySharedMemoryView(std::span<uint8_t> span, size_t size,
                           std::optional<RandomToken> guid,
                           SharedMemoryMapper* mapper)
      : SharedMemoryView(span, size, guid, mapper) {}
  ReadOnlySharedMemoryView(ReadOnlySharedMemoryView&&) noexcept = default;
  ReadOnlySharedMemoryView& operator=(ReadOnlySharedMemoryView&&) noexcept =
      default;

  std::span<const uint8_t> memory() const { return {data(), size()}; }
};

class WritableSharedMemoryView : public SharedMemoryView {
 public:
  WritableSharedMemoryView() = default;
  WritableSharedMemoryView(std::span<uint8_t> span, size_t size,
                           std::optional<RandomToken> guid,
                           SharedMemoryMapper* mapper)
      : SharedMemoryView(span, size, guid, mapper) {}
  WritableSharedMemoryView(WritableSharedMemoryView&&) noexcept = default;
  WritableSharedMemoryView& operator=(WritableSharedMemoryView&&) noexcept =
      default;

  std::span<uint8_t> memory() const { return {data(), size()}; }
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_MAPPING_H_
