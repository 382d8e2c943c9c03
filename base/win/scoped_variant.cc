/*
 * Implements OwnedVariant. Factories build a VARIANT in a fresh VT_EMPTY holder, and every
 * replacement or destruction goes through VariantClear, which frees the BSTR, releases the
 * IDispatch or destroys the SAFEARRAY the variant holds. Release and the move paths hand the bits
 * on and leave VT_EMPTY behind, so the old holder clears nothing.
 */
#include "base/win/scoped_variant.h"

#include <oleauto.h>

#include <cwchar>

#include "base/check.h"
#include "base/check_op.h"
#include "base/process/memory.h"

namespace base::win {
namespace {

// VariantInit makes the variant VT_EMPTY, so the destructor's VariantClear has nothing to free.
VARIANT EmptyVariant() {
  VARIANT variant;
  ::VariantInit(&variant);
  return variant;
}

}  // namespace

OwnedVariant::OwnedVariant() : variant_(EmptyVariant()) {}

OwnedVariant::OwnedVariant(OwnedVariant&& other) noexcept
    : variant_(other.Release()) {}

OwnedVariant& OwnedVariant::operator=(OwnedVariant&& other) noexcept {
  if (this != &other) TakeOver(other.Release());
  return *this;
}

OwnedVariant::~OwnedVariant() { ::VariantClear(&variant_); }

// static
OwnedVariant OwnedVariant::FromWideString(const wchar_t* text) {
  if (!text) {
    // A null BSTR is the empty string of automation.
    OwnedVariant result;
    result.variant_.vt = VT_BSTR;
    result.variant_.bstrVal = nullptr;
    return result;
  }
  // wcslen leaves out the terminator, which SysAllocStringLen adds itself.
  return FromWideChars(text, std::wcslen(text));
}

// static
OwnedVariant OwnedVariant::FromWideChars(const wchar_t* text, size_t length) {
  CHECK_LE(length, size_t{UINT32_MAX});
  OwnedVariant result;
  result.variant_.vt = VT_BSTR;
  result.variant_.bstrVal =
      ::SysAllocStringLen(text, static_cast<UINT>(length));
  if (!result.variant_.bstrVal)
    TerminateForOutOfMemory(length * sizeof(wchar_t) + sizeof(wchar_t));
  return result;
}

// static
OwnedVariant OwnedVariant::FromInteger(int32_t value, VARTYPE type) {
  OwnedVariant result;
  result.variant_.vt = type;
  result.variant_.lVal = value;
  return result;
}

// static
OwnedVariant OwnedVariant::FromInt32(int32_t value) {
  return FromInteger(value, VT_I4);
}

// static
OwnedVariant OwnedVariant::FromDispatch(IDispatch* dispatch) {
  OwnedVariant result;
  result.variant_.vt = VT_DISPATCH;
  result.variant_.pdispVal = dispatch;
  // This is the holder's own reference, which VariantClear gives back.
  if (dispatch) dispatch->AddRef();
  return result;
}

void OwnedVariant::TakeOver(const VARIANT& variant) {
  // Clearing itself first would free the very value it is about to keep.
  if (&variant == &variant_) return;
  ::VariantClear(&variant_);
  variant_ = variant;
}

VARIANT OwnedVariant::Release() {
  VARIANT result = variant_;
  // Only vt changes; VariantClear ignores the leftover bits once it reads VT_EMPTY.
  variant_.vt = VT_EMPTY;
  return result;
}

bool OwnedVariant::SetSafeArray(SAFEARRAY* array) {
  CHECK(variant_.vt == VT_EMPTY);
  VARTYPE type = VT_EMPTY;
  if (FAILED(::SafeArrayGetVartype(array, &type))) return false;
  // For example, a VT_I4 array becomes VT_ARRAY | VT_I4, and VariantClear will then destroy it.
  variant_.vt = VT_ARRAY | type;
  variant_.parray = array;
  return true;
}

VARIANT* OwnedVariant::Receive() {
  CHECK(variant_.vt == VT_EMPTY) << "an out-parameter would leak the value";
  return &variant_;
}

}  // namespace base::win
