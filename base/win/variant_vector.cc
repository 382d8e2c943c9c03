#include "base/win/variant_vector.h"

#include <oleauto.h>

#include <cstring>
#include <optional>

#include "base/check.h"
#include "base/notreached.h"
#include "base/process/memory.h"
#include "base/win/scoped_safearray.h"

namespace base::win {
namespace {

// The width of one array element of `type`; 0 for unsupported types.
size_t ElementWidth(VARTYPE type) {
  switch (type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_BOOL:
    case VT_I2:
    case VT_UI2:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return sizeof(void*);
    default:
      return 0;
  }
}

// Copies the value bits of `variant` into `slot`. Pointers move with their
// ownership: the variant was released and is not cleared.
void StoreElement(const VARIANT& variant, size_t width, void* slot) {
  switch (variant.vt) {
    case VT_BSTR:
      *static_cast<BSTR*>(slot) = variant.bstrVal;
      return;
    case VT_DISPATCH:
      *static_cast<IDispatch**>(slot) = variant.pdispVal;
      return;
    case VT_UNKNOWN:
      *static_cast<IUnknown**>(slot) = variant.punkVal;
      return;
    default:
      // Numbers, VARIANT_BOOL and DATE all sit at the start of the value.
      std::memcpy(slot, &variant.llVal, width);
      return;
  }
}

}  // namespace

VariantVector::~VariantVector() { Clear(); }

void VariantVector::Clear() {
  while (!vector_.empty()) vector_.pop_back();
  type_ = VT_EMPTY;
}

VARIANT VariantVector::TakeAsArrayVariant() {
  if (type_ == VT_EMPTY) {
    VARIANT empty;
    ::VariantInit(&empty);
    return empty;
  }
  const size_t width = ElementWidth(type_);
  if (width == 0)
    NOTREACHED() << "VARTYPE " << type_ << " cannot form an array";

  const size_t count = vector_.size();
  CHECK(count <= ULONG_MAX);
  SAFEARRAY* array =
      ::SafeArrayCreateVector(type_, 0, static_cast<ULONG>(count));
  if (!array) TerminateForOutOfMemory(width * count + 32);
  {
    std::optional<SafeArrayLockScope> lock =
        MakeSafeArrayLockScope(array, type_);
    CHECK(lock.has_value());
    char* slots = lock->data<char>();
    for (size_t i = 0; i < count; ++i) {
      const VARIANT element = vector_[i].Release();
      CHECK(element.vt == type_);
      StoreElement(element, width, slots + i * width);
    }
    Clear();
  }

  OwnedVariant result;
  CHECK(result.SetSafeArray(array));
  return result.Release();
}

}  // namespace base::win
