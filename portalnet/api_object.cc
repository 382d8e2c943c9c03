/*
 * Checks driver tables, tracks per thread whether an API call is running, and implements `Box`. A
 * `Box` keeps its contents in one variant whose index is its `Type`. The accessors borrow the
 * contents, and each `Take` call moves them out and empties the box. `Close`, which the destructor
 * also runs, destroys whatever remains, so contents already taken are never destroyed by a later
 * `Close`.
 */
#include "portalnet/api_object.h"

#include "base/check.h"
#include "portalnet/parcel_wrapper.h"

namespace portalnet {
namespace {

// One flag per thread, so an API call on one thread never marks another.
thread_local bool g_inside_api_call = false;

}  // namespace

bool IsCompleteDriverTable(const TransportDriver* driver) {
  // The size is checked before any function pointer is read, so a table shorter than this struct
  // is rejected without reading fields past its end.
  if (!driver || driver->size < sizeof(TransportDriver)) return false;
  return driver->Close && driver->Serialize && driver->Deserialize &&
         driver->CreateTransports && driver->ActivateTransport &&
         driver->DeactivateTransport && driver->Transmit &&
         driver->ReportBadActivity && driver->AllocateSharedMemory &&
         driver->GetSharedMemoryInfo && driver->DuplicateSharedMemory &&
         driver->MapSharedMemory && driver->GenerateRandomBytes;
}

bool InsideApiCall() { return g_inside_api_call; }

// Saving the outer value lets nested scopes, such as one entered from a handler during an API
// call, restore it instead of clearing it on exit.
ScopedApiCall::ScopedApiCall() : saved_(g_inside_api_call) {
  g_inside_api_call = true;
}

ScopedApiCall::~ScopedApiCall() { g_inside_api_call = saved_; }

Box::Box(OwnedDriverHandle object)
    : ApiObject(kKind), contents_(std::move(object)) {}

Box::Box(const ApplicationObject& object)
    : ApiObject(kKind), contents_(object) {}

Box::Box(base::RefPtr<ParcelWrapper> subparcel)
    : ApiObject(kKind), contents_(std::move(subparcel)) {}

Box::~Box() { Close(); }

ResultCode Box::Close() {
  // Moving the contents out first leaves the box empty before any destructor runs, so a second
  // `Close`, or the one from `~Box`, finds nothing left to destroy.
  auto contents = std::exchange(contents_, std::monostate());
  if (auto* object = std::get_if<ApplicationObject>(&contents)) {
    if (object->destructor) object->destructor(object->object, 0, nullptr);
  }
  // A driver object closes through its driver and a subparcel reference is
  // dropped as `contents` goes.
  return kResultOk;
}

bool Box::CanTravelFrom(const Router* router) const {
  switch (type()) {
    case Type::kEmpty:
      return false;
    case Type::kDriverObject:
      return driver_object().IsSerializable();
    case Type::kApplicationObject:
      return true;
    case Type::kSubparcel:
      return subparcel()->CanAttachedObjectsTravelFrom(router);
  }
  return false;
}

// Holds only while the variant's alternatives keep the order of `Type`: monostate 0, driver object
// 1, application object 2, subparcel 3.
Box::Type Box::type() const { return static_cast<Type>(contents_.index()); }

const OwnedDriverHandle& Box::driver_object() const {
  CHECK(type() == Type::kDriverObject);
  return std::get<OwnedDriverHandle>(contents_);
}

const ApplicationObject& Box::application_object() const {
  CHECK(type() == Type::kApplicationObject);
  return std::get<ApplicationObject>(contents_);
}

ParcelWrapper* Box::subparcel() const {
  CHECK(type() == Type::kSubparcel);
  return std::get<base::RefPtr<ParcelWrapper>>(contents_).get();
}

OwnedDriverHandle Box::TakeDriverObject() {
  CHECK(type() == Type::kDriverObject);
  OwnedDriverHandle object = std::move(std::get<OwnedDriverHandle>(contents_));
  // A moved-from handle still leaves the variant at index 1, so the box is reset to monostate to
  // read as empty.
  contents_ = std::monostate();
  return object;
}

ApplicationObject Box::TakeApplicationObject() {
  CHECK(type() == Type::kApplicationObject);
  ApplicationObject object = std::get<ApplicationObject>(contents_);
  // Without this reset, `Close` would still call the destructor of an object the caller now owns.
  contents_ = std::monostate();
  return object;
}

base::RefPtr<ParcelWrapper> Box::TakeSubparcel() {
  CHECK(type() == Type::kSubparcel);
  base::RefPtr<ParcelWrapper> subparcel =
      std::move(std::get<base::RefPtr<ParcelWrapper>>(contents_));
  contents_ = std::monostate();
  return subparcel;
}

void Box::SetSubparcel(base::RefPtr<ParcelWrapper> subparcel) {
  // Replacing an application object here would destroy the struct without calling its destructor
  // callback, so only an empty box may be filled.
  CHECK(type() == Type::kEmpty);
  contents_ = std::move(subparcel);
}

}  // namespace portalnet
