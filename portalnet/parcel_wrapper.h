#ifndef PORTALNET_PARCEL_WRAPPER_H_
#define PORTALNET_PARCEL_WRAPPER_H_

// `ParcelWrapper`: the API object of kind parcel, through which a parcel
// taken out of a portal is read, and which a box holds as a subparcel when
// an application object travels to another node. Its operations run under
// the API call that names it. Reading the data leaves it readable; the
// attached objects are handed out once.

#include <cstdint>
#include <memory>

#include "portalnet/api.h"
#include "portalnet/api_object.h"
#include "portalnet/parcel.h"

namespace portalnet {

class ParcelWrapper : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kParcel;

  ParcelWrapper() : ApiObject(kKind) {}
  explicit ParcelWrapper(std::unique_ptr<Parcel> parcel)
      : ApiObject(kKind), parcel_(std::move(parcel)) {}

  ResultCode Close() override { return kResultOk; }
  // A parcel handle never rides another parcel.
  bool CanTravelFrom(const Router*) const override { return false; }

  // Whether every object attached to the parcel may travel from `router`.
  bool CanAttachedObjectsTravelFrom(const Router* router) const;

  Parcel* parcel() const { return parcel_.get(); }
  std::unique_ptr<Parcel> TakeParcel() { return std::move(parcel_); }
  // Fills a wrapper that was made empty, as for a subparcel received
  // before its parcels were assembled.
  void SetParcel(std::unique_ptr<Parcel> parcel) {
    parcel_ = std::move(parcel);
  }

  ResultCode Get(uint32_t flags, void* data, size_t* num_bytes,
                 ApiHandle* handles, size_t* num_handles, ApiHandle* parcel);
  ResultCode BeginGet(uint32_t flags, const void** data, size_t* num_bytes,
                      ApiHandle* handles, size_t* num_handles,
                      uintptr_t* transaction);
  ResultCode EndGet(uintptr_t transaction, uint32_t flags, ApiHandle* parcel);
  // Reports the link the parcel came on to the driver as misbehaving.
  ResultCode Reject(uintptr_t context);

 private:
  ~ParcelWrapper() override = default;

  std::unique_ptr<Parcel> parcel_;
  bool in_two_phase_get_ = false;
};

}  // namespace portalnet

#endif  // PORTALNET_PARCEL_WRAPPER_H_
