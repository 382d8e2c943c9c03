#include "conduit/public/cpp/system/platform_handle.h"

#include "conduit/public/c/system/thunks.h"

namespace conduit {

ScopedHandle WrapPlatformHandle(PlatformHandle handle) {
  if (!handle.is_valid()) {
    handle.Reset();
    return {};
  }
  PlatformHandleRecord record = {};
  PlatformHandle::ReleaseToRawStruct(std::move(handle), &record);
  SystemHandle wrapped = kInvalidSystemHandle;
  if (WrapPlatformHandleRecord(&record, nullptr, &wrapped) != kSystemResultOk) {
    // The system did not take the handle: it is still ours to close.
    PlatformHandle::FromRawStruct(record).Reset();
    return {};
  }
  return ScopedHandle(Handle(wrapped));
}

PlatformHandle UnwrapPlatformHandle(ScopedHandle handle) {
  if (!handle.is_valid()) return {};
  PlatformHandleRecord record = {sizeof(PlatformHandleRecord),
                                 kPlatformHandleRecordTypeInvalid, 0};
  const SystemHandle wrapped = handle.release().value();
  if (UnwrapPlatformHandleRecord(wrapped, nullptr, &record) !=
      kSystemResultOk) {
    // Not a wrapped handle; it was given up all the same.
    CloseConduitHandle(wrapped);
    return {};
  }
  return PlatformHandle::FromRawStruct(record);
}

}  // namespace conduit
