/*
 * Tests the COM holders used by VariantVector and the conversion of collected values into one
 * SAFEARRAY variant. FakeDispatch starts its count at 1 for the test, so each expected count shows
 * who holds a reference: 2 while a variant or array holds one, 1 once it is released. The
 * VariantVector tests insert values, take the array and read it back under a lock scope. They then
 * check that the vector is empty and can switch type.
 */
#include "base/win/variant_vector.h"

#include <oleauto.h>

#include <optional>
#include <string>

#include "base/win/scoped_bstr.h"
#include "base/win/scoped_safearray.h"
#include "base/win/scoped_variant.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// An IDispatch that only counts its references.
class FakeDispatch : public IDispatch {
 public:
  ULONG refs() const { return refs_; }

  // Answers only IUnknown and IDispatch, adding a reference for the returned interface as COM
  // requires.
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // Only counts: the object lives on the test's stack, so reaching zero destroys nothing.
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*,
                      EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  ULONG refs_ = 1;  // the test's own
};

TEST(OwnedBstrTest, OwnsExactlyOnce) {
  // The embedded NUL checks that the length of 3 is kept rather than cut at the first NUL.
  const wchar_t text[] = L"a\0b";
  OwnedBstr bstr(std::wstring_view(text, 3));
  ASSERT_TRUE(bstr.Get());
  EXPECT_EQ(bstr.Length(), 3u);
  EXPECT_EQ(std::wstring(bstr.Get(), 3), std::wstring(text, 3));

  // Resetting to the pointer already held must not free it.
  BSTR held = bstr.Get();
  bstr.Reset(held);
  EXPECT_EQ(bstr.Get(), held);
  EXPECT_EQ(bstr.Length(), 3u);

  OwnedBstr moved(std::move(bstr));
  EXPECT_EQ(moved.Get(), held);
  // A move leaves the source empty, so only one holder has the string.
  EXPECT_EQ(bstr.Get(), nullptr);  // NOLINT(bugprone-use-after-move)

  // AllocateBytes sizes by bytes, as SysStringByteLen reports, and the holder then points at the
  // new string.
  BSTR bytes = moved.AllocateBytes(6);
  EXPECT_EQ(moved.Get(), bytes);
  EXPECT_EQ(::SysStringByteLen(bytes), 6u);

  // TakePointer hands ownership out, so the test frees the string itself.
  BSTR taken = moved.TakePointer();
  EXPECT_EQ(moved.Get(), nullptr);
  ::SysFreeString(taken);

  OwnedBstr out;
  *out.Receive() = ::SysAllocString(L"filled");
  EXPECT_EQ(std::wstring(out.Get()), L"filled");
}

TEST(OwnedVariantTest, HoldsAndGivesUpValues) {
  OwnedVariant empty;
  EXPECT_EQ(empty.type(), VT_EMPTY);

  OwnedVariant text = OwnedVariant::FromWideString(L"value");
  EXPECT_EQ(text.type(), VT_BSTR);
  EXPECT_EQ(std::wstring(text.get().bstrVal), L"value");
  // Null text still yields VT_BSTR, with a null bstrVal.
  OwnedVariant null_text = OwnedVariant::FromWideString(nullptr);
  EXPECT_EQ(null_text.type(), VT_BSTR);
  EXPECT_EQ(null_text.get().bstrVal, nullptr);
  // The count limits the copy to the first 2 characters.
  OwnedVariant chars = OwnedVariant::FromWideChars(L"value", 2);
  EXPECT_EQ(::SysStringLen(chars.get().bstrVal), 2u);

  // The value sits in the shared bits whatever type is chosen, so lVal reads back -5 under VT_UI4.
  OwnedVariant number = OwnedVariant::FromInteger(-5, VT_UI4);
  EXPECT_EQ(number.type(), VT_UI4);
  EXPECT_EQ(number.get().lVal, -5);
  EXPECT_EQ(OwnedVariant::FromInt32(7).type(), VT_I4);

  FakeDispatch dispatch;
  {
    OwnedVariant held = OwnedVariant::FromDispatch(&dispatch);
    // FromDispatch adds one reference: 1 for the test plus 1 for the variant.
    EXPECT_EQ(dispatch.refs(), 2u);
    OwnedVariant moved(std::move(held));
    EXPECT_EQ(held.type(), VT_EMPTY);  // NOLINT(bugprone-use-after-move)
    // The move transfers the reference without changing the count.
    EXPECT_EQ(dispatch.refs(), 2u);

    // Released: the holder clears nothing; the caller owns the reference.
    VARIANT raw = moved.Release();
    EXPECT_EQ(moved.type(), VT_EMPTY);
    EXPECT_EQ(dispatch.refs(), 2u);

    // Taken over, the reference is the holder's again.
    OwnedVariant again;
    again.TakeOver(raw);
    again.TakeOver(again.get());  // itself: nothing happens
    EXPECT_EQ(dispatch.refs(), 2u);
  }
  // Leaving the scope destroys again, which releases its one reference, back to 1.
  EXPECT_EQ(dispatch.refs(), 1u);
  // A null dispatch still gives a VT_DISPATCH variant.
  EXPECT_EQ(OwnedVariant::FromDispatch(nullptr).type(), VT_DISPATCH);
}

TEST(OwnedVariantTest, SetSafeArray) {
  OwnedVariant variant;
  SAFEARRAY* array = ::SafeArrayCreateVector(VT_I4, 0, 2);
  // The array's own element type supplies the I4 half of the variant type.
  ASSERT_TRUE(variant.SetSafeArray(array));
  EXPECT_EQ(variant.type(), VT_ARRAY | VT_I4);
  EXPECT_EQ(variant.get().parray, array);
}

TEST(SafeArrayLockScopeTest, RefusesWrongArrays) {
  // A null array, a two-dimensional array and a type mismatch each give no scope.
  EXPECT_FALSE(MakeSafeArrayLockScope(nullptr, VT_I4).has_value());

  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* two_dims = ::SafeArrayCreate(VT_I4, 2, bounds);
  EXPECT_FALSE(MakeSafeArrayLockScope(two_dims, VT_I4).has_value());
  ::SafeArrayDestroy(two_dims);

  // Lower bound 3 with 4 elements, so indices run from 3 to 6.
  SAFEARRAY* ints = ::SafeArrayCreateVector(VT_I4, 3, 4);
  EXPECT_FALSE(MakeSafeArrayLockScope(ints, VT_UI4).has_value());
  {
    std::optional<SafeArrayLockScope> lock =
        MakeSafeArrayLockScope(ints, VT_I4);
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(lock->size(), 4u);
    // data() counts from 0 whatever the lower bound, so slot 3 is index 6 for SafeArrayGetElement.
    lock->data<LONG>()[3] = 9;
    // Locked arrays cannot be destroyed.
    EXPECT_EQ(::SafeArrayDestroy(ints), DISP_E_ARRAYISLOCKED);
  }
  LONG value = 0;
  LONG index = 6;
  EXPECT_EQ(::SafeArrayGetElement(ints, &index, &value), S_OK);
  EXPECT_EQ(value, 9);
  // Once the scope has ended the array is unlocked and can be destroyed.
  EXPECT_EQ(::SafeArrayDestroy(ints), S_OK);

  SAFEARRAY* none = ::SafeArrayCreateVector(VT_I4, 0, 0);
  // An empty array still locks, with size 0.
  std::optional<SafeArrayLockScope> empty = MakeSafeArrayLockScope(none, VT_I4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 0u);
  // The scope has to end first, since a locked array cannot be destroyed.
  empty.reset();
  ::SafeArrayDestroy(none);
}

TEST(VariantVectorTest, EmptyGivesEmptyVariant) {
  VariantVector vector;
  VARIANT result = vector.TakeAsArrayVariant();
  // An empty vector gives VT_EMPTY, not a zero-length array.
  EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST(VariantVectorTest, DispatchObjectsMoveIntoTheArray) {
  FakeDispatch objects[3];
  VariantVector vector;
  for (FakeDispatch& object : objects)
    vector.Insert<VT_DISPATCH>(static_cast<IDispatch*>(&object));
  // Each Insert added one reference: 1 for the test, 1 for the vector's element.
  for (FakeDispatch& object : objects) EXPECT_EQ(object.refs(), 2u);

  OwnedVariant result;
  result.TakeOver(vector.TakeAsArrayVariant());
  EXPECT_EQ(result.type(), VT_ARRAY | VT_DISPATCH);
  EXPECT_TRUE(vector.Empty());
  EXPECT_EQ(vector.Type(), VT_EMPTY);
  {
    std::optional<SafeArrayLockScope> lock =
        MakeSafeArrayLockScope(result.get().parray, VT_DISPATCH);
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ(lock->size(), 3u);
    LONG lower = -1;
    ::SafeArrayGetLBound(result.get().parray, 1, &lower);
    EXPECT_EQ(lower, 0);
    for (size_t i = 0; i < 3; ++i) {
      // Elements keep their insertion order, and the array holds the pointers themselves.
      EXPECT_EQ(lock->data<IDispatch*>()[i], &objects[i]);
      // The array holds the one reference the vector took.
      EXPECT_EQ(objects[i].refs(), 2u);
    }
  }
  // The emptied vector takes another type.
  vector.Insert<VT_I4>(1);
  EXPECT_EQ(vector.Type(), VT_I4);

  // Replacing result destroys the array variant, which releases each element once, back to 1.
  result = OwnedVariant();
  for (FakeDispatch& object : objects) EXPECT_EQ(object.refs(), 1u);
}

TEST(VariantVectorTest, ValuesOfEveryWidth) {
  // Takes the collected values, checks the array type and count, then compares each slot read as
  // the expected element type.
  auto check = [](VariantVector& vector, VARTYPE type, auto expected) {
    OwnedVariant result;
    result.TakeOver(vector.TakeAsArrayVariant());
    ASSERT_EQ(result.type(), VT_ARRAY | type);
    std::optional<SafeArrayLockScope> lock =
        MakeSafeArrayLockScope(result.get().parray, type);
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ(lock->size(), expected.size());
    using T = typename decltype(expected)::value_type;
    for (size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(lock->data<T>()[i], expected[i]) << type << " " << i;
  };
  VariantVector vector;
  vector.Insert<VT_BOOL>(true);
  vector.Insert<VT_BOOL>(false);
  // VT_BOOL slots hold VARIANT_TRUE and VARIANT_FALSE, 2 bytes each, not C++ bools.
  check(vector, VT_BOOL,
        std::vector<VARIANT_BOOL>{VARIANT_TRUE, VARIANT_FALSE});
  vector.Insert<VT_I1>(-3);
  check(vector, VT_I1, std::vector<CHAR>{-3});
  // 65535 fills the USHORT exactly, and two values check the 2-byte stride.
  vector.Insert<VT_UI2>(65535);
  vector.Insert<VT_UI2>(2);
  check(vector, VT_UI2, std::vector<USHORT>{65535, 2});
  vector.Insert<VT_I4>(-70000);
  check(vector, VT_I4, std::vector<LONG>{-70000});
  vector.Insert<VT_R4>(1.5f);
  check(vector, VT_R4, std::vector<FLOAT>{1.5f});
  // The shifted value needs all 8 bytes, so a narrower copy would show here.
  vector.Insert<VT_I8>(-(LONGLONG{1} << 40));
  vector.Insert<VT_I8>(3);
  check(vector, VT_I8, std::vector<LONGLONG>{-(LONGLONG{1} << 40), 3});
  vector.Insert<VT_R8>(0.25);
  check(vector, VT_R8, std::vector<DOUBLE>{0.25});
  vector.Insert<VT_DATE>(45000.5);
  check(vector, VT_DATE, std::vector<DATE>{45000.5});

  // The BSTRs move into the array by pointer, so reading them back gives the original text.
  vector.Insert<VT_BSTR>(L"one");
  vector.Insert<VT_BSTR>(L"two");
  OwnedVariant strings;
  strings.TakeOver(vector.TakeAsArrayVariant());
  ASSERT_EQ(strings.type(), VT_ARRAY | VT_BSTR);
  std::optional<SafeArrayLockScope> lock =
      MakeSafeArrayLockScope(strings.get().parray, VT_BSTR);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(std::wstring(lock->data<BSTR>()[0]), L"one");
  EXPECT_EQ(std::wstring(lock->data<BSTR>()[1]), L"two");
}

TEST(VariantVectorDeathTest, MixedTypesStop) {
  VariantVector vector;
  vector.Insert<VT_I4>(1);
  // The first insert fixed the type as VT_I4, so inserting VT_UI4 stops the process.
  EXPECT_DEATH(vector.Insert<VT_UI4>(1u), "");
}

}  // namespace
}  // namespace base::win
