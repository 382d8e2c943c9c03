/*
 * Checks the access type chosen for each kind of setting, the proxy handed out for a fixed list
 * versus none, and the text FormatProxyInfo writes.
 */
#include "components/winhttp/proxy_configuration.h"

#include <sstream>

#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace winhttp {
namespace {

TEST(ProxyConfigurationTest, AccessTypeFollowsTheSettings) {
  // Expected values are WinHTTP's access-type numbers: 4 automatic, 1 no proxy, 3 named. A PAC URL
  // without auto-detect still opens with no proxy.
  struct Case {
    ProxyInfo info;
    DWORD access_type;
  } cases[] = {
      {ProxyInfo(true, L"http://pac/", L"", L""), 4},
      {ProxyInfo(false, L"http://pac/", L"", L""), 1},
      {ProxyInfo(false, L"", L"proxy:8080", L"*.local"), 3},
      {ProxyInfo(), 1},
  };
  for (const Case& c : cases) {
    auto configuration = base::MakeRefCounted<ProxyConfiguration>(c.info);
    EXPECT_EQ(configuration->GetAccessType(), c.access_type);
  }
  EXPECT_EQ(base::MakeRefCounted<AutoProxyConfiguration>()->GetAccessType(),
            4u);
}

TEST(ProxyConfigurationTest, FixedProxyIsGivenToEveryRequest) {
  auto fixed = base::MakeRefCounted<ProxyConfiguration>(
      ProxyInfo(false, L"", L"proxy:8080", L"*.local"));
  // A null session handle is enough, because a fixed list never reaches WinHttpGetProxyForUrl.
  const url::Url url("http://example.com/");
  std::optional<ScopedWinHttpProxyInfo> info =
      fixed->GetProxyForUrl(nullptr, url);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->get().dwAccessType, 3u);
  EXPECT_STREQ(info->get().lpszProxy, L"proxy:8080");
  EXPECT_STREQ(info->get().lpszProxyBypass, L"*.local");

  // No fixed proxy, no discovery: the session's settings apply.
  EXPECT_FALSE(base::MakeRefCounted<ProxyConfiguration>(ProxyInfo())
                   ->GetProxyForUrl(nullptr, url));
  // AutoProxyConfiguration answers none whatever the URL.
  EXPECT_FALSE(base::MakeRefCounted<AutoProxyConfiguration>()->GetProxyForUrl(
      nullptr, url));
}

TEST(ProxyConfigurationTest, FormatProxyInfoNamesAbsentTextsNull) {
  ScopedWinHttpProxyInfo info;
  // After Take, info owns the allocated text and frees it when the test ends.
  info.Take(3, AllocGlobalWideString(L"proxy:8080"), nullptr);
  std::ostringstream text;
  FormatProxyInfo(text, info.get());
  EXPECT_EQ(text.str(),
            "access type=named proxy, proxy=proxy:8080, bypass=null");
  std::ostringstream other;
  // Type 4 has no name in FormatProxyInfo, so it prints as unknown.
  WINHTTP_PROXY_INFO automatic = {4, nullptr, nullptr};
  FormatProxyInfo(other, automatic);
  EXPECT_EQ(other.str(), "access type=unknown, proxy=null, bypass=null");
}

}  // namespace
}  // namespace winhttp
