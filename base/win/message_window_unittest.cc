/*
 * Exercises MessageOnlyWindow on its creating thread and EtwProvider through its static control
 * callback. The window tests use SendMessageW, which is synchronous, so each callback has run by
 * the time the call returns. The provider tests install a table of session functions in SetUp,
 * remove it in TearDown, and drive the enable and disable requests by hand.
 */
#include "base/win/message_window.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "base/test/seams/etw_session_functions.h"
#include "base/win/event_trace_provider.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

TEST(MessageOnlyWindowTest, HandledAndDefaultMessages) {
  std::vector<UINT> seen;
  MessageOnlyWindow window;
  ASSERT_TRUE(window.CreateNamed(
      BindRepeating([&seen](UINT message, WPARAM, LPARAM, LRESULT* result) {
        seen.push_back(message);
        if (message != WM_USER + 1) return false;
        *result = 42;
        return true;
      }),
      L"named"));
  ASSERT_TRUE(window.hwnd());
  wchar_t class_name[64] = {};
  ::GetClassNameW(window.hwnd(), class_name, 64);
  EXPECT_STREQ(L"Quiren_MessageWindow", class_name);

  EXPECT_EQ(42, ::SendMessageW(window.hwnd(), WM_USER + 1, 0, 0));
  // Not handled: the default procedure answers with the name's length.
  EXPECT_EQ(5, ::SendMessageW(window.hwnd(), WM_GETTEXTLENGTH, 0, 0));
  ASSERT_FALSE(seen.empty());
  // WM_NCCREATE and anything else sent before WM_CREATE finds no map entry and goes straight to
  // DefWindowProcW, so WM_CREATE is the first message the callback sees.
  EXPECT_EQ(static_cast<UINT>(WM_CREATE), seen.front());
}

TEST(MessageOnlyWindowTest, DestroyedWindowLeavesTheMap) {
  MessageOnlyWindow window;
  int destroys = 0;
  ASSERT_TRUE(window.Create([&](UINT message, WPARAM, LPARAM, LRESULT*) {
    if (message == WM_DESTROY) ++destroys;
    return message == WM_DESTROY;  // Handled, yet still forgotten.
  }));
  HWND hwnd = window.hwnd();
  // The callback returns true for WM_DESTROY, yet MessageWindowProc still erases the map entry and
  // clears window_ afterwards. That is why hwnd() reads null below and why the destructor of
  // `window` skips DestroyWindow.
  ASSERT_TRUE(::DestroyWindow(hwnd));
  EXPECT_EQ(1, destroys);
  EXPECT_EQ(nullptr, window.hwnd());
  EXPECT_FALSE(::IsWindow(hwnd));

  // A window made later may reuse the handle value.
  MessageOnlyWindow next;
  // Had the old entry stayed in the map, a reused handle value would fail the CHECK on emplace
  // during the new window's WM_CREATE.
  ASSERT_TRUE(
      next.Create([](UINT, WPARAM, LPARAM, LRESULT*) { return false; }));
}

TEST(MessageOnlyWindowTest, CallbackMayDestroyItsWindow) {
  auto window = std::make_unique<MessageOnlyWindow>();
  auto* owner = &window;
  ASSERT_TRUE(
      window->Create([owner](UINT message, WPARAM, LPARAM, LRESULT* result) {
        if (message != WM_USER) return false;
        // The destructor calls DestroyWindow, which sends a nested WM_DESTROY that erases the map
        // entry; the outer MessageWindowProc then runs on its own copy of the callback and returns
        // the 7 set below.
        owner->reset();
        *result = 7;
        return true;
      }));
  HWND hwnd = window->hwnd();
  EXPECT_EQ(7, ::SendMessageW(hwnd, WM_USER, 0, 0));
  EXPECT_EQ(nullptr, window);
  EXPECT_FALSE(::IsWindow(hwnd));

  // Destroyed from its own WM_DESTROY.
  window = std::make_unique<MessageOnlyWindow>();
  ASSERT_TRUE(window->Create([owner](UINT message, WPARAM, LPARAM, LRESULT*) {
    // Resets from inside WM_DESTROY: the destructor erases the entry itself, so
    // MessageWindowProc's second lookup finds nothing and never writes to the freed object.
    // Returning false still passes the message to DefWindowProcW.
    if (message == WM_DESTROY) owner->reset();
    return false;
  }));
  hwnd = window->hwnd();
  ::DestroyWindow(hwnd);
  EXPECT_EQ(nullptr, window);
  EXPECT_FALSE(::IsWindow(hwnd));
}

// ETW under Wine never calls the enable callback and has no sessions: the
// tests call the callback and stand in for the session functions.
constexpr GUID kTestProvider = {
    0x5a3e4f7d,
    0x1b2c,
    0x4d5e,
    {0x8f, 0x90, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}};
constexpr TRACEHANDLE kSession = 0x1234;

// Global because the table's lambdas capture nothing; SetUp clears it so each test starts empty.
std::vector<UCHAR> g_sent_levels;

// The tests rely on these returns: a session of kSession only when given a buffer (otherwise
// ERROR_INVALID_HANDLE and 0), flags 0x30, level 4, and each traced event's level appended to
// g_sent_levels.
const EtwProvider::SessionFunctions kFakeSession = {
    [](void* buffer) -> TRACEHANDLE {
      if (buffer) return kSession;
      ::SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    },
    [](TRACEHANDLE) -> ULONG { return 0x30; },
    [](TRACEHANDLE) -> UCHAR { return 4; },
    [](TRACEHANDLE session, EVENT_TRACE_HEADER* header) -> ULONG {
      EXPECT_EQ(kSession, session);
      g_sent_levels.push_back(header->Class.Level);
      return ERROR_SUCCESS;
    },
};

class RecordingProvider : public EtwProvider {
 public:
  RecordingProvider() : EtwProvider(kTestProvider) {}

  int enabled = 0;
  int disabled = 0;
  // What the provider held when OnDisabled ran.
  TRACEHANDLE session_at_disable = 0;
  UCHAR level_at_disable = 0;
  ULONG flags_at_disable = 0;

 protected:
  void OnEnabled() override { ++enabled; }
  void OnDisabled() override {
    ++disabled;
    session_at_disable = session_handle();
    level_at_disable = enable_level();
    flags_at_disable = enable_flags();
  }
};

class EtwProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    SetEtwSessionFunctionsForTesting(&kFakeSession);
    g_sent_levels.clear();
  }
  void TearDown() override { SetEtwSessionFunctionsForTesting(nullptr); }

  static ULONG Control(EtwProvider& provider, WMIDPREQUESTCODE request,
                       void* buffer) {
    ULONG size = 0;
    return EtwProvider::ControlCallback(request, &provider, &size, buffer);
  }
};

TEST_F(EtwProviderTest, ZeroGuidIsRefused) {
  EtwProvider provider;
  // A provider built without a GUID is refused by Register and keeps a registration handle of 0.
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_NAME), provider.Register());
  EXPECT_EQ(0u, provider.registration_handle());
}

TEST_F(EtwProviderTest, RegistersWithTheSystem) {
  RecordingProvider provider;
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), provider.Register());
  EXPECT_NE(0u, provider.registration_handle());
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), provider.Unregister());
  EXPECT_EQ(0u, provider.registration_handle());
  EXPECT_EQ(0, provider.disabled);
}

TEST_F(EtwProviderTest, EnabledLevelFiltersEvents) {
  RecordingProvider provider;
  WNODE_HEADER request = {};
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS),
            Control(provider, WMI_ENABLE_EVENTS, &request));
  EXPECT_EQ(1, provider.enabled);
  EXPECT_EQ(kSession, provider.session_handle());
  EXPECT_EQ(0x30u, provider.enable_flags());
  EXPECT_EQ(4, provider.enable_level());

  EVENT_TRACE_HEADER event = {};
  event.Class.Level = 5;
  // Level 5 is above the enabled level 4, so this event is dropped, yet Log still reports success;
  // only the level-4 event reaches the trace function.
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), provider.Log(&event));
  event.Class.Level = 4;
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), provider.Log(&event));
  EXPECT_EQ(std::vector<UCHAR>{4}, g_sent_levels);

  // OnDisabled still sees the session's values; they are cleared after.
  EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS),
            Control(provider, WMI_DISABLE_EVENTS, nullptr));
  EXPECT_EQ(1, provider.disabled);
  EXPECT_EQ(kSession, provider.session_at_disable);
  EXPECT_EQ(4, provider.level_at_disable);
  EXPECT_EQ(0x30u, provider.flags_at_disable);
  EXPECT_EQ(0u, provider.session_handle());
  EXPECT_EQ(0, provider.enable_level());
  EXPECT_EQ(0u, provider.enable_flags());
}

TEST_F(EtwProviderTest, FailedEnableAndUnknownRequests) {
  RecordingProvider provider;
  // With a null buffer the session lookup fails with ERROR_INVALID_HANDLE, which ControlCallback
  // returns without running OnEnabled.
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_HANDLE),
            Control(provider, WMI_ENABLE_EVENTS, nullptr));
  EXPECT_EQ(0, provider.enabled);
  EXPECT_EQ(0u, provider.session_handle());
  // WMI_GET_ALL_DATA, which is neither enable nor disable, is answered with
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER),
            Control(provider, WMI_GET_ALL_DATA, nullptr));
}

TEST_F(EtwProviderTest, UnregisterDisablesAnEnabledSession) {
  RecordingProvider provider;
  ASSERT_EQ(static_cast<ULONG>(ERROR_SUCCESS), provider.Register());
  WNODE_HEADER request = {};
  Control(provider, WMI_ENABLE_EVENTS, &request);
  // Unregister on an enabled provider runs OnDisabled once and clears the session handle.
  provider.Unregister();
  EXPECT_EQ(1, provider.disabled);
  EXPECT_EQ(0u, provider.session_handle());
}

}  // namespace
}  // namespace base::win
