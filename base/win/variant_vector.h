#ifndef BASE_WIN_VARIANT_VECTOR_H_
#define BASE_WIN_VARIANT_VECTOR_H_

// Collects values of one VARTYPE and turns them into one VARIANT holding a
// SAFEARRAY of that type.
//
//   VariantVector vector;
//   vector.Insert<VT_DISPATCH>(app_state);  // one added reference
//   VARIANT result = vector.TakeAsArrayVariant();  // VT_ARRAY | VT_DISPATCH
//
// Every element has the type of the first one inserted (a mismatch stops
// the process). Taking the array empties the vector, which can then collect
// another type. An empty vector gives VT_EMPTY, not an empty array.
// Supported: VT_BOOL, VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4,
// VT_I8, VT_UI8, VT_R8, VT_DATE, VT_BSTR (copied from wide text),
// VT_DISPATCH and VT_UNKNOWN.

#include <windows.h>

#include <oaidl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/check.h"
#include "base/win/scoped_variant.h"

namespace base::win {

class VariantVector {
 public:
  VariantVector() = default;
  VariantVector(const VariantVector&) = delete;
  VariantVector& operator=(const VariantVector&) = delete;
  ~VariantVector();

  template <VARTYPE kType, typename T>
  void Insert(T value) {
    if (vector_.empty()) type_ = kType;
    CHECK(type_ == kType) << "VARTYPE " << kType << " into a vector of "
                          << type_;
    vector_.push_back(MakeElement<kType>(value));
  }

  // The caller owns the result: VT_EMPTY for an empty vector, else
  // VT_ARRAY | the element type over an array with lower bound 0. Element
  // values move into the array with their ownership.
  VARIANT TakeAsArrayVariant();

  VARTYPE Type() const { return type_; }
  size_t Size() const { return vector_.size(); }
  bool Empty() const { return vector_.empty(); }

 private:
  template <VARTYPE kType, typename T>
  static OwnedVariant MakeElement(T value) {
    if constexpr (kType == VT_BSTR) {
      return OwnedVariant::FromWideString(value);
    } else if constexpr (kType == VT_DISPATCH) {
      return OwnedVariant::FromDispatch(value);
    } else {
      VARIANT variant;
      ::VariantInit(&variant);
      variant.vt = kType;
      if constexpr (kType == VT_BOOL) {
        variant.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
      } else if constexpr (kType == VT_I1) {
        variant.cVal = static_cast<CHAR>(value);
      } else if constexpr (kType == VT_UI1) {
        variant.bVal = static_cast<BYTE>(value);
      } else if constexpr (kType == VT_I2) {
        variant.iVal = static_cast<SHORT>(value);
      } else if constexpr (kType == VT_UI2) {
        variant.uiVal = static_cast<USHORT>(value);
      } else if constexpr (kType == VT_I4) {
        variant.lVal = static_cast<LONG>(value);
      } else if constexpr (kType == VT_UI4) {
        variant.ulVal = static_cast<ULONG>(value);
      } else if constexpr (kType == VT_R4) {
        variant.fltVal = static_cast<FLOAT>(value);
      } else if constexpr (kType == VT_I8) {
        variant.llVal = static_cast<LONGLONG>(value);
      } else if constexpr (kType == VT_UI8) {
        variant.ullVal = static_cast<ULONGLONG>(value);
      } else if constexpr (kType == VT_R8) {
        variant.dblVal = static_cast<DOUBLE>(value);
      } else if constexpr (kType == VT_DATE) {
        variant.date = static_cast<DATE>(value);
      } else if constexpr (kType == VT_UNKNOWN) {
        variant.punkVal = value;
        if (value) value->AddRef();
      } else {
        static_assert(kType == VT_BOOL, "unsupported VARTYPE");
      }
      OwnedVariant element;
      element.TakeOver(variant);
      return element;
    }
  }

  void Clear();

  VARTYPE type_ = VT_EMPTY;
  std::vector<OwnedVariant> vector_;
};

}  // namespace base::win

#endif  // BASE_WIN_VARIANT_VECTOR_H_
