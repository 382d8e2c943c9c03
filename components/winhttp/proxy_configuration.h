#ifndef COMPONENTS_WINHTTP_PROXY_CONFIGURATION_H_
#define COMPONENTS_WINHTTP_PROXY_CONFIGURATION_H_

// How a WinHTTP session reaches the network: the access type it opens with
// and, for each URL, the proxy a request is to use.

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <ostream>
#include <string>

#include "base/atomic_ref_count.h"
#include "components/winhttp/scoped_winttp_proxy_info.h"

namespace url {
class Url;
}

namespace winhttp {

// Proxy settings, as policy gives them.
struct ProxyInfo {
  ProxyInfo();
  ProxyInfo(bool auto_detect, std::wstring auto_config_url, std::wstring proxy,
            std::wstring proxy_bypass);
  ProxyInfo(const ProxyInfo&);
  ProxyInfo& operator=(const ProxyInfo&);
  ~ProxyInfo();

  // Discover the proxy (WPAD by DHCP and DNS).
  bool auto_detect = false;
  // A PAC script's URL; empty for none.
  std::wstring auto_config_url;
  // A fixed proxy list in WinHTTP's syntax; empty for none.
  std::wstring proxy;
  std::wstring proxy_bypass;
};

// Immutable and shared by reference between a factory and its fetchers;
// its operations may run on several pool threads at once.
class ProxyConfiguration {
 public:
  explicit ProxyConfiguration(const ProxyInfo& proxy_info);
  ProxyConfiguration(const ProxyConfiguration&) = delete;
  ProxyConfiguration& operator=(const ProxyConfiguration&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // The access type to open the session with.
  virtual DWORD GetAccessType() const;
  std::wstring GetProxy() const { return proxy_info_.proxy; }
  std::wstring GetProxyBypass() const { return proxy_info_.proxy_bypass; }

  // The proxy for a request to `url`, or none when the session's own
  // settings apply. May block (discovery, PAC download and evaluation):
  // call it on the thread pool only.
  std::optional<ScopedWinHttpProxyInfo> GetProxyForUrl(
      HINTERNET session_handle, const url::Url& url) const;

 protected:
  virtual ~ProxyConfiguration();

 private:
  virtual std::optional<ScopedWinHttpProxyInfo> DoGetProxyForUrl(
      HINTERNET session_handle, const url::Url& url) const;

  const ProxyInfo proxy_info_;
  mutable base::AtomicRefCount ref_count_;
};

// Leaves everything to WinHTTP's automatic proxy handling, so that the
// settings of the user who opened the session apply.
class AutoProxyConfiguration final : public ProxyConfiguration {
 public:
  AutoProxyConfiguration();

  DWORD GetAccessType() const override;

 private:
  ~AutoProxyConfiguration() override;

  std::optional<ScopedWinHttpProxyInfo> DoGetProxyForUrl(
      HINTERNET session_handle, const url::Url& url) const override;
};

// Applies a resolved proxy to one request; a failure is logged and the
// request goes by the session's settings.
void SetProxyForRequest(HINTERNET request_handle,
                        std::optional<ScopedWinHttpProxyInfo> proxy_info);

// A GlobalAlloc'ed copy of `text` with its terminating zero, or null.
wchar_t* AllocGlobalWideString(const std::wstring& text);

// "access type=<name>, proxy=<text>, bypass=<text>"; absent texts as
// "null".
void FormatProxyInfo(std::ostream& out, const WINHTTP_PROXY_INFO& info);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_PROXY_CONFIGURATION_H_
