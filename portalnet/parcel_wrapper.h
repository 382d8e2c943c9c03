#ifndef PORTALNET_PARCEL_WRAPPER_H_
#define PORTALNET_PARCEL_WRAPPER_H_

// `ParcelWrapper`: the API object of kind parcel, through which a parcel
// taken out of a portal is read, and which a box holds as a subparcel when
// an application object travels to another node. For now it carries no
// parcel; what it wraps arrives with parcels themselves.

#include "portalnet/api_object.h"

namespace portalnet {

class ParcelWrapper : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kParcel;

  ParcelWrapper() : ApiObject(kKind) {}

  ResultCode Close() override { return kResultOk; }
  bool CanTravelFrom(const Router*) const override { return false; }

  // Whether every object attached to the parcel may travel from `router`.
  bool CanAttachedObjectsTravelFrom(const Router*) const { return true; }
};

}  // namespace portalnet

#endif  // PORTALNET_PARCEL_WRAPPER_H_
