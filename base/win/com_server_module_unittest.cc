/*
 * Tests the COM server module's class-object registration, its object count and release notifier,
 * and the creation helpers, using one counted test class whose initialisation result and extra
 * interface are static switches. Each test runs in a multithreaded apartment. SetUp resets the
 * switches, and TearDown revokes class objects, clears the notifier and expects no TestObject
 * alive, so every test must release all it makes. Factories are fetched back through
 * CoGetClassObject, so the tests see what registration published. The last test writes and
 * registers a type library, so that marshalling the test interface goes through the type-library
 * marshaller, then makes stubs on many threads at once.
 */
#include "base/win/com_server_module.h"

#include <windows.h>

#include <oleauto.h>
#include <wrl/client.h>

#include <atomic>
#include <string>

#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/test/run_threads.h"
#include "base/win/registry.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// {9A1D5E2C-3B7F-4C61-8E0A-5D2B6F4C1A01} and ...02: test-only classes.
constexpr CLSID kFirstClsid = {
    0x9a1d5e2c,
    0x3b7f,
    0x4c61,
    {0x8e, 0x0a, 0x5d, 0x2b, 0x6f, 0x4c, 0x1a, 0x01}};
// Its row belongs to the "InternalUser" group, which no test registers, so asking for its factory
// fails while the first row is published.
constexpr CLSID kSecondClsid = {
    0x9a1d5e2c,
    0x3b7f,
    0x4c61,
    {0x8e, 0x0a, 0x5d, 0x2b, 0x6f, 0x4c, 0x1a, 0x02}};

// A counted object whose initialisation result a test chooses; it answers
// IUnknown and `also`. Thread safe.
class TestObject final : public IUnknown, public ComModuleCounted {
 public:
  // Returned by RuntimeClassInitialize, so a test can make creation fail. It is shared by all
  // instances and outlives a test, which is why SetUp puts it back to S_OK.
  static inline HRESULT init_result = S_OK;
  // The one interface besides IUnknown that QueryInterface accepts. The pin test sets it to
  // kLibraryIid so the object can be marshalled as that interface.
  static inline IID also = IID_IUnknown;
  // Constructions minus destructions on all threads; TearDown expects 0, which catches an object
  // leaked or kept alive by a failed creation path.
  static inline std::atomic<int> live{0};

  TestObject() { ++live; }

  // Run by the creation helpers after construction. The initialisation test shows that a failure
  // here must destroy the object and leave the caller's pointer null.
  HRESULT RuntimeClassInitialize() { return init_result; }

  // Clears the out pointer before refusing, so a refused interface leaves null, as the
  // CreateInstance test checks. Both accepted ids get the same pointer.
  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != also) return E_NOINTERFACE;
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  // The count starts at 0; the creation path's first AddRef makes it 1.
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    // The destructor is private, so only the last Release can destroy the object, and that is what
    // brings `live` back down.
    if (refs == 0) delete this;
    return refs;
  }

 private:
  ~TestObject() { --live; }
  std::atomic<ULONG> refs_{0};
};

// Each row pairs a class id with a group name and a creation function; RegisterClassObjects
// publishes only the rows of the group it is given.
constexpr ComClassEntry kTable[] = {
    {&kFirstClsid, "ActiveUser", &CreateComInstance<TestObject>},
    {&kSecondClsid, "InternalUser", &CreateComInstance<TestObject>},
};

class ComServerModuleTest : public ::testing::Test {
 protected:
  // The switches are static and a previous test may have changed them, so they are reset before
  // each test.
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    TestObject::init_result = S_OK;
    TestObject::also = IID_IUnknown;
  }
  void TearDown() override {
    // Revoking lets the next test register the same classes again. The notifier is cleared because
    // the notifier test binds it to a local of its own frame, which is gone once that test
    // returns.
    ComServerModule::Get().UnregisterClassObjects();
    ComServerModule::Get().SetReleaseNotifier({});
    EXPECT_EQ(TestObject::live.load(), 0);
  }

  // ReleaseAndGetAddressOf drops any factory from an earlier call, so one ComPtr can be reused
  // without a leak.
  static HRESULT GetFactory(const CLSID& clsid,
                            Microsoft::WRL::ComPtr<IClassFactory>* factory) {
    return ::CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr,
                              IID_PPV_ARGS(factory->ReleaseAndGetAddressOf()));
  }

  // Joins the multithreaded apartment before SetUp runs; SetUp asserts that this worked.
  ComInitializer com_{ComInitializer::kMTA};
};

TEST_F(ComServerModuleTest, RegistersOnlyTheRowsOfTheGroupUntilRevoked) {
  ASSERT_EQ(ComServerModule::Get().RegisterClassObjects(kTable, "ActiveUser"),
            S_OK);
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  EXPECT_EQ(GetFactory(kFirstClsid, &factory), S_OK);
  // Fails because its row is in another group.
  EXPECT_NE(GetFactory(kSecondClsid, &factory), S_OK);

  EXPECT_EQ(ComServerModule::Get().UnregisterClassObjects(), S_OK);
  // After revoking, even the published row is gone. A group with no rows still answers S_OK.
  EXPECT_NE(GetFactory(kFirstClsid, &factory), S_OK);
  // A group without rows registers nothing.
  EXPECT_EQ(ComServerModule::Get().RegisterClassObjects(kTable, "ActiveSystem"),
            S_OK);
}

TEST_F(ComServerModuleTest,
       ClassObjectMakesCountedObjectsAndRefusesAggregation) {
  ASSERT_EQ(ComServerModule::Get().RegisterClassObjects(kTable, "ActiveUser"),
            S_OK);
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetFactory(kFirstClsid, &factory), S_OK);
  // The count may already include other holds, so the test compares against this baseline and not
  // against 0.
  const ULONG before = ComServerModule::Get().GetObjectCount();

  Microsoft::WRL::ComPtr<IUnknown> object;
  // One live object raises the count by exactly one; releasing it brings the count back to the
  // baseline.
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&object)), S_OK);
  EXPECT_EQ(ComServerModule::Get().GetObjectCount(), before + 1);
  object.Reset();
  EXPECT_EQ(ComServerModule::Get().GetObjectCount(), before);

  // A non-null marker shows that the factory clears the out pointer on refusal, rather than
  // leaving it unset.
  IUnknown* aggregated = reinterpret_cast<IUnknown*>(0x1);
  // A non-null outer object asks for aggregation, which the factory refuses.
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown,
                                    reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(aggregated, nullptr);

  // An interface the object lacks: its own answer, nothing left alive.
  IClassFactory* wrong = reinterpret_cast<IClassFactory*>(0x1);
  // The factory passes on the object's own QueryInterface answer. TearDown's `live` check then
  // proves that the object it made was destroyed.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&wrong)),
            E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
}

TEST_F(ComServerModuleTest, FailedInitialisationHandsNothingOut) {
  // Both CreateComInstance and MakeAndInitialize must return the initialisation error unchanged
  // and hand out null.
  TestObject::init_result = E_ACCESSDENIED;
  IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(CreateComInstance<TestObject>(IID_IUnknown,
                                          reinterpret_cast<void**>(&object)),
            E_ACCESSDENIED);
  EXPECT_EQ(object, nullptr);

  Microsoft::WRL::ComPtr<TestObject> made;
  EXPECT_EQ(MakeAndInitialize<TestObject>(&made), E_ACCESSDENIED);
  EXPECT_EQ(made, nullptr);
}

TEST_F(ComServerModuleTest, LastReleaseAndLockServerDriveTheNotifier) {
  int notified = 0;
  ComServerModule::Get().SetReleaseNotifier(
      base::BindRepeating([](int* n) { ++*n; }, &notified));
  const ULONG base_count = ComServerModule::Get().GetObjectCount();
  // The notifier should fire when the count reaches zero, so the test needs to start from zero.
  ASSERT_EQ(base_count, 0u);

  Microsoft::WRL::ComPtr<TestObject> first, second;
  ASSERT_EQ(MakeAndInitialize<TestObject>(&first), S_OK);
  ASSERT_EQ(MakeAndInitialize<TestObject>(&second), S_OK);
  first.Reset();
  // One object is still alive, so there is no call yet; the second Reset takes the count to zero
  // and makes the first call.
  EXPECT_EQ(notified, 0);
  second.Reset();
  EXPECT_EQ(notified, 1);

  ASSERT_EQ(ComServerModule::Get().RegisterClassObjects(kTable, "ActiveUser"),
            S_OK);
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetFactory(kFirstClsid, &factory), S_OK);
  // A server lock counts like one object: the count goes 0→1, and unlocking brings it back to 0,
  // which fires the notifier a second time (notified = 2).
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ComServerModule::Get().GetObjectCount(), 1u);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(notified, 2);
}

// {9A1D5E2C-3B7F-4C61-8E0A-5D2B6F4C1A11}: an interface described only by a
// type library that the test writes, and ...12: that library.
constexpr IID kLibraryIid = {0x9a1d5e2c,
                             0x3b7f,
                             0x4c61,
                             {0x8e, 0x0a, 0x5d, 0x2b, 0x6f, 0x4c, 0x1a, 0x11}};
constexpr GUID kLibraryId = {0x9a1d5e2c,
                             0x3b7f,
                             0x4c61,
                             {0x8e, 0x0a, 0x5d, 0x2b, 0x6f, 0x4c, 0x1a, 0x12}};
// The type-library marshaller's proxy/stub class.
constexpr wchar_t kTypeLibMarshaller[] =
    L"{00020424-0000-0000-C000-000000000046}";

// 40 wide characters hold the 38-character braced GUID plus its terminator. The result of
// StringFromGUID2 is not checked; on failure the text stays empty.
std::wstring GuidText(const GUID& guid) {
  wchar_t text[40] = L"";
  ::StringFromGUID2(guid, text, 40);
  return text;
}

// Writes a type library at `path` that describes kLibraryIid as an
// automation-compatible interface derived from IUnknown.
HRESULT WriteTypeLibrary(const std::wstring& path) {
  Microsoft::WRL::ComPtr<ICreateTypeLib2> library;
  // SYS_WIN64 here matches the win64 key that ScopedLibraryRegistration writes.
  HRESULT hr = ::CreateTypeLib2(SYS_WIN64, path.c_str(), &library);
  if (FAILED(hr)) return hr;
  Microsoft::WRL::ComPtr<ITypeLib> standard;
  // The standard library supplies IUnknown's type description, which the new interface names as
  // its base.
  hr = ::LoadTypeLib(L"stdole2.tlb", &standard);
  if (FAILED(hr)) return hr;
  Microsoft::WRL::ComPtr<ITypeInfo> unknown;
  hr = standard->GetTypeInfoOfGuid(IID_IUnknown, &unknown);
  if (FAILED(hr)) return hr;
  Microsoft::WRL::ComPtr<ICreateTypeInfo> face;
  HREFTYPE base_type = 0;
  // Non-const arrays, because SetName and CreateTypeInfo take non-const string pointers.
  wchar_t library_name[] = L"PinTestLibrary";
  wchar_t face_name[] = L"IPinTest";
  // Each call stores its result in `hr`, and `||` stops at the first failure, so that failure's
  // HRESULT is what gets returned.
  if (FAILED(hr = library->SetGuid(kLibraryId)) ||
      FAILED(hr = library->SetVersion(1, 0)) ||
      FAILED(hr = library->SetName(library_name)) ||
      FAILED(hr = library->CreateTypeInfo(face_name, TKIND_INTERFACE, &face)) ||
      FAILED(hr = face->SetGuid(kLibraryIid)) ||
      FAILED(hr = face->SetTypeFlags(TYPEFLAG_FOLEAUTOMATION)) ||
      FAILED(hr = face->AddRefTypeInfo(unknown.Get(), &base_type)) ||
      FAILED(hr = face->AddImplType(0, base_type)) ||
      FAILED(hr = face->LayOut())) {
    return hr;
  }
  return library->SaveAllChanges();
}

// Links kLibraryIid to the library at `path` through the type-library
// marshaller, in the machine's classes (the only ones Wine's COM reads), for
// the test's life.
class ScopedLibraryRegistration {
 public:
  // Writes three keys: the interface's proxy/stub class (the marshaller), the interface's library
  // id and version, and the library's path for version 1.0, locale 0, win64. These match the GUID,
  // SetVersion(1, 0) and SYS_WIN64 used in WriteTypeLibrary. The `&&` chain stops at the first
  // failure and leaves ok_ false.
  explicit ScopedLibraryRegistration(const std::wstring& path) {
    RegistryKey key;
    ok_ =
        key.Create(HKEY_LOCAL_MACHINE,
                   (Interface() + L"\\ProxyStubClsid32").c_str(),
                   KEY_WRITE) == ERROR_SUCCESS &&
        key.WriteValue(L"", kTypeLibMarshaller) == ERROR_SUCCESS &&
        key.Create(HKEY_LOCAL_MACHINE, (Interface() + L"\\TypeLib").c_str(),
                   KEY_WRITE) == ERROR_SUCCESS &&
        key.WriteValue(L"", GuidText(kLibraryId).c_str()) == ERROR_SUCCESS &&
        key.WriteValue(L"Version", L"1.0") == ERROR_SUCCESS &&
        key.Create(HKEY_LOCAL_MACHINE, (Library() + L"\\1.0\\0\\win64").c_str(),
                   KEY_WRITE) == ERROR_SUCCESS &&
        key.WriteValue(L"", path.c_str()) == ERROR_SUCCESS;
  }
  // Removes the interface and library keys under Software\Classes. If Classes cannot be opened,
  // nothing is removed.
  ~ScopedLibraryRegistration() {
    RegistryKey classes;
    if (classes.Open(HKEY_LOCAL_MACHINE, L"Software\\Classes",
                     KEY_ALL_ACCESS) != ERROR_SUCCESS) {
      return;
    }
    classes.DeleteKey((L"Interface\\" + GuidText(kLibraryIid)).c_str(), true);
    classes.DeleteKey((L"TypeLib\\" + GuidText(kLibraryId)).c_str(), true);
  }
  bool ok() const { return ok_; }

 private:
  static std::wstring Interface() {
    return L"Software\\Classes\\Interface\\" + GuidText(kLibraryIid);
  }
  static std::wstring Library() {
    return L"Software\\Classes\\TypeLib\\" + GuidText(kLibraryId);
  }

  bool ok_ = false;
};

// Each marshal of an object through the type-library marshaller makes a
// stub, loading the interface's library, and the release of its marshal
// data lets the library go. Once the interface is pinned, the library
// stays loaded, so stubs made and dropped on many threads at once never
// meet a library being freed (without the hold, Wine's library cache hands
// one out mid-free and the process dies in a stub's release of it).
TEST_F(ComServerModuleTest, PinnedInterfaceKeepsItsTypeLibraryForStubs) {
  // The folder is declared before the registration, so it is destroyed after it: the keys go
  // first, then the library file.
  ScopedTempDir folder;
  ASSERT_TRUE(folder.CreateUniqueTempDir());
  const std::wstring path =
      folder.GetPath().AppendComponent(L"pin_test.tlb").value();
  ASSERT_EQ(WriteTypeLibrary(path), S_OK);
  ScopedLibraryRegistration registration(path);
  ASSERT_TRUE(registration.ok());
  ASSERT_TRUE(PinInterfaceForProcessLife(kLibraryIid));
  // Set only after pinning succeeds, so from here on every TestObject answers the library's
  // interface.
  TestObject::also = kLibraryIid;

  // 8 threads × 400 = 3200 marshal-and-release cycles, each making and dropping one stub.
  constexpr int kThreads = 8;
  constexpr int kStubsPerThread = 400;
  std::atomic<int> made{0};
  // Each thread joins the apartment itself. Any failure returns early, so `made` falls short and
  // the final EXPECT reports it.
  base::test::RunThreads(kThreads, [&made](int) {
    ComInitializer com(ComInitializer::kMTA);
    for (int i = 0; i < kStubsPerThread; ++i) {
      Microsoft::WRL::ComPtr<IStream> stream;
      if (FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return;
      Microsoft::WRL::ComPtr<TestObject> object;
      if (FAILED(MakeAndInitialize<TestObject>(&object))) return;
      // A normal marshal writes the marshal data into the stream and creates a stub, which loads
      // the interface's library.
      if (FAILED(::CoMarshalInterface(stream.Get(), kLibraryIid, object.Get(),
                                      MSHCTX_LOCAL, nullptr,
                                      MSHLFLAGS_NORMAL))) {
        return;
      }
      const LARGE_INTEGER start = {};
      // The marshal left the stream position after its data, and CoReleaseMarshalData reads from
      // the current position, so the stream is rewound first.
      stream->Seek(start, STREAM_SEEK_SET, nullptr);
      // Releasing the marshal data drops the stub and the reference it held, so the object dies
      // when `object` goes out of scope.
      if (FAILED(::CoReleaseMarshalData(stream.Get()))) return;
      ++made;
    }
  });
  // Only every cycle succeeding gives 3200.
  EXPECT_EQ(made.load(), kThreads * kStubsPerThread);
}

}  // namespace
}  // namespace base::win
