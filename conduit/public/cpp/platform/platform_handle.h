#ifndef CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_
#define CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_

// `PlatformHandle`: an operating-system handle held by value, with its kind
// (none, or a Windows handle). A Windows handle value is real when it is
// not 0 and, read as a 32-bit number, not one of the pseudo-handle values
// -12 … -1; only real values are ever closed, and every close keeps the
// thread's last Windows error. Movable, not copyable; a moved-from handle
// is empty. `PlatformHandleRecord` is the fixed form in which a handle
// crosses into the message-pipe system and out of it.

#include <windows.h>

#include <cstdint>

#include "base/win/scoped_handle.h"
#include "conduit/public/c/system/types.h"

namespace conduit {

class PlatformHandle {
 public:
  enum class Type : uint32_t { kNone = 0, kHandle = 1 };

  // True for a value that names a real Windows handle.
  static bool IsRealHandleValue(uint64_t value);

  PlatformHandle() = default;
  // Kind kHandle; takes the handle.
  explicit PlatformHandle(base::win::ScopedWinHandle handle);
  PlatformHandle(PlatformHandle&& other) noexcept;
  PlatformHandle& operator=(PlatformHandle&& other) noexcept;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  ~PlatformHandle();

  // A record's handle: empty for a record shorter than 16 bytes or of
  // another type than Windows; kind kHandle otherwise, with value 0 when
  // the record's value is not real.
  static PlatformHandle FromRawStruct(const PlatformHandleRecord& record);
  // Writes `handle` into `record` (size 16; type 0 and value 0 when empty,
  // else type 3 and the value, 0 when it is not real) and leaves `handle`
  // empty without closing anything: the record's reader owns it now.
  static void ReleaseToRawStruct(PlatformHandle handle,
                                 PlatformHandleRecord* record);

  Type type() const { return type_; }
  bool is_handle() const { return type_ == Type::kHandle; }
  // A Windows handle that can be used (and will be closed).
  bool is_valid() const { return is_handle() && IsRealHandleValue(value_); }
  HANDLE GetHandle() const;
  uint64_t value() const { return value_; }

  // Closes a real held handle; the holder becomes empty.
  void Reset();
  // Forgets the handle without closing it, for when another owner has it.
  void Release();
  // Hands the handle over to a Windows-handle owner; the holder is empty.
  base::win::ScopedWinHandle TakeHandle();

 private:
  PlatformHandle(Type type, uint64_t value) : type_(type), value_(value) {}

  Type type_ = Type::kNone;
  uint64_t value_ = 0;
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_PLATFORM_PLATFORM_HANDLE_H_
