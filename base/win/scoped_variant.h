#ifndef BASE_WIN_SCOPED_VARIANT_H_
#define BASE_WIN_SCOPED_VARIANT_H_

// Owner of one VARIANT, cleared with VariantClear when destroyed or
// replaced. Movable (the source is left VT_EMPTY), not copyable.

#include <windows.h>

#include <oaidl.h>

#include <cstddef>
#include <cstdint>

namespace base::win {

class OwnedVariant {
 public:
  // VT_EMPTY.
  OwnedVariant();
  OwnedVariant(OwnedVariant&& other) noexcept;
  OwnedVariant& operator=(OwnedVariant&& other) noexcept;
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  ~OwnedVariant();

  // VT_BSTR copies of NUL-terminated text, or of `length` characters.
  static OwnedVariant FromWideString(const wchar_t* text);
  static OwnedVariant FromWideChars(const wchar_t* text, size_t length);
  // `type` must be a 32-bit integer type such as VT_I4 or VT_UI4.
  static OwnedVariant FromInteger(int32_t value, VARTYPE type);
  static OwnedVariant FromInt32(int32_t value);
  // VT_DISPATCH; the holder owns one added reference of a non-null object.
  static OwnedVariant FromDispatch(IDispatch* dispatch);

  // Takes over the bits of `variant` as they are, after clearing what was
  // held; the caller must not clear `variant` any more.
  void TakeOver(const VARIANT& variant);
  // Gives the value up; the holder becomes VT_EMPTY and the caller owns it.
  VARIANT Release();
  // On an empty holder: owns `array` as VT_ARRAY | its element type. When
  // the element type cannot be read the holder stays empty and the array
  // stays the caller's; answers whether it was taken.
  bool SetSafeArray(SAFEARRAY* array);

  VARTYPE type() const { return variant_.vt; }
  const VARIANT& get() const { return variant_; }
  // For an out-parameter; the holder must be empty.
  VARIANT* Receive();

 private:
  VARIANT variant_;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_VARIANT_H_
