#ifndef BASE_MEMORY_SHARED_MEMORY_REGION_H_
#define BASE_MEMORY_SHARED_MEMORY_REGION_H_

// `SharedMemoryRegion` owns one anonymous paging-file section through one
// handle, with the mode its holders may use it in, the size its creator
// asked for and a random guid that follows it across duplication and
// transfer. New sections carry a deny-all security descriptor, so another
// process reaches one only through a handle duplicated into it. Handles
// received from elsewhere are checked by `Take` and never cause a trap.
// Move-only; not locked (one holder at a time).
//
// The typed wrappers pin a region to one mode.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "base/check.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/random_token.h"
#include "base/win/scoped_handle.h"

namespace base {

enum class SharedMemoryMode : int32_t {
  // Mappable for reading only; the handle lacks the write right.
  ReadOnly = 0,
  // The creator's private mode: writable, convertible, never duplicated.
  Writable = 1,
  // Every holder may map writable; may be duplicated.
  Unrestricted = 2,
};

enum class SharedMemoryTakeError : int32_t {
  WritableHandleForReadOnlyMode = 0,
  ReadOnlyHandleForWritableMode = 1,
};

class SharedMemoryRegion {
 public:
  // Sizes at or above this are refused by `Create` and `Take`.
  static constexpr uint64_t kSizeLimit = uint64_t{1} << 31;

  SharedMemoryRegion() = default;
  SharedMemoryRegion(SharedMemoryRegion&& other) noexcept;
  SharedMemoryRegion& operator=(SharedMemoryRegion&& other) noexcept;
  ~SharedMemoryRegion() = default;

  // An empty region on failure; the reason goes to a crash key.
  static SharedMemoryRegion CreateWritable(uint64_t size);
  static SharedMemoryRegion CreateUnrestricted(uint64_t size);
  // `mode` must not be ReadOnly.
  static SharedMemoryRegion Create(SharedMemoryMode mode, uint64_t size);

  // Adopts a section handle received from elsewhere; the handle is owned
  // (and closed on failure) in every case. An unusable handle or size gives
  // an empty region; a handle whose rights disagree with `mode` an error.
  static std::variant<SharedMemoryRegion, SharedMemoryTakeError> Take(
      win::ScopedWinHandle handle, SharedMemoryMode mode, uint64_t size,
      std::optional<RandomToken> guid);
  // `Take`, treating a rights mismatch as a broken invariant.
  static SharedMemoryRegion TakeOrTrap(win::ScopedWinHandle handle,
                                       SharedMemoryMode mode, uint64_t size,
                                       std::optional<RandomToken> guid);

  // Empty when invalid or when the system refuses; traps for Writable.
  SharedMemoryRegion Duplicate() const;
  // Only for Writable regions. After a failed conversion the region has no
  // handle.
  bool ConvertToReadOnly();
  bool ConvertToUnrestricted();
  // Hands the handle out, typically to send it to another process.
  win::ScopedWinHandle TakeHandle();

  bool IsValid() const { return handle_.IsValid(); }
  HANDLE GetHandle() const { return handle_.Get(); }
  SharedMemoryMode mode() const { return mode_; }
  uint64_t size() const { return size_; }
  const std::optional<RandomToken>& guid() const { return guid_; }

  // The window [offset, offset + size) mapped through `mapper` (null: the
  // default mapper), counted against the reservation total. No span for an
  // invalid region, an empty or out-of-range window, a refused reservation
  // or a failed mapping; the total is then unchanged. The span may run past
  // `size` to the end of the system view.
  std::optional<std::span<uint8_t>> MapAt(uint64_t offset, size_t size,
                                          SharedMemoryMapper* mapper) const;

 private:
  SharedMemoryRegion(win::ScopedWinHandle handle, SharedMemoryMode mode,
                     uint64_t size, std::optional<RandomToken> guid);

  win::ScopedWinHandle handle_;
  SharedMemoryMode mode_ = SharedMemoryMode::ReadOnly;
  uint64_t size_ = 0;
  std::optional<RandomToken> guid_;
};

// Shared base of the typed wrappers; a valid wrapped region always has the
// wrapper's mode.
template <SharedMemoryMode kMode>
class TypedSharedRegion {
 public:
  TypedSharedRegion() = default;
  TypedSharedRegion(TypedSharedRegion&&) noexcept = default;
  TypedSharedRegion& operator=(TypedSharedRegion&&) noexcept = default;

  SharedMemoryRegion TakePlatformRegion() { return std::move(region_); }
  void Destroy() { region_ = SharedMemoryRegion(); }
  bool IsValid() const { return region_.IsValid(); }
  const SharedMemoryRegion& platform_region() const { return region_; }

 protected:
  // A valid region of another mode traps.
  explicit TypedSharedRegion(SharedMemoryRegion region)
      : region_(std::move(region)) {
    CHECK(!region_.IsValid() || region_.mode() == kMode);
  }

  SharedMemoryRegion region_;
};

class ReadOnlySharedRegion
    : public TypedSharedRegion<SharedMemoryMode::ReadOnly> {
 public:
  ReadOnlySharedRegion() = default;
  // Wraps a region received from elsewhere; an invalid region gives an
  // invalid wrapper, a valid one of another mode traps.
  static ReadOnlySharedRegion Deserialize(SharedMemoryRegion region);

  // An empty view when invalid or when mapping fails.
  ReadOnlySharedMemoryView MapAt(uint64_t offset, size_t size,
                                 SharedMemoryMapper* mapper = nullptr) const;

 private:
  explicit ReadOnlySharedRegion(SharedMemoryRegion region)
      : TypedSharedRegion(std::move(region)) {}
};

class WritableSharedRegion
    : public TypedSharedRegion<SharedMemoryMode::Writable> {
 public:
  WritableSharedRegion() = default;
  static WritableSharedRegion Create(uint64_t size);
  static WritableSharedRegion Deserialize(SharedMemoryRegion region);

 private:
  explicit WritableSharedRegion(SharedMemoryRegion region)
      : TypedSharedRegion(std::move(region)) {}
};

class UnrestrictedSharedRegion
    : public TypedSharedRegion<SharedMemoryMode::Unrestricted> {
 public:
  UnrestrictedSharedRegion() = default;
  static UnrestrictedSharedRegion Create(uint64_t size);
  static UnrestrictedSharedRegion Deserialize(SharedMemoryRegion region);

  UnrestrictedSharedRegion Duplicate() const;
  WritableSharedMemoryView MapAt(uint64_t offset, size_t size,
                                 SharedMemoryMapper* mapper = nullptr) const;

 private:
  explicit UnrestrictedSharedRegion(SharedMemoryRegion region)
      : TypedSharedRegion(std::move(region)) {}
};

}  // namespace base

#endif  // BASE_MEMORY_SHARED_MEMORY_REGION_H_
