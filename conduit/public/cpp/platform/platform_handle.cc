/*
 * Owns a Windows handle value tagged with a kind and converts it to and from the fixed record
 * form. Construction, move and TakeHandle pass the value on and empty the source. Reset closes
 * through a ScopedWinHandle only when the kind is kHandle and the value is real, while Release and
 * ReleaseToRawStruct forget the value without closing it.
 */
#include "conduit/public/cpp/platform/platform_handle.h"

#include <utility>

namespace conduit {
namespace {

// Goes through uintptr_t so the 64-bit value fits the pointer width; a 32-bit build keeps only the
// low 32 bits.
HANDLE ToHandle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

bool PlatformHandle::IsRealHandleValue(uint64_t value) {
  return base::win::ScopedWinHandle::IsHandleValid(ToHandle(value));
}

PlatformHandle::PlatformHandle(base::win::ScopedWinHandle handle)
    : type_(Type::kHandle),
      value_(reinterpret_cast<uintptr_t>(handle.TakePointer())) {}

PlatformHandle::PlatformHandle(PlatformHandle&& other) noexcept
    : type_(std::exchange(other.type_, Type::kNone)),
      value_(std::exchange(other.value_, 0)) {}

PlatformHandle& PlatformHandle::operator=(PlatformHandle&& other) noexcept {
  // Without this check, Reset would close the very handle that is about to be taken back from the
  // same object.
  if (this == &other) return *this;
  Reset();
  type_ = std::exchange(other.type_, Type::kNone);
  value_ = std::exchange(other.value_, 0);
  return *this;
}

PlatformHandle::~PlatformHandle() { Reset(); }

PlatformHandle PlatformHandle::FromRawStruct(
    const PlatformHandleRecord& record) {
  if (record.struct_size < sizeof(PlatformHandleRecord) ||
      record.type != kPlatformHandleRecordTypeWindows) {
    return PlatformHandle();
  }
  // The stored value is the low 32 bits of the record's value, sign-extended, while the realness
  // test reads the record's value as given; a value that is not real is stored as 0.
  const int64_t value = static_cast<int32_t>(record.value);
  return PlatformHandle(Type::kHandle, IsRealHandleValue(record.value)
                                           ? static_cast<uint64_t>(value)
                                           : 0);
}

void PlatformHandle::ReleaseToRawStruct(PlatformHandle handle,
                                        PlatformHandleRecord* record) {
  record->struct_size = sizeof(PlatformHandleRecord);
  if (!handle.is_handle()) {
    record->type = kPlatformHandleRecordTypeInvalid;
    record->value = 0;
    return;
  }
  record->type = kPlatformHandleRecordTypeWindows;
  record->value =
      handle.is_valid()
          ? static_cast<uint64_t>(static_cast<int64_t>(
                static_cast<int32_t>(static_cast<uint32_t>(handle.value_))))
          : 0;
  // The parameter owns the handle until here; Release keeps its destructor from closing the handle
  // that the record now hands on.
  handle.Release();
}

HANDLE PlatformHandle::GetHandle() const {
  return is_handle() ? ToHandle(value_) : nullptr;
}

void PlatformHandle::Reset() {
  const uint64_t value = std::exchange(value_, 0);
  const Type type = std::exchange(type_, Type::kNone);
  if (type != Type::kHandle || !IsRealHandleValue(value)) return;
  // Closing through the owner keeps the thread's last error.
  base::win::ScopedWinHandle(ToHandle(value)).Close();
}

void PlatformHandle::Release() {
  type_ = Type::kNone;
  value_ = 0;
}

base::win::ScopedWinHandle PlatformHandle::TakeHandle() {
  const uint64_t value = std::exchange(value_, 0);
  const Type type = std::exchange(type_, Type::kNone);
  if (type != Type::kHandle) return base::win::ScopedWinHandle();
  return base::win::ScopedWinHandle(ToHandle(value));
}

}  // namespace conduit
