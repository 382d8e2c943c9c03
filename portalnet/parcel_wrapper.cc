/*
 * Exposes one held parcel through the API get calls: Get copies the bytes out, BeginGet lends a
 * pointer to them, and EndGet closes that loan when given the transaction value, which is the
 * parcel's address. Attached objects leave as handles through ConsumeHandles, so a later get sees
 * none. in_two_phase_get_ blocks Get and a second BeginGet while a loan is open, and Reject
 * reports the parcel's remote source to its transport's driver.
 */
#include "portalnet/parcel_wrapper.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace portalnet {

namespace {
// The BeginGet flag that is not defined for parcels.
constexpr uint32_t kBeginGetOverlapped = 2;
}  // namespace

bool ParcelWrapper::CanAttachedObjectsTravelFrom(const Router* router) const {
  // No parcel means nothing attached, so nothing blocks travel; a null object does block it.
  if (!parcel_) return true;
  for (const auto& object : parcel_->objects_view()) {
    if (!object || !object->CanTravelFrom(router)) return false;
  }
  return true;
}

ResultCode ParcelWrapper::Get(uint32_t flags, void* data, size_t* num_bytes,
                              ApiHandle* handles, size_t* num_handles,
                              ApiHandle* parcel) {
  if (in_two_phase_get_) return kResultAlreadyExists;
  // A null size pointer counts as zero capacity.
  const size_t capacity = num_bytes ? *num_bytes : 0;
  const size_t handle_capacity = num_handles ? *num_handles : 0;
  if ((capacity > 0 && !data) || (handle_capacity > 0 && !handles)) {
    return kResultInvalidArgument;
  }
  if (!parcel_) return kResultFailedPrecondition;
  size_t size = 0;
  size_t count = 0;
  // SizeParcelGet decides what fits; per the tests, a short buffer without kGetPartial yields
  // kResultResourceExhausted with the full size written back.
  const ResultCode sized = SizeParcelGet(*parcel_, flags & kGetPartial,
                                         num_bytes, num_handles, size, count);
  if (sized != kResultOk) return sized;
  if (size > 0) std::memcpy(data, parcel_->data_view().data(), size);
  // Moves the attached objects out as handles, so later gets return bytes only.
  if (count > 0) parcel_->ConsumeHandles(std::span<ApiHandle>(handles, count));
  // The optional parcel output is a new reference to this wrapper.
  if (parcel) *parcel = ToHandle(base::RefPtr<ApiObject>(this));
  return kResultOk;
}

ResultCode ParcelWrapper::BeginGet(uint32_t flags, const void** data,
                                   size_t* num_bytes, ApiHandle* handles,
                                   size_t* num_handles,
                                   uintptr_t* transaction) {
  // Argument errors are reported before the busy and empty states.
  if ((flags & kBeginGetOverlapped) ||
      (num_handles && *num_handles > 0 && !handles) || !transaction) {
    return kResultInvalidArgument;
  }
  if (in_two_phase_get_) return kResultAlreadyExists;
  if (!parcel_) return kResultFailedPrecondition;
  // Points at the parcel's own storage, and is written even when the handle check below fails.
  if (data) *data = parcel_->data_view().data();
  if (num_bytes) *num_bytes = parcel_->data_size();
  const size_t available = parcel_->num_objects();
  const bool partial = flags & kGetPartial;
  size_t count = 0;
  if (num_handles) {
    // Reports the needed handle count and fails before consuming any handle.
    if (*num_handles < available && !partial) {
      *num_handles = available;
      return kResultResourceExhausted;
    }
    count = std::min(*num_handles, available);
    *num_handles = count;
  } else if (available > 0 && !partial) {
    return kResultResourceExhausted;
  }
  if (count > 0) parcel_->ConsumeHandles(std::span<ApiHandle>(handles, count));
  *transaction = reinterpret_cast<uintptr_t>(parcel_.get());
  in_two_phase_get_ = true;
  return kResultOk;
}

ResultCode ParcelWrapper::EndGet(uintptr_t transaction, uint32_t /*flags*/,
                                 ApiHandle* parcel) {
  // A second EndGet also fails here, because success clears the flag.
  if (!in_two_phase_get_ || !parcel_ ||
      transaction != reinterpret_cast<uintptr_t>(parcel_.get())) {
    return kResultInvalidArgument;
  }
  in_two_phase_get_ = false;
  if (parcel) *parcel = ToHandle(base::RefPtr<ApiObject>(this));
  return kResultOk;
}

ResultCode ParcelWrapper::Reject(uintptr_t context) {
  if (!parcel_ || !parcel_->remote_source()) return kResultFailedPrecondition;
  const LinkTransport& transport = parcel_->remote_source()->transport();
  // context goes to the driver as it came.
  transport.driver().ReportBadActivity(transport.driver_handle(), context, 0,
                                       nullptr);
  return kResultOk;
}

}  // namespace portalnet
