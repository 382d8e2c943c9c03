#include "base/win/com_server_module.h"

#include <windows.h>

#include <wrl/client.h>

#include "base/functional/bind.h"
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
constexpr CLSID kSecondClsid = {
    0x9a1d5e2c,
    0x3b7f,
    0x4c61,
    {0x8e, 0x0a, 0x5d, 0x2b, 0x6f, 0x4c, 0x1a, 0x02}};

// A counted object whose initialisation result a test chooses.
class TestObject final : public IUnknown, public ComModuleCounted {
 public:
  static inline HRESULT init_result = S_OK;
  static inline int live = 0;

  TestObject() { ++live; }

  HRESULT RuntimeClassInitialize() { return init_result; }

  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  IFACEMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  IFACEMETHODIMP_(ULONG) Release() override {
    const ULONG refs = --refs_;
    if (refs == 0) delete this;
    return refs;
  }

 private:
  ~TestObject() { --live; }
  ULONG refs_ = 0;
};

constexpr ComClassEntry kTable[] = {
    {&kFirstClsid, "ActiveUser", &CreateComInstance<TestObject>},
    {&kSecondClsid, "InternalUser", &CreateComInstance<TestObject>},
};

class ComServerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(com_.Succeeded());
    TestObject::init_result = S_OK;
  }
  void TearDown() override {
    ComServerModule::Get().UnregisterClassObjects();
    ComServerModule::Get().SetReleaseNotifier({});
    EXPECT_EQ(TestObject::live, 0);
  }

  static HRESULT GetFactory(const CLSID& clsid,
                            Microsoft::WRL::ComPtr<IClassFactory>* factory) {
    return ::CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr,
                              IID_PPV_ARGS(factory->ReleaseAndGetAddressOf()));
  }

  ComInitializer com_{ComInitializer::kMTA};
};

TEST_F(ComServerModuleTest, RegistersOnlyTheRowsOfTheGroupUntilRevoked) {
  ASSERT_EQ(ComServerModule::Get().RegisterClassObjects(kTable, "ActiveUser"),
            S_OK);
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  EXPECT_EQ(GetFactory(kFirstClsid, &factory), S_OK);
  EXPECT_NE(GetFactory(kSecondClsid, &factory), S_OK);

  EXPECT_EQ(ComServerModule::Get().UnregisterClassObjects(), S_OK);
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
  const ULONG before = ComServerModule::Get().GetObjectCount();

  Microsoft::WRL::ComPtr<IUnknown> object;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&object)), S_OK);
  EXPECT_EQ(ComServerModule::Get().GetObjectCount(), before + 1);
  object.Reset();
  EXPECT_EQ(ComServerModule::Get().GetObjectCount(), before);

  IUnknown* aggregated = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown,
                                    reinterpret_cast<void**>(&aggregated)),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(aggregated, nullptr);

  // An interface the object lacks: its own answer, nothing left alive.
  IClassFactory* wrong = reinterpret_cast<IClassFactory*>(0x1);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_PPV_ARGS(&wrong)),
            E_NOINTERFACE);
  EXPECT_EQ(wrong, nullptr);
}

TEST_F(ComServerModuleTest, FailedInitialisationHandsNothingOut) {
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
  ASSERT_EQ(base_count, 0u);

  Microsoft::WRL::ComPtr<TestObject> first, second;
  ASSERT_EQ(MakeAndInitialize<TestObject>(&first), S_OK);
  ASSERT_EQ(MakeAndInitialize<TestObject>(&second), S_OK);
  first.Reset();
  EXPECT_EQ(notified, 0);
  second.Reset();
  EXPECT_EQ(notified, 1);

  ASSERT_EQ(ComServerModule::Get().RegisterClassObjects(kTable, "ActiveUser"),
            S_OK);
  Microsoft::WRL::ComPtr<IClassFactory> factory;
  ASSERT_EQ(GetFactory(kFirstClsid, &factory), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(ComServerModule::Get().GetObjectCount(), 1u);
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(notified, 2);
}

}  // namespace
}  // namespace base::win
