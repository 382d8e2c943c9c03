#ifndef PORTALNET_API_OBJECT_H_
#define PORTALNET_API_OBJECT_H_

// `ApiObject`: what an `ApiHandle` points at. Each object knows its kind,
// keeps an atomic reference count and answers `Close` and `CanTravelFrom`;
// an operation that expects one kind checks it with `ApiObject::As` and
// answers invalid argument for any other handle. A handle owns one
// reference, which `ReleaseHandle` gives up.
//
// `Box`: an object of kind box that holds nothing (after its contents were
// taken), a driver object, an application object or a subparcel. Used by
// one holder at a time.

#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

#include "base/memory/ref_ptr.h"
#include "portalnet/api.h"
#include "portalnet/driver_handles.h"

namespace portalnet {

class ParcelWrapper;
class Router;

class ApiObject {
 public:
  ApiObject(const ApiObject&) = delete;
  ApiObject& operator=(const ApiObject&) = delete;

  // Ends the object's use through the API; the handle's reference is
  // released by the caller afterwards whatever this answers.
  virtual ResultCode Close() = 0;
  // Whether the object may ride a parcel put on the portal of `router`.
  virtual bool CanTravelFrom(const Router* router) const = 0;
  virtual ~ApiObject() = default;

  ApiObjectKind kind() const { return kind_; }

  void AddRef() { ref_count_.fetch_add(1); }
  void Release() {
    if (ref_count_.fetch_sub(1) == 1) delete this;
  }

  // Hands the reference held by `object` to a new handle.
  static ApiHandle ToHandle(base::RefPtr<ApiObject> object) {
    return reinterpret_cast<ApiHandle>(object.release());
  }
  // The object behind `handle` when it is of kind `T::kKind`, else null.
  // Borrows; the handle keeps its reference.
  template <typename T>
  static T* As(ApiHandle handle) {
    auto* object = reinterpret_cast<ApiObject*>(handle);
    if (!object || object->kind_ != T::kKind) return nullptr;
    return static_cast<T*>(object);
  }
  // Drops the reference a handle owns.
  static void ReleaseHandle(ApiHandle handle) {
    if (handle) reinterpret_cast<ApiObject*>(handle)->Release();
  }

 protected:
  explicit ApiObject(ApiObjectKind kind) : kind_(kind) {}

 private:
  // Adopted by the first `RefPtr`, which is then the creator's reference.
  std::atomic<uint32_t> ref_count_{0};
  const ApiObjectKind kind_;
};

// An opaque object of the application, with what serialises and destroys
// it.
struct ApplicationObject {
  uint64_t object = 0;
  ApplicationObjectSerializer serializer = nullptr;
  ApplicationObjectDestructor destructor = nullptr;
};

class Box : public ApiObject {
 public:
  static constexpr ApiObjectKind kKind = ApiObjectKind::kBox;

  enum class Type { kEmpty, kDriverObject, kApplicationObject, kSubparcel };

  explicit Box(OwnedDriverHandle object);
  explicit Box(const ApplicationObject& object);
  explicit Box(base::RefPtr<ParcelWrapper> subparcel);

  // Destroys the contents; 0.
  ResultCode Close() override;
  bool CanTravelFrom(const Router* router) const override;

  Type type() const;
  // Borrowed views; the matching type must be held.
  const OwnedDriverHandle& driver_object() const;
  const ApplicationObject& application_object() const;
  ParcelWrapper* subparcel() const;

  // Move the contents out, leaving the box empty. Each requires its type.
  OwnedDriverHandle TakeDriverObject();
  ApplicationObject TakeApplicationObject();
  base::RefPtr<ParcelWrapper> TakeSubparcel();
  // Fills an empty box with a subparcel, as when an application object is
  // serialised to travel.
  void SetSubparcel(base::RefPtr<ParcelWrapper> subparcel);

 private:
  ~Box() override;

  std::variant<std::monostate, OwnedDriverHandle, ApplicationObject,
               base::RefPtr<ParcelWrapper>>
      contents_;
};

}  // namespace portalnet

#endif  // PORTALNET_API_OBJECT_H_
