#include "base/win/scoped_com_initializer.h"

#include <stdlib.h>

#include <functional>
#include <thread>

#include "base/process/memory.h"
#include "base/win/fatal_failures.h"
#include "base/win/resource_exhaustion.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Each case runs on a thread of its own, which starts outside any apartment.
void OnFreshThread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

// The calling thread's apartment, or -1 outside COM.
int Apartment() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  if (FAILED(::CoGetApartmentType(&type, &qualifier)) ||
      qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) {
    return -1;
  }
  // The first single-threaded apartment of a process is its main one.
  return type == APTTYPE_MAINSTA ? APTTYPE_STA : type;
}

TEST(ComInitializerTest, EntersAndLeavesApartments) {
  OnFreshThread([] {
    {
      ComInitializer sta;
      EXPECT_TRUE(sta.Succeeded());
      EXPECT_EQ(sta.hr(), S_OK);
      EXPECT_EQ(Apartment(), APTTYPE_STA);
      {
        ComInitializer nested;
        EXPECT_EQ(nested.hr(), S_FALSE);
        EXPECT_TRUE(nested.Succeeded());
      }
      EXPECT_EQ(Apartment(), APTTYPE_STA);
      {
        // The thread lives in the other kind of apartment: a failure that
        // must not be balanced, or it would end the outer apartment.
        ComInitializer mta(ComInitializer::kMTA);
        EXPECT_EQ(mta.hr(), RPC_E_CHANGED_MODE);
        EXPECT_FALSE(mta.Succeeded());
      }
      EXPECT_EQ(Apartment(), APTTYPE_STA);
    }
    EXPECT_EQ(Apartment(), -1);
  });
  OnFreshThread([] {
    {
      ComInitializer mta(ComInitializer::kMTA);
      EXPECT_EQ(mta.hr(), S_OK);
      EXPECT_EQ(Apartment(), APTTYPE_MTA);
    }
    EXPECT_EQ(Apartment(), -1);
  });
}

TEST(ComInitializerTest, GuardSurvivesForeignUninitialize) {
  // Without the guard the foreign release ends the apartment at once.
  OnFreshThread([] {
    ComInitializer com;
    ASSERT_TRUE(com.Succeeded());
    ::CoUninitialize();
    EXPECT_EQ(Apartment(), -1);
    // Leave the count balanced for the initializer's own release.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  });
  for (bool mta : {false, true}) {
    SCOPED_TRACE(mta);
    OnFreshThread([mta] {
      {
        ComInitializer com = mta ? ComInitializer(ComInitializer::kMTA, true)
                                 : ComInitializer(true);
        ASSERT_TRUE(com.Succeeded());
        // Foreign code releasing the apartment once too often.
        ::CoUninitialize();
        EXPECT_EQ(Apartment(), mta ? APTTYPE_MTA : APTTYPE_STA);
      }
      // The guard made up for the foreign release and is gone: the
      // initializer's own release ended the apartment.
      EXPECT_EQ(Apartment(), -1);
    });
  }
}

TEST(ComInitializerTest, SpyAnswersItsInterfaces) {
  OnFreshThread([] {
    ComInitSpy* spy = new ComInitSpy(COINIT_MULTITHREADED);
    EXPECT_TRUE(spy->registered());
    IUnknown* unknown = nullptr;
    EXPECT_EQ(
        spy->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)),
        S_OK);
    EXPECT_EQ(unknown, static_cast<IUnknown*>(spy));
    unknown->Release();
    void* other = &other;
    EXPECT_EQ(spy->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);

    // It follows the apartment's count while registered.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(spy->apartment_refs(), 1u);
    spy->Revoke();
    EXPECT_FALSE(spy->registered());
    EXPECT_EQ(spy->apartment_refs(), 0u);
    // Revoked: the last release ends the apartment.
    ::CoUninitialize();
    EXPECT_EQ(Apartment(), -1);
    EXPECT_EQ(spy->Release(), 0u);
  });
}

bool IsOutOfMemoryExit(int code) {
  return static_cast<DWORD>(code) == kOutOfMemoryExceptionCode;
}

bool IsTrapExit(int code) {
  const DWORD status = static_cast<DWORD>(code);
  return status == STATUS_BREAKPOINT || status == STATUS_ILLEGAL_INSTRUCTION;
}

TEST(FatalFailuresDeathTest, AbortOnFailedHresult) {
  EXPECT_EXIT(AbortOnFailedHresult(E_OUTOFMEMORY), IsOutOfMemoryExit, "");
  EXPECT_EXIT(AbortOnFailedHresult(E_FAIL), IsTrapExit, "");
}

TEST(FatalFailuresDeathTest, ResourceExhaustion) {
  EXPECT_EXIT(OnResourceExhausted(), IsTrapExit,
              "System resource exhausted\\.");
}

TEST(FatalFailuresDeathTest, CrtHandlersStop) {
  const _invalid_parameter_handler old_invalid =
      _set_invalid_parameter_handler(nullptr);
  const _purecall_handler old_purecall = _set_purecall_handler(nullptr);
  InstallCrtFailureHandlers();
  const _invalid_parameter_handler invalid =
      _set_invalid_parameter_handler(old_invalid);
  const _purecall_handler purecall = _set_purecall_handler(old_purecall);
  ASSERT_TRUE(invalid);
  ASSERT_TRUE(purecall);
  EXPECT_EXIT(invalid(nullptr, nullptr, nullptr, 0, 0), IsTrapExit, "");
  EXPECT_EXIT(purecall(), IsTrapExit, "");
}

}  // namespace
}  // namespace base::win
