/*
 * Tests the COM argument conversions and the administrator gate. Table-driven cases push text
 * conversion across null, empty, byte limits, multi-byte characters and invalid surrogates;
 * further tests cover paths, versions and registration requests. The gate is driven either through
 * injected security queries or through a fake COM call context switched onto the thread, with
 * error logs captured to check the reported reason.
 */
#include "updater/app/server/win/com_arguments.h"

#include <objidl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/scoped_com_initializer.h"
#include "gtest/gtest.h"
#include "updater/app/server/win/server_test_support.h"
#include "updater/util/test/scoped_security_queries.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

// U+00E9 takes two UTF-8 bytes; U+D83D alone is a lone high surrogate.
std::wstring Repeat(wchar_t unit, size_t count) {
  return std::wstring(count, unit);
}

TEST(ComArgumentsTest, TextConversionsCheckPresenceValidityAndBytes) {
  const std::wstring ascii_limit = Repeat(L'a', kMaxStringLength);
  const std::wstring ascii_over = Repeat(L'a', kMaxStringLength + 1);
  const std::wstring two_byte_limit = Repeat(L'\u00e9', kMaxStringLength / 2);
  const std::wstring two_byte_over = two_byte_limit + L"a";
  // 64 Mi wide units: ToUtf8 scans at most limit + 1 of them, so the length of this text plays no
  // part in the refusal.
  const std::wstring huge = Repeat(L'a', 64u << 20);
  // Invalid UTF-16 is refused outright by both variants rather than replaced.
  const std::wstring lone_surrogate = std::wstring(L"ab") + L'\xD83D' + L"c";
  const std::wstring pair = L"\xD83D\xDE00";

  // Each case holds the expected UTF-8 size for the required and the optional variant, or none
  // where that variant refuses; null and empty are refused when required but both give empty text
  // when optional.
  struct Case {
    const char* what;
    const wchar_t* text;
    size_t limit;
    std::optional<size_t> required_bytes;  // none: refused
    std::optional<size_t> optional_bytes;
  } cases[] = {
      {"null", nullptr, kMaxStringLength, std::nullopt, 0},
      {"empty", L"", kMaxStringLength, std::nullopt, 0},
      {"16384 ASCII bytes", ascii_limit.c_str(), kMaxStringLength,
       kMaxStringLength, kMaxStringLength},
      {"16385 ASCII bytes", ascii_over.c_str(), kMaxStringLength, std::nullopt,
       std::nullopt},
      {"8192 two-byte characters", two_byte_limit.c_str(), kMaxStringLength,
       kMaxStringLength, kMaxStringLength},
      {"16385 bytes of fewer characters", two_byte_over.c_str(),
       kMaxStringLength, std::nullopt, std::nullopt},
      {"64 MiB", huge.c_str(), kMaxStringLength, std::nullopt, std::nullopt},
      {"lone surrogate", lone_surrogate.c_str(), kMaxStringLength, std::nullopt,
       std::nullopt},
      {"surrogate pair", pair.c_str(), kMaxStringLength, 4u, 4u},
      {"5-byte language", L"en-US", kMaxLanguageLength, 5u, 5u},
      {"10-byte language", L"zh-Hant-TW", kMaxLanguageLength, 10u, 10u},
      {"11-byte language", L"zh-Hant-TWx", kMaxLanguageLength, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> required = ToRequiredUtf8(c.text, c.limit);
    ASSERT_EQ(required.has_value(), c.required_bytes.has_value());
    if (required) {
      EXPECT_EQ(required->size(), *c.required_bytes);
    }
    const std::optional<std::string> optional = ToOptionalUtf8(c.text, c.limit);
    ASSERT_EQ(optional.has_value(), c.optional_bytes.has_value());
    if (optional) {
      EXPECT_EQ(optional->size(), *c.optional_bytes);
    }
  }
  // Beyond the size, checks the exact bytes that a surrogate pair converts to.
  EXPECT_EQ(ToRequiredUtf8(pair.c_str(), kMaxStringLength), "\xF0\x9F\x98\x80");
}

TEST(ComArgumentsTest, PathsAndVersions) {
  // A null optional path gives an empty path, not a refusal.
  EXPECT_EQ(ToOptionalFilePath(nullptr), base::FilePath());
  EXPECT_EQ(ToRequiredFilePath(nullptr), std::nullopt);
  EXPECT_EQ(ToRequiredFilePath(L"C:\\Program Files\\App\\\u00e9.exe")->value(),
            L"C:\\Program Files\\App\\\u00e9.exe");
  // A lone low surrogate refuses even an optional path.
  const std::wstring bad_path = std::wstring(L"C:\\") + L'\xDC00';
  EXPECT_EQ(ToOptionalFilePath(bad_path.c_str()), std::nullopt);

  EXPECT_EQ(ToRequiredVersion(L"1.2.3.4")->GetString(), "1.2.3.4");
  for (const wchar_t* bad : {static_cast<const wchar_t*>(nullptr), L"", L"1.x",
                             L"1..2", L"-1", L"version"}) {
    EXPECT_EQ(ToRequiredVersion(bad), std::nullopt)
        << (bad ? base::WideToUtf8(bad) : "null");
  }
}

TEST(ComArgumentsTest, RegistrationRequestNeedsAnAppIdAndAVersion) {
  // A null brand path and an empty install id are both accepted; lang is not set by
  // MakeRegistrationRequest.
  std::optional<RegistrationRequest> request = MakeRegistrationRequest(
      L"{app}", L"BRND", nullptr, L"stable", L"1.2.0", L"C:\\app.exe", L"");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->app_id, "{app}");
  EXPECT_EQ(request->brand_code, "BRND");
  EXPECT_TRUE(request->brand_path.empty());
  EXPECT_EQ(request->ap, "stable");
  EXPECT_EQ(request->version, "1.2.0");
  EXPECT_EQ(request->existence_checker_path.value(), L"C:\\app.exe");
  EXPECT_EQ(request->install_id, std::optional<std::string>(""));
  EXPECT_FALSE(request->lang.has_value());

  const std::wstring lone = std::wstring(1, L'\xD800');
  // Each refused case breaks a single rule: no app id, an empty or unparsable version, or invalid
  // UTF-16 in an optional argument.
  EXPECT_FALSE(MakeRegistrationRequest(nullptr, nullptr, nullptr, nullptr,
                                       L"1.0", nullptr, nullptr));
  EXPECT_FALSE(MakeRegistrationRequest(L"{app}", nullptr, nullptr, nullptr, L"",
                                       nullptr, nullptr));
  EXPECT_FALSE(MakeRegistrationRequest(L"{app}", nullptr, nullptr, nullptr,
                                       L"1.beta", nullptr, nullptr));
  EXPECT_FALSE(MakeRegistrationRequest(L"{app}", lone.c_str(), nullptr, nullptr,
                                       L"1.0", nullptr, nullptr));
  EXPECT_FALSE(MakeRegistrationRequest(L"{app}", nullptr, nullptr, nullptr,
                                       L"1.0", lone.c_str(), nullptr));
}

// Drives the administrator answer that IsCOMCallerAdmin gives outside a
// COM call.
class ScopedAdmin {
 public:
  // admin_ is static so that the captureless lambdas in kQueries can read it; the answer is set
  // before the queries are installed.
  explicit ScopedAdmin(bool admin) {
    admin_ = admin;
    SetSecurityQueriesForTesting(&kQueries);
  }
  // Removes the queries entirely rather than restoring earlier ones, so after an inner instance of
  // two nested ones ends, none are installed.
  ~ScopedAdmin() { SetSecurityQueriesForTesting(nullptr); }

 private:
  static inline bool admin_ = false;
  static constexpr SecurityQueries kQueries = {[] { return admin_; },
                                               [] { return false; }};
};

TEST(ComArgumentsTest, SystemScopeCallsNeedAnAdministrator) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  {
    ScopedAdmin not_admin(false);
    EXPECT_EQ(CheckCOMCallerAdmin(), S_OK);  // user scope: no check
    // Switches the process to system scope until the end of the block, where it is destroyed
    // before not_admin.
    ScopedSystemScopeForTesting system;
    EXPECT_EQ(CheckCOMCallerAdmin(), E_ACCESSDENIED);
  }
  ScopedAdmin admin(true);
  ScopedSystemScopeForTesting system;
  EXPECT_EQ(CheckCOMCallerAdmin(), S_OK);
}

// The call context of a COM call as the RPC runtime puts it in place for
// the call's thread (CoSwitchCallContext): one without IServerSecurity, or
// one whose impersonation of the caller fails.
class FakeCallContext : public IServerSecurity {
 public:
  explicit FakeCallContext(std::optional<HRESULT> impersonation)
      : impersonation_(impersonation) {}

  // IUnknown is always given, but IServerSecurity only when an impersonation result was supplied,
  // which makes the "no server security" case fail the query with E_NOINTERFACE.
  IFACEMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown &&
        (iid != IID_IServerSecurity || !impersonation_)) {
      return E_NOINTERFACE;
    }
    *object = static_cast<IServerSecurity*>(this);
    return S_OK;
  }
  // The object lives on the test's stack, so the reference counts are fixed and never free it.
  IFACEMETHODIMP_(ULONG) AddRef() override { return 1; }
  IFACEMETHODIMP_(ULONG) Release() override { return 1; }
  IFACEMETHODIMP QueryBlanket(DWORD*, DWORD*, OLECHAR**, DWORD*, DWORD*, void**,
                              DWORD*) override {
    return E_NOTIMPL;
  }
  // Reached only through a successful IServerSecurity query, so impersonation_ always holds a
  // value here.
  IFACEMETHODIMP ImpersonateClient() override { return *impersonation_; }
  IFACEMETHODIMP RevertToSelf() override { return S_OK; }
  IFACEMETHODIMP_(BOOL) IsImpersonating() override { return FALSE; }

 private:
  const std::optional<HRESULT> impersonation_;
};

std::vector<std::string>* g_errors = nullptr;
// Log handler that keeps only error messages, dropping the header before message_start and any
// trailing newlines; returning true marks the message as handled.
bool CaptureErrors(logging::LogSeverity severity, const char*, int,
                   size_t message_start, const std::string& line) {
  if (severity != logging::LOGGING_ERROR) return false;
  std::string message = line.substr(message_start);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  g_errors->push_back(std::move(message));
  return true;
}

// A caller whose membership cannot be told is refused with the reason,
// which is logged; a user-scope server does not ask.
TEST(ComArgumentsTest, UnknownCallerIsRefusedWithTheReason) {
  base::win::ComInitializer com(base::win::ComInitializer::kMTA);
  const struct {
    const char* name;
    std::optional<HRESULT> impersonation;
    HRESULT expected;
    const char* logged;
  } cases[] = {
      {"no server security", std::nullopt, E_NOINTERFACE,
       "IsCOMCallerAdmin failed: 80004002"},
      {"impersonation fails", HRESULT_FROM_WIN32(ERROR_CANNOT_IMPERSONATE),
       HRESULT_FROM_WIN32(ERROR_CANNOT_IMPERSONATE),
       "IsCOMCallerAdmin failed: 80070558"},
  };
  std::vector<std::string> errors;
  g_errors = &errors;
  logging::InstallLogMessageHandler(&CaptureErrors);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCallContext context(c.impersonation);
    // Receives the context that was in place, so that each case can put it back at its end.
    IUnknown* outer = nullptr;
    ASSERT_EQ(::CoSwitchCallContext(&context, &outer), S_OK);
    // Cleared after the switch so each case sees only its own messages; the user-scope call must
    // log nothing, since the expected list has exactly one entry.
    errors.clear();
    EXPECT_EQ(CheckCOMCallerAdmin(), S_OK);
    {
      ScopedSystemScopeForTesting system;
      EXPECT_EQ(CheckCOMCallerAdmin(), c.expected);
    }
    // The logged line carries the HRESULT in hex with no prefix, as std::hex writes it.
    EXPECT_EQ(errors, std::vector<std::string>{c.logged});
    IUnknown* ours = nullptr;
    ASSERT_EQ(::CoSwitchCallContext(outer, &ours), S_OK);
  }
  // The handler is removed and g_errors cleared before errors goes out of scope, so later logging
  // cannot write into a destroyed vector.
  logging::InstallLogMessageHandler(nullptr);
  g_errors = nullptr;
}

}  // namespace
}  // namespace updater
